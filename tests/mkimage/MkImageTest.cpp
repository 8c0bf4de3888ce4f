// vlm318-mkimage, run as a program. Images are checked by a small reader of
// the layout written here on purpose, independent of the library's image code.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

const std::string kTool = std::string(VLM_BINARY_DIR) + "/vlm318-mkimage";

using Bytes = std::vector<std::uint8_t>;

// Independent reading of an image: little-endian fields after a header of L
// bytes, C code bytes, two signatures, two 8-bit sums and a CRC-32 of the header.
struct CheckedImage {
    // Every check starts as false, so a reader that returns early leaves AllOk() false as well.
    bool layoutOk = false;
    unsigned headerLength = 0;
    unsigned codeLength = 0;
    bool headerSignatureOk = false;
    bool headerSumOk = false;
    bool headerCrcOk = false;
    bool imageSignatureOk = false;
    bool codeSumOk = false;
    // Prefix and trailer are only recorded: AllOk() does not judge them, as any value is allowed.
    std::uint32_t prefix = 0;
    std::uint32_t trailer = 0;
    // Stays empty when the code is too short to hold all six version bytes.
    Bytes version;
    Bytes header;

    bool AllOk() const {
        return layoutOk && headerSignatureOk && headerSumOk && headerCrcOk && imageSignatureOk && codeSumOk;
    }
};

// The common reflected CRC-32, one bit at a time. The factor 0u - (crc & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is applied only when a one is shifted out.
std::uint32_t BitwiseCrc32(const Bytes& bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Reads `width` bytes, at most 4, lowest byte first: 40 00 gives 0x0040, or 64. It does not check
// the range, so callers must know that the bytes exist.
std::uint32_t Le(const Bytes& d, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<std::size_t>(i)];
    return v;
}

bool TextAt(const Bytes& d, std::size_t at, const std::string& text) {
    return at + text.size() <= d.size() && std::equal(text.begin(), text.end(), d.begin() + static_cast<long>(at));
}

// Only the low 8 bits of the sum are kept, the width of the checksums stored in the image.
std::uint8_t SumOf(Bytes::const_iterator first, Bytes::const_iterator last) {
    unsigned sum = 0;
    for (; first != last; ++first) sum += *first;
    return static_cast<std::uint8_t>(sum);
}

// With header length L and code length C, the header sum is at L, its CRC at L + 1, the code
// length at L + 5, the code at L + 7, the second signature at L + 7 + C, the code sum at L + 15 +
// C and the trailer at L + 16 + C. The total is L + C + 20, so 64 and 4096 give 4180 bytes.
CheckedImage Check(const Bytes& d) {
    CheckedImage r;
    if (d.size() < 16) return r;
    r.headerLength = Le(d, 4, 2);
    const std::size_t l = r.headerLength;
    // The header must reach past its signature, which ends at byte 15, and the code length field
    // must lie within the data before it is read.
    if (l < 16 || l + 7 > d.size()) return r;
    r.codeLength = Le(d, l + 5, 2);
    const std::size_t c = r.codeLength;
    // The size must match exactly, so bytes after the trailer fail too. All reads below rely on
    // this check to stay in range.
    if (l + c + 20 != d.size()) return r;
    r.layoutOk = true;
    r.prefix = Le(d, 0, 4);
    r.header.assign(d.begin(), d.begin() + static_cast<long>(l));
    r.headerSignatureOk = TextAt(d, 6, "2318A_RCFG");
    r.headerSumOk = SumOf(d.begin(), d.begin() + static_cast<long>(l)) == d[l];
    r.headerCrcOk = BitwiseCrc32(r.header) == Le(d, l + 1, 4);
    r.imageSignatureOk = TextAt(d, l + 7 + c, "2318A_FW");
    r.codeSumOk = SumOf(d.begin() + static_cast<long>(l + 7), d.begin() + static_cast<long>(l + 7 + c)) == d[l + 15 + c];
    r.trailer = Le(d, l + 16 + c, 4);
    // The version takes code bytes 0x80 to 0x85, so the code needs at least 0x86 (134) bytes.
    if (c >= 0x86) r.version.assign(d.begin() + static_cast<long>(l + 7 + 0x80), d.begin() + static_cast<long>(l + 7 + 0x86));
    return r;
}

class MkImage : public testing::Test {
protected:
    test::ProgramResult Tool(std::vector<std::string> arguments) { return test::RunProgram(kTool, arguments); }
    std::string Path(const std::string& name) { return (dir_ / name).string(); }
    // A file that can't be opened gives an empty result, which Check() then reports as a bad
    // layout.
    Bytes Read(const std::string& name) {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    test::TempDir dir_;
};

TEST_F(MkImage, BuildsValidImageWithTheVersion) {
    const auto run = Tool({"--version", "120605_00_0B_00", "-o", Path("fw.bin")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const CheckedImage image = Check(Read("fw.bin"));
    EXPECT_TRUE(image.AllOk());
    EXPECT_EQ(image.version, (Bytes{0x12, 0x06, 0x05, 0x00, 0x0B, 0x00}));
    // No layout options were passed, so these two lengths are the tool's defaults. Later tests
    // rely on the header length of 64.
    EXPECT_EQ(image.headerLength, 64u);
    EXPECT_EQ(image.codeLength, 4096u);
}

TEST_F(MkImage, HonoursLayoutOptionsAndEntries) {
    // Mixes notations on purpose: 0xC8 is read as 200, 1000 and 4294967295 as decimal, and the
    // version accepts lower-case digits.
    const auto run = Tool({"--version", "210101_01_0a_ff", "--header-length", "0xC8", "--code-size", "1000", "--body",
                           "0102", "--entry", "1:A1A2A3A4A5A6", "--entry", "4:B1", "--prefix", "0x11223344",
                           "--trailer", "4294967295", "--output", Path("fw.bin")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const CheckedImage image = Check(Read("fw.bin"));
    ASSERT_TRUE(image.AllOk());
    EXPECT_EQ(image.headerLength, 200u);
    EXPECT_EQ(image.codeLength, 1000u);
    EXPECT_EQ(image.prefix, 0x11223344u);
    EXPECT_EQ(image.trailer, 0xFFFFFFFFu);
    EXPECT_EQ(image.version, (Bytes{0x21, 0x01, 0x01, 0x01, 0x0A, 0xFF}));
    // From offset 16 the header holds the body bytes, then each entry as 0xCC, its type and its
    // data: 2 + 8 + 3 = 13 bytes. The last five of the 18 compared show that the rest is filled
    // with zeros.
    EXPECT_EQ(Bytes(image.header.begin() + 16, image.header.begin() + 34),
              (Bytes{0x01, 0x02, 0xCC, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xCC, 4, 0xB1, 0, 0, 0, 0, 0}));
}

TEST_F(MkImage, CorruptOptionsDamageOnlyTheirField) {
    struct Case {
        const char* option;
        // A pointer to member lets each case name the one check that its option must break.
        bool CheckedImage::*damaged;
    };
    const Case cases[] = {{"--corrupt-header-sum", &CheckedImage::headerSumOk},
                          {"--corrupt-header-crc", &CheckedImage::headerCrcOk},
                          {"--corrupt-code-sum", &CheckedImage::codeSumOk}};
    for (const auto& c : cases) {
        ASSERT_EQ(Tool({c.option, "-o", Path("bad.bin")}).exitCode, 0) << c.option;
        CheckedImage image = Check(Read("bad.bin"));
        EXPECT_FALSE(image.*c.damaged) << c.option;
        // With the expected failure set aside, AllOk() proves that every other check still passes.
        image.*c.damaged = true;
        EXPECT_TRUE(image.AllOk()) << c.option;
    }
}

TEST_F(MkImage, InfoReportsFieldsAndPassedChecks) {
    ASSERT_EQ(Tool({"--entry", "2:00", "-o", Path("fw.bin")}).exitCode, 0);
    const auto run = Tool({"--info", Path("fw.bin")});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* expected : {"header length:     64\n", "code length:       4096\n", "entry count:       1\n",
                                 "version:           120605_00_0B_00\n", ": passed\n", ": match\n",
                                 "result:            0 (SUCCESS)\n"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    // The expected strings could appear beside a failed check, so the report is also searched for
    // any failure.
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
}

TEST_F(MkImage, InfoReportsTheFailedCheck) {
    ASSERT_EQ(Tool({"--corrupt-header-sum", "-o", Path("bad.bin")}).exitCode, 0);
    const Bytes bad = Read("bad.bin");
    const unsigned l = 64;
    auto run = Tool({"--info", Path("bad.bin")});
    EXPECT_EQ(run.exitCode, 1);
    char line[128];
    // The expected line is built from the damaged file itself: the stored sum follows the 64
    // header bytes, and the computed one comes from this file's own SumOf().
    std::snprintf(line, sizeof line, "header checksum:   stored 0x%02X, computed 0x%02X: FAILED\n", bad[l],
                  static_cast<unsigned>(SumOf(bad.begin(), bad.begin() + l)));
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Bin File Check Sum["), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("result:            -3 (Data not match)\n"), std::string::npos) << run.out;

    ASSERT_EQ(Tool({"--corrupt-header-crc", "-o", Path("crc.bin")}).exitCode, 0);
    run = Tool({"--info", Path("crc.bin")});
    EXPECT_EQ(run.exitCode, 0) << "the header CRC is not part of the load checks";
    EXPECT_NE(run.out.find("MISMATCH"), std::string::npos) << run.out;

    // Keeps the first 100 bytes: the header is whole but the code is cut off. The temporary stream
    // is closed at the end of the statement, so the data is on disk before the tool runs.
    std::ofstream(Path("cut.bin"), std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), 100);
    run = Tool({"--info", Path("cut.bin")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("layout:            FAILED"), std::string::npos) << run.out;
}

// A valid image followed by bytes up to past the buffer: the updater's loader
// refuses it, so --info must not call it valid.
TEST_F(MkImage, InfoRefusesAnImageOverTheBufferSize) {
    ASSERT_EQ(Tool({"-o", Path("fw.bin")}).exitCode, 0);
    Bytes data = Read("fw.bin");
    // Tests both sides of the limit: exactly 131072 bytes still pass, one more is refused. Unlike
    // Check(), the tool accepts extra bytes after the trailer.
    for (const std::size_t size : {std::size_t{131072}, std::size_t{131073}}) {
        data.resize(size, 0);
        std::ofstream(Path("big.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        const auto run = Tool({"--info", Path("big.bin")});
        if (size == 131072) {
            EXPECT_EQ(run.exitCode, 0) << run.out;
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_NE(run.out.find("result:            -8 (Insufficient memory): refused by the updater, over 131072 bytes\n"),
                  std::string::npos)
            << run.out;
    }
}

// The updater takes the version at file offsets L + 135 to L + 140 whatever
// the code length and refuses an image only when they lie outside it; the
// tool builds, judges and warns accordingly.
TEST_F(MkImage, ShortCodesAreJudgedAsTheUpdaterJudgesThem) {
    // With a header of 64, the version lies at file offsets 199 to 204 and the file has 84 + C
    // bytes. C = 134 ends the code at 204, so the version fits. With 133, offset 204 holds the
    // first signature byte. With 121, the file ends exactly at 204, and the version is read from
    // the signature, sum and trailer. With 120, offset 204 is outside the file.
    const struct {
        const char* codeSize;
        bool versionAsAsked;
        bool updaterReadsAVersion;
    } cases[] = {{"134", true, true}, {"133", false, true}, {"121", false, true}, {"120", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codeSize);
        const auto build = Tool({"--version", "120605_00_0B_00", "--code-size", c.codeSize, "-o", Path("short.bin")});
        ASSERT_EQ(build.exitCode, 0) << build.err;
        const Bytes data = Read("short.bin");
        ASSERT_TRUE(Check(data).AllOk());
        const std::size_t at = 64 + 135;
        std::string version;
        if (c.updaterReadsAVersion) {
            char text[32];
            // Formats whatever bytes lie there in the tool's own notation, so the warning and the
            // --info output can be compared with the exact wrong version.
            std::snprintf(text, sizeof text, "%02X%02X%02X_%02X_%02X_%02X", data[at], data[at + 1], data[at + 2],
                          data[at + 3], data[at + 4], data[at + 5]);
            version = text;
            EXPECT_EQ(version == "120605_00_0B_00", c.versionAsAsked);
        }
        if (c.versionAsAsked) {
            EXPECT_EQ(build.err, "");
        } else if (c.updaterReadsAVersion) {
            EXPECT_NE(build.err.find("cannot hold the version; the updater reads " + version), std::string::npos)
                << build.err;
        } else {
            EXPECT_NE(build.err.find("the updater refuses it"), std::string::npos) << build.err;
        }

        const auto info = Tool({"--info", Path("short.bin")});
        // The image passes every check of this file's reader, yet --info must return 1 when no
        // version can be read.
        EXPECT_EQ(info.exitCode, c.updaterReadsAVersion ? 0 : 1) << info.out;
        const std::string shown = c.updaterReadsAVersion ? "version:           " + version + "\n"
                                                         : "version:           none";
        EXPECT_NE(info.out.find(shown), std::string::npos) << info.out;
    }
}

TEST_F(MkImage, BadArgumentsAndFilesExitNonzeroWithAMessage) {
    // Covers missing, malformed and conflicting arguments as well as files that can't be read or
    // created. Some cases depend on sizes: a header of 20 leaves 4 bytes after the first 16, while
    // an entry of type 1 takes 8, and a code size of 70000 does not fit the 16-bit length field.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--version", "12_06", "-o", Path("x.bin")},
        {"--entry", "3:00", "-o", Path("x.bin")},
        {"--entry", "1:00112233445566", "-o", Path("x.bin")},
        {"--code-size", "70000", "-o", Path("x.bin")},
        {"--code-size", "-1", "-o", Path("x.bin")},
        {"--header-length", "12", "-o", Path("x.bin")},
        {"--header-length", "20", "--entry", "1:00", "-o", Path("x.bin")},
        {"--body", "ABC", "-o", Path("x.bin")},
        {"--frobnicate", "-o", Path("x.bin")},
        {"-o"},
        {"--info", Path("missing.bin")},
        {"--info", Path("x.bin"), "--code-size", "10"},
        {"-o", Path("no/such/folder/x.bin")},
    };
    for (const auto& args : cases) {
        const auto run = Tool(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        // Exit code 2 marks a run that could not be carried out, as opposed to 1, which --info
        // returns for an image that it read and refused.
        EXPECT_EQ(run.exitCode, 2) << shown;
        EXPECT_NE(run.err.find("vlm318-mkimage: "), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace vlm
