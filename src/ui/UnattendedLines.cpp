/*
 * Turns messages into titled single lines by two routes: WriteStandardErrorLines splits the text
 * and writes to the descriptor directly, while UnattendedLines flattens it into one line for its
 * stream and remembers it. UnattendedBoxes takes the second route in a silent run.
 */
#include "ui/UnattendedLines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace vlm {

std::string UnattendedLine(const std::string& text) {
    std::string line;
    bool pendingBreak = false;
    for (char c : text) {
        if (c == '\n') {
            pendingBreak = true;
            continue;
        }
        // The cast keeps bytes from 0x80 up, negative where char is signed, from being dropped as
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') continue;  // \r and the rest
        // A break is written only once a later character is kept, so "a\r\n\nb" gives "a; b" and a
        // final line break adds nothing.
        if (pendingBreak && !line.empty()) line += "; ";
        pendingBreak = false;
        line += c == '\t' ? ' ' : c;
    }
    const auto first = line.find_first_not_of(' ');
    const std::string trimmed =
        first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(' ') - first + 1);
    return std::string(kApplicationTitle) + ": " + trimmed;
}

void WriteStandardErrorLines(const std::string& text) {
    std::istringstream lines(text);
    for (std::string part; std::getline(lines, part);) {
        if (part.find_first_not_of(" \t\r") == std::string::npos) continue;  // a blank line of the text
        const std::string line = UnattendedLine(part) + '\n';
        // Only an interrupted write is repeated.
        while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
        }
    }
}

void UnattendedLines::SetStream(std::ostream& errors) {
    std::lock_guard lock(mutex_);
    errors_ = &errors;
}

void UnattendedLines::Write(const std::string& text) {
    std::lock_guard lock(mutex_);
    const std::string line = UnattendedLine(text);
    *errors_ << line << '\n' << std::flush;
    written_.push_back(line);
}

std::size_t UnattendedLines::LinesWritten() const {
    std::lock_guard lock(mutex_);
    return written_.size();
}

bool UnattendedLines::HasWritten(const std::string& text) const {
    // Finished lines are compared, so "a\nb" also matches an earlier "a; b".
    const std::string line = UnattendedLine(text);
    std::lock_guard lock(mutex_);
    return std::find(written_.begin(), written_.end(), line) != written_.end();
}

BoxAnswer UnattendedBoxes::ShowBox(const BoxRequest& box) {
    // An empty silent_ counts as attended.
    if (!silent_ || !silent_()) return attended_.ShowBox(box);
    lines_.Write(box.text);
    return ClosingAnswer(box.buttons);
}

}  // namespace vlm
