// A run after an interrupted update: the first controller's flash holds no
// valid image, its saved copy gives the board's configuration back, and the
// controller left without firmware is no reason for the downgrade caution.

#include "run/RunFixture.h"

#include "upgrade/ConfigCarryOver.h"
#include "upgrade/SavedBoardImage.h"
#include "upgrade/UpgradeRun.h"

namespace vlm::test {
namespace {

using InterruptedUpdate = RunFixture;

TEST_F(InterruptedUpdate, FinishesWithTheSavedConfigurationAndSaysSoWithoutTheCaution) {
    // As a power cut after the first flash was erased leaves the board: the
    // run before saved the board image, and the first flash is blank.
    const SavedBoardImages saved(EmulatedSavedImageFolder(ScenarioPath().string()), [] { return 1797310800; });
    ASSERT_EQ(saved.Save(ControllerAddress{0, 3, 0, 0}, BoardImage(kOldVersion)), "");
    WriteFile("board/host0.bin", {});
    ui.ExpectAgreement(DialogResult::Ok)
        .ExpectBox(ApplicationBox("An earlier update of controller 0000:03:00.0 was interrupted; its configuration "
                                  "was taken from the copy saved on 2026-12-15 05:00:00 UTC."),
                   BoxAnswer::Ok);

    EXPECT_EQ(RunTool("/R"), 0);

    const auto first = ReadFile("board/host0.bin");
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
    // The board's 200-byte header with the new image's one entry appended.
    EXPECT_EQ(first[4] | (first[5] << 8), 208);
    EXPECT_EQ(first[16], 0x5A);
    EXPECT_EQ(ReadFile("board/host1.bin"), first);
    bool logged = false;
    for (const auto& event : Events()) logged = logged || event.find(saved.PathFor({0, 3, 0, 0})) != std::string::npos;
    EXPECT_TRUE(logged) << testing::PrintToString(Events());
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
