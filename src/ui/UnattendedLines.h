#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ui/UserInterface.h"

namespace vlm {

// "VLM318FWUpdate: " and the text on one line: line breaks become "; ",
// other control characters are dropped, blanks at both ends go.
std::string UnattendedLine(const std::string& text);

// Lines on standard error where the application's channel below does not
// exist yet (the choice of platform and front end) or no longer (the
// process-end actions): each line of the text as UnattendedLine makes it,
// written to the descriptor in one write, so lines of several threads never
// interleave. A line that cannot be written is dropped.
void WriteStandardErrorLines(const std::string& text);

// What a silent run says on standard error, where a script or a log collects
// it: nobody watches a window, so nothing may wait for a click, and every
// failed end says why there. Thread-safe.
class UnattendedLines {
public:
    explicit UnattendedLines(std::ostream& errors) : errors_(&errors) {}

    void SetStream(std::ostream& errors);
    // Writes UnattendedLine(text).
    void Write(const std::string& text);
    std::size_t LinesWritten() const;
    // Whether UnattendedLine(text) was written already.
    bool HasWritten(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::ostream* errors_;
    std::vector<std::string> written_;
};

// The boxes of the tool's own, beyond the dialog set of every run (a refused
// report name, a file that cannot be written, a notice): a box when someone
// watches, one line on standard error in a silent run, answered at once with
// the box's closing answer.
class UnattendedBoxes final : public MessageBoxes {
public:
    // `silent` tells at each box whether the run is silent.
    UnattendedBoxes(MessageBoxes& attended, UnattendedLines& lines, std::function<bool()> silent)
        : attended_(attended), lines_(lines), silent_(std::move(silent)) {}
    BoxAnswer ShowBox(const BoxRequest& box) override;

private:
    MessageBoxes& attended_;
    UnattendedLines& lines_;
    std::function<bool()> silent_;
};

}  // namespace vlm
