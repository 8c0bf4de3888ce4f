#include "ui/console/ConsoleRender.h"

#include <algorithm>
#include <cstdio>

namespace vlm {

namespace {

constexpr std::size_t kBarWidth = 20;
constexpr std::size_t kShortBarWidth = 10;

// A terminal that is given a full row of text may wrap or not at its last
// cell; one cell short is the same on every terminal.
std::size_t UsableCells(std::size_t columns) { return columns > 1 ? columns - 1 : columns; }

// The length of the escape sequence starting at i (ESC [ ... final byte, or
// ESC and one byte).
std::size_t EscapeLength(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size()) return 1;
    if (text[i + 1] != '[') return 2;
    std::size_t end = i + 2;
    while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
    return std::min(end + 1, text.size()) - i;
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A control's text on one line of the window.
std::string SingleLine(std::string_view text) {
    std::string line = SanitizeForTerminal(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\t', ' ');
    return line;
}

std::string Joined(const std::vector<std::string>& pieces) {
    std::string line;
    for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        if (!line.empty()) line += "  ";
        line += piece;
    }
    return line;
}

std::string LabelAndValue(const std::string& label, const std::string& value) {
    if (label.empty()) return value;
    if (value.empty()) return label;
    return label + " " + value;
}

// What a bar colour means, for output without colours.
std::string ColorWord(BarColor color) {
    if (color == kBarRed) return "failed";
    if (color == kBarBlue) return "done";
    if (color == kBarGreen) return "";
    return DescribeBarColor(color);
}

std::string Percent(const BarState& bar) {
    const int span = bar.high - bar.low;
    const int percent = span <= 0 ? 0 : (bar.position - bar.low) * 100 / span;
    char text[16];
    std::snprintf(text, sizeof text, "%3d%%", percent);
    return text;
}

std::string StyledBar(const BarState& bar, ConsoleStyle style, std::size_t width = kBarWidth) {
    std::string drawn = DrawBar(bar, width);
    if (style.terminal && style.colours) drawn = AnsiColor(bar.color) + drawn + kAnsiReset;
    return drawn;
}

std::string BarPart(const HostRowView& row, ConsoleStyle style, std::size_t width) {
    if (!row.barShown) return "";
    std::string bar = StyledBar(row.bar, style, width) + " " + Percent(row.bar);
    if (!style.terminal || !style.colours) bar = Joined({bar, ColorWord(row.bar.color)});
    // Only a terminal redraws in place; elsewhere every new step would be a line.
    return style.terminal ? Joined({bar, SingleLine(row.step)}) : bar;
}

bool ShowsTarget(const HostRowView& row, const WindowSnapshot& window) {
    return !SingleLine(window.targetVersion).empty() && (!row.version.empty() || row.barShown);
}

std::string RowLine(const HostRowView& row, const WindowSnapshot& window, ConsoleStyle style) {
    std::string version = SingleLine(row.version);
    if (ShowsTarget(row, window))
        version = Joined({version, LabelAndValue(SingleLine(window.updateToLabel), SingleLine(window.targetVersion))});
    return Joined({SingleLine(row.hostLabel),
                   SingleLine(LabelAndValue(row.busLabel, row.bus)),
                   SingleLine(LabelAndValue(row.deviceLabel, row.device)),
                   SingleLine(LabelAndValue(row.functionLabel, row.function)), version,
                   BarPart(row, style, kBarWidth)});
}

// "03:00.0", the address as lspci writes it.
std::string ShortAddress(const HostRowView& row) {
    const std::string bus = SingleLine(row.bus);
    const std::string device = SingleLine(row.device);
    std::string function = SingleLine(row.function);
    if (bus.empty() && device.empty() && function.empty()) return "";
    if (function.size() == 2 && function[0] == '0') function.erase(0, 1);
    return bus + ":" + device + "." + function;
}

std::string ShortRowLine(const HostRowView& row, ConsoleStyle style) {
    return Joined({SingleLine(row.hostLabel), ShortAddress(row), SingleLine(row.version),
                   BarPart(row, style, kShortBarWidth)});
}

bool AnyRowTooWide(const WindowSnapshot& window, ConsoleStyle style) {
    for (const auto& row : window.rows)
        if (!row.IsBlank() && VisibleWidth(RowLine(row, window, style)) > UsableCells(style.columns)) return true;
    return false;
}

// The overall bar moves in cycles while a run goes on; only a terminal shows
// its position. Elsewhere it is a state.
std::string OverallLine(const BarState& bar, ConsoleStyle style) {
    if (style.terminal) return "Progress " + StyledBar(bar, style);
    const std::string word = ColorWord(bar.color);
    return "Progress: " + (word.empty() ? std::string("running") : word);
}

}  // namespace

std::size_t VisibleWidth(std::string_view text) {
    std::size_t cells = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b') {
            i += EscapeLength(text, i);
            continue;
        }
        if (!IsUtf8Continuation(text[i])) ++cells;
        ++i;
    }
    return cells;
}

std::string FitToCells(std::string_view text, std::size_t cells) {
    if (cells == 0 || VisibleWidth(text) <= cells) return std::string(text);
    std::string out;
    std::size_t used = 0;
    bool styled = false;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b') {
            const std::size_t length = EscapeLength(text, i);
            out.append(text.substr(i, length));
            styled = true;
            i += length;
            continue;
        }
        if (!IsUtf8Continuation(text[i])) {
            if (used == cells) break;
            ++used;
        }
        out += text[i++];
    }
    if (styled) out += kAnsiReset;
    return out;
}

std::string DrawBar(const BarState& bar, std::size_t width) {
    const int span = bar.high - bar.low;
    const int position = std::clamp(bar.position, bar.low, bar.high) - bar.low;
    const std::size_t filled =
        span <= 0 ? 0 : static_cast<std::size_t>(position) * width / static_cast<std::size_t>(span);
    std::string drawn;
    drawn.reserve(width + 2);
    drawn += '[';
    drawn.append(filled, '#');
    drawn.append(width - filled, '.');
    drawn += ']';
    return drawn;
}

std::string SanitizeForTerminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            out += '\n';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            ++i;  // a C1 control character in UTF-8
        } else if ((byte >= 0x20 && byte != 0x7F) || byte == '\n' || byte == '\t') {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string AnsiColor(BarColor color) {
    if (color == kBarGreen) return "\x1b[32m";
    if (color == kBarRed) return "\x1b[31m";
    if (color == kBarBlue) return "\x1b[34m";
    return "\x1b[38;2;" + std::to_string(color.red) + ";" + std::to_string(color.green) + ";" +
           std::to_string(color.blue) + "m";
}

std::vector<ConsoleLine> RenderWindow(const WindowSnapshot& window, ConsoleStyle style) {
    std::vector<ConsoleLine> lines;
    const std::string title = SingleLine(window.title);
    if (!title.empty()) lines.push_back({"title", title});
    lines.push_back({"overall", OverallLine(window.overall, style)});
    const bool fitted = style.columns > 0;
    const bool shortRows = fitted && AnyRowTooWide(window, style);
    bool targetShown = false;
    for (std::size_t row = 0; row < window.rows.size(); ++row) {
        const HostRowView& view = window.rows[row];
        if (view.IsBlank()) continue;
        targetShown = targetShown || ShowsTarget(view, window);
        const std::string text = shortRows ? ShortRowLine(view, style) : RowLine(view, window, style);
        lines.push_back({"row" + std::to_string(row + 1), text});
    }
    if (shortRows && targetShown)
        lines.push_back({"target", LabelAndValue(SingleLine(window.updateToLabel), SingleLine(window.targetVersion))});
    if (fitted)
        for (auto& line : lines) line.text = FitToCells(line.text, UsableCells(style.columns));
    return lines;
}

}  // namespace vlm
