/*
 * Runs the capture command from its arguments to its exit code. RunCaptureCommand checks the
 * arguments, the environment and the target folder before it creates a platform, so these errors
 * are reported before any controller is read. Capture then locks the controllers, reads the board
 * into memory, unlocks and only then writes the folder. The exit code is 0 for success or help, 2
 * if the run is refused before Capture starts, and 1 if Capture fails.
 */
#include "CaptureCommand.h"

#include <cinttypes>
#include <exception>

#include "BoardCapture.h"
#include "CaptureFolder.h"
#include "ReadOnlyMachine.h"
#include "app/Platform.h"
#include "platform/linux/SysfsFiles.h"

namespace vlm::capture {

namespace {

constexpr const char* kUsage =
    "usage: vlm318-capture [--address DDDD:BB:DD.F] [--keep-serials] [--force] FOLDER";

// `folder` may be empty only when `help` is set; ReadArguments refuses other command lines without
// a folder.
struct Arguments {
    CaptureOptions options;
    bool replace = false;
    bool help = false;
    std::string folder;
};

// One line for the user on standard error, prefixed with the program's name.
void Say(std::FILE* to, const std::string& line) { std::fprintf(to, "vlm318-capture: %s\n", line.c_str()); }

// Returns nothing and sets `problem` at the first argument it cannot accept. Help does not end the
// reading, so a wrong argument after --help is still an error. If --address is repeated, the last
// one counts.
std::optional<Arguments> ReadArguments(const std::vector<std::string>& arguments, std::string& problem) {
    Arguments read;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            read.help = true;
        } else if (argument == "--keep-serials") {
            read.options.keepSerials = true;
        } else if (argument == "--force") {
            read.replace = true;
        } else if (argument == "--address") {
            if (i + 1 == arguments.size()) {
                problem = "--address needs an address DDDD:BB:DD.F";
                return std::nullopt;
            }
            // The increment takes the value along with the option, so the loop does not see it
            // again as a folder.
            auto name = sysfs::ParsePciFunctionName(arguments[++i]);
            if (!name) {
                problem = "--address " + arguments[i] + ": not an address DDDD:BB:DD.F (as lspci -D writes it)";
                return std::nullopt;
            }
            // PciAddress has no domain, so any other domain has to be refused here; dropping it
            // would select the same bus, device and function in domain 0000.
            if (name->domain != 0) {
                problem = "--address " + arguments[i] + ": only PCI domain 0000 holds controllers the tool updates";
                return std::nullopt;
            }
            read.options.address = PciAddress{name->bus, name->device, name->function};
        } else if (argument.starts_with("-") || !read.folder.empty()) {
            problem = "unexpected argument " + argument;
            return std::nullopt;
        } else {
            read.folder = argument;
        }
    }
    if (read.folder.empty() && !read.help) {
        problem = "name the folder to write the capture into";
        return std::nullopt;
    }
    return read;
}

// A wait for the controller lock is shown once; it is never left early (the
// capture has touched nothing yet, and a close ends the process anyway).
class WaitLine final : public ClaimWaitObserver {
public:
    // The stream is borrowed and must stay open for as long as the observer is used.
    explicit WaitLine(std::FILE* err) : err_(err) {}
    void WaitBegins(const std::string& line) override { Say(err_, line); }
    bool LeaveWait() override { return false; }

private:
    std::FILE* err_;
};

// May throw, for which the caller has a handler. The caller has already refused an empty scenario
// name.
std::unique_ptr<Platform> MakePlatform(const CaptureEnvironment& environment) {
    if (environment.emulatedScenario) return MakeEmulatedPlatform(*environment.emulatedScenario, environment.clock);
    return MakeLinuxPlatform();
}

// One decimal place: 1500 ms is shown as "1.5 s".
std::string Seconds(Milliseconds elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(elapsed.count()) / 1000.0);
    return text;
}

// Summed in 64 bits, which the PRIu64 format of the final message requires.
std::uint64_t FlashBytes(const CapturedBoard& board) {
    std::uint64_t total = 0;
    for (const CapturedFlash& flash : board.flashes) total += flash.bytes.size();
    return total;
}

int Capture(Platform& platform, const Arguments& arguments, CaptureFolder& folder,
            const CaptureEnvironment& environment) {
    ReadOnlyMachine machine(*platform.io, *platform.devices, *platform.usb, *platform.firmwareTables,
                            *platform.system);
    WaitLine wait(environment.err);
    const ControllerClaim claim = machine.LockControllers(*platform.clock, &wait);
    if (claim.outcome != ClaimOutcome::Claimed) {
        Say(environment.err, claim.message);
        return 1;
    }
    // Taken once the lock is held, so the reported time leaves out any wait for it.
    const Milliseconds start = platform.clock->Now();
    const CaptureResult result = CaptureBoard(machine, arguments.options);
    const Milliseconds elapsed = platform.clock->Now() - start;
    // Comes before the result is looked at, so the lock is released after a failed capture too.
    // Writing the folder needs only the data in memory and does not hold up others who want the
    // controllers.
    machine.UnlockControllers();
    if (!result.board) {
        Say(environment.err, result.problem + "; nothing was written");
        return 1;
    }
    const CapturedBoard& board = *result.board;
    // The first write of captured data, which is why the message above can say that nothing was
    // written.
    if (std::string problem = folder.Write(board); !problem.empty()) {
        Say(environment.err, problem);
        return 1;
    }
    // Notes do not change the exit code: a capture that left something out still succeeds.
    for (const std::string& note : board.notes) Say(environment.err, note);
    std::fprintf(environment.out, "Captured %zu controller%s, %" PRIu64 " flash bytes, into %s in %s\n",
                 board.flashes.size(), board.flashes.size() == 1 ? "" : "s", FlashBytes(board),
                 arguments.folder.c_str(), Seconds(elapsed).c_str());
    return 0;
}

}  // namespace

int RunCaptureCommand(const std::vector<std::string>& argumentList, const CaptureEnvironment& environment) {
    std::string problem;
    const std::optional<Arguments> arguments = ReadArguments(argumentList, problem);
    if (!arguments) {
        Say(environment.err, problem);
        std::fprintf(environment.err, "%s\n", kUsage);
        return 2;
    }
    if (arguments->help) {
        std::fprintf(environment.out, "%s\n", kUsage);
        return 0;
    }
    // A variable that is set but empty is refused, because going on would leave it open whether
    // the emulated board or the real machine was meant.
    if (environment.emulatedScenario && environment.emulatedScenario->empty()) {
        Say(environment.err, "VLM318_EMULATE is set but empty: name a scenario file, or unset it to capture this "
                             "machine's controllers");
        return 2;
    }
    // The emulated board is a file of the user's, as for the tool; the
    // machine's configuration space and flash are root's.
    if (!environment.emulatedScenario && !environment.root) {
        Say(environment.err, "must run as root: the controllers' configuration space and flash cannot be read "
                             "otherwise; nothing was read");
        return 2;
    }
    CaptureFolder folder;
    // Opened before the platform exists, so an unusable folder is reported before the long read of
    // the flash rather than after it.
    if (std::string unusable = folder.Open(arguments->folder, arguments->replace); !unusable.empty()) {
        Say(environment.err, unusable + "; nothing was read");
        return 2;
    }
    // Declared outside the try block because it is used after it; only its creation is covered by
    // the handler.
    std::unique_ptr<Platform> platform;
    try {
        platform = MakePlatform(environment);
    } catch (const std::exception& error) {
        Say(environment.err, error.what());
        return 2;
    }
    const int code = Capture(*platform, *arguments, folder, environment);
    // The hook is optional. It runs whether Capture succeeded or failed, and the code is kept
    // first so that it is still returned afterwards.
    if (platform->onProcessEnd) platform->onProcessEnd();
    return code;
}

}  // namespace vlm::capture
