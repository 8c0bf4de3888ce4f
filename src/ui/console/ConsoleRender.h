#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/WindowModel.h"

namespace vlm {

// How the console draws: on a terminal the window is redrawn in place with
// bars (coloured when colours are on); otherwise each changed line is
// written once, and bar colours become words.
struct ConsoleStyle {
    bool terminal = false;
    bool colours = false;
    // The terminal's width; 0 when unknown (lines are not fitted then).
    std::size_t columns = 0;
};

// One line of the window; lines with the same key replace each other.
struct ConsoleLine {
    std::string key;
    std::string text;
    friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

// The window's lines: the title, the overall progress, one line per host row
// that shows anything (labels, bus, device, function, version, the target
// version, the row's bar and the step running). With a known terminal width
// every line fits in one screen row (one cell short of the width, so no
// terminal wraps it): a long title goes on to more lines; rows too long for
// the width take a short form (address as 03:00.0, the target version on a
// line of its own) and, narrower still, give up their description before
// their percentage, all rows alike; what still does not fit is cut.
std::vector<ConsoleLine> RenderWindow(const WindowSnapshot& window, ConsoleStyle style);

// The cells a line may take on a terminal of the width: one short of it, as
// a terminal that is given a full row may wrap at once.
std::size_t UsableTerminalCells(std::size_t columns);

// The text broken into lines of at most the cells, between words (a word
// wider than a line is cut); line ends stay, tabs become spaces, later lines
// of a paragraph keep its indentation. 0 cells: the text unchanged.
std::string WrapToCells(std::string_view text, std::size_t cells);

// The lines of the text, split at each "\n" (an empty text is one empty line).
std::vector<std::string> SplitLines(std::string_view text);

// The screen rows a line of the cells takes once a terminal of the columns
// has wrapped it (as terminals that re-wrap their lines do after a resize).
std::size_t RowsOnScreen(std::size_t cellsOfLine, std::size_t columns);

// The cells the text takes on a terminal: escape sequences take none, each
// character as many as wcwidth gives it (wide characters two, combining
// ones none); a byte that is not valid UTF-8 one.
std::size_t VisibleWidth(std::string_view text);

// The text cut so that it takes at most the cells (escape sequences kept;
// colours reset when a coloured part was cut). 0 cells: the text unchanged.
std::string FitToCells(std::string_view text, std::size_t cells);

// "[#####...............]" for a position in the bar's range, width cells.
std::string DrawBar(const BarState& bar, std::size_t width);

// Text made safe for a terminal: control characters (C0 but tab and line
// feed, DEL, C1) are dropped, "\r\n" and lone "\r" become "\n".
std::string SanitizeForTerminal(std::string_view text);

// ANSI foreground colour for a bar colour ("" without colours).
std::string AnsiColor(BarColor color);
inline constexpr const char* kAnsiReset = "\x1b[0m";

}  // namespace vlm
