/*
 * Feeds byte strings to ParseRtf and checks the document it returns, either flattened to UTF-8 by
 * PlainText or paragraph by paragraph as runs of equally formatted text. A table of small inputs
 * covers decoding and the skipping of hidden content. Separate tests then cover the nesting and
 * size limits, the formats, the Windows-1252 decoder and random damage to the input. Each test
 * parses its own strings and shares no state with the others, so their order does not matter.
 */
#include "ui/rtf/RtfDocument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace vlm {
namespace {

using ::testing::ElementsAre;

// The name becomes part of the test's name, so it may hold only letters and digits and must differ
// from row to row. The expected text ends in "\n" even where the input has no \par, because the
// last paragraph is closed too; a wholly empty input has no paragraph and gives "".
struct TextCase {
    const char* name;
    std::string input;
    std::string text;
};

class RtfTextTest : public ::testing::TestWithParam<TextCase> {};

// Input without an RTF header goes through the same call and is taken as plain text. Bytes that
// form valid UTF-8 are kept, while a lone \xe9 is not valid UTF-8 and is read as Windows-1252.
TEST_P(RtfTextTest, GivesThePlainText) {
    EXPECT_EQ(ParseRtf(GetParam().input).PlainText(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RtfTextTest,
    ::testing::Values(
        TextCase{"Simple", R"({\rtf1 Hello})", "Hello\n"},
        TextCase{"Paragraphs", R"({\rtf1 Hello\par World})", "Hello\nWorld\n"},
        TextCase{"EmptyParagraphKept", R"({\rtf1 a\par\par b\par})", "a\n\nb\n"},
        TextCase{"LineAndTab", R"({\rtf1 a\line b\tab c})", "a\nb\tc\n"},
        TextCase{"NewlinesInSourceIgnored", "{\\rtf1 a\r\nb\nc}", "abc\n"},
        TextCase{"EscapedNewlineIsParagraph", "{\\rtf1 a\\\nb}", "a\nb\n"},
        TextCase{"EscapedSymbols", R"({\rtf1 \{\}\\ x\~y\_z\-w})", "{}\\ x\xC2\xA0y-zw\n"},
        TextCase{"HexWindows1252", R"({\rtf1 caf\'e9 \'80\'93x\'94})", "caf\xC3\xA9 \xE2\x82\xAC\xE2\x80\x9Cx\xE2\x80\x9D\n"},
        TextCase{"HexUnassigned", R"({\rtf1 \'81})", "\xEF\xBF\xBD\n"},
        TextCase{"HexUpperCaseAndBroken", R"({\rtf1 \'C4\'zz!})", "\xC3\x84!\n"},
        TextCase{"RawHighByteIsWindows1252", "{\\rtf1 \xe9}", "\xC3\xA9\n"},
        TextCase{"UnicodeWithFallback", R"({\rtf1 \u8364?x})", "\xE2\x82\xAC" "x\n"},
        TextCase{"UnicodeFallbackOfTwo", R"({\rtf1\uc2 \u8364??x})", "\xE2\x82\xAC" "x\n"},
        TextCase{"UnicodeWithoutFallback", R"({\rtf1\uc0 \u8364 x})", "\xE2\x82\xAC" "x\n"},
        TextCase{"UnicodeFallbackIsHexByte", R"({\rtf1 \u8364\'80x})", "\xE2\x82\xAC" "x\n"},
        TextCase{"UnicodeFallbackCountIsPerGroup", R"({\rtf1 {\uc2 \u8364??}\u8364?y})",
                 "\xE2\x82\xAC\xE2\x82\xAC" "y\n"},
        TextCase{"UnicodeNegative", R"({\rtf1 \u-3913?})", "\xEF\x82\xB7\n"},
        TextCase{"UnicodeSurrogatePair", R"({\rtf1 \u-10179?\u-8704?})", "\xF0\x9F\x98\x80\n"},
        TextCase{"UnicodeLoneSurrogate", R"({\rtf1 \u55357?x})", "\xEF\xBF\xBDx\n"},
        TextCase{"NamedSymbols", R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})",
                 "\xE2\x80\x94\xE2\x80\x93\xE2\x80\xA2\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\n"},
        TextCase{"TablesAndInfoSkipped",
                 R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}{\colortbl;\red255\green0\blue0;})"
                 R"({\stylesheet{\s0 Normal;}}{\info{\title T}{\author A}}{\*\generator X;}Body})",
                 "Body\n"},
        TextCase{"IgnorableDestinationSkipped", R"({\rtf1 a{\*\unknown hidden {nested}}b})", "ab\n"},
        TextCase{"PictureSkipped", R"({\rtf1 a{\pict\pngblip 89504e47}b})", "ab\n"},
        TextCase{"FieldResultKept", R"({\rtf1 {\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}}})", "link\n"},
        TextCase{"BinarySkipped", R"({\rtf1 a\bin4 {}}}b})", "ab\n"},
        TextCase{"UnknownWordsIgnored", R"({\rtf1\pard\qc\sb120\widctlpar Centered})", "Centered\n"},
        TextCase{"ControlCharactersDropped", "{\\rtf1 \\'1b[31m\x1b\x07x\\u27?\\u155?\\'9b}", "[31mx\xE2\x80\xBA\n"},
        TextCase{"UnterminatedGroup", R"({\rtf1 unterminated)", "unterminated\n"},
        TextCase{"TrailingBackslash", "{\\rtf1 trailing\\", "trailing\n"},
        TextCase{"ExtraClosingBraces", R"({\rtf1 a}}}b)", "ab\n"},
        TextCase{"HugeParameter", R"({\rtf1\fs999999999999999999\u99999999999?x})", "x\n"},
        TextCase{"Empty", "", ""},
        TextCase{"PlainTextLines", "Plain\r\nText\n\nEnd", "Plain\nText\n\nEnd\n"},
        TextCase{"PlainTextUtf8", "caf\xC3\xA9\x1b", "caf\xC3\xA9\n"},
        TextCase{"PlainTextWindows1252", "caf\xe9", "caf\xC3\xA9\n"},
        TextCase{"ByteOrderMarkBeforeRtf", "\xEF\xBB\xBF{\\rtf1 x}", "x\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RtfReaderTest, DeeplyNestedGroupsAreSkippedAndReadingGoesOn) {
    // 300 levels are over the reader's nesting limit. The text inside is dropped, but "after"
    // shows that the outer group is taken up again once the braces close.
    const std::string deep = std::string(300, '{') + "deep" + std::string(300, '}');
    EXPECT_EQ(ParseRtf("{\\rtf1 before" + deep + "after}").PlainText(), "beforeafter\n");
    // With the outer group this makes 21 levels, which must still be read. The two depths only
    // bracket the limit and do not fix its exact value.
    const std::string shallow = std::string(20, '{') + "kept" + std::string(20, '}');
    EXPECT_EQ(ParseRtf("{\\rtf1 " + shallow + "}").PlainText(), "kept\n");
}

TEST(RtfReaderTest, InputBeyondTheLimitIsNotRead) {
    // The header "{\rtf1 " is 7 bytes, so the first kMaxRtfInputBytes bytes hold 7 fewer letters
    // than were put in. The closing brace lies past the cut, so the text also has to come out of a
    // group that never ends.
    const std::string input = "{\\rtf1 " + std::string(kMaxRtfInputBytes, 'a') + "}";
    const std::string text = ParseRtf(input).PlainText();
    EXPECT_EQ(text.size(), kMaxRtfInputBytes - 7 + 1);  // the text that fits, and the final "\n"
}

// Colour, font name and size stay as a new RtfCharFormat has them, which fits only input that sets
// none of the three.
RtfCharFormat Format(bool bold, bool italic, bool underline) {
    RtfCharFormat format;
    format.bold = bold;
    format.italic = italic;
    format.underline = underline;
    return format;
}

TEST(RtfReaderTest, CharacterFormatsMakeRunsAndGroupsRestoreThem) {
    const auto doc = ParseRtf(R"({\rtf1 a\b b\b0 c{\i d}e\ul f\ulnone g\uldb h\ul0 i{j}k})");
    ASSERT_EQ(doc.paragraphs.size(), 1u);
    EXPECT_THAT(doc.paragraphs[0].runs,
                ElementsAre(RtfRun{"a", Format(false, false, false)}, RtfRun{"b", Format(true, false, false)},
                            RtfRun{"c", Format(false, false, false)}, RtfRun{"d", Format(false, true, false)},
                            RtfRun{"e", Format(false, false, false)}, RtfRun{"f", Format(false, false, true)},
                            RtfRun{"g", Format(false, false, false)}, RtfRun{"h", Format(false, false, true)},
                            RtfRun{"ijk", Format(false, false, false)}));
}

TEST(RtfReaderTest, ColoursComeFromTheColourTable) {
    // The table's leading ";" is an empty entry with index 0, which makes red 1 and blue 2. Index
    // 9 is past the end. It gives the same format as \cf0, so "auto" and "out" share a run and
    // three runs remain, not four.
    const auto doc = ParseRtf(
        R"({\rtf1{\colortbl;\red255\green0\blue0;\red0\green0\blue255;}\cf1 red\cf2 blue\cf0 auto\cf9 out})");
    ASSERT_EQ(doc.paragraphs.size(), 1u);
    const auto& runs = doc.paragraphs[0].runs;
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].text, "red");
    EXPECT_EQ(runs[0].format.color, (RtfColor{255, 0, 0}));
    EXPECT_EQ(runs[1].text, "blue");
    EXPECT_EQ(runs[1].format.color, (RtfColor{0, 0, 255}));
    EXPECT_EQ(runs[2].text, "autoout");  // index 0 and unknown indexes are the automatic colour
    EXPECT_FALSE(runs[2].format.color.has_value());
}

TEST(RtfReaderTest, FontsAndSizesComeWithTheRuns) {
    struct Case {
        std::string input;
        std::vector<std::pair<std::string, std::string>> textAndFont;
    };
    // \plain goes back to the font named by \deff, here Arial. The nested \panose group must not
    // leak into the name "Times New Roman". The second input lists its fonts without a group for
    // each, parted by ";" alone. With no font table the name is empty.
    for (const Case& c : {
             Case{R"({\rtf1\deff0{\fonttbl{\f0\fswiss\fcharset0 Arial;}{\f1\froman{\*\panose 0}Times New Roman;}})"
                  R"(x\f1 y\plain z})",
                  {{"x", "Arial"}, {"y", "Times New Roman"}, {"z", "Arial"}}},
             Case{R"({\rtf1{\fonttbl\f0 Arial;\f1 Courier New;}\f1 c})", {{"c", "Courier New"}}},
             Case{R"({\rtf1 nofonts})", {{"nofonts", ""}}},
         }) {
        const auto doc = ParseRtf(c.input);
        ASSERT_EQ(doc.paragraphs.size(), 1u) << c.input;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& run : doc.paragraphs[0].runs) got.emplace_back(run.text, run.format.fontName);
        EXPECT_EQ(got, c.textAndFont) << c.input;
    }
    // Sizes are in half points: the 24 expected for "a" is the default of 12 points, and \fs32 is
    // 16 points.
    const auto sized = ParseRtf(R"({\rtf1 a\fs32 b{\fs0 c}})");
    ASSERT_EQ(sized.paragraphs[0].runs.size(), 2u);
    EXPECT_EQ(sized.paragraphs[0].runs[0].format.halfPoints, 24);
    EXPECT_EQ(sized.paragraphs[0].runs[1].format.halfPoints, 32);
    EXPECT_EQ(sized.paragraphs[0].runs[1].text, "bc");  // \fs0 is no size: ignored
}

TEST(RtfReaderTest, FormatCarriesOverParagraphs) {
    const auto doc = ParseRtf(R"({\rtf1\b a\par b})");
    ASSERT_EQ(doc.paragraphs.size(), 2u);
    // at() throws if the paragraph has no run, which fails the test instead of reading past the
    // end.
    EXPECT_TRUE(doc.paragraphs[1].runs.at(0).format.bold);
}

TEST(RtfReaderTest, Windows1252Table) {
    // Windows-1252 differs from Latin-1 only in 0x80 to 0x9F, so the values sit at the edges of
    // that block: 0x80 is U+20AC and 0x9F is U+0178, while 0xA0 and 0xFF keep their own numbers.
    // 0x8D is unassigned and gives U+FFFD.
    EXPECT_EQ(DecodeWindows1252(0x41), "A");
    EXPECT_EQ(DecodeWindows1252(0x80), "\xE2\x82\xAC");
    EXPECT_EQ(DecodeWindows1252(0x8D), "\xEF\xBF\xBD");
    EXPECT_EQ(DecodeWindows1252(0x9F), "\xC5\xB8");
    EXPECT_EQ(DecodeWindows1252(0xA0), "\xC2\xA0");
    EXPECT_EQ(DecodeWindows1252(0xFF), "\xC3\xBF");
}

// Garbage never crashes the reader and never yields control characters.
TEST(RtfReaderTest, RandomInputIsReadSafely) {
    // The fixed seed and the plain % keep the inputs the same on each run and with each standard
    // library; the distribution classes would not promise that. A failing input can thus be had
    // again.
    std::mt19937 random(318);
    // Mostly characters that mean something to the reader, so that random picks often form groups,
    // control words, hex escapes and numbers. The escape byte is there to be filtered out.
    const std::string alphabet = "{}\\'*;abu0123456789- \r\n\x1b\xe9";
    const std::string seed = R"({\rtf1{\fonttbl{\f0 Arial;}}{\colortbl;\red1;}\b\u8364?\'80{\*\x y}\par})";
    for (int round = 0; round < 3000; ++round) {
        // Even rounds grow from a bare header, odd ones damage a document with tables, an escape
        // and a hidden group. Insertions can also land before or inside the header, so some inputs
        // no longer start as RTF.
        std::string input = round % 2 == 0 ? "{\\rtf1 " : seed;
        const std::size_t length = random() % 64;
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
            input.insert(at, 1, alphabet[random() % alphabet.size()]);
        }
        const std::string text = ParseRtf(input).PlainText();
        for (char c : text) {
            // Where char is signed, the bytes of "é" are negative and would fail the comparison
            // with 0x20.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 || c == '\n' || c == '\t') << input;
        }
    }
}

}  // namespace
}  // namespace vlm
