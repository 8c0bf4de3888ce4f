#include "ui/console/ConsoleRender.h"

#include <algorithm>
#include <cstdio>

namespace vlm {

namespace {

constexpr std::size_t kBarWidth = 20;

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

std::string StyledBar(const BarState& bar, ConsoleStyle style) {
    std::string drawn = DrawBar(bar, kBarWidth);
    if (style.terminal && style.colours) drawn = AnsiColor(bar.color) + drawn + kAnsiReset;
    return drawn;
}

std::string RowLine(const HostRowView& row, const WindowSnapshot& window, ConsoleStyle style) {
    std::string version = SingleLine(row.version);
    const std::string target = SingleLine(window.targetVersion);
    if (!target.empty() && (!row.version.empty() || row.barShown)) {
        version = Joined({version, LabelAndValue(SingleLine(window.updateToLabel), target)});
    }
    std::string bar;
    if (row.barShown) {
        bar = StyledBar(row.bar, style) + " " + Percent(row.bar);
        if (!style.terminal || !style.colours) bar = Joined({bar, ColorWord(row.bar.color)});
    }
    return Joined({SingleLine(row.hostLabel),
                   SingleLine(LabelAndValue(row.busLabel, row.bus)),
                   SingleLine(LabelAndValue(row.deviceLabel, row.device)),
                   SingleLine(LabelAndValue(row.functionLabel, row.function)), version, bar});
}

// The overall bar moves in cycles while a run goes on; only a terminal shows
// its position. Elsewhere it is a state.
std::string OverallLine(const BarState& bar, ConsoleStyle style) {
    if (style.terminal) return "Progress " + StyledBar(bar, style);
    const std::string word = ColorWord(bar.color);
    return "Progress: " + (word.empty() ? std::string("running") : word);
}

}  // namespace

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
    for (std::size_t row = 0; row < window.rows.size(); ++row) {
        if (window.rows[row].IsBlank()) continue;
        lines.push_back({"row" + std::to_string(row + 1), RowLine(window.rows[row], window, style)});
    }
    return lines;
}

}  // namespace vlm
