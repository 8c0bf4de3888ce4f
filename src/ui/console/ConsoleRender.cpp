#include "ui/console/ConsoleRender.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <locale.h>

#include <optional>

#include "ui/MainWindow.h"

namespace vlm {

namespace {

constexpr std::size_t kBarWidth = 20;
constexpr std::size_t kShortBarWidth = 10;
constexpr std::size_t kNarrowBarWidth = 5;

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

// One character of the text: its bytes and the cells a terminal gives it.
struct TextCharacter {
    std::size_t bytes = 1;
    std::size_t cells = 1;
};

// The cells of a code point as the terminal counts them (wide characters
// two, combining ones none), whatever the process's own locale.
std::size_t CellsOf(char32_t codePoint) {
    if (codePoint < 0x80) return 1;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return 1;
    const locale_t previous = uselocale(utf8);
    const int cells = wcwidth(static_cast<wchar_t>(codePoint));
    uselocale(previous);
    return cells < 0 ? 1 : static_cast<std::size_t>(cells);
}

// The character at i (not an escape sequence); a byte that does not start
// a valid UTF-8 sequence is one character of one cell.
TextCharacter CharacterAt(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length <= 1 || i + length > text.size()) return {};
    char32_t codePoint = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (!IsUtf8Continuation(text[i + k])) return {};
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return {length, CellsOf(codePoint)};
}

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
    if (color == kBarGreen) return "";
    const std::string word = HostOutcomeWord(color);
    return word.empty() ? DescribeBarColor(color) : word;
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

// What the row says after its percentage: on a terminal the step running (or
// the outcome, which the window names with the colour); elsewhere only the
// outcome once the bar has its colour, since every new step would be a line.
std::string RowWords(const HostRowView& row, ConsoleStyle style) {
    if (!row.barShown) return "";
    const bool outcome = row.bar.color != kBarGreen;
    const std::string step = style.terminal || outcome ? SingleLine(row.step) : std::string();
    if (!step.empty()) return step;
    return style.terminal && style.colours ? std::string() : ColorWord(row.bar.color);
}

// On a terminal, where the step is shown, a step that names its percentage
// fills the bar: the fill and the words never disagree. Elsewhere the steps
// are left out and the bar is the run's.
BarState ShownBar(const HostRowView& row, ConsoleStyle style) {
    BarState bar = row.bar;
    if (style.terminal)
        if (std::optional<int> percent = StepPercentage(row.step))
            bar.position = bar.low + (bar.high - bar.low) * *percent / 100;
    return bar;
}

std::string BarPart(const HostRowView& row, ConsoleStyle style, std::size_t width, bool withWords = true) {
    if (!row.barShown) return "";
    const BarState shown = ShownBar(row, style);
    const std::string bar = StyledBar(shown, style, width) + " " + Percent(shown);
    return withWords ? Joined({bar, RowWords(row, style)}) : bar;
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

// The short forms of a row, widest first: the bar's percentage stays as long
// as anything can. What gives way first is the description (the version,
// then the address), then the bar narrows, then the step goes; each piece
// whole.
struct ShortForm {
    bool version;
    bool address;
    std::size_t barWidth;
    bool words;
};
constexpr ShortForm kShortForms[] = {
    {true, true, kShortBarWidth, true},   {false, true, kShortBarWidth, true},
    {false, false, kShortBarWidth, true}, {false, false, kNarrowBarWidth, true},
    {false, false, kNarrowBarWidth, false},
};

std::string ShortRowLine(const HostRowView& row, ConsoleStyle style, const ShortForm& form) {
    return Joined({SingleLine(row.hostLabel), form.address ? ShortAddress(row) : std::string(),
                   form.version ? SingleLine(row.version) : std::string(),
                   BarPart(row, style, form.barWidth, form.words)});
}

// One form for every row, so the rows give way alike: the widest in which
// all of them fit (the narrowest when none does).
const ShortForm& ShortFormFor(const WindowSnapshot& window, ConsoleStyle style, std::size_t cells) {
    for (const ShortForm& form : kShortForms) {
        const bool allFit = std::all_of(window.rows.begin(), window.rows.end(), [&](const HostRowView& row) {
            return row.IsBlank() || VisibleWidth(ShortRowLine(row, style, form)) <= cells;
        });
        if (allFit) return form;
    }
    return kShortForms[std::size(kShortForms) - 1];
}

bool AnyRowTooWide(const WindowSnapshot& window, ConsoleStyle style) {
    for (const auto& row : window.rows)
        if (!row.IsBlank() && VisibleWidth(RowLine(row, window, style)) > UsableCells(style.columns)) return true;
    return false;
}

// The overall bar moves in cycles while a run goes on; only a terminal shows
// its position. Elsewhere it is a state.
std::string OverallLine(const BarState& bar, ConsoleStyle style, std::size_t cells) {
    if (style.terminal) {
        const std::string label = "Progress ";
        const std::size_t room = cells > label.size() + 2 ? cells - label.size() - 2 : 0;  // 2: the brackets
        const std::size_t width = cells == 0 ? kBarWidth : std::clamp(room, kNarrowBarWidth, kBarWidth);
        return label + StyledBar(bar, style, width);
    }
    const std::string word = ColorWord(bar.color);
    return "Progress: " + (word.empty() ? std::string("running") : word);
}

// Tabs as the spaces a terminal would move over (stops every 8 cells).
std::string ExpandTabs(std::string_view line) {
    std::string out;
    std::size_t cells = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            const std::size_t spaces = 8 - cells % 8;
            out.append(spaces, ' ');
            cells += spaces;
            continue;
        }
        if (line[i] == '\x1b') {
            const std::size_t length = EscapeLength(line, i);
            out.append(line.substr(i, length));
            i += length - 1;
            continue;
        }
        const TextCharacter character = CharacterAt(line, i);
        cells += character.cells;
        out.append(line.substr(i, character.bytes));
        i += character.bytes - 1;
    }
    return out;
}

// The first cells of a word that is wider than a whole line; the rest stays
// in word.
std::string TakeCells(std::string& word, std::size_t cells) {
    std::size_t used = 0;
    bool took = false;
    std::size_t i = 0;
    while (i < word.size()) {
        if (word[i] == '\x1b') {
            i += EscapeLength(word, i);
            continue;
        }
        const TextCharacter character = CharacterAt(word, i);
        // The first character goes even when it is wider than the line, so
        // the word always gets shorter.
        if (used + character.cells > cells && took) break;
        used += character.cells;
        i += character.bytes;
        took = true;
    }
    std::string head = word.substr(0, i);
    word.erase(0, i);
    return head;
}

// One line of text broken between words so that no line takes more than the
// cells; the lines after the first keep its indentation (unless it takes half
// the width). Only a word wider than a line is broken inside.
std::string WrapParagraph(const std::string& line, std::size_t cells) {
    if (VisibleWidth(line) <= cells) return line;
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) return "";
    const std::string margin(indent * 2 < cells ? indent : 0, ' ');
    std::string out;
    std::string current = margin;
    bool currentHasWord = false;
    const auto endLine = [&] {
        while (!current.empty() && current.back() == ' ') current.pop_back();
        out += current + "\n";
        current = margin;
        currentHasWord = false;
    };
    for (std::size_t at = indent; at < line.size();) {
        const std::size_t wordEnd = std::min(line.find(' ', at), line.size());
        std::string word = line.substr(at, wordEnd - at);
        const std::size_t nextWord = std::min(line.find_first_not_of(' ', wordEnd), line.size());
        while (!word.empty()) {
            if (VisibleWidth(current) + VisibleWidth(word) <= cells) {
                current += word;
                currentHasWord = true;
                break;
            }
            if (!currentHasWord) current += TakeCells(word, cells - VisibleWidth(current));  // alone and too wide
            endLine();
        }
        // The gap stays between words on one line; at a break it goes.
        if (currentHasWord) current += line.substr(wordEnd, nextWord - wordEnd);
        at = nextWord;
    }
    while (!current.empty() && current.back() == ' ') current.pop_back();
    if (currentHasWord) return out + current;
    if (!out.empty()) out.pop_back();  // the last line's end
    return out;
}

}  // namespace

std::size_t VisibleWidth(std::string_view text) {
    std::size_t cells = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b') {
            i += EscapeLength(text, i);
            continue;
        }
        const TextCharacter character = CharacterAt(text, i);
        cells += character.cells;
        i += character.bytes;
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
        const TextCharacter character = CharacterAt(text, i);
        if (used + character.cells > cells) break;
        used += character.cells;
        out.append(text.substr(i, character.bytes));
        i += character.bytes;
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
    const bool fitted = style.columns > 0;
    const std::size_t cells = fitted ? UsableCells(style.columns) : 0;
    // A title too long for the width goes on to further lines, words whole.
    std::size_t titleLine = 0;
    for (const std::string& text : SplitLines(WrapToCells(SingleLine(window.title), cells))) {
        if (text.empty()) continue;
        lines.push_back({titleLine == 0 ? "title" : "title" + std::to_string(titleLine + 1), text});
        ++titleLine;
    }
    lines.push_back({"overall", OverallLine(window.overall, style, cells)});
    const bool shortRows = fitted && AnyRowTooWide(window, style);
    const ShortForm* form = shortRows ? &ShortFormFor(window, style, cells) : nullptr;
    bool targetShown = false;
    for (std::size_t row = 0; row < window.rows.size(); ++row) {
        const HostRowView& view = window.rows[row];
        if (view.IsBlank()) continue;
        targetShown = targetShown || ShowsTarget(view, window);
        const std::string text = form != nullptr ? ShortRowLine(view, style, *form) : RowLine(view, window, style);
        lines.push_back({"row" + std::to_string(row + 1), text});
    }
    if (shortRows && targetShown)
        lines.push_back({"target", LabelAndValue(SingleLine(window.updateToLabel), SingleLine(window.targetVersion))});
    if (fitted)
        for (auto& line : lines) line.text = FitToCells(line.text, cells);
    return lines;
}

std::size_t UsableTerminalCells(std::size_t columns) { return UsableCells(columns); }

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

std::size_t RowsOnScreen(std::size_t cellsOfLine, std::size_t columns) {
    if (columns == 0 || cellsOfLine <= columns) return 1;
    return (cellsOfLine + columns - 1) / columns;
}

std::string WrapToCells(std::string_view text, std::size_t cells) {
    if (cells == 0) return std::string(text);
    std::string out;
    const std::vector<std::string> paragraphs = SplitLines(text);
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) out += '\n';
        out += WrapParagraph(ExpandTabs(paragraphs[i]), cells);
    }
    return out;
}

}  // namespace vlm
