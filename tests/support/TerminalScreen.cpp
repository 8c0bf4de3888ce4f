/*
 * Turns a stream of terminal output into rows of cells, so that tests can look at the resulting
 * screen. Feed splits the bytes into characters, line moves and escape sequences, which move the
 * cursor and change rows in place. A row reached by wrapping is marked as continued, and Resize
 * uses that mark to join rows into lines and cut them to the new width.
 */
#include "support/TerminalScreen.h"

#include <algorithm>
#include <sstream>

namespace vlm::test {

namespace {

// UTF-8 bytes after the first have the form 10xxxxxx. Of the bytes C3 A9, C3 opens a cell and A9
// is added to it, so the character takes one column.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The cells of a row as text: one UTF-8 character per cell.
std::string Joined(const std::vector<std::string>& cells) {
    std::string text;
    // Cells the cursor skipped are empty and show as a space.
    for (const auto& cell : cells) text += cell.empty() ? " " : cell;
    return text;
}

}  // namespace

void TerminalScreen::Feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\x1b') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
                // ESC [ 2 K gives parameter "2" and command 'K'. A sequence cut off by the end of
                // the input gets '\0', which matches no command.
                Escape(bytes.substr(i + 2, end - i - 2), end < bytes.size() ? bytes[end] : '\0');
                i = end;
            } else {
                ++i;  // ESC and one byte
            }
        } else if (c == '\r') {
            column_ = 0;
        } else if (c == '\n') {
            // A line feed also returns to column 0.
            NextRow(false);
        } else if (IsContinuationByte(c)) {
            AppendToLastCell(c);
        } else {
            Put(c);
        }
    }
}

void TerminalScreen::Put(char c) {
    auto& cells = rows_[row_].cells;
    if (cells.size() <= column_) cells.resize(column_ + 1);
    cells[column_] = std::string(1, c);
    lastRow_ = row_;
    lastColumn_ = column_;
    ++column_;
    if (column_ == columns_) {  // the last column was written: on to the next row at once
        ++wraps_;
        NextRow(true);
    }
}

void TerminalScreen::AppendToLastCell(char c) {
    // The cursor is no help here: Put has already moved it on, perhaps to the next row. The bounds
    // matter because the cell may have been erased since.
    if (lastRow_ < rows_.size() && lastColumn_ < rows_[lastRow_].cells.size()) rows_[lastRow_].cells[lastColumn_] += c;
}

void TerminalScreen::NextRow(bool wrapped) {
    ++row_;
    column_ = 0;
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    if (wrapped) rows_[row_].continued = true;
}

void TerminalScreen::Escape(const std::string& parameter, char command) {
    if (command == 'F') {
        const std::size_t up = parameter.empty() ? 1 : std::stoul(parameter);
        // Stops at the top: 5 up from row 3 gives row 0.
        row_ = up > row_ ? 0 : row_ - up;
        column_ = 0;
    } else if (command == 'K' && parameter == "2") {
        // The fresh row also loses its continued mark, so a later Resize starts a new line with
        // it.
        rows_[row_] = Row{};
    } else if (command == 'J' && (parameter.empty() || parameter == "0")) {
        // Cells before the cursor stay; the cursor's own cell, the rest of its row and the rows
        // below go.
        if (rows_[row_].cells.size() > column_) rows_[row_].cells.resize(column_);
        rows_.resize(row_ + 1);
    }
}

void TerminalScreen::Resize(std::size_t columns) {
    // The lines as the terminal remembers them, and where the cursor is in them.
    std::vector<std::vector<std::string>> lines;
    std::size_t cursorLine = 0;
    std::size_t cursorOffset = 0;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (r == 0 || !rows_[r].continued) lines.emplace_back();
        if (r == row_) {
            cursorLine = lines.size() - 1;
            // This row's cells are not added yet, so the line's size is the length of the rows
            // before it.
            cursorOffset = lines.back().size() + column_;
        }
        auto& line = lines.back();
        const auto& cells = rows_[r].cells;
        // A row that was wrapped out of was full; pad to the old width.
        const bool wrappedOut = r + 1 < rows_.size() && rows_[r + 1].continued;
        line.insert(line.end(), cells.begin(), cells.end());
        if (wrappedOut && cells.size() < columns_) line.resize(line.size() + columns_ - cells.size());
    }
    columns_ = columns;
    rows_.clear();
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const auto& line = lines[l];
        // Rounds up, with one row for an empty line: 12 cells at width 5 take (12 + 4) / 5 = 3
        // rows. The width is a divisor and must not be 0.
        const std::size_t count = std::max<std::size_t>(1, (line.size() + columns - 1) / columns);
        for (std::size_t part = 0; part < count; ++part) {
            Row row;
            row.continued = part > 0;
            const std::size_t from = part * columns;
            const std::size_t to = std::min(line.size(), from + columns);
            if (from < to) row.cells.assign(line.begin() + static_cast<std::ptrdiff_t>(from),
                                            line.begin() + static_cast<std::ptrdiff_t>(to));
            // A cursor at the end of a full line falls past the last part: offset 10 in 10 cells
            // at width 5 gives 10 / 5 = 2, but the parts are 0 and 1. The last part then takes it,
            // at column min(10 - 5, 4) = 4.
            if (l == cursorLine && (cursorOffset / columns == part || (part + 1 == count && cursorOffset >= to))) {
                row_ = rows_.size();
                column_ = std::min(cursorOffset - from, columns - 1);
            }
            rows_.push_back(std::move(row));
        }
    }
}

std::vector<std::string> TerminalScreen::Rows() const {
    // Empty rows at the bottom are left out; those between written rows stay.
    std::size_t last = 0;
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (!rows_[r].cells.empty()) last = r + 1;
    std::vector<std::string> rows;
    for (std::size_t r = 0; r < last; ++r) rows.push_back(Joined(rows_[r].cells));
    return rows;
}

std::string TerminalScreen::Text() const {
    std::string text;
    for (const auto& row : Rows()) text += row + "\n";
    return text;
}

// Counts rows, not occurrences; text split by a wrap is not found.
std::size_t TerminalScreen::RowsContaining(const std::string& text) const {
    const auto rows = Rows();
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; }));
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

}  // namespace vlm::test
