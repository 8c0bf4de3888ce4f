// vlm318-capture: a read-only capture of this machine's VLM318x controllers
// as a scenario folder for the emulated board and the board server
// (docs/rehearsal.md).
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "CaptureCommand.h"
#include "platform/linux/StandardDescriptors.h"

int main(int argc, char** argv) {
    // A closed standard stream must not become one of the capture's files.
    if (!vlm::FillClosedStandardDescriptors()) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    vlm::capture::CaptureEnvironment environment;
    if (const char* scenario = std::getenv("VLM318_EMULATE")) environment.emulatedScenario = scenario;
    environment.root = ::geteuid() == 0;
    return vlm::capture::RunCaptureCommand(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                           environment);
}
