/*
 * Reads rich text or plain text into an RtfDocument. ParseRtf caps the input, strips a byte order
 * mark and picks the reader: RtfParser for RTF, ParsePlainText for the rest. RtfParser goes
 * through the input once, with a stack of group states deciding whether a character becomes run
 * text, part of a font name or nothing. Fonts and colours are looked up when text is appended, so
 * their tables must come before the text that uses them. Both readers pass characters through
 * IsPrintable before they are stored as UTF-8.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "ui/rtf/RtfDocument.h"

namespace vlm {

namespace {

constexpr std::size_t kMaxControlWordLength = 32;
constexpr std::size_t kMaxParameterDigits = 10;
constexpr std::size_t kMaxFonts = 1024;
constexpr std::size_t kMaxColors = 1024;
constexpr std::size_t kMaxFontNameBytes = 256;
constexpr int kMaxUnicodeSkip = 16;
constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF that is not a surrogate. The first byte carries the length
// and the top bits, each later byte six more bits: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Only 0x80 to 0x9F differ from the code point of the same number. Byte 0x93 is entry 0x13 of the
// table, the opening quote 0x201C, while 0xE9 stays 0xE9.
char32_t Windows1252CodePoint(unsigned char byte) {
    static constexpr std::array<char16_t, 32> kHigh = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    if (byte >= 0x80 && byte < 0xA0) return kHigh[byte - 0x80u];
    return byte;
}

// Control characters never reach a run: a licence text must not be able to
// steer the terminal it is printed on.
bool IsPrintable(char32_t cp) {
    if (cp == U'\t' || cp == U'\n') return true;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    // Surrogate halves have no UTF-8 form of their own. Unicode() joins pairs before they get
    // here.
    if (cp >= 0xD800 && cp < 0xE000) return false;
    return cp <= 0x10FFFF;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, which HexByte checks before it combines the two values.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where the characters of a group go: into runs, into a font name, into the colour table (where
// just the semicolons count) or nowhere.
enum class Destination { Text, FontTable, ColorTable, Skip };

// What a group inherits and may change for itself. OpenGroup copies the state and CloseGroup drops
// the copy, so a change made inside braces ends with them.
struct GroupState {
    Destination destination = Destination::Text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int colorIndex = 0;
    int fontIndex = -1;  // -1: the document's default font
    int halfPoints = kRtfDefaultHalfPoints;
    int unicodeSkip = 1;
};

// Words that stand for one character. The keys view string literals, so they stay valid for the
// life of the map.
const std::map<std::string_view, char32_t>& SymbolWords() {
    static const std::map<std::string_view, char32_t> kWords = {
        {"tab", U'\t'},      {"line", U'\n'},      {"emdash", 0x2014},    {"endash", 0x2013},
        {"bullet", 0x2022},  {"lquote", 0x2018},   {"rquote", 0x2019},    {"ldblquote", 0x201C},
        {"rdblquote", 0x201D}, {"emspace", 0x2003}, {"enspace", 0x2002}, {"qmspace", 0x2005},
    };
    return kWords;
}

// The match is exact and case sensitive. An unlisted word that Apply does not know either is
// ignored, but the text of its group is kept. That is why \fldinst is listed: a field's
// instruction goes, its result stays.
bool IsSkippedDestination(std::string_view word) {
    static constexpr std::array<std::string_view, 30> kSkipped = {
        "stylesheet", "info",      "pict",       "object",     "header",         "headerl",
        "headerr",    "headerf",   "footer",     "footerl",    "footerr",        "footerf",
        "footnote",   "fldinst",   "xe",         "tc",         "listtable",      "listoverridetable",
        "revtbl",     "rsidtbl",   "generator",  "themedata",  "colorschememapping", "latentstyles",
        "datastore",  "xmlnstbl",  "filetbl",    "pgdsctbl",   "template",       "userprops"};
    return std::find(kSkipped.begin(), kSkipped.end(), word) != kSkipped.end();
}

bool IsUnderlineOn(std::string_view word) {
    static constexpr std::array<std::string_view, 17> kUnderlines = {
        "ul",    "uld",     "uldash",    "uldashd",    "uldashdd",    "uldb",      "ulhwave",
        "ulldash", "ulth",  "ulthd",     "ulthdash",   "ulthdashd",   "ulthdashdd", "ulthldash",
        "ululdbwave", "ulw", "ulwave"};
    return std::find(kUnderlines.begin(), kUnderlines.end(), word) != kUnderlines.end();
}

class RtfParser {
public:
    // The base state lies under all groups and is never popped, so State() has an element to
    // return even before the first brace.
    explicit RtfParser(std::string_view input) : input_(input) { stack_.emplace_back(); }

    RtfDocument Parse() {
        while (pos_ < input_.size()) Step();
        // Text after the last \par has not been stored yet. The document is then moved out, so a
        // parser serves for one Parse.
        FinishParagraph(false);
        return std::move(document_);
    }

private:
    GroupState& State() { return stack_.back(); }

    void Step() {
        const char c = input_[pos_++];
        // Checked before anything else, so nothing in a group that is too deep can change the
        // state of the groups around it.
        if (skippedDepth_ > 0) {
            SkipOverflowed(c);
            return;
        }
        switch (c) {
            case '{': OpenGroup(); return;
            case '}': CloseGroup(); return;
            case '\\': ControlSequence(); return;
            case '\r':
            case '\n': return;
            default: Character(static_cast<unsigned char>(c)); return;
        }
    }

    // Inside a group nested too deeply: only braces (and escaped braces) count.
    void SkipOverflowed(char c) {
        // Steps over the escaped character, or "\}" would be taken for the end of a group.
        if (c == '\\' && pos_ < input_.size()) {
            ++pos_;
        } else if (c == '{') {
            ++skippedDepth_;
        } else if (c == '}') {
            --skippedDepth_;
        }
    }

    void OpenGroup() {
        pendingSkip_ = 0;
        formatDirty_ = true;
        if (stack_.size() >= kMaxRtfGroupDepth) {
            // Counts the open braces of the skipped part, starting with this one. Its closing
            // brace brings the count back to 0, and since nothing was pushed, nothing is popped.
            skippedDepth_ = 1;
            return;
        }
        stack_.push_back(State());
    }

    void CloseGroup() {
        pendingSkip_ = 0;
        formatDirty_ = true;
        // Must come before the pop, while the state still says this is the font table. It stores a
        // last name that had no semicolon.
        if (State().destination == Destination::FontTable) CommitFontName();
        // A surplus closing brace leaves the base state in place.
        if (stack_.size() > 1) stack_.pop_back();
    }

    void ControlSequence() {
        if (pos_ >= input_.size()) return;
        const char c = input_[pos_];
        if (IsAsciiLetter(c)) {
            ControlWord();
            return;
        }
        ++pos_;
        // Handled before the pending skip, because HexByte has two digits to step over even when
        // the character is dropped.
        if (c == '\'') {
            HexByte();
            return;
        }
        if (ConsumePendingSkip()) return;
        switch (c) {
            case '\\':
            case '{':
            case '}': Emit(static_cast<unsigned char>(c)); return;
            case '~': Emit(0x00A0); return;
            case '_': Emit(U'-'); return;
            case '*': State().destination = Destination::Skip; return;
            case '\r':
            // A backslash before a line break means the same as \par.
            case '\n': Paragraph(); return;
            default: return;  // \- optional hyphen, \: and the rest carry no text
        }
    }

    void HexByte() {
        if (pos_ + 2 > input_.size()) {
            // An escape cut off by the end of the input is dropped, and parsing ends there.
            pos_ = input_.size();
            return;
        }
        const int high = HexValue(input_[pos_]);
        const int low = HexValue(input_[pos_ + 1]);
        pos_ += 2;
        // The skip is asked first, so a malformed escape still counts as one fallback character.
        if (ConsumePendingSkip() || high < 0 || low < 0) return;
        // Goes through Character, not Emit, so an escaped semicolon separates table entries as a
        // plain one does.
        Character(static_cast<unsigned char>(high * 16 + low));
    }

    void ControlWord() {
        const std::size_t start = pos_;
        while (pos_ < input_.size() && IsAsciiLetter(input_[pos_])) ++pos_;
        std::string_view word = input_.substr(start, pos_ - start);
        std::optional<int> parameter = ReadParameter();
        // One space after a control word belongs to the word: "\b x" gives "x", and a second space
        // would be text.
        if (pos_ < input_.size() && input_[pos_] == ' ') ++pos_;
        if (word.size() > kMaxControlWordLength) return;
        // Comes before the pending skip, because the raw bytes must be jumped over in any case;
        // braces or backslashes among them would be parsed otherwise.
        if (word == "bin") {
            SkipBinary(parameter.value_or(0));
            return;
        }
        // A whole control word, with its parameter, counts as one fallback character and has no
        // effect.
        if (ConsumePendingSkip()) return;
        Apply(word, parameter);
    }

    std::optional<int> ReadParameter() {
        bool negative = false;
        // A minus sign counts only with a digit behind it. Otherwise it stays in the input as
        // text, as in "\b-x".
        if (pos_ + 1 < input_.size() && input_[pos_] == '-' && IsDigit(input_[pos_ + 1])) {
            negative = true;
            ++pos_;
        }
        if (pos_ >= input_.size() || !IsDigit(input_[pos_])) return std::nullopt;
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (pos_ < input_.size() && IsDigit(input_[pos_])) {
            // Further digits are read but not added. Ten digits fit the 64-bit value, which is
            // then capped to INT32_MAX, so negating it cannot overflow.
            if (digits++ < kMaxParameterDigits) value = value * 10 + (input_[pos_] - '0');
            ++pos_;
        }
        value = std::min<std::int64_t>(value, INT32_MAX);
        return static_cast<int>(negative ? -value : value);
    }

    void SkipBinary(int count) {
        if (count <= 0) return;
        // Limited to what is left, so pos_ never passes the end of the input.
        pos_ += std::min<std::size_t>(static_cast<std::size_t>(count), input_.size() - pos_);
    }

    // The characters that stand in for a \uN character are dropped.
    bool ConsumePendingSkip() {
        if (pendingSkip_ == 0) return false;
        --pendingSkip_;
        return true;
    }

    void Apply(std::string_view word, std::optional<int> parameter) {
        GroupState& state = State();
        // A switch without a parameter turns on: \b and \b1 set bold, \b0 clears it.
        const bool on = parameter.value_or(1) != 0;
        // Set for every word, even one that changes no format. AppendToRun compares formats, so
        // this costs a comparison but splits no run.
        formatDirty_ = true;
        if (word == "par" || word == "sect" || word == "page") {
            Paragraph();
        } else if (auto symbol = SymbolWords().find(word); symbol != SymbolWords().end()) {
            Emit(symbol->second);
        } else if (word == "u" && parameter) {
            Unicode(*parameter);
        } else if (word == "uc" && parameter) {
            state.unicodeSkip = std::clamp(*parameter, 0, kMaxUnicodeSkip);
        } else if (word == "b") {
            state.bold = on;
        } else if (word == "i") {
            state.italic = on;
        } else if (IsUnderlineOn(word)) {
            state.underline = on;
        } else if (word == "ulnone") {
            state.underline = false;
        } else if (word == "cf") {
            state.colorIndex = parameter.value_or(0);
        } else if (word == "fs") {
            // A missing, zero or negative size keeps the current one. The unit is half points, so
            // \fs28 is 14 points.
            if (parameter && *parameter > 0) state.halfPoints = std::min(*parameter, 3276);
        } else if (word == "f") {
            Font(parameter.value_or(0));
        } else if (word == "deff") {
            defaultFont_ = parameter.value_or(0);
        } else if (word == "plain") {
            state.bold = state.italic = state.underline = false;
            state.colorIndex = 0;
            state.fontIndex = -1;
            state.halfPoints = kRtfDefaultHalfPoints;
        } else if (word == "fonttbl") {
            state.destination = Destination::FontTable;
        } else if (word == "colortbl") {
            state.destination = Destination::ColorTable;
            color_ = {};
            colorHasComponent_ = false;
        } else if (word == "red" || word == "green" || word == "blue") {
            ColorComponent(word, parameter.value_or(0));
        } else if (IsSkippedDestination(word)) {
            state.destination = Destination::Skip;
        }
    }

    void Font(int index) {
        if (State().destination == Destination::FontTable) {
            // Inside the font table \fN starts an entry. The name collected so far belongs to the
            // previous number, so it is stored before fontEntry_ changes.
            CommitFontName();
            fontEntry_ = index;
        } else {
            State().fontIndex = index;
        }
    }

    void ColorComponent(std::string_view word, int value) {
        if (State().destination != Destination::ColorTable) return;
        // Clamped before the cast, or 256 would wrap to 0.
        const auto component = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
        if (word == "red") color_.red = component;
        if (word == "green") color_.green = component;
        if (word == "blue") color_.blue = component;
        colorHasComponent_ = true;
    }

    void Unicode(int parameter) {
        if (parameter < -32768 || parameter > 65535) {  // not a UTF-16 unit: no character
            pendingSkip_ = State().unicodeSkip;
            return;
        }
        const char32_t unit = static_cast<char32_t>(parameter < 0 ? parameter + 65536 : parameter) & 0xFFFF;
        if (unit >= 0xD800 && unit < 0xDC00) {
            FlushHighSurrogate();
            // Held back until the low half comes. Fallback characters in between are dropped
            // before they reach Emit, so they do not break the pair.
            highSurrogate_ = unit;
        } else if (unit >= 0xDC00 && unit < 0xE000 && highSurrogate_ != 0) {
            // Each half gives ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            const char32_t cp = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00);
            highSurrogate_ = 0;
            Emit(cp);
        } else {
            // A low half with no high half before it becomes the replacement character.
            Emit(unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
        }
        // Set last and on each path but the held fallback's own, so the text fallback is dropped
        // whatever the unit turned into.
        pendingSkip_ = State().unicodeSkip;
    }

    void FlushHighSurrogate() {
        // A high half still held when other text arrives has lost its partner, and a replacement
        // character takes its place ahead of that text.
        if (highSurrogate_ == 0) return;
        highSurrogate_ = 0;
        EmitNow(kReplacement);
    }

    // One byte of text: ASCII, or Windows-1252 above 0x7F.
    void Character(unsigned char byte) {
        if (ConsumePendingSkip()) return;
        // The semicolon ends a font name and is not part of it.
        if (State().destination == Destination::FontTable && byte == ';') {
            CommitFontName();
            return;
        }
        if (State().destination == Destination::ColorTable) {
            if (byte == ';') CommitColor();
            return;
        }
        Emit(Windows1252CodePoint(byte));
    }

    void Emit(char32_t cp) {
        FlushHighSurrogate();
        EmitNow(cp);
    }

    void EmitNow(char32_t cp) {
        if (!IsPrintable(cp)) return;
        switch (State().destination) {
            case Destination::Text: AppendToRun(cp); return;
            case Destination::FontTable:
                // The length is checked before a whole character is added, so a name may pass the
                // limit by up to three bytes but is not cut inside a character.
                if (fontName_.size() < kMaxFontNameBytes) AppendUtf8(fontName_, cp);
                return;
            case Destination::ColorTable:
            case Destination::Skip: return;
        }
    }

    RtfCharFormat CurrentFormat() const {
        const GroupState& state = stack_.back();
        RtfCharFormat format;
        format.bold = state.bold;
        format.italic = state.italic;
        format.underline = state.underline;
        format.halfPoints = state.halfPoints;
        // Index 0 and indexes past the table give no colour. A table entry may itself be empty,
        // with the same result.
        if (state.colorIndex > 0 && static_cast<std::size_t>(state.colorIndex) < colors_.size()) {
            format.color = colors_[static_cast<std::size_t>(state.colorIndex)];
        }
        // A negative index falls back to the \deff font. If that number is not in the table, the
        // font name stays empty.
        const int font = state.fontIndex >= 0 ? state.fontIndex : defaultFont_;
        if (auto it = fonts_.find(font); it != fonts_.end()) format.fontName = it->second;
        return format;
    }

    // The format is worked out again only after a group or control word could
    // have changed it, not for every character.
    void AppendToRun(char32_t cp) {
        if (formatDirty_ || paragraph_.runs.empty()) {
            RtfCharFormat format = CurrentFormat();
            formatDirty_ = false;
            // Starts a run only when the format really differs: "a{b}c" marks the format dirty
            // twice but still gives the single run "abc".
            if (paragraph_.runs.empty() || !(paragraph_.runs.back().format == format)) {
                paragraph_.runs.push_back(RtfRun{{}, std::move(format)});
            }
        }
        AppendUtf8(paragraph_.runs.back().text, cp);
    }

    void Paragraph() {
        FlushHighSurrogate();
        // A \par inside a table or a skipped group ends no paragraph.
        if (State().destination == Destination::Text) FinishParagraph(true);
    }

    // keepEmpty: a \par ends even an empty paragraph; the end of the input
    // adds only a paragraph that holds text.
    void FinishParagraph(bool keepEmpty) {
        // Comes before the test for emptiness, because the replacement character it may add can be
        // the paragraph's only text.
        FlushHighSurrogate();
        if (!keepEmpty && paragraph_.runs.empty()) return;
        document_.paragraphs.push_back(std::move(paragraph_));
        paragraph_ = RtfParagraph{};
    }

    void CommitFontName() {
        const auto first = fontName_.find_first_not_of(' ');
        // Blank names are not stored, so the call at a closing brace right after a semicolon does
        // not overwrite the entry just made.
        if (first != std::string::npos && fontEntry_ >= 0 && fonts_.size() < kMaxFonts) {
            const auto last = fontName_.find_last_not_of(' ');
            fonts_[fontEntry_] = fontName_.substr(first, last - first + 1);
        }
        fontName_.clear();
    }

    void CommitColor() {
        if (colors_.size() < kMaxColors) {
            // An entry without any component is the automatic colour.
            // "{\colortbl;\red255\green0\blue0;}" gives an empty entry 0 and red as entry 1, the
            // one \cf1 picks.
            colors_.push_back(colorHasComponent_ ? std::optional<RtfColor>(color_) : std::nullopt);
        }
        color_ = {};
        colorHasComponent_ = false;
    }

    // A view only: the caller's buffer must outlive the parser.
    std::string_view input_;
    std::size_t pos_ = 0;
    std::vector<GroupState> stack_;
    std::size_t skippedDepth_ = 0;
    int pendingSkip_ = 0;
    // The high half waiting for its partner; 0 when there is none.
    char32_t highSurrogate_ = 0;

    std::map<int, std::string> fonts_;
    int fontEntry_ = -1;
    std::string fontName_;
    int defaultFont_ = 0;
    // The position in this list is the number \cfN refers to, so empty entries must be kept.
    std::vector<std::optional<RtfColor>> colors_;
    RtfColor color_;
    bool colorHasComponent_ = false;

    RtfDocument document_;
    RtfParagraph paragraph_;
    bool formatDirty_ = true;
};

// Looks at the whole text, because AppendUtf8Line relies on complete sequences and does no bounds
// checks of its own.
bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte matches nothing and gives 0.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Decodes one line of UTF-8 into code points (the input was checked).
void AppendUtf8Line(std::string& out, std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const auto lead = static_cast<unsigned char>(line[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
        // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3Fu);
        // A carriage return is not printable here, so "\r\n" line ends leave nothing behind.
        if (IsPrintable(cp) && cp != U'\n') AppendUtf8(out, cp);
        i += length;
    }
}

RtfDocument ParsePlainText(std::string_view input) {
    // Decided once for the whole input: a single malformed sequence makes every line read as
    // Windows-1252.
    const bool utf8 = IsValidUtf8(input);
    RtfDocument document;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = input.substr(start, end - start);
        std::string text;
        if (utf8) {
            AppendUtf8Line(text, line);
        } else {
            for (char c : line) {
                const char32_t cp = Windows1252CodePoint(static_cast<unsigned char>(c));
                if (IsPrintable(cp) && cp != U'\n') AppendUtf8(text, cp);
            }
        }
        RtfParagraph paragraph;
        // An empty line stays as a paragraph without runs.
        if (!text.empty()) paragraph.runs.push_back(RtfRun{std::move(text), {}});
        document.paragraphs.push_back(std::move(paragraph));
        // Steps over the line break. A break at the very end adds no empty paragraph: "a\n" gives
        // one, "a\n\nb" three.
        start = end + 1;
    }
    return document;
}

bool StartsAsRtf(std::string_view input) {
    // Leading blanks and line breaks are allowed before the signature. Input that is shorter than
    // the signature compares unequal.
    const auto first = input.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && input.substr(first, 5) == "{\\rtf";
}

}  // namespace

std::string DecodeWindows1252(unsigned char byte) {
    std::string out;
    AppendUtf8(out, Windows1252CodePoint(byte));
    return out;
}

std::string RtfParagraph::PlainText() const {
    std::string text;
    for (const auto& run : runs) text += run.text;
    return text;
}

std::string RtfDocument::PlainText() const {
    std::string text;
    for (const auto& paragraph : paragraphs) text += paragraph.PlainText() + "\n";
    return text;
}

RtfDocument ParseRtf(std::string_view input) {
    if (input.size() > kMaxRtfInputBytes) input = input.substr(0, kMaxRtfInputBytes);
    // Removed before the signature test, which a byte order mark in front would make fail.
    if (input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);  // a UTF-8 byte order mark
    if (!StartsAsRtf(input)) return ParsePlainText(input);
    return RtfParser(input).Parse();
}

}  // namespace vlm
