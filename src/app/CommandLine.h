#pragma once

// The command line: joining the process arguments into one working text and
// reading the switches from it. See docs/command-line.md.

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The values of /T, /N, /P and /I given as their own argument ("/T" then
// "/srv/report.txt"): each taken whole, with its slashes and underscores.
class SeparateValues {
public:
    // The value of the switch (its upper-case letter), if one was given so.
    std::optional<std::string> For(char upper) const;
    // Notes the value of "/<letter>"; when a switch stands alone more than
    // once, the lower-case form counts first, then the first one given.
    void Set(char switchLetter, std::string value);

private:
    struct Given {
        std::string value;
        bool lowerCase = false;
    };
    std::map<char, Given> byLetter_;
};

struct SplitArguments {
    std::string rawText;     // the other arguments, joined with one blank
    SeparateValues values;
};

// Takes every argument that is exactly /T, /N, /P or /I (either case) out of
// the arguments together with the argument after it, which becomes that
// switch's value. A value switch that is the last argument stays in the text.
SplitArguments TakeSeparateValues(const std::vector<std::string>& arguments);

// The whole command line: the arguments after the program's own path.
// Separate values are taken out; the rest is joined (JoinArguments) and read
// (ParseCommandLine) together with them.
ParseOutcome ReadCommandLine(RunOptions& options, const std::vector<std::string>& arguments);

// Splits the raw text at underscores, tabs and line feeds (runs count as one,
// leading and trailing ones vanish) and appends the pieces, with nothing
// between them, to options.strCmdLine. Blanks stay.
void JoinArguments(RunOptions& options, const std::string& rawText);

// Reads every switch from options.strCmdLine (consuming it) into options; a
// switch with a separate value takes that value and nothing from the text.
// Touches no window, file or device.
ParseOutcome ParseCommandLine(RunOptions& options, const SeparateValues& values = {});

// The usage text shown for "/?".
std::string BuildUsageText();

}  // namespace vlm
