// Process entry: builds the run context, reads the command line and, for now,
// ends after the parser's decision; the upgrade run is wired in later.

#include <cstdio>

#include "app/CommandLine.h"
#include "common/RunContext.h"
#include "common/RunOptions.h"
#include "diag/ResultCode.h"
#include "ui/console/ConsoleBoxes.h"

int main(int argc, char** argv) {
    vlm::CUtility utility(vlm::ReadOwnExecutablePath());
    vlm::RunOptions options;
    vlm::JoinArguments(options, vlm::JoinArgv(argc, argv));
    const vlm::ParseOutcome outcome = vlm::ParseCommandLine(options);
    if (outcome.stop) {
        vlm::ConsoleBoxes boxes;
        boxes.ShowBox(outcome.box);
        return vlm::ToProcessExitCode(outcome.exitCode);
    }
    std::printf("VLM318FWUpdate: the upgrade run is not wired into this build yet; nothing was done.\n");
    return 0;
}
