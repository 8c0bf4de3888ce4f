// Files the emulated board opens beside its scenario: anyone who may write
// that folder could have put a link or a FIFO under their names. Links are
// never followed and nothing blocks.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/Platform.h"
#include "emulator/EmulatedBoard.h"
#include "platform/Clock.h"
#include "platform/emulated/BoardRunJournal.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace vlm::emulator {
namespace {

namespace fs = std::filesystem;

// Plants links and FIFOs under names the board is about to use, with target_ standing for a file
// elsewhere that must keep its text.
class FilesBesideTheScenario : public ::testing::Test {
protected:
    FilesBesideTheScenario() {
        std::ofstream(dir_ / "board.json") << R"({ "controllers": [
            { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "host0.bin" } } ] })";
        std::ofstream(target_) << "not to be touched";
    }
    std::string Target() const { return vlm::test::ReadWholeFile(target_); }
    // A link to the target under the name, or a FIFO.
    void PlantLink(const fs::path& name) const { fs::create_symlink(target_, name); }
    // ASSERT_EQ returns only from this helper, so a failed mkfifo is reported but the calling test
    // goes on.
    static void PlantFifo(const fs::path& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }

    vlm::test::TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    fs::path target_ = dir_ / "elsewhere.txt";
};

TEST_F(FilesBesideTheScenario, TheStateReportReplacesWhateverLiesUnderItsTemporaryName) {
    auto board = EmulatedBoard::Load(dir_ / "board.json");
    // This must match the temporary name Save uses, process ID included. If the two drift apart,
    // the planted entry survives and the last check in the loop fails.
    const fs::path temporary = board->StateReportPath().string() + ".tmp-" + std::to_string(::getpid());
    for (const bool link : {true, false}) {
        // Clears the report of the round before, so the file checked below comes from this Save.
        // In the first round there is nothing to remove.
        fs::remove(board->StateReportPath());
        if (link) PlantLink(temporary);
        else PlantFifo(temporary);

        EXPECT_EQ(board->Save(), "");

        EXPECT_EQ(Target(), "not to be touched");
        // symlink_status looks at the entry itself. A plain status would follow a link and accept
        // it as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(board->StateReportPath())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    }
}

TEST_F(FilesBesideTheScenario, TheRunJournalAndTheEventLogDoNotFollowLinksNorWaitForAFifo) {
    PlantLink(dir_ / "board.runs.log");
    // Note gives no result to check here, so the unchanged target is the evidence that the link
    // was not followed.
    BoardRunJournal(dir_ / "board.runs.log").Note("first controller access");
    EXPECT_EQ(Target(), "not to be touched");
    fs::remove(dir_ / "board.runs.log");
    PlantFifo(dir_ / "board.runs.log");
    BoardRunJournal(dir_ / "board.runs.log").Note("first controller access");  // returns at once

    PlantLink(dir_ / "board.events.log");
    std::unique_ptr<Platform> platform =
        MakeEmulatedPlatform((dir_ / "board.json").string(), std::make_shared<ManualClock>(), nullptr);
    EXPECT_FALSE(platform->eventSink->Open("VLM318FWUpdate"));
    EXPECT_EQ(Target(), "not to be touched");
    fs::remove(dir_ / "board.events.log");
    PlantFifo(dir_ / "board.events.log");
    // Nothing reads from the FIFO, so an ordinary open for writing would wait forever: a
    // regression here shows as a hang, not as a failed check.
    EXPECT_FALSE(platform->eventSink->Open("VLM318FWUpdate"));
}

}  // namespace
}  // namespace vlm::emulator
