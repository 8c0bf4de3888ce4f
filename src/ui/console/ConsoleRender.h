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
};

// One line of the window; lines with the same key replace each other.
struct ConsoleLine {
    std::string key;
    std::string text;
    friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

// The window's lines: the title, the overall progress, one line per host row
// that shows anything (labels, bus, device, function, version, the target
// version and the row's bar).
std::vector<ConsoleLine> RenderWindow(const WindowSnapshot& window, ConsoleStyle style);

// "[#####...............]" for a position in the bar's range, width cells.
std::string DrawBar(const BarState& bar, std::size_t width);

// Text made safe for a terminal: control characters (C0 but tab and line
// feed, DEL, C1) are dropped, "\r\n" and lone "\r" become "\n".
std::string SanitizeForTerminal(std::string_view text);

// ANSI foreground colour for a bar colour ("" without colours).
std::string AnsiColor(BarColor color);
inline constexpr const char* kAnsiReset = "\x1b[0m";

}  // namespace vlm
