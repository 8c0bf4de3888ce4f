/*
 * Exercises firmware image handling on images built in memory by ImageBuilder: the checksum and
 * hex helpers, the whole-image check, the version reader, the parsed view, the tagged-entry scan
 * and loading from disk. An image is a header of L bytes, a sum byte at L, a CRC at L+1, a
 * two-byte code length C at L+5, the code at L+7, an eight-byte signature, a code sum byte and a
 * four-byte trailer, so L + C + 20 bytes. Tests damage a good image by offset, then compare the
 * return code, the captured log lines and the output arguments.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "common/HostInfo.h"
#include "image/FirmwareFile.h"
#include "image/ImageBuilder.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Log {
    // The channel owns the sink through its unique_ptr; this raw pointer only reads events back
    // and is valid while the channel lives. It must stay declared before the channel, because
    // members are initialised in that order and the channel's initialiser uses it.
    InMemoryEventSink* sink = new InMemoryEventSink;
    EventLogChannel channel{std::unique_ptr<EventSink>(sink)};
    Log() { channel.OpenEventSource(); }

    // The message after "\r\n<operation>:<line>:" of every event, checking the prefix.
    std::vector<std::string> Messages(const std::string& operation) const {
        std::vector<std::string> messages;
        // The operation name goes into the pattern unescaped. That works for the names used here,
        // which hold only letters, underscores and colons; a name with regex characters would need
        // escaping.
        const std::regex prefix("^\r\n" + operation + ":[0-9]+:");
        for (const auto& text : sink->Texts()) {
            std::smatch match;
            // An event with a wrong prefix is kept and marked rather than dropped, so the list
            // still has one element per event and a comparison fails showing the full text.
            messages.push_back(std::regex_search(text, match, prefix) ? match.suffix().str() : "<bad prefix> " + text);
        }
        return messages;
    }
};

constexpr const char* kCheckOp = "CDazodudu::Check_Firmware_File";

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Crc32, StandardVectors) {
    // 0xCBF43926 is the published check value of the common CRC-32, so a different polynomial, bit
    // order or final inversion fails here.
    EXPECT_EQ(Crc32(Text("123456789")), 0xCBF43926u);
    EXPECT_EQ(Crc32(Text("")), 0u);
    EXPECT_EQ(Crc32(Text("a")), 0xE8B7BE43u);
    EXPECT_EQ(Crc32(Text("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    EXPECT_EQ(Crc32(Bytes(32, 0xFF)), 0xFF6CAB0Bu);
}

TEST(ParseHexText, ValuesAndWrapping) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    // Digits are read as hex and the result is kept to 32 bits, then viewed as signed: "FFFFFFFF"
    // becomes -1, and the nine digits of "100000001" lose their top one and give 1. Empty text
    // gives 0 rather than an error.
    const Case cases[] = {
        {"00A1", 161},      {"", 0},           {"FFFFFFFF", -1},        {"7FFFFFFF", std::numeric_limits<std::int32_t>::max()},
        {"80000000", std::numeric_limits<std::int32_t>::min()}, {"100000001", 1}, {"120605", 0x120605}, {"0B", 11},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHexText(c.text), c.value) << c.text;
}

TEST(FirmwareImageCheck, ValidImagePassesAndSetsChipTypeOnlyWhenAsked) {
    Log log;
    const Bytes data = ImageBuilder().Build();
    FirmwareImage image;
    // With a null image the check has nowhere to store a chip type, so the image declared above
    // keeps its initial 0xFF until the second call passes it in.
    EXPECT_EQ(Check_Firmware_File(data, nullptr, &log.channel), 0);
    EXPECT_EQ(image.chipType, 0xFF);
    EXPECT_EQ(Check_Firmware_File(data, &image, &log.channel), 0);
    EXPECT_EQ(image.chipType, 0);
    EXPECT_TRUE(log.sink->Texts().empty());
}

TEST(FirmwareImageCheck, HeaderCrcIsNotComparedAndTrailingDataIsAllowed) {
    Bytes data = ImageBuilder().CorruptHeaderCrc().Build();
    EXPECT_EQ(Check_Firmware_File(data, nullptr, nullptr), 0);
    // The length fields, not the end of the span, decide where the image stops, so 0xFF filler
    // after the trailer must not disturb either checksum.
    data.resize(kImageBufferSize, 0xFF);  // a flash copy read past the image
    EXPECT_EQ(Check_Firmware_File(data, nullptr, nullptr), 0);
}

TEST(FirmwareImageCheck, OtherHeaderSignatureIsValidWithUnknownChipType) {
    const Bytes data = ImageBuilder().HeaderSignature("2318A_RCFX").Build();
    FirmwareImage image;
    // Starting from 0, the value a recognised signature would give, shows that the check really
    // writes 0xFF and does not just leave the field alone.
    image.chipType = 0;
    EXPECT_EQ(Check_Firmware_File(data, &image, nullptr), 0);
    EXPECT_EQ(image.chipType, 0xFF);
}

// Stores the low byte first, as the image's two length fields expect. There is no bounds check:
// offset + 1 must lie inside the data.
void SetLe16(Bytes& data, std::size_t offset, std::size_t value) {
    data[offset] = static_cast<std::uint8_t>(value & 0xFF);
    data[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

struct FailureCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::optional<std::string> message;  // nothing: no log line
};

// Each row damages a fresh copy of one good image in one way. Only a header sum or image signature
// mismatch leaves a log line; layout errors and a wrong code sum return the same -3 silently.
TEST(FirmwareImageCheck, EachFailureGivesMinus3WithItsLogLine) {
    // Default image: L = 64, C = 4096.
    const std::size_t l = 64, c = 4096;
    const Bytes good = ImageBuilder().Build();
    // The byte at L is the stored header sum. The image is valid, so it also equals the sum
    // computed over the header, and both numbers in the expected messages can be derived from it.
    const std::uint8_t headerSum = good[l];
    char sumLine[128];
    // The first number in the message is the sum stored in the file, the second the computed one.
    // This row raises the stored byte, so the first is one higher; the casts keep the wrap from
    // 0xFF to 0 in step with the byte in the file.
    std::snprintf(sumLine, sizeof sumLine, " ucTargetNumber[0], Bin File Check Sum[%x] Fail!!, checksum[%x] ",
                  static_cast<unsigned>(static_cast<std::uint8_t>(headerSum + 1)), static_cast<unsigned>(headerSum));
    // The signature follows the code: 64 + 7 + 4096 = 4167. Its last letter is at sig + 7, and the
    // code sum comes right after it at 4175. A zero written at sig + 2 ends the text after "23",
    // which the message pads on the left to eight characters.
    const std::size_t sig = l + 7 + c;
    const FailureCase cases[] = {
        {"header checksum one off", [&](Bytes& d) { d[l] = static_cast<std::uint8_t>(d[l] + 1); }, sumLine},
        {"header body byte changed", [&](Bytes& d) { d[20] ^= 0x01; },
         [&] {
             char line[128];
             // Here the stored sum is untouched and the computed one moves. Flipping bit 0 of byte
             // 20 adds one only because that bit is clear in the default body; a default body with
             // it set would make the sum fall by one instead.
             std::snprintf(line, sizeof line, " ucTargetNumber[0], Bin File Check Sum[%x] Fail!!, checksum[%x] ",
                           static_cast<unsigned>(headerSum), static_cast<unsigned>(static_cast<std::uint8_t>(headerSum + 1)));
             return std::string(line);
         }()},
        {"image signature one letter off", [&](Bytes& d) { d[sig + 7] = 'X'; },
         std::string(" \n  firmware signature [2318A_FX] invalid \n")},
        {"image signature short text", [&](Bytes& d) { d[sig + 2] = 0; },
         std::string(" \n  firmware signature [      23] invalid \n")},
        {"code checksum one off", [&](Bytes& d) { d[l + 15 + c] = static_cast<std::uint8_t>(d[l + 15 + c] + 1); },
         std::nullopt},
        {"code byte changed", [&](Bytes& d) { d[l + 7 + 3] ^= 0x10; }, std::nullopt},
        {"header length 15", [&](Bytes& d) { SetLe16(d, 4, 15); }, std::nullopt},
        {"header length 0", [&](Bytes& d) { SetLe16(d, 4, 0); }, std::nullopt},
        {"header length beyond data", [&](Bytes& d) { SetLe16(d, 4, 0xFFFF); }, std::nullopt},
        {"code length beyond data", [&](Bytes& d) { SetLe16(d, l + 5, c + 1); }, std::nullopt},
        {"last trailer byte missing", [&](Bytes& d) { d.pop_back(); }, std::nullopt},
        {"cut inside the code", [&](Bytes& d) { d.resize(l + 100); }, std::nullopt},
        {"cut just after the header checksum", [&](Bytes& d) { d.resize(l + 1); }, std::nullopt},
        {"cut at the header checksum", [&](Bytes& d) { d.resize(l); }, std::nullopt},
        {"only the prefix", [&](Bytes& d) { d.resize(16); }, std::nullopt},
        {"five bytes", [&](Bytes& d) { d.resize(5); }, std::nullopt},
        {"empty", [&](Bytes& d) { d.clear(); }, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Log log;
        Bytes data = good;
        row.damage(data);
        FirmwareImage image;
        // A marker that neither outcome of a successful check produces (0 or 0xFF), so any write
        // to the field on a failing path shows up.
        image.chipType = 0x42;
        // The span covers exactly the damaged bytes, so ASan catches any read past them.
        const auto heapCopy = std::make_unique<std::uint8_t[]>(data.size() + 1);
        std::copy(data.begin(), data.end(), heapCopy.get());
        EXPECT_EQ(Check_Firmware_File(std::span(heapCopy.get(), data.size()), &image, &log.channel), -3);
        EXPECT_EQ(image.chipType, 0x42) << "chip type must stay on failure";
        if (row.message)
            EXPECT_THAT(log.Messages(kCheckOp), testing::ElementsAre(*row.message));
        else
            EXPECT_TRUE(log.sink->Texts().empty());
    }
}

TEST(FirmwareImageVersion, ReadsVersionBytesAndSetsChipType) {
    Log log;
    // A header length of 200 instead of the default 64 proves that the version position follows L
    // and is not a fixed file offset.
    const Bytes data = ImageBuilder().Version("120605_00_0A_FF").HeaderLength(200).Build();
    FirmwareImage image;
    // The six bytes are the text's hex digits in pairs: 12 06 05 00 0A FF.
    std::array<std::uint8_t, 6> version{};
    ASSERT_EQ(Get_Version_From_File(data, version, image, &log.channel), 0);
    EXPECT_EQ(FormatVersionText(version), "120605_00_0A_FF");
    EXPECT_EQ(image.chipType, 0);
    EXPECT_EQ(data[200 + 135], 0x12);  // file offset L + 135
}

TEST(FirmwareImageVersion, HeaderSignatureIsCheckedBeforeAnyChecksum) {
    Log log;
    // Wrong signature and wrong header sum: refused before the sum is looked at.
    const Bytes data = ImageBuilder().HeaderSignature("2318B_RCFG").CorruptHeaderSum().Build();
    FirmwareImage image;
    std::array<std::uint8_t, 6> version{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Get_Version_From_File(data, version, image, &log.channel), -3);
    // The bad header sum would have logged a line had it been reached, so the empty log is what
    // proves the order. Check_Firmware_File alone accepts an unknown header signature; this
    // function refuses it.
    EXPECT_TRUE(log.sink->Texts().empty());
    EXPECT_EQ(version, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
}

TEST(FirmwareImageVersion, CheckFailureIsPassedUpWithItsLine) {
    Log log;
    const Bytes data = ImageBuilder().CorruptHeaderSum().Build();
    FirmwareImage image;
    std::array<std::uint8_t, 6> version{};
    EXPECT_EQ(Get_Version_From_File(data, version, image, &log.channel), -3);
    // Exactly one line means that the failure is logged by the check and not reported a second
    // time by the caller.
    EXPECT_EQ(log.sink->Texts().size(), 1u);
}

// The version bytes sit at L + 135 whatever the code length; a short code
// puts them among the signature and trailer, which is still the file's data.
TEST(FirmwareImageVersion, VersionBytesAreTakenWhereverTheyLieInsideTheData) {
    // Six bytes from L + 135 need data up to L + 141, so the image alone suffices when C + 20 >=
    // 141, that is from C = 121 (0x79). At 0x86 the code holds all six bytes; at 0x80 it ends just
    // before them. With no code, 20 + 121 extra bytes reach the limit and 120 miss it by one.
    const struct {
        std::uint16_t codeSize;
        std::size_t extraBytes;
        int result;
    } cases[] = {
        {0x86, 0, 0},  {0x80, 0, 0},   {0x79, 0, 0},  // L + C + 20 reaches L + 141
        {0x78, 0, -3}, {0, 0, -3},                     // the image ends before the version bytes
        {0, 121, 0},   {0, 120, -3},                   // bytes after the image are data too
    };
    for (const auto& c : cases) {
        Bytes data = ImageBuilder().HeaderLength(64).CodeSize(c.codeSize).Build();
        data.resize(data.size() + c.extraBytes, 0x5A);
        FirmwareImage image;
        std::array<std::uint8_t, 6> version{};
        // The image itself must be valid in each row; otherwise a -3 below could come from the
        // check instead of from the version range.
        ASSERT_EQ(Check_Firmware_File(data, nullptr, nullptr), 0) << c.codeSize;
        EXPECT_EQ(Get_Version_From_File(data, version, image, nullptr), c.result)
            << "code " << c.codeSize << " extra " << c.extraBytes;
        if (c.result == 0) {
            EXPECT_TRUE(std::equal(version.begin(), version.end(), data.begin() + 64 + 135)) << c.codeSize;
        }
    }
}

TEST(BinFileStructView, HoldsEveryField) {
    // The bytes CC 02 inside this body count as one tagged entry and the Entry call below adds the
    // second, which gives the expected count of 2.
    const Bytes body{0x11, 0x22, 0xCC, 0x02, 1, 2, 3, 4, 5, 6, 0x33};
    const Bytes data = ImageBuilder()
                           .Prefix(0xA1B2C3D4)
                           .Body(body)
                           .Entry({4, {9, 8, 7, 6, 5, 4}})
                           .HeaderLength(48)
                           .CodeSize(300)
                           .Trailer(0x01020304)
                           .Build();
    BinFileStruct view;
    ASSERT_TRUE(GetBinFileStruct(data, view, nullptr));
    EXPECT_EQ(view.prefix[0], 0xA1B2C3D4u);
    EXPECT_EQ(view.HeaderLength(), 48);
    // The second prefix word is little-endian over file bytes 4 to 7: the header length in the low
    // half, then the first two characters of the header signature, which begins at byte 6.
    EXPECT_EQ(view.prefix[1], 48u | (static_cast<std::uint32_t>('2') << 16) | (static_cast<std::uint32_t>('3') << 24));
    // The body is what the header holds after its 16-byte prefix: 48 - 16 = 32, with builder
    // padding after the given bytes.
    ASSERT_EQ(view.body.size(), 32u);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), view.body.begin()));
    EXPECT_EQ(view.entryCount, 2);
    EXPECT_EQ(view.headerSum, data[48]);
    EXPECT_EQ(view.headerCrc, Crc32(std::span(data).first(48)));
    EXPECT_EQ(view.codeLength, 300);
    // The code starts at 48 + 7 = 55 and runs for 300 bytes.
    EXPECT_EQ(view.code, Bytes(data.begin() + 55, data.begin() + 355));
    EXPECT_EQ(view.signature[0], 0x38313332u);  // "2318"
    EXPECT_EQ(view.signature[1], 0x57465F41u);  // "A_FW"
    EXPECT_EQ(view.codeSum, Sum8(view.code));
    EXPECT_EQ(view.trailer, 0x01020304u);
}

TEST(BinFileStructView, BadLayoutLeavesViewUntouched) {
    const Bytes good = ImageBuilder().Build();
    BinFileStruct view;
    // Marker values: the view may be filled only once the whole layout has been accepted, so these
    // must survive each refusal below.
    view.trailer = 77;
    view.body = {1, 2, 3};
    // The sizes are no data, one byte less than the prefix, a cut through the middle of the code
    // length (bytes 69 and 70 when L is 64), and a missing last trailer byte.
    for (std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{70}, good.size() - 1}) {
        Bytes data(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(GetBinFileStruct(data, view, nullptr)) << size;
    }
    Bytes shortHeader = good;
    // A header length of 10 is smaller than the 16-byte prefix, so it would leave a negative body
    // size.
    SetLe16(shortHeader, 4, 10);
    EXPECT_FALSE(GetBinFileStruct(shortHeader, view, nullptr));
    EXPECT_EQ(view.trailer, 77u);
    EXPECT_EQ(view.body, (Bytes{1, 2, 3}));
}

TEST(BinFileStructView, EntryCountWrapsPast255) {
    // The view keeps its count in eight bits, so 257 entries read as 257 - 256 = 1, while
    // CountTaggedEntries returns the full number. Code that needs the real total must use the
    // latter.
    std::vector<ConfigEntry> entries(257, ConfigEntry{1, {}});
    const Bytes data = ImageBuilder().Entries(entries).Build();
    BinFileStruct view;
    ASSERT_TRUE(GetBinFileStruct(data, view, nullptr));
    EXPECT_EQ(view.entryCount, 1);
    EXPECT_EQ(CountTaggedEntries(view.body), 257u);
}

TEST(TaggedEntries, ByteScanRules) {
    struct Case {
        const char* name;
        Bytes region;
        std::vector<std::size_t> offsets;
    };
    // An entry is a 0xCC byte directly followed by 1, 2 or 4, looked for at every byte position.
    // In CC CC 01 the first CC is followed by no valid kind, so only offset 1 matches.
    const Case cases[] = {
        {"kinds 1, 2, 4 count", {0xCC, 1, 0xCC, 2, 0xCC, 4}, {0, 2, 4}},
        {"other kinds do not", {0xCC, 0, 0xCC, 3, 0xCC, 5, 0xCC, 0xFF, 0xCC, 0x81}, {}},
        {"CC CC 01 counts once", {0xCC, 0xCC, 0x01}, {1}},
        {"not aligned to 8", {0, 0, 0, 0xCC, 1, 0, 0, 0, 0, 0, 0, 0xCC, 2}, {3, 11}},
        {"tag in the last byte has no kind", {0, 0xCC}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindTaggedEntries(c.region), c.offsets) << c.name;
        EXPECT_EQ(CountTaggedEntries(c.region), c.offsets.size()) << c.name;
    }
}

// A header of 32 bytes whose header checksum byte (offset L) is 0x01, so a
// scan that looked one byte past the header would see a kind there.
Bytes ImageWithTagNearHeaderEnd(std::size_t tagOffset) {
    const std::size_t l = 32;
    Bytes body(l - 16, 0);
    body[tagOffset - 16] = 0xCC;
    if (tagOffset + 1 < l) body[tagOffset + 1 - 16] = 0x04;  // kind inside the header
    Bytes data = ImageBuilder().Body(body).HeaderLength(static_cast<std::uint16_t>(l)).Build();
    // Tune a free body byte so that the header sum becomes 0x01.
    const std::size_t free = 16;
    // Adding 1 minus the old sum to one header byte moves the whole sum to 1 modulo 256. The old
    // sum is read from data[l], so this must come before that byte is overwritten. Whatever value
    // byte 16 takes, it adds no entry, since byte 17 is 0 and no valid kind.
    data[free] = static_cast<std::uint8_t>(data[free] + (0x01 - data[l]));
    data[l] = 0x01;
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns Bytes.
    EXPECT_EQ(Sum8(std::span(data).first(l)), 0x01);
    return data;
}

TEST(TaggedEntries, HeaderBoundary) {
    BinFileStruct view;
    ASSERT_TRUE(GetBinFileStruct(ImageWithTagNearHeaderEnd(30), view, nullptr));  // tag at L-2, kind at L-1
    EXPECT_EQ(view.entryCount, 1);
    ASSERT_TRUE(GetBinFileStruct(ImageWithTagNearHeaderEnd(31), view, nullptr));  // tag at L-1
    EXPECT_EQ(view.entryCount, 0);
}

class FirmwareFileLoad : public testing::Test {
protected:
    std::string Write(const std::string& name, const Bytes& bytes) {
        const auto path = (dir_ / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller opens the path.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    FirmwareImage Allocated() {
        FirmwareImage image;
        image.Allocate();
        // A marker length: tests of refused files check that it is still 1234.
        image.length = 1234;
        return image;
    }
    static bool AllZero(const FirmwareImage& image) {
        // Also true for an empty buffer, so it says something only about an allocated image.
        return std::all_of(image.buffer.begin(), image.buffer.end(), [](std::uint8_t b) { return b == 0; });
    }
    test::TempDir dir_;
    Log log_;
    static constexpr const char* kOp = "CUtility::nOpenFWBinFile";
};

TEST_F(FirmwareFileLoad, LoadsFileFromOffsetZeroAndLeavesTheRestZero) {
    const Bytes data = ImageBuilder().Build();
    FirmwareImage image = Allocated();
    ASSERT_EQ(nOpenFWBinFile(Write("fw.bin", data), image, &log_.channel), 0);
    EXPECT_EQ(image.length, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.buffer.begin()));
    EXPECT_TRUE(std::all_of(image.buffer.begin() + static_cast<std::ptrdiff_t>(data.size()), image.buffer.end(),
                            [](std::uint8_t b) { return b == 0; }));
    // Only the first length bytes are passed on; the zeros behind them are buffer, not file
    // content.
    EXPECT_EQ(Check_Firmware_File(std::span(image.buffer).first(image.length), &image, nullptr), 0);
    EXPECT_TRUE(log_.sink->Texts().empty());
}

TEST_F(FirmwareFileLoad, MissingFileGivesMinus5AndNamesThePath) {
    FirmwareImage image = Allocated();
    const std::string path = (dir_ / "missing.bin").string();
    EXPECT_EQ(nOpenFWBinFile(path, image, &log_.channel), -5);
    // The error number is printed in hex: 2 is ENOENT here, while the 15 and 16 in the next tests
    // are 0x15 = 21 and 0x16 = 22.
    EXPECT_THAT(log_.Messages(kOp),
                testing::ElementsAre("  theFile.Open Failed, strFWFilePath[" + path + "], dwError=2"));
    EXPECT_EQ(image.length, 1234u);
}

TEST_F(FirmwareFileLoad, DirectoryGivesMinus5) {
    FirmwareImage image = Allocated();
    EXPECT_EQ(nOpenFWBinFile(dir_.path().string(), image, &log_.channel), -5);
    EXPECT_THAT(log_.Messages(kOp), testing::ElementsAre("  theFile.Open Failed, strFWFilePath[" +
                                                         dir_.path().string() + "], dwError=15"));  // EISDIR
}

// A FIFO named like an image would block a plain open for ever.
TEST_F(FirmwareFileLoad, FifoIsRefusedAtOnce) {
    FirmwareImage image = Allocated();
    const std::string path = (dir_ / "fw.bin").string();
    // Nothing opens the write end, so a blocking open for reading would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(nOpenFWBinFile(path, image, &log_.channel), -5);
    EXPECT_THAT(log_.Messages(kOp), testing::ElementsAre("  theFile.Open Failed, strFWFilePath[" + path +
                                                         "], dwError=16"));  // EINVAL
    EXPECT_EQ(image.length, 1234u);
}

TEST_F(FirmwareFileLoad, OversizeFileIsRefusedBeforeAnythingIsCopied) {
    FirmwareImage image = Allocated();
    // One byte over the limit, 131073 against 131072, is enough to be refused.
    const std::string path = Write("big.bin", Bytes(kImageBufferSize + 1, 0xAB));
    EXPECT_EQ(nOpenFWBinFile(path, image, &log_.channel), -8);
    EXPECT_TRUE(AllZero(image));
    EXPECT_EQ(image.length, 1234u);
    EXPECT_THAT(log_.Messages(kOp), testing::ElementsAre("  Firmware file too large, strFWFilePath[" + path +
                                                         "], size=131073, limit=131072"));
}

TEST_F(FirmwareFileLoad, FileOfExactlyTheBufferSizeLoads) {
    FirmwareImage image = Allocated();
    ASSERT_EQ(nOpenFWBinFile(Write("full.bin", Bytes(kImageBufferSize, 0x5A)), image, &log_.channel), 0);
    EXPECT_EQ(image.length, kImageBufferSize);
    EXPECT_EQ(image.buffer.back(), 0x5A);
}

TEST_F(FirmwareFileLoad, UnallocatedBufferTakesNothing) {
    FirmwareImage image;
    // The limit is the size of the caller's buffer. An unallocated one holds 0 bytes, so even ten
    // are too many, and the loader does not allocate on its own.
    EXPECT_EQ(nOpenFWBinFile(Write("fw.bin", Bytes(10, 1)), image, &log_.channel), -8);
    EXPECT_TRUE(image.buffer.empty());
}

TEST_F(FirmwareFileLoad, EmptyAndTruncatedFilesLoadButFailTheCheck) {
    const Bytes good = ImageBuilder().Build();
    // Loading does not judge content: each size loads with 0 and is refused only by the version
    // reader. Opening the stream for writing truncates cut.bin, so no bytes of the previous round
    // remain.
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, good.size() / 2, good.size() - 1}) {
        FirmwareImage image = Allocated();
        const std::string path = Write("cut.bin", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
        ASSERT_EQ(nOpenFWBinFile(path, image, &log_.channel), 0) << size;
        EXPECT_EQ(image.length, size);
        std::array<std::uint8_t, 6> version{};
        EXPECT_EQ(Get_Version_From_File(std::span(image.buffer).first(image.length), version, image, nullptr), -3)
            << size;
    }
}

}  // namespace
}  // namespace vlm
