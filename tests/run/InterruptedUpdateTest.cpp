// A run after an interrupted update: the first controller's flash holds no
// valid image, its saved copy gives the board's configuration back, and the
// controller left without firmware is no reason for the downgrade caution.

#include "run/RunFixture.h"

#include <algorithm>
#include <filesystem>

#include "ui/MainWindowControls.h"
#include "upgrade/ConfigCarryOver.h"
#include "upgrade/SavedBoardImage.h"
#include "upgrade/UpgradeRun.h"

namespace vlm::test {
namespace {

// The first controller's writes fail after its erase, as an update cut
// after the erase leaves it: no valid image, and the copy in progress.
class InterruptedUpdate : public RunFixture {
protected:
    const SavedBoardImages saved{EmulatedSavedImageFolder(ScenarioPath().string()), [] { return 1797310800; }};
    const std::string copyPath = saved.PathFor({0, 3, 0, 0});

    void FailTheFirstUpdate(const nlohmann::json& fault) {
        scenario["controllers"][0]["faults"] = nlohmann::json::array({fault});
        ASSERT_EQ(RunTool("/S"), 1);
        scenario["controllers"][0].erase("faults");
        ASSERT_TRUE(std::filesystem::exists(copyPath)) << "the copy of the update that did not finish";
    }
    // A cut leaves the copy as it was saved before the erase: in progress.
    void InterruptTheFirstUpdate() {
        FailTheFirstUpdate({{"kind", "command_fails"}, {"command", "1E"}, {"times", "always"}});
        ASSERT_NE(FlashVersion("host0.bin"), kNewVersion);
        ASSERT_EQ(saved.Mark({0, 3, 0, 0}, SavedCopyState::InProgress), "");
    }
    std::string CopyNotice(const std::string& howItEnded) const {
        return "An earlier update of controller 0000:03:00.0 " + howItEnded +
               "; its configuration was taken from the copy saved on " +
               FormatSavedTime(saved.Find({0, 3, 0, 0}).copy->savedAt) + ".";
    }
    bool Logged(const std::string& text) const {
        for (const auto& event : Events())
            if (event.find(text) != std::string::npos) return true;
        return false;
    }
    // The board's 200-byte header with the new image's one entry appended.
    void ExpectBoardConfigurationWithNewFirmware() {
        const auto first = ReadFile("board/host0.bin");
        EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
        ASSERT_GT(first.size(), 16u);
        EXPECT_EQ(first[4] | (first[5] << 8), 208);
        EXPECT_EQ(first[16], 0x5A);
        EXPECT_EQ(ReadFile("board/host1.bin"), first);
    }
    std::string RunSilentlyForStderr(int& exitCode) {
        testing::internal::CaptureStderr();
        exitCode = RunTool("/S");
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(InterruptedUpdate, TheNextRunFinishesWithTheSavedConfigurationWithoutTheCautionThenTheCopyGoes) {
    InterruptTheFirstUpdate();
    WriteFile("board/host0.bin", {});  // a cut right after the erase
    const std::string notice = CopyNotice("was interrupted");
    ui.ExpectAgreement(DialogResult::Ok);  // a notice asks nothing: no box

    EXPECT_EQ(RunTool("/R"), 0);

    EXPECT_EQ(ui.Controls().Text(control::kStatusText), notice);

    ExpectBoardConfigurationWithNewFirmware();
    EXPECT_TRUE(Logged(copyPath)) << testing::PrintToString(Events());
    EXPECT_FALSE(std::filesystem::exists(copyPath)) << "the update it stood for is finished";
}

// A run whose compare failed three times leaves the copy behind too; the
// next run tells it as the failure it was, not as an interruption.
TEST_F(InterruptedUpdate, AFailedCompareLeavesTheCopyAndTheNextRunSaysTheUpdateFailedThere) {
    // Bits of the first header's configuration that never program: no valid image.
    FailTheFirstUpdate({{"kind", "stuck_bits"}, {"address", "0x10"}, {"length", 4}, {"mask", "FF"}});
    ASSERT_EQ(saved.Find({0, 3, 0, 0}).copy->state, SavedCopyState::FailedAtCompare);
    const std::string notice = CopyNotice("did not finish (failed at compare)");

    int exitCode = 0;
    const std::string errors = RunSilentlyForStderr(exitCode);

    EXPECT_EQ(exitCode, 0) << errors;
    EXPECT_NE(errors.find("VLM318FWUpdate: " + notice), std::string::npos) << errors;
    EXPECT_EQ(errors.find("interrupted"), std::string::npos) << errors;
    EXPECT_TRUE(Logged("an earlier update did not finish (failed at compare)")) << testing::PrintToString(Events());
    ExpectBoardConfigurationWithNewFirmware();
    EXPECT_FALSE(std::filesystem::exists(copyPath));
}

TEST_F(InterruptedUpdate, AnotherCardInTheSlotStopsTheRunBeforeAnyEraseNamingTheCopyAndWhatDiffers) {
    InterruptTheFirstUpdate();
    const auto firstBefore = ReadFile("board/host0.bin");
    const auto secondBefore = ReadFile("board/host1.bin");
    scenario["controllers"][0]["revision"] = "03";
    const std::string line = "The saved board image " + copyPath +
                             " of an interrupted update of 0000:03:00.0 belongs to another card: revision 00 "
                             "(this card: 03); the run stops before anything is erased.";

    int exitCode = 0;
    const std::string errors = RunSilentlyForStderr(exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(errors.find("VLM318FWUpdate: " + line), std::string::npos) << errors;

    ui.ExpectAgreement(DialogResult::Ok).ExpectBox(WindowBox(line, "Error", BoxButtons::Ok, BoxIcon::Error), BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/R"), 1);

    EXPECT_EQ(ReadFile("board/host0.bin"), firstBefore);
    EXPECT_EQ(ReadFile("board/host1.bin"), secondBefore);
    EXPECT_TRUE(std::filesystem::exists(copyPath)) << "kept for its own card";
}

TEST_F(InterruptedUpdate, ADamagedCopyStopsTheRunBeforeAnyErase) {
    InterruptTheFirstUpdate();
    const auto firstBefore = ReadFile("board/host0.bin");
    std::filesystem::resize_file(copyPath, std::filesystem::file_size(copyPath) - 1);

    int exitCode = 0;
    const std::string errors = RunSilentlyForStderr(exitCode);

    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(errors.find(copyPath + ": cut off; the run stops before anything is erased."), std::string::npos)
        << errors;
    EXPECT_EQ(ReadFile("board/host0.bin"), firstBefore);
}

// A finished update leaves no copy: a blank card put into the slot later is
// no interrupted update.
TEST_F(InterruptedUpdate, ABlankCardAfterAFinishedUpdateGetsTheImagesOwnConfigurationAndOneLine) {
    ASSERT_EQ(RunTool("/S"), 0);
    EXPECT_FALSE(std::filesystem::exists(copyPath));
    WriteFile("board/host0.bin", {});
    EXPECT_EQ(RunTool("/V"), 1) << "a blank flash does not match";
    EXPECT_EQ(ui.Controls().Text(control::kStatusText), "") << "a verify run uses no configuration";
    ui.ExpectAgreement(DialogResult::Ok);

    EXPECT_EQ(RunTool("/R"), 0);

    EXPECT_EQ(ui.Controls().Text(control::kStatusText),
              "The flash of controller 0000:03:00.0 holds no board configuration; the new image's own "
              "configuration is used.");

    const auto loaded = NewImage();
    const auto first = ReadFile("board/host0.bin");
    ASSERT_GE(first.size(), loaded.size());
    EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), first.begin())) << "the loaded image as it is";
}

// Only a run that is about to erase needs the copy.
TEST_F(InterruptedUpdate, OnlyARunAboutToEraseWritesTheCopyOrFailsWithoutIt) {
    EXPECT_EQ(RunTool("/S /V"), 1);  // the flashes hold the old version
    EXPECT_FALSE(std::filesystem::exists(saved.Folder())) << "a verify run writes no copy";

    WriteFile("board/board.board-images", {1});  // the copies' folder cannot be made
    WriteFile("board/host0.bin", BoardImage(kNewVersion));
    WriteFile("board/host1.bin", BoardImage(kNewVersion));
    ui.ExpectAgreement(DialogResult::Ok)
        .ExpectBox(ApplicationBox(std::string("Firmware(") + kNewVersion + ") is last version!!\n"), BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/R"), 1) << "the already-latest notice, not a failed copy";
    ui.VerifyScriptDone();

    WriteFile("board/host0.bin", BoardImage(kOldVersion));
    WriteFile("board/host1.bin", BoardImage(kOldVersion));
    int exitCode = 0;
    const std::string errors = RunSilentlyForStderr(exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(errors.find("VLM318FWUpdate: The board image of controller 0000:03:00.0 cannot be saved (" +
                          saved.Folder() + ": is not a real folder); the run stops before anything is erased."),
              std::string::npos)
        << errors;
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
    EXPECT_EQ(FlashVersion("host1.bin"), kOldVersion);
}

// The first controller's configuration accesses fail for a while once its
// flash is being written, as when the kernel answers EIO: the attempts are
// over at once, but the worker keeps asking it to protect its flash again.
TEST_F(InterruptedUpdate, ShortIoFailureDuringTheWriteEndsProtectedNamingTheWriteAndTheNextRunFinishes) {
    struct Case {
        const char* name;
        int failingAccesses;
        bool protectedAgain;
    };
    // Each protection try meets one failing access: one write, one erase of
    // the next attempt, then the tries. 20 tries fit into the worker's 10 s.
    const Case cases[] = {{"board answers again after four tries", 2 + 4, true},
                          {"board does not answer again in this run", 1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("board/host0.bin", BoardImage(kOldVersion));
        WriteFile("board/host1.bin", BoardImage(kOldVersion));
        scenario["faults"] = {{{"kind", "config_io_error"}, {"controller", "03:00.0"}, {"command", "1E"},
                               {"after_commands", 100}, {"accesses", c.failingAccesses}}};
        int exitCode = 0;
        const std::string errors = RunSilentlyForStderr(exitCode);

        EXPECT_EQ(exitCode, 1);
        EXPECT_NE(errors.find("0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  failed at write "), std::string::npos)
            << errors;
        const std::string unprotected = c.protectedAgain ? "" : ", and its flash could not be protected again";
        EXPECT_NE(errors.find("VLM318FWUpdate: The update of controller 0000:03:00.0 failed at write "),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find(" % and left its flash without a whole image" + unprotected +
                              "; run the tool again to finish the update."),
                  std::string::npos)
            << errors;
        const nlohmann::json state = State();
        const int failed = state["config_io_errors"];
        if (c.protectedAgain) EXPECT_EQ(failed, c.failingAccesses) << "the board answered again";
        // The 21 tries of 10 s, and the few accesses of the run's end.
        else EXPECT_LE(failed, 2 + 21 + 4) << "the worker gives up in time";
        EXPECT_EQ(state["controllers"][0]["block_protected"], c.protectedAgain);
        EXPECT_TRUE(std::filesystem::exists(copyPath)) << "kept for the next run";
        EXPECT_NE(ReadFile("board/host0.bin"), ReadFile("board/host1.bin")) << "the second controller is done";

        scenario.erase("faults");
        const std::string notice = CopyNotice("did not finish (failed at write)");
        ui.ExpectAgreement(DialogResult::Ok);  // a notice asks nothing: no box
        EXPECT_EQ(RunTool("/R"), 0);
        ui.VerifyScriptDone();
        EXPECT_EQ(ui.Controls().Text(control::kStatusText), notice);
        ExpectBoardConfigurationWithNewFirmware();
        EXPECT_FALSE(std::filesystem::exists(copyPath));
    }
}

TEST(NoFirmware, OnlyAllFVersionTextsMeanNoFirmware) {
    EXPECT_TRUE(RunsNoFirmware("FFFFFF_FF_FF_FF"));
    EXPECT_TRUE(RunsNoFirmware("ffffff_ff_ff_ff"));
    EXPECT_FALSE(RunsNoFirmware("120605_00_0A_FF"));
    EXPECT_FALSE(RunsNoFirmware("FFFFFF_FF_FF"));
    EXPECT_FALSE(RunsNoFirmware(""));
}

}  // namespace
}  // namespace vlm::test
