#pragma once

// The command line: joining the process arguments into one working text and
// reading the switches from it. See docs/command-line.md.

#include <string>

#include "common/RunOptions.h"
#include "diag/ResultCode.h"
#include "ui/UserInterface.h"

namespace vlm {

// What the parser decided: go on with the run, or stop after showing one box
// and end the process with exitCode.
struct ParseOutcome {
    bool stop = false;
    BoxRequest box;
    ResultCode exitCode = result::kSuccess;

    static ParseOutcome GoOn() { return {}; }
    static ParseOutcome Stop(BoxRequest box, ResultCode exitCode) { return {true, std::move(box), exitCode}; }
};

// The raw argument text of the process on Linux: argv[1..] joined with one blank.
std::string JoinArgv(int argc, const char* const* argv);

// Splits the raw text at underscores, tabs and line feeds (runs count as one,
// leading and trailing ones vanish) and appends the pieces, with nothing
// between them, to options.strCmdLine. Blanks stay.
void JoinArguments(RunOptions& options, const std::string& rawText);

// Reads every switch from options.strCmdLine (consuming it) into options.
// Touches no window, file or device.
ParseOutcome ParseCommandLine(RunOptions& options);

// The usage text shown for "/?".
std::string BuildUsageText();

}  // namespace vlm
