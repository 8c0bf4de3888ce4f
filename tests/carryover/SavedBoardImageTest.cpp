// The saved copies of the board image and the carry-over that uses them
// after an interrupted update.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "CarryOverFixture.h"
#include "upgrade/SavedBoardImage.h"

namespace vlm {
namespace {

using namespace vlm::test;

constexpr std::int64_t kSavedAt = 1797310800;  // 2026-12-15 05:00:00 UTC
constexpr ControllerAddress kFirstHost{0, 3, 0, 0};

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class SavedImages : public ::testing::Test {
protected:
    TempDir dir;
    SavedBoardImages saved{(dir / "saved").string(), [] { return kSavedAt; }};
};

TEST_F(SavedImages, SavedCopyComesBackForItsAddressOnlyInAFolderOfTheOwner) {
    const Bytes board = BoardImage().Build();
    ASSERT_EQ(saved.Save(kFirstHost, board), "");

    const std::filesystem::path file = dir / "saved" / "board-image-0000-03-00.0.bin";
    EXPECT_EQ(saved.PathFor(kFirstHost), file.string());
    EXPECT_EQ(ModeOf(dir / "saved"), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    SavedBoardImageLookup found = saved.Find(kFirstHost);
    ASSERT_TRUE(found.copy) << found.problem;
    EXPECT_EQ(found.copy->image, board);
    EXPECT_EQ(found.copy->savedAt, kSavedAt);
    EXPECT_EQ(FormatSavedTime(found.copy->savedAt), "2026-12-15 05:00:00 UTC");

    // Another controller has no copy, and a copy renamed to its name is refused.
    const ControllerAddress other{0, 5, 0, 0};
    SavedBoardImageLookup none = saved.Find(other);
    EXPECT_FALSE(none.copy);
    EXPECT_EQ(none.problem, "");
    std::filesystem::copy_file(file, saved.PathFor(other));
    SavedBoardImageLookup renamed = saved.Find(other);
    EXPECT_FALSE(renamed.copy);
    EXPECT_NE(renamed.problem.find("saved for 0000:03:00.0"), std::string::npos) << renamed.problem;

    // A later save replaces the copy.
    const Bytes newer = BoardImage(120).Build();
    ASSERT_EQ(saved.Save(kFirstHost, newer), "");
    EXPECT_EQ(saved.Find(kFirstHost).copy->image, newer);
}

TEST_F(SavedImages, DamagedCopiesAreRefusedWithTheReason) {
    const Bytes good = EncodeSavedBoardImage(kFirstHost, kSavedAt, BoardImage().Build());
    auto flipped = [&good](std::size_t at) {
        Bytes bytes = good;
        bytes[at] ^= 0x01;
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes file;
        const char* problem;
    };
    const Case cases[] = {
        {"a byte of the image changed", flipped(good.size() / 2), "CRC-32 does not match"},
        {"the save time changed", flipped(25), "CRC-32 does not match"},
        {"cut off", Bytes(good.begin(), good.end() - 10), "cut off"},
        {"not a copy", BoardImage().Build(), "not a saved board image"},
        {"empty", Bytes{}, "not a saved board image"},
        {"an invalid image, sealed right", EncodeSavedBoardImage(kFirstHost, kSavedAt, BoardImage().CorruptHeaderSum().Build()),
         "the image in it is not valid"},
        {"a blank flash, sealed right", EncodeSavedBoardImage(kFirstHost, kSavedAt, Bytes(4096, 0xFF)),
         "the image in it is not valid"},
    };
    std::filesystem::create_directory(dir / "saved");
    for (const auto& c : cases) {
        WriteBytes(saved.PathFor(kFirstHost), c.file);
        SavedBoardImageLookup found = saved.Find(kFirstHost);
        EXPECT_FALSE(found.copy) << c.what;
        EXPECT_NE(found.problem.find(c.problem), std::string::npos) << c.what << ": " << found.problem;
    }
}

TEST_F(SavedImages, AFolderThatCannotBeMadeIsReported) {
    WriteBytes(dir / "saved", Bytes{1});  // a file where the folder belongs
    const std::string problem = saved.Save(kFirstHost, BoardImage().Build());
    EXPECT_NE(problem.find("cannot be created"), std::string::npos) << problem;
}

// The carry-over with the copies, on the first host at 03:00.0.
class CarryOverWithCopies : public CarryOverTest {
protected:
    CarryOverWithCopies() { AddHost(3); }
    bool Run(FakeFlash& flash) {
        return vCreateConfigRomFile(context, flash, boxes, &log, saved, notice);
    }
    // What the run programs when the board image is in the flash.
    Bytes UninterruptedResult() {
        FakeFlash flash(board);
        Load(loaded);
        EXPECT_TRUE(vCreateConfigRomFile(context, flash, boxes, &log));
        Bytes result = Programmed();
        sink->Clear();
        return result;
    }

    const Bytes loaded = NewImage().Entry(Entry(1, 0x77)).Entry(Entry(4, 0x44)).Build();
    const Bytes board = BoardImage().Build();
    SavedBoardImages saved{(folder / "saved").string(), [] { return kSavedAt; }};
    std::optional<CarryOverNotice> notice;
};

TEST_F(CarryOverWithCopies, AValidBoardImageIsSavedWholeBeforeTheCarryOver) {
    const Bytes expected = UninterruptedResult();
    Bytes flashContents = board;
    flashContents.resize(board.size() + 300, 0x00);  // whatever follows the image in the flash
    FakeFlash flash(flashContents);
    Load(loaded);

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(Programmed(), expected);
    EXPECT_FALSE(notice);
    SavedBoardImageLookup found = saved.Find(kFirstHost);
    ASSERT_TRUE(found.copy) << found.problem;
    EXPECT_EQ(found.copy->image, board) << "exactly the board image";
}

// After an update interrupted anywhere from the erase on, the first flash
// holds no valid image; the copy gives exactly what the update programs.
TEST_F(CarryOverWithCopies, NoValidBoardImageTakesTheSavedCopyByteForByte) {
    const Bytes expected = UninterruptedResult();
    Bytes halfWritten(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(expected.size() / 2));
    struct Case {
        const char* what;
        Bytes flash;
    };
    const Case cases[] = {{"erased", Bytes{}},
                          {"written half", halfWritten},
                          {"damaged header sum", BoardImage().CorruptHeaderSum().Build()}};
    ASSERT_EQ(saved.Save(kFirstHost, board), "");
    for (const auto& c : cases) {
        FakeFlash flash(c.flash);
        Load(loaded);
        sink->Clear();

        ASSERT_TRUE(Run(flash)) << c.what;

        EXPECT_EQ(Programmed(), expected) << c.what;
        EXPECT_EQ(ConfigFileBytes(), expected) << c.what;
        ASSERT_TRUE(notice) << c.what;
        EXPECT_EQ(InterruptedUpdateText(*notice),
                  "An earlier update of controller 0000:03:00.0 was interrupted; its configuration was taken from "
                  "the copy saved on 2026-12-15 05:00:00 UTC.");
        const auto lines = LoggedMessages(kCarryOverOperation);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find(saved.PathFor(kFirstHost)), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("2026-12-15 05:00:00 UTC"), std::string::npos) << lines[0];
        EXPECT_EQ(saved.Find(kFirstHost).copy->savedAt, kSavedAt) << "the copy stays as it was";
    }
}

TEST_F(CarryOverWithCopies, ACopyOfAnotherControllerOrADamagedOneIsNotUsed) {
    ASSERT_EQ(saved.Save(ControllerAddress{0, 5, 0, 0}, board), "");
    FakeFlash blank;
    Load(loaded);
    ASSERT_TRUE(Run(blank));
    EXPECT_EQ(Programmed(), loaded) << "another controller's copy is never used";
    EXPECT_FALSE(notice);

    ASSERT_EQ(saved.Save(kFirstHost, board), "");
    Bytes file = EncodeSavedBoardImage(kFirstHost, kSavedAt, board);
    file[file.size() - 30] ^= 0xFF;
    WriteBytes(saved.PathFor(kFirstHost), file);
    Load(loaded);
    ASSERT_TRUE(Run(blank));
    EXPECT_EQ(Programmed(), loaded);
    EXPECT_FALSE(notice);
    const auto lines = LoggedMessages(kCarryOverOperation);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("saved board image ignored"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("CRC-32"), std::string::npos) << lines[0];
}

TEST_F(CarryOverWithCopies, ACopyThatCannotBeSavedStopsTheRunBeforeAnyErase) {
    WriteBytes(folder / "saved", Bytes{1});  // the folder cannot be made
    FakeFlash flash(board);
    Load(loaded);

    EXPECT_FALSE(Run(flash));

    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    const auto lines = LoggedMessages(kCarryOverOperation);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("could not be saved"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vlm
