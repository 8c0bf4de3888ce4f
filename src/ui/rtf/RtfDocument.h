#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

struct RtfColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const RtfColor&, const RtfColor&) = default;
};

inline constexpr int kRtfDefaultHalfPoints = 24;  // 12 points

struct RtfCharFormat {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    std::optional<RtfColor> color;  // none: the automatic colour
    int halfPoints = kRtfDefaultHalfPoints;
    std::string fontName;  // empty when the document names no font
    friend bool operator==(const RtfCharFormat&, const RtfCharFormat&) = default;
};

// Text in one format, UTF-8. A line break inside a paragraph is "\n", a tab
// "\t"; no other control characters occur.
struct RtfRun {
    std::string text;
    RtfCharFormat format;
    friend bool operator==(const RtfRun&, const RtfRun&) = default;
};

struct RtfParagraph {
    std::vector<RtfRun> runs;
    std::string PlainText() const;
};

struct RtfDocument {
    std::vector<RtfParagraph> paragraphs;
    // Every paragraph's text followed by "\n".
    std::string PlainText() const;
};

// Input beyond this many bytes is not read.
inline constexpr std::size_t kMaxRtfInputBytes = 4 * 1024 * 1024;
// Groups nested deeper than this are skipped with all they hold.
inline constexpr std::size_t kMaxRtfGroupDepth = 100;

// Reads rich text into paragraphs and runs: groups, control words with
// parameters, \par, \line, \tab, \'hh (Windows-1252), \uN with its \ucN
// fallback, bold, italic, underline, colour, size and font; the font and
// colour tables are read for the runs' fonts and colours; the style sheet,
// the information group, pictures and {\*...} destinations are skipped.
// Input that does not begin with "{\rtf" is taken as plain text, one
// paragraph per line. Never fails: malformed input gives what could be read.
RtfDocument ParseRtf(std::string_view input);

// UTF-8 of one Windows-1252 byte (U+FFFD for the five unassigned ones).
std::string DecodeWindows1252(unsigned char byte);

}  // namespace vlm
