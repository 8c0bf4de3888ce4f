// The saved copies of the board image and the carry-over that uses them
// after an interrupted update.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "CarryOverFixture.h"
#include "upgrade/SavedBoardImage.h"

namespace vlm {
namespace {

using namespace vlm::test;

// Serves both as the clock of the saved copies and as the time in the expected texts, so these
// tests do not depend on the real time.
constexpr std::int64_t kSavedAt = 1797310800;  // 2026-12-15 05:00:00 UTC
// Bus 3 must match the host the carry-over fixture adds, because copies are looked up by address.
constexpr ControllerAddress kFirstHost{0, 3, 0, 0};
// Vendor, device, revision and the two subsystem IDs come first, then the three bytes of the
// flash's JEDEC ID and its size of 0x80000 = 524288 bytes.
const CardIdentity kCard{{0x1D5C, 0x3180, 0x02, 0x1D5C, 0x3180}, {0xEF, 0x30, 0x13}, 0x80000};

// Keeps only the permission bits, since st_mode also holds the file type.
mode_t ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A copy as earlier versions wrote it: a 40-byte header (magic, address, zeros
// for format and state, save time, image length, CRC-32 of the whole file with
// its own field zero) and no card.
Bytes EarlierCopy(const ControllerAddress& address, const Bytes& image) {
    // Magic, address and save time come from the current encoder, called with an empty image;
    // cutting to 40 bytes then removes the card that the older layout did not have.
    Bytes bytes = EncodeSavedBoardImage(address, kCard, SavedCopyState::InProgress, kSavedAt, {});
    bytes.resize(40);
    bytes[21] = 0;
    bytes[22] = 0;
    // The image length goes in little-endian at 32, and the CRC field at 36 is zeroed because the
    // CRC is computed with that field at zero.
    for (int i = 0; i < 4; ++i) {
        bytes[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(image.size() >> (8 * i));
        bytes[36 + static_cast<std::size_t>(i)] = 0;
    }
    bytes.insert(bytes.end(), image.begin(), image.end());
    // The CRC covers header and image, so it can be computed only after the image is appended and
    // before its own field is filled.
    const std::uint32_t crc = Crc32(bytes);
    for (int i = 0; i < 4; ++i) bytes[36 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    return bytes;
}

// Puts something else than a copy under the copy's name.
enum class Planted { Folder, Fifo, Link };
// The name has to be free, so callers first remove what is there. The link points to /dev/null,
// which opens without trouble and reads as empty; only a check of the link itself gives the
// expected refusal.
void Plant(const std::filesystem::path& path, Planted what) {
    switch (what) {
        case Planted::Folder: std::filesystem::create_directory(path); break;
        case Planted::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Planted::Link: std::filesystem::create_symlink("/dev/null", path); break;
    }
}

// Uses a folder that does not exist yet: Save has to create it, and tests that write files by hand
// create it themselves.
class SavedImages : public ::testing::Test {
protected:
    TempDir dir;
    SavedBoardImages saved{(dir / "saved").string(), [] { return kSavedAt; }};
};

TEST_F(SavedImages, ACopyComesBackInProgressWithItsCardForItsAddressOnly) {
    const Bytes board = BoardImage().Build();
    // Under this umask a newly created folder or file would get no permissions at all, so modes
    // 0700 and 0600 appear only if they are set explicitly.
    const mode_t umaskBefore = ::umask(0777);  // the folder's mode is the tool's, not the umask's
    const std::string problem = saved.Save(kFirstHost, kCard, board);
    ::umask(umaskBefore);
    // Checked only after the umask is restored, because a failing ASSERT leaves the test at once
    // and would hand the changed umask to the tests that follow.
    ASSERT_EQ(problem, "");

    const std::filesystem::path file = dir / "saved" / "board-image-0000-03-00.0.bin";
    EXPECT_EQ(saved.PathFor(kFirstHost), file.string());
    EXPECT_EQ(ModeOf(dir / "saved"), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    SavedBoardImageLookup found = saved.Find(kFirstHost);
    ASSERT_TRUE(found.copy) << found.problem;
    EXPECT_EQ(found.copy->image, board);
    EXPECT_EQ(found.copy->savedAt, kSavedAt);
    EXPECT_EQ(found.copy->identity, kCard);
    EXPECT_EQ(found.copy->state, SavedCopyState::InProgress);
    EXPECT_EQ(FormatSavedTime(found.copy->savedAt), "2026-12-15 05:00:00 UTC");

    // Another controller has no copy; once removed, neither has this one.
    const ControllerAddress other{0, 5, 0, 0};
    EXPECT_FALSE(saved.Find(other).copy);
    // An empty problem together with no copy means that nothing was saved. A copy that exists but
    // cannot be used gives a problem text, and callers treat the two differently.
    EXPECT_EQ(saved.Find(other).problem, "");
    WriteBytes(file.string() + ".Ab12Cd", Bytes{1});  // what a save cut short leaves
    // Remove also takes away leftovers whose names begin with the copy's file name, such as the
    // one planted above, so the folder ends up empty.
    EXPECT_EQ(saved.Remove(kFirstHost), "");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "saved")) << "nothing stale stays";
    EXPECT_EQ(saved.Remove(kFirstHost), "") << "nothing to remove is no problem";
    EXPECT_FALSE(saved.Find(kFirstHost).copy);
}

TEST_F(SavedImages, EveryFieldOfTheCardThatDiffersIsNamed) {
    CardIdentity other = kCard;
    // Equal cards give an empty text, which is how a caller recognises a match.
    EXPECT_EQ(DescribeIdentityDifference(kCard, other), "");
    other.pci.deviceId = 0x3182;
    other.flashJedecId = {0xC2, 0x20, 0x13};
    other.flashSize = 0x100000;
    // The first argument is the saved card and the second, in brackets, the present one. IDs are
    // printed in hex without a prefix and sizes in decimal: 0x80000 is 524288 and 0x100000 is
    // 1048576.
    EXPECT_EQ(DescribeIdentityDifference(kCard, other),
              "device ID 3180 (this card: 3182), flash JEDEC ID EF3013 (this card: C22013), flash size 524288 (this "
              "card: 1048576)");
    // Starts again from the matching card so that the differences above do not appear in this
    // text.
    other = kCard;
    other.pci.vendorId = 0x7E4D;
    other.pci.revision = 0x03;
    EXPECT_EQ(DescribeIdentityDifference(kCard, other), "vendor ID 1D5C (this card: 7E4D), revision 02 (this card: 03)");
}

// The subsystem IDs come from the flash: an erased flash shows the silicon's.
TEST_F(SavedImages, SubsystemIdsAreNoPartOfTheCardsIdentity) {
    CardIdentity erased = kCard;
    erased.pci.subsystemVendorId = 0x7E4D;
    erased.pci.subsystemId = 0x3182;
    // Both subsystem IDs differ and the cards still match; otherwise a copy would be refused in
    // the very case it is kept for, after an erase.
    EXPECT_EQ(DescribeIdentityDifference(kCard, erased), "");
}

TEST_F(SavedImages, AnythingButAUsableCopyUnderItsNameIsRefusedWithTheReason) {
    const Bytes good = EncodeSavedBoardImage(kFirstHost, kCard, SavedCopyState::InProgress, kSavedAt,
                                             BoardImage().Build());
    const Bytes earlier = EarlierCopy(kFirstHost, BoardImage().Build());
    // Takes the bytes by value, so the original stays intact for the next row; a single changed
    // bit is enough to break the CRC.
    auto flipped = [](Bytes bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    // Encodes the given state with a matching CRC, so that the refusal comes from the state and
    // not from the checksum.
    auto sealedIn = [](std::uint8_t state) {
        return EncodeSavedBoardImage(kFirstHost, kCard, static_cast<SavedCopyState>(state), kSavedAt,
                                     BoardImage().Build());
    };
    struct Case {
        const char* what;
        Bytes file;
        const char* problem;
    };
    // Each row should fail for its own reason. A file that lost its last 10 bytes would fail the
    // CRC as well, so the expected "cut off" means that the length is judged first. At 30 bytes
    // not even the 40-byte header is complete. The rows described as sealed right have a correct
    // CRC and must be caught by the later checks of state and image.
    const Case cases[] = {
        {"a byte of the image changed", flipped(good, good.size() / 2), "CRC-32 does not match"},
        {"the save time changed", flipped(good, 25), "CRC-32 does not match"},
        {"the card changed", flipped(good, 42), "CRC-32 does not match"},
        {"a state of no known kind, sealed right", sealedIn(6), "unknown state 6"},
        {"the highest state, sealed right", sealedIn(255), "unknown state 255"},
        {"no state, sealed right", sealedIn(0), "unknown state 0"},
        {"an earlier version's copy, a byte of it changed", flipped(earlier, earlier.size() / 2),
         "CRC-32 does not match"},
        {"an earlier version's copy cut off", Bytes(earlier.begin(), earlier.end() - 10), "cut off"},
        {"an earlier version's copy cut in the header", Bytes(earlier.begin(), earlier.begin() + 30),
         "not a saved board image"},
        {"an earlier version's copy of another address", EarlierCopy({0, 5, 0, 0}, BoardImage().Build()),
         "saved for 0000:05:00.0"},
        {"cut off", Bytes(good.begin(), good.end() - 10), "cut off"},
        {"cut in the header", Bytes(good.begin(), good.begin() + 30), "not a saved board image"},
        {"not a copy", BoardImage().Build(), "not a saved board image"},
        {"empty", Bytes{}, "empty"},
        {"another address's copy",
         EncodeSavedBoardImage({0, 5, 0, 0}, kCard, SavedCopyState::InProgress, kSavedAt, BoardImage().Build()),
         "saved for 0000:05:00.0"},
        {"an invalid image, sealed right",
         EncodeSavedBoardImage(kFirstHost, kCard, SavedCopyState::InProgress, kSavedAt,
                               BoardImage().CorruptHeaderSum().Build()),
         "the image in it is not valid"},
        {"a blank flash, sealed right",
         EncodeSavedBoardImage(kFirstHost, kCard, SavedCopyState::InProgress, kSavedAt, Bytes(4096, 0xFF)),
         "the image in it is not valid"},
    };
    std::filesystem::create_directory(dir / "saved");
    // Without owner-only permissions the folder itself would be refused, and the file under test
    // would not be looked at.
    std::filesystem::permissions(dir / "saved", std::filesystem::perms::owner_all);
    for (const auto& c : cases) {
        WriteBytes(saved.PathFor(kFirstHost), c.file);
        SavedBoardImageLookup found = saved.Find(kFirstHost);
        EXPECT_FALSE(found.copy) << c.what;
        // The text has to begin with the file's path, so that a user knows which file is meant.
        EXPECT_EQ(found.problem.rfind(saved.PathFor(kFirstHost) + ": ", 0), 0u) << c.what << ": " << found.problem;
        EXPECT_TRUE(Contains(found.problem, c.problem)) << c.what << ": " << found.problem;
    }

    // Others may have put something that is not a file there; none of it is
    // read, and a FIFO does not block.
    const struct {
        Planted what;
        const char* problem;
    } planted[] = {{Planted::Folder, "is not a regular file"},
                   {Planted::Fifo, "is not a regular file"},
                   {Planted::Link, "is a symbolic link"}};
    for (const auto& p : planted) {
        // The name still holds the last file or the previous planted item, which has to go before
        // the next one can be created.
        std::filesystem::remove_all(saved.PathFor(kFirstHost));
        Plant(saved.PathFor(kFirstHost), p.what);
        SavedBoardImageLookup found = saved.Find(kFirstHost);
        EXPECT_FALSE(found.copy) << p.problem;
        EXPECT_TRUE(Contains(found.problem, saved.PathFor(kFirstHost) + ": " + p.problem)) << found.problem;
    }
}

// A failed run marks its copy with the step that failed; marking keeps the
// card, the save time and the image, and a later run may mark it again.
TEST_F(SavedImages, AMarkedCopyKeepsEverythingButItsStateAndNamesTheStepThatFailed) {
    const Bytes board = BoardImage().Build();
    // Marking without a copy is no error, so a failed run can mark without first asking whether it
    // had saved anything.
    EXPECT_EQ(saved.Mark(kFirstHost, SavedCopyState::FailedAtCompare), "") << "no copy: nothing to mark";
    ASSERT_EQ(saved.Save(kFirstHost, kCard, board), "");
    // The step text may carry progress, as in "write 40 %", and still has to give the write state.
    // Steps without a state give nullopt, and then the copy is left as it is.
    const struct {
        const char* step;
        std::optional<SavedCopyState> state;
        const char* named;
    } steps[] = {
        {"erase", SavedCopyState::FailedAtErase, "erase"},
        {"write 40 %", SavedCopyState::FailedAtWrite, "write"},
        {"compare", SavedCopyState::FailedAtCompare, "compare"},
        {"protect", std::nullopt, ""},
        {"identify", std::nullopt, ""},
        {"writer", std::nullopt, ""},
    };
    for (const auto& row : steps) {
        EXPECT_EQ(FailedStateFor(row.step), row.state) << row.step;
        if (!row.state) continue;
        // The marks follow each other on the same file, so the second and third also show that a
        // copy already marked as failed can be marked again.
        ASSERT_EQ(saved.Mark(kFirstHost, *row.state), "");
        const SavedBoardImageLookup found = saved.Find(kFirstHost);
        ASSERT_TRUE(found.copy) << found.problem;
        EXPECT_EQ(found.copy->state, *row.state);
        EXPECT_EQ(FailedStepOf(found.copy->state), row.named);
        // A failed copy still counts as an unfinished update, so a later run can take the
        // configuration from it.
        EXPECT_TRUE(StandsForUnfinishedUpdate(found.copy->state));
        EXPECT_EQ(found.copy->image, board);
        EXPECT_EQ(found.copy->identity, kCard);
        EXPECT_EQ(found.copy->savedAt, kSavedAt);
    }
    // A copy in progress has no failed step to name: the update was cut short without reporting
    // one.
    EXPECT_EQ(FailedStepOf(SavedCopyState::InProgress), "");

    WriteBytes(saved.PathFor(kFirstHost),
               EncodeSavedBoardImage(kFirstHost, kCard, SavedCopyState::Done, kSavedAt, board));
    // Marking a done copy reports no problem and changes nothing; turning it into a failed one
    // would make it usable again after a finished update.
    EXPECT_EQ(saved.Mark(kFirstHost, SavedCopyState::FailedAtWrite), "");
    EXPECT_EQ(saved.Find(kFirstHost).copy->state, SavedCopyState::Done) << "a done copy is never applied";
}

// Both kinds are readable and are returned with the state Done, not refused as damaged.
TEST_F(SavedImages, DoneCopiesAndThoseOfEarlierVersionsAreFoundAsDone) {
    std::filesystem::create_directory(dir / "saved");
    std::filesystem::permissions(dir / "saved", std::filesystem::perms::owner_all);
    WriteBytes(saved.PathFor(kFirstHost),
               EncodeSavedBoardImage(kFirstHost, kCard, SavedCopyState::Done, kSavedAt, BoardImage().Build()));
    SavedBoardImageLookup done = saved.Find(kFirstHost);
    ASSERT_TRUE(done.copy) << done.problem;
    EXPECT_EQ(done.copy->state, SavedCopyState::Done);

    // Earlier versions wrote a 40-byte header without state or card, and kept
    // the copy after every update.
    WriteBytes(saved.PathFor(kFirstHost), EarlierCopy(kFirstHost, BoardImage().Build()));
    SavedBoardImageLookup old = saved.Find(kFirstHost);
    ASSERT_TRUE(old.copy) << old.problem;
    // The state byte of this file is zero, which a current copy is refused for. The older layout
    // therefore has to be recognised before the state is judged.
    EXPECT_EQ(old.copy->state, SavedCopyState::Done);
}

// The folder is the running user's own: anything else there could plant or
// swap copies.
TEST_F(SavedImages, AFolderThatIsNotTheUsersOwnIsRefusedForSavingAndFinding) {
    const std::filesystem::path folder = dir / "saved";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* problem;
    };
    // The link's target has owner-only permissions, so being a link is the sole reason to refuse
    // it. The last two rows differ in who may write, everyone or just the group, and either is
    // enough.
    const Case cases[] = {
        {"a file", [&] { WriteBytes(folder, Bytes{1}); }, "is not a real folder"},
        {"a link to a folder",
         [&] {
             std::filesystem::create_directory(dir / "elsewhere");
             std::filesystem::permissions(dir / "elsewhere", std::filesystem::perms::owner_all);
             std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
         },
         "is not a real folder"},
        {"writable by all",
         [&] {
             std::filesystem::create_directory(folder);
             std::filesystem::permissions(folder, std::filesystem::perms::all);
         },
         "may be written by other users"},
        {"writable by the group",
         [&] {
             std::filesystem::create_directory(folder);
             std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
         },
         "may be written by other users"},
    };
    for (const auto& c : cases) {
        // Both folders are removed so that each case starts from nothing, whatever the previous
        // one left.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(dir / "elsewhere");
        c.make();
        const std::string problem = saved.Save(kFirstHost, kCard, BoardImage().Build());
        // Save and Find must give the same text, since both check the folder before they touch a
        // copy.
        EXPECT_EQ(problem, folder.string() + ": " + c.problem) << c.what;
        EXPECT_EQ(saved.Find(kFirstHost).problem, folder.string() + ": " + c.problem) << c.what;
        // For the link case this shows that Save did not follow the link and write into its
        // target.
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "board-image-0000-03-00.0.bin")) << c.what;
    }
    if (::geteuid() == 0) {  // only root can give a folder to another user
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(Contains(saved.Save(kFirstHost, kCard, BoardImage().Build()), "belongs to user 65534"));
    }
}

// The carry-over with the copies, on the first host at 03:00.0.
class CarryOverWithCopies : public CarryOverTest {
protected:
    // Bus 3 is the bus of kFirstHost, so the copies written under that address are the ones the
    // run looks up.
    CarryOverWithCopies() { AddHost(3); }
    bool Run(FakeFlash& flash) { return CreateConfigRomFile(flash); }
    // What the run programs when the board image is in the flash.
    Bytes UninterruptedResult() {
        // The reference result comes from an ordinary carry-over with the intact board image in
        // the flash; a run that uses the copy has to reproduce it byte for byte.
        FakeFlash flash(board);
        Load(loaded);
        EXPECT_TRUE(CreateConfigRomFile(flash));
        Bytes result = Programmed();
        // Drops the events of this reference run so that later checks of the log see only the run
        // under test.
        sink->Clear();
        return result;
    }
    // Writes the file directly and not through Save, which makes any state possible, including
    // Done. The folder permissions are set explicitly, as an open folder would be refused.
    void SaveCopy(SavedCopyState state, const CardIdentity& card) {
        std::filesystem::create_directory(folder / "saved");
        std::filesystem::permissions(folder / "saved", std::filesystem::perms::owner_all);
        WriteBytes(saved.PathFor(kFirstHost), EncodeSavedBoardImage(kFirstHost, card, state, kSavedAt, board));
    }
    // The card as the carry-over sees it: the fake's identity with the flash size filled in.
    // Copies made with it match the running card.
    CardIdentity CardOf(const FakeFlash& flash) const {
        CardIdentity card = flash.identity;
        card.flashSize = 0x80000;
        return card;
    }

    // Two entries of kinds 1 and 4, both of which are collected, so the rebuilt image differs from
    // the loaded one and from the board image.
    const Bytes loaded = NewImage().Entry(Entry(1, 0x77)).Entry(Entry(4, 0x44)).Build();
    const Bytes board = BoardImage().Build();
};

TEST_F(CarryOverWithCopies, AValidBoardImageIsHandedBackWholeWithItsCardForTheRunToSave) {
    const Bytes expected = UninterruptedResult();
    Bytes flashContents = board;
    // The 300 extra bytes show that the copy ends where the image ends, not where the read does.
    flashContents.resize(board.size() + 300, 0x00);  // whatever follows the image in the flash
    FakeFlash flash(flashContents);
    Load(loaded);

    ASSERT_TRUE(Run(flash));

    EXPECT_EQ(Programmed(), expected);
    // With a valid image in the flash there is neither a notice of an interrupted update nor a
    // text about a missing configuration.
    EXPECT_FALSE(outcome.notice);
    EXPECT_EQ(outcome.noConfiguration, "");
    // The carry-over only hands the copy back in the outcome; nothing has been written to the
    // saved folder at this point.
    ASSERT_TRUE(outcome.copyToSave);
    EXPECT_EQ(outcome.copyToSave->image, board) << "exactly the board image";
    EXPECT_EQ(outcome.copyToSave->identity, CardOf(flash));
    EXPECT_EQ(outcome.copyToSave->address, kFirstHost);
    EXPECT_FALSE(std::filesystem::exists(folder / "saved")) << "the run saves it, only before an erase";
}

// After an update interrupted anywhere from the erase on, the first flash
// holds no valid image; the copy gives exactly what the update programs.
TEST_F(CarryOverWithCopies, NoValidBoardImageTakesTheCopyInProgressOfThisCardByteForByte) {
    const Bytes expected = UninterruptedResult();
    // The half is cut from the rebuilt image and not from the board image, because that is what an
    // update interrupted while writing leaves behind.
    Bytes halfWritten(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(expected.size() / 2));
    struct Case {
        const char* what;
        Bytes flash;
    };
    const Case cases[] = {{"erased", Bytes{}},
                          {"written half", halfWritten},
                          {"damaged header sum", BoardImage().CorruptHeaderSum().Build()}};
    for (const auto& c : cases) {
        FakeFlash flash(c.flash);
        // The card is taken from this very flash, so the identities match and the copy may be
        // used.
        SaveCopy(SavedCopyState::InProgress, CardOf(flash));
        Load(loaded);
        sink->Clear();

        ASSERT_TRUE(Run(flash)) << c.what << ": " << outcome.stop;

        EXPECT_EQ(Programmed(), expected) << c.what;
        EXPECT_EQ(ConfigFileBytes(), expected) << c.what;
        // The flash held no valid image, so there is nothing to save, and the existing copy must
        // not be replaced.
        EXPECT_FALSE(outcome.copyToSave) << c.what;
        ASSERT_TRUE(outcome.notice) << c.what;
        EXPECT_EQ(InterruptedUpdateText(*outcome.notice),
                  "An earlier update of controller 0000:03:00.0 was interrupted; its configuration was taken from "
                  "the copy saved on 2026-12-15 05:00:00 UTC.");
        const auto lines = LoggedMessages(kCarryOverOperation);
        // The line about the copy is the only one; the line about a missing configuration must not
        // appear beside it.
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_TRUE(Contains(lines[0], saved.PathFor(kFirstHost))) << lines[0];
        EXPECT_TRUE(Contains(lines[0], "2026-12-15 05:00:00 UTC")) << lines[0];
        EXPECT_EQ(saved.Find(kFirstHost).copy->state, SavedCopyState::InProgress) << "the copy stays as it was";
    }
}

TEST_F(CarryOverWithCopies, WithoutACopyInProgressTheLoadedImageStaysAndOneLineSaysSo) {
    FakeFlash blank;
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    // All three cases end in the same way: the run goes on with the loaded image. A done copy
    // belongs to a finished update and is not applied, and in the last case the file has been
    // moved to the name for bus 5, where a lookup for bus 3 does not find it.
    const Case cases[] = {
        {"no copy", [] {}},
        {"a done copy", [&] { SaveCopy(SavedCopyState::Done, CardOf(blank)); }},
        {"another address's copy, under its own name",
         [&] {
             SaveCopy(SavedCopyState::InProgress, CardOf(blank));
             std::filesystem::rename(saved.PathFor(kFirstHost), saved.PathFor({0, 5, 0, 0}));
         }},
    };
    for (const auto& c : cases) {
        // Removes the copies of the previous case, which would otherwise still be found in this
        // one.
        std::filesystem::remove_all(folder / "saved");
        c.prepare();
        Load(loaded);
        sink->Clear();

        ASSERT_TRUE(Run(blank)) << c.what << ": " << outcome.stop;

        EXPECT_EQ(Programmed(), loaded) << c.what;
        EXPECT_FALSE(outcome.notice) << c.what;
        EXPECT_EQ(outcome.noConfiguration,
                  "The flash of controller 0000:03:00.0 holds no board configuration; the new image's own "
                  "configuration is used.")
            << c.what;
        // The text in the outcome and the logged line have to stay the same, apart from the
        // leading space in the log.
        EXPECT_EQ(LoggedMessages(kCarryOverOperation), std::vector<std::string>{" " + outcome.noConfiguration})
            << c.what;
    }
}

TEST_F(CarryOverWithCopies, ACopyOfAnotherCardStopsTheRunNamingTheFileAndWhatDiffers) {
    FakeFlash blank;
    CardIdentity before = CardOf(blank);
    // One differing ID is enough to refuse the copy. The message gives the saved card's 3182 first
    // and then the present card's 3180.
    before.pci.deviceId = 0x3182;
    SaveCopy(SavedCopyState::InProgress, before);
    Load(loaded);

    // The run must stop here and not fall back to the loaded image, because going on would lose
    // the board configuration that the copy still holds.
    EXPECT_FALSE(Run(blank));

    EXPECT_EQ(outcome.stop, "The saved board image " + saved.PathFor(kFirstHost) +
                                " of an interrupted update of 0000:03:00.0 belongs to another card: device ID 3182 "
                                "(this card: 3180); the run stops before anything is erased.");
    EXPECT_FALSE(outcome.notice);
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    EXPECT_TRUE(saved.Find(kFirstHost).copy) << "the copy is kept for its own card";
}

// A missing copy lets the run go on, but one that is present and unusable stops it, since it may
// be the last trace of the board's configuration.
TEST_F(CarryOverWithCopies, ADamagedCopyStopsTheRunNamingTheFileAndTheProblem) {
    FakeFlash blank;
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* problem;
    };
    const std::string path = saved.PathFor(kFirstHost);
    // Each damage is applied to a usable copy written just before it. Losing one byte is enough
    // for "cut off", and the byte changed 30 from the end lies in the image, so the length stays
    // right and only the CRC fails. The last three rows remove the file first, because Plant needs
    // the name to be free.
    const Case cases[] = {
        {"cut off",
         [&] { std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1); }, "cut off"},
        {"empty", [&] { std::filesystem::resize_file(path, 0); }, "empty"},
        {"wrong CRC-32",
         [&] {
             Bytes file = EncodeSavedBoardImage(kFirstHost, CardOf(blank), SavedCopyState::InProgress, kSavedAt, board);
             file[file.size() - 30] ^= 0xFF;
             WriteBytes(path, file);
         },
         "CRC-32 does not match"},
        {"another address's copy",
         [&] {
             WriteBytes(path, EncodeSavedBoardImage({0, 5, 0, 0}, CardOf(blank), SavedCopyState::InProgress, kSavedAt,
                                                    board));
         },
         "saved for 0000:05:00.0"},
        {"a folder", [&] { std::filesystem::remove(path); Plant(path, Planted::Folder); }, "is not a regular file"},
        {"a FIFO", [&] { std::filesystem::remove(path); Plant(path, Planted::Fifo); }, "is not a regular file"},
        {"a link", [&] { std::filesystem::remove(path); Plant(path, Planted::Link); }, "is a symbolic link"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder / "saved");
        SaveCopy(SavedCopyState::InProgress, CardOf(blank));
        c.damage();
        Load(loaded);
        // Makes the check for the file at the end of the loop speak for this case alone; removing
        // a file that does not exist is no error.
        std::filesystem::remove(ConfigFile());

        EXPECT_FALSE(Run(blank)) << c.what;

        // The stop text contains the lookup's whole problem, path included, between the
        // controller's address and the assurance that nothing was erased.
        EXPECT_EQ(outcome.stop, "The flash of controller 0000:03:00.0 holds no valid image and its saved board image "
                                "cannot be used: " + path + ": " + c.problem +
                                    "; the run stops before anything is erased.")
            << c.what;
        EXPECT_FALSE(std::filesystem::exists(ConfigFile())) << c.what;
    }
}

}  // namespace
}  // namespace vlm
