/*
 * Checks how a board's configuration header is carried into a freshly loaded firmware image, using
 * an in-memory flash in place of a controller. A test loads an image, fills a FakeFlash, calls
 * Run, and then compares the run's buffer, the configuration file and the logged lines. A rebuilt
 * image consists of the board's header, the new image's entries where the header does not already
 * end with them, fresh sums, and the new image's code. Load has to come before Run, and again
 * before a repeated run, because a successful carry-over replaces the loaded image in the shared
 * context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <new>

#include "CarryOverFixture.h"

namespace vlm {
namespace {

using namespace vlm::test;

// A blank flash, and no copy of an interrupted update: the loaded image is used.
const std::string kNoConfigurationLine = NoConfigurationText("0000:03:00.0");

class CarryOver : public CarryOverTest {
protected:
    // Bus 3 has to agree with the address in kNoConfigurationLine, or the tests that compare that
    // line fail.
    CarryOver() { AddHost(3); }
    bool Run(FakeFlash& flash) { return CreateConfigRomFile(flash); }
};

// The loaded image has an entry of its own, so the equality below also shows that nothing is
// appended when there is no board header to append to.
TEST_F(CarryOver, BlankFlashKeepsTheLoadedImage) {
    const Bytes loaded = NewImage().Entry(Entry(1, 9)).Build();
    Load(loaded);
    FakeFlash flash;

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(Programmed(), loaded);
    EXPECT_EQ(ConfigFileBytes(), loaded);
    EXPECT_EQ(context.firmwareImage.configFilePath, ConfigFile().string());
    // One read, as long as the loaded image, is enough to find the flash blank; the longer reads
    // happen only when a board image is there.
    EXPECT_EQ(flash.readLengths, std::vector<std::uint32_t>{static_cast<std::uint32_t>(loaded.size())});
    EXPECT_EQ(sink->Events().size(), 1u);
    EXPECT_EQ(LoggedMessages(kCarryOverOperation), std::vector<std::string>{" " + kNoConfigurationLine});
}

// A wrong header sum does not stop the run: the board image is passed over and the loaded image is
// programmed and written to the file unchanged.
TEST_F(CarryOver, BoardImageWithWrongHeaderSumIsNotCarried) {
    const Bytes loaded = NewImage().Build();
    Load(loaded);
    FakeFlash flash(BoardImage().CorruptHeaderSum().Build());

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(Programmed(), loaded);
    EXPECT_EQ(ConfigFileBytes(), loaded);
    // The reason is logged under the checker's own operation name, so it has to be looked up there
    // and not under kCarryOverOperation.
    const auto lines = LoggedMessages("CDazodudu::Check_Firmware_File");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Bin File Check Sum["), std::string::npos) << lines[0];
}

// An entry takes 8 bytes, so one entry turns a 200-byte header into one of 208 bytes.
TEST_F(CarryOver, BoardHeaderOf200BytesGainsTheNewEntry) {
    const ConfigEntry entry = Entry(1, 0x77);
    const Bytes loaded = NewImage().Entry(entry).Build();  // body begins with the one entry
    const Bytes board = BoardImage(200).Build();
    Load(loaded);
    FakeFlash flash(board);

    ASSERT_TRUE(Run(flash));

    const Bytes rebuilt = Programmed();
    ASSERT_EQ(HeaderLengthOf(rebuilt), 208u);
    const auto header = std::span(rebuilt).first(208);
    // Bytes 4 and 5 are the two that may differ from the board's header, as its length changes
    // from 200 to 208; every other old byte must survive.
    for (std::size_t i = 0; i < 200; ++i) {
        if (i == 4 || i == 5) continue;
        ASSERT_EQ(rebuilt[i], board[i]) << "header byte " << i;
    }
    const auto entryBytes = entry.Bytes();
    EXPECT_TRUE(std::equal(entryBytes.begin(), entryBytes.end(), rebuilt.begin() + 200));
    // Both sums cover all 208 bytes, the appended entry included. The 8-bit sum follows the header
    // directly at offset 208, and the CRC-32 is little-endian from offset 209.
    EXPECT_EQ(rebuilt[208], Sum8(header));
    EXPECT_EQ(ReadLe32(rebuilt, 209), Crc32(header));
    EXPECT_EQ(CodePartOf(rebuilt), CodePartOf(loaded));
    EXPECT_EQ(Check_Firmware_File(rebuilt, nullptr, nullptr), 0);
    // An image is its header, its code and 20 further bytes, five of which are the two header
    // sums.
    EXPECT_EQ(rebuilt.size(), 208u + ImageBuilder::kDefaultCodeSize + 20u);
    EXPECT_EQ(ConfigFileBytes(), rebuilt);
    EXPECT_TRUE(TailIsZero());
}

// With no entries to append the header keeps its 200 bytes. The loaded header is 96 bytes long, so
// a result of 200 can come only from the board.
TEST_F(CarryOver, NewImageWithoutEntriesKeepsTheBoardHeaderWithFreshSums) {
    const Bytes loaded = NewImage().HeaderLength(96).Build();
    const Bytes board = BoardImage(200).CorruptHeaderCrc().Build();  // the CRC is never checked
    Load(loaded);
    FakeFlash flash(board);

    ASSERT_TRUE(Run(flash));

    const Bytes rebuilt = Programmed();
    ASSERT_EQ(HeaderLengthOf(rebuilt), 200u);
    EXPECT_TRUE(std::equal(board.begin(), board.begin() + 200, rebuilt.begin()));
    // The header bytes are unchanged, so the 8-bit sum equals the board's.
    EXPECT_EQ(rebuilt[200], board[200]);
    EXPECT_EQ(ReadLe32(rebuilt, 201), Crc32(std::span(board).first(200)));
    // The board's stored CRC was corrupt; a differing value proves that it was computed anew and
    // not copied along with the header.
    EXPECT_NE(ReadLe32(rebuilt, 201), ReadLe32(board, 201));
    EXPECT_EQ(CodePartOf(rebuilt), CodePartOf(loaded));
}

// Two entries take the header from 200 to 216 bytes. On the second run the header already ends
// with both in order, so it must not grow to 232.
TEST_F(CarryOver, SecondCarryOverOntoTheRebuiltImageChangesNothing) {
    const Bytes loaded = NewImage().Entry(Entry(1, 1)).Entry(Entry(4, 2)).Build();
    Load(loaded);
    FakeFlash flash(BoardImage(200).Build());
    ASSERT_TRUE(Run(flash));
    const Bytes first = Programmed();
    ASSERT_EQ(HeaderLengthOf(first), 216u);

    // The next run finds the rebuilt image in the flash and loads the same file.
    flash.Put(first);
    // The buffer still holds the rebuilt image from the first run, so the original has to be put
    // back for the second run to start like a real one.
    Load(loaded);
    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(Programmed(), first);
    EXPECT_EQ(ConfigFileBytes(), first);
}

// The board header holds both entries, but in reverse order. The comparison is by order, so 216
// grows by 16 to 232.
TEST_F(CarryOver, EntriesAreAppendedWhenTheBoardHeaderEndsWithOthers) {
    const Bytes loaded = NewImage().Entry(Entry(1, 1)).Entry(Entry(4, 2)).Build();
    // The board header ends with the first entry only: both are appended.
    const Bytes board = BoardImage(200).Entry(Entry(4, 2)).Entry(Entry(1, 1)).HeaderLength(216).Build();
    Load(loaded);
    FakeFlash flash(board);

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(HeaderLengthOf(Programmed()), 232u);
}

// "Nothing to append" holds only when the header ends with every collected
// entry in order; a header that ends with the last of them alone (or the last
// few) still gets all of them.
TEST_F(CarryOver, AllEntriesAreAppendedWhenTheBoardHeaderEndsWithOnlyTheLastOfThem) {
    const ConfigEntry a = Entry(1, 1), b = Entry(4, 2), c = Entry(2, 3);
    struct Case {
        const char* what;
        std::vector<ConfigEntry> fresh;
        std::vector<ConfigEntry> boardTail;
    };
    const Case cases[] = {{"the last of two", {a, b}, {b}}, {"the last two of three", {a, b, c}, {b, c}}};
    for (const auto& k : cases) {
        // Each tail entry adds 8 bytes to the board header, so the two cases start at 208 and 216
        // and end at 208 + 16 = 224 and 216 + 24 = 240.
        const std::size_t boardHeader = 200 + 8 * k.boardTail.size();
        Load(NewImage().Entries(k.fresh).Build());
        FakeFlash flash(
            BoardImage(200).Entries(k.boardTail).HeaderLength(static_cast<std::uint16_t>(boardHeader)).Build());

        ASSERT_TRUE(Run(flash)) << k.what;

        const Bytes programmed = Programmed();
        ASSERT_EQ(HeaderLengthOf(programmed), boardHeader + 8 * k.fresh.size()) << k.what;
        // The expected bytes are all fresh entries in collection order, including those that the
        // board tail already has.
        Bytes appended;
        for (const auto& e : k.fresh) {
            const auto bytes = e.Bytes();
            appended.insert(appended.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(Bytes(programmed.begin() + static_cast<std::ptrdiff_t>(boardHeader),
                        programmed.begin() + static_cast<std::ptrdiff_t>(boardHeader + appended.size())),
                  appended)
            << k.what;
    }
}

TEST_F(CarryOver, BoardImageLongerThanTheNewImageIsReadWhole) {
    const Bytes loaded = NewImage().CodeSize(1024).Entry(Entry(2, 5)).Build();
    const Bytes board = BoardImage(3000).CodeSize(8192).Build();
    // Guards the set-up: if the first read, sized by the loaded image, could hold the whole board
    // image, the later reads would not be tested.
    ASSERT_GT(board.size(), loaded.size() + 3000);
    Load(loaded);
    FakeFlash flash(board);

    ASSERT_TRUE(Run(flash));

    const Bytes rebuilt = Programmed();
    ASSERT_EQ(HeaderLengthOf(rebuilt), 3008u);
    // The comparison starts at 16 to leave out the length bytes, which change from 3000 to 3008.
    EXPECT_TRUE(std::equal(board.begin() + 16, board.begin() + 3000, rebuilt.begin() + 16));
    EXPECT_EQ(CodePartOf(rebuilt), CodePartOf(loaded));
    // First the new image's length, then the board image's header, then all of it.
    EXPECT_EQ(flash.readLengths,
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(loaded.size()), 3007u,
                                          static_cast<std::uint32_t>(board.size())}));
}

TEST_F(CarryOver, RebuiltImageOfAnotherLengthIsTheImageOfTheRun) {
    struct Case {
        std::uint16_t boardHeader;
        std::uint16_t newHeader;
    };
    // The first case makes the rebuilt image longer than the loaded one, the second makes it
    // shorter: a 1500-byte header gives way to one of 32 bytes, and the old end of the buffer has
    // to be cleared.
    for (const Case c : {Case{2000, 64}, Case{32, 1500}}) {
        const Bytes loaded = NewImage().HeaderLength(c.newHeader).Build();
        Load(loaded);
        FakeFlash flash(BoardImage(c.boardHeader).Build());

        ASSERT_TRUE(Run(flash));

        const std::size_t expected = std::size_t{c.boardHeader} + ImageBuilder::kDefaultCodeSize + 20;
        // The context's length must follow the rebuilt image, because programming and verifying
        // take their byte count from it.
        EXPECT_EQ(context.firmwareImage.length, expected);
        EXPECT_EQ(ConfigFileBytes(), Programmed());
        EXPECT_EQ(Check_Firmware_File(Programmed(), nullptr, nullptr), 0);
        EXPECT_TRUE(TailIsZero()) << "nothing of the loaded image may remain after the rebuilt one";
    }
}

TEST_F(CarryOver, RebuiltImageThatDoesNotFitTheBufferStopsTheRun) {
    struct Case {
        const char* what;
        std::uint16_t boardHeader;
        std::uint16_t newCode;
    };
    // In the first case the header grows to 65527 + 8 = 65535, which still fits 16 bits, but the
    // image comes to 131090 bytes. In the second, 65530 + 8 = 65538 is already too large for the
    // length field, although the image itself is small.
    const Case cases[] = {
        {"image beyond 131072 bytes", 65527, 65535},  // 65535 + 65535 + 20
        {"header length beyond 16 bits", 65530, 1024},
    };
    for (const auto& c : cases) {
        sink->Clear();
        const Bytes loaded = NewImage().CodeSize(c.newCode).Entry(Entry(1, 1)).Build();
        Load(loaded);
        FakeFlash flash(BoardImage(c.boardHeader).CodeSize(256).Build());

        EXPECT_FALSE(Run(flash)) << c.what;

        // The limits must be checked before the buffer is touched, since a failed rebuild leaves
        // the loaded image whole.
        EXPECT_EQ(Programmed(), loaded) << c.what;
        EXPECT_FALSE(std::filesystem::exists(ConfigFile())) << c.what;
        EXPECT_EQ(LoggedMessages(kCarryOverOperation),
                  std::vector<std::string>{" InsertCFGToBin Fail!! , dwErrorCode " + std::to_string(EOVERFLOW)})
            << c.what;
    }
}

// The loaded image is longer than this 4096-byte flash, so the first read is cut to 4096. The
// board image takes 64 + 1024 + 20 = 1108 bytes and lies wholly inside that read, so no second one
// follows.
TEST_F(CarryOver, ReadsStayInsideTheFlash) {
    const Bytes loaded = NewImage().CodeSize(8192).Build();
    Load(loaded);
    FakeFlash small(BoardImage(64).CodeSize(1024).Build(), 4096);

    ASSERT_TRUE(Run(small));

    EXPECT_EQ(small.readLengths, std::vector<std::uint32_t>{4096u});
    EXPECT_EQ(HeaderLengthOf(Programmed()), 64u);
}

// The board image needs 200 + 8192 + 20 = 8412 bytes, but the flash ends at 4096. Its header is
// complete, yet the image counts as invalid and the loaded one is used.
TEST_F(CarryOver, BoardImageCutOffByTheFlashEndIsNotCarried) {
    const Bytes loaded = NewImage().Build();
    Bytes board = BoardImage(200).CodeSize(8192).Build();
    Load(loaded);
    FakeFlash flash(Bytes(board.begin(), board.begin() + 4096), 4096);

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(Programmed(), loaded);
}

TEST_F(CarryOver, EarlierConfigurationFileIsReplaced) {
    // The old file is longer than the new image, so writing over it without dropping its end would
    // show up in the comparison.
    test::WriteWholeFile(ConfigFile(), std::string(200000, 'x'));
    const Bytes loaded = NewImage().Build();
    Load(loaded);
    FakeFlash flash;

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(ConfigFileBytes(), loaded);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// The old content has to survive the failure. The order of the two lines shows that the carry-over
// is decided before the file is opened, and the failure appears in the log without a message box.
TEST_F(CarryOver, ReadOnlyEarlierConfigurationFileFails) {
    test::WriteWholeFile(ConfigFile(), "old");
    test::MakeReadOnly(ConfigFile());
    Load(NewImage().Build());
    FakeFlash flash;

    EXPECT_FALSE(Run(flash));

    EXPECT_EQ(ReadWholeFile(ConfigFile()), "old");
    EXPECT_EQ(LoggedMessages(kCarryOverOperation),
              (std::vector<std::string>{" " + kNoConfigurationLine, " Open tmp File[" + ConfigFile().string() +
                                                                        "] Fail!! , dwErrorCode " +
                                                                        std::to_string(EACCES)}));
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(CarryOver, MissingFolderFailsWithTheOpenLine) {
    // The configuration file goes beside the module path, so a folder that does not exist makes
    // the open fail.
    context.SetModulePath((folder / "gone" / "VLM318FWUpdate").string());
    Load(NewImage().Build());
    FakeFlash flash;

    EXPECT_FALSE(Run(flash));

    const auto lines = LoggedMessages(kCarryOverOperation);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " " + kNoConfigurationLine);
    EXPECT_EQ(lines[1].rfind(" Open tmp File[" + (folder / "gone").string() + "/Config_", 0), 0u) << lines[1];
}

// With a second host on bus 9, neither identification nor any read may go there: the first host's
// header serves the whole run.
TEST_F(CarryOver, OnlyTheFirstHostsFlashIsRead) {
    AddHost(9);
    const Bytes loaded = NewImage().Entry(Entry(1, 1)).Build();
    Load(loaded);
    FakeFlash flash(BoardImage(200).Build());

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(flash.identifiedBuses, std::vector<std::uint8_t>{3});
    EXPECT_THAT(flash.readBuses, ::testing::Each(3));
    EXPECT_EQ(HeaderLengthOf(Programmed()), 208u);
}

// An unidentified flash stops the run before any read, and a failed read stops it before the file
// is created. Neither adds a log event here.
TEST_F(CarryOver, ControllerFailuresGiveFalseWithoutAFile) {
    Load(NewImage().Build());
    FakeFlash unknownPart;
    unknownPart.identified = false;
    EXPECT_FALSE(Run(unknownPart));
    EXPECT_TRUE(unknownPart.readLengths.empty());

    FakeFlash unreadable(BoardImage().Build());
    unreadable.readResult = -1;
    EXPECT_FALSE(Run(unreadable));

    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    EXPECT_TRUE(sink->Events().empty());
}

// An exception from the flash read must not leave the run: it becomes a false result and a line
// with ENOMEM, and the buffer stays as loaded.
TEST_F(CarryOver, UnexpectedFaultIsLoggedAndStopsTheRun) {
    const Bytes loaded = NewImage().Build();
    Load(loaded);
    FakeFlash flash;
    flash.throwOnRead = true;

    EXPECT_FALSE(Run(flash));

    EXPECT_EQ(Programmed(), loaded);
    EXPECT_EQ(LoggedMessages(kCarryOverOperation), std::vector<std::string>{"  dwErrorCode " + std::to_string(ENOMEM)});
}

TEST_F(CarryOver, NoHostOrNoImageGivesFalse) {
    FakeFlash flash;
    EXPECT_FALSE(Run(flash));  // no image loaded
    // The host added by the constructor is still in the context; setting the count to zero is
    // enough to make the run see none.
    context.ucHostCount = 0;
    Load(NewImage().Build());
    EXPECT_FALSE(Run(flash));
    EXPECT_TRUE(flash.identifiedBuses.empty());
}

TEST(ConfigEntries, CollectedInsideTheBodyInOrder) {
    // Builds a zeroed body with the tag 0xCC and a kind byte at each given offset; the other six
    // bytes of an entry stay zero.
    auto body = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> tags, std::size_t size) {
        Bytes bytes(size, 0);
        for (auto [at, kind] : tags) {
            bytes[at] = 0xCC;
            bytes[at + 1] = kind;
        }
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes body;
        std::vector<std::uint8_t> kinds;
    };
    // An entry must fit whole: at offset 32 it ends exactly at 40, at 33 it would need byte 41. In
    // the last row the tag at 5 is followed by another tag, not a kind, so the scan has to move on
    // by one byte to find the entry at 6.
    const Case cases[] = {
        {"kinds 1, 2 and 4 only", body({{0, 1}, {8, 3}, {16, 2}, {24, 4}, {32, 0}}, 48), {1, 2, 4}},
        {"not at multiples of eight", body({{3, 4}, {13, 1}}, 40), {4, 1}},
        {"last whole entry", body({{32, 2}}, 40), {2}},
        {"entry running past the body", body({{33, 2}}, 40), {}},
        {"tag tag kind", [] { Bytes b(24, 0); b[5] = 0xCC; b[6] = 0xCC; b[7] = 1; return b; }(), {1}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> kinds;
        for (const auto& e : CollectConfigEntries(c.body)) kinds.push_back(e[1]);
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
}

// Of 130 entries the first 127 are kept, numbered 0 to 126 in their third byte; the rest are
// dropped without an error.
TEST(ConfigEntries, AtMost127AreCollected) {
    Bytes body;
    for (std::uint8_t i = 0; i < 130; ++i) {
        const auto bytes = Entry(1, i).Bytes();
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    const auto entries = CollectConfigEntries(body);
    ASSERT_EQ(entries.size(), 127u);
    EXPECT_EQ(entries.back()[2], 126);
}

}  // namespace
}  // namespace vlm
