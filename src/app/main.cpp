// Process entry: picks the platform (the real machine, or the emulated board
// of VLM318_EMULATE) and the front end, then runs the tool.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/FrontEnd.h"
#include "app/Platform.h"
#include "app/WindowModule.h"
#include "platform/linux/LinuxSystemServices.h"
#include "platform/linux/StandardDescriptors.h"
#include "ui/UnattendedLines.h"

namespace {

// Only an unset variable means the machine: an empty one is what a script
// with a misspelt or unset variable gives, and is no wish to update it.
std::unique_ptr<vlm::Platform> ChoosePlatform() {
    const char* scenario = std::getenv(vlm::kEmulationVariable);
    if (scenario != nullptr && *scenario == '\0')
        throw std::runtime_error(std::string(vlm::kEmulationVariable) +
                                 " is set but empty: name a scenario file, or unset it to use this machine's "
                                 "controllers");
    if (scenario != nullptr) return vlm::MakeEmulatedPlatform(scenario);
    if (std::getenv("VLM318_TIME_SCALE") != nullptr)
        vlm::WriteStandardErrorLines("VLM318_TIME_SCALE is ignored: real hardware gets the real pauses");
    return vlm::MakeLinuxPlatform();
}

bool ConsoleForced() {
    const char* choice = std::getenv("VLM318_UI");
    return choice != nullptr && std::string(choice) == "console";
}

bool Named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Without a display named there is no window to show: the window part (and
// Qt with it) is not even loaded.
bool DisplayNamed() { return Named("DISPLAY") || Named("WAYLAND_DISPLAY") || Named("QT_QPA_PLATFORM"); }

class WindowFrontEnd final : public vlm::FrontEnd {
public:
    WindowFrontEnd(const vlm::WindowModuleEntry& entry, int& argc, char** argv)
        : ui_(entry.makeUserInterface(argc, argv)) {}
    vlm::UserInterface& Ui() override { return *ui_; }

private:
    std::unique_ptr<vlm::UserInterface> ui_;
};

std::unique_ptr<vlm::FrontEnd> ChooseFrontEnd(int& argc, char** argv, vlm::Clock& clock) {
    if (ConsoleForced() || !DisplayNamed()) return vlm::MakeConsoleFrontEnd(clock);
    const std::string executable = vlm::ReadOwnExecutablePath();
    const vlm::LoadedWindowModule window =
        vlm::LoadWindowModule(vlm::FolderOf(executable), executable, VLM_WINDOW_MODULE_STAMP);
    if (window.entry == nullptr) {
        vlm::WriteStandardErrorLines("no window: " + window.problem + "; using the console");
        return vlm::MakeConsoleFrontEnd(clock);
    }
    if (window.entry->displayAvailable()) return std::make_unique<WindowFrontEnd>(*window.entry, argc, argv);
    return vlm::MakeConsoleFrontEnd(clock);
}

// Another instance asks this one to end with SIGUSR1. The signal is taken by
// one thread with sigwait, so the request is handled as ordinary code.
sigset_t InstanceEndSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, vlm::kInstanceEndSignal);
    return set;
}

void WatchInstanceEndRequests(vlm::Application& app) {
    std::thread([&app] {
        sigset_t set = InstanceEndSignals();
        int signal = 0;
        while (sigwait(&set, &signal) == 0) app.OnEndRequest();
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed standard stream must not become one of the
    // tool's own files (a flash file, a lock) that console text then goes to.
    if (!vlm::FillClosedStandardDescriptors()) _exit(2);
    // A reader that went away (| head) must not end the process, perhaps in
    // the middle of programming: writes to it fail and their text is dropped.
    signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread exists, so every thread inherits the mask.
    sigset_t endSignals = InstanceEndSignals();
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    std::unique_ptr<vlm::Platform> platform;
    try {
        platform = ChoosePlatform();
    } catch (const std::exception& error) {
        vlm::WriteStandardErrorLines(error.what());
        return 2;
    }
    std::unique_ptr<vlm::FrontEnd> frontEnd = ChooseFrontEnd(argc, argv, *platform->clock);
    vlm::Application app(*platform, frontEnd->Ui(), vlm::ReadOwnExecutablePath());
    WatchInstanceEndRequests(app);
    int exitCode = app.Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    // Workers given up on fail their next controller command, so this wait is
    // short; nothing is left running when the process ends.
    app.JoinThreads();
    std::fflush(stdout);
    std::fflush(stderr);
    // The thread that waits for end requests never returns from sigwait.
    _exit(exitCode);
}
