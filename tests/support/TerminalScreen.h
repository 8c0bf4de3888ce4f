#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vlm::test {

// What a terminal of a given width makes of the bytes the console writes:
// the text of each screen row, the cursor, and every wrap. It wraps at once
// when a character lands in the last column (the strictest terminals do), so
// a line that fills the whole width counts as a wrap. Understands what the
// console sends: text, "\r", "\n", ESC [ n F (back n rows), ESC [ 2K, ESC [ J;
// other escape sequences (colours) take no cell.
class TerminalScreen {
public:
    explicit TerminalScreen(std::size_t columns) : columns_(columns) {}

    void Feed(const std::string& bytes);
    // The terminal is made narrower or wider and re-wraps its lines, as VTE,
    // Konsole, kitty and tmux do: each line that ended in a line end keeps
    // its text, spread over the rows the new width needs.
    void Resize(std::size_t columns);

    std::size_t Wraps() const { return wraps_; }
    // The screen rows from the first to the cursor's (the cursor's row
    // included while it holds text).
    std::vector<std::string> Rows() const;
    // All rows joined with "\n".
    std::string Text() const;
    // How many rows hold the text.
    std::size_t RowsContaining(const std::string& text) const;

private:
    struct Row {
        std::vector<std::string> cells;  // one UTF-8 character each
        bool continued = false;          // the terminal wrapped into this row
    };
    void Put(char c);
    void AppendToLastCell(char c);
    void NextRow(bool wrapped);
    void Escape(const std::string& parameter, char command);

    std::size_t columns_;
    std::vector<Row> rows_{1};
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    std::size_t wraps_ = 0;
    std::size_t lastRow_ = 0;
    std::size_t lastColumn_ = 0;
};

// The words of the text (runs of characters between blanks and line ends).
std::vector<std::string> Words(const std::string& text);

}  // namespace vlm::test
