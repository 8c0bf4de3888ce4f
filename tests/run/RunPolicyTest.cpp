// The run's policy as tables of cases: the version order, letter case, which
// switch suppresses which question or box, and the checks that end a run
// early. Outcomes only: exit codes, the boxes and dialogs shown, flash
// contents and the board's state report.
#include "run/RunFixture.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "upgrade/UpgradeRun.h"

namespace vlm::test {
namespace {

const BoxRequest kNotReadyBox = ApplicationBox(
    "Your Host Device is not ready, Firmware Upgrade Failed!!!, Please reboot your PC tnen try again!!!");

// ---------------------------------------------------------------------------
// Version order and letter case, over the real functions.

struct VersionCase {
    const char* host;
    const char* image;
    bool imageOlder;
};

class VersionOrderTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionOrderTest, ImageIsOlderOnlyWhenTheHostRunsALaterVersion) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(IsImageOlderThanHost(c.host, c.image), c.imageOlder) << "host " << c.host << ", image " << c.image;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrderTest,
    ::testing::Values(
        VersionCase{"120605_00_0B_00", "120605_00_0A_FF", true},
        VersionCase{"120605_00_0A_FF", "120605_00_0B_00", false},
        // Equal versions are not older.
        VersionCase{"120605_00_0A_00", "120605_00_0A_00", false},
        VersionCase{"12AB05_00_0C_FE", "12AB05_00_0C_FE", false},
        // The high part decides before the low part.
        VersionCase{"130000_00_00_00", "120605_FF_FF_FF", true},
        VersionCase{"120605_FF_FF_FF", "130000_00_00_00", false},
        // The low part compares unsigned: a byte of 0x80 or more is large.
        VersionCase{"120680_00_00_00", "12067F_00_00_00", true},
        VersionCase{"12067F_00_00_00", "120680_00_00_00", false},
        VersionCase{"1206FF_FF_FF_FF", "120600_00_00_01", true},
        // Letter case does not matter.
        VersionCase{"120605_00_0b_00", "120605_00_0A_00", true},
        VersionCase{"120605_00_0a_00", "120605_00_0A_00", false},
        VersionCase{"12ab05_00_0c_fe", "12AB05_00_0C_FE", false},
        // Fewer than four fields, and an unreadable (empty) host version.
        VersionCase{"120605_00_0B", "120605_00_0A", true},
        VersionCase{"120605_00_0A", "120605_00_0A", false},
        VersionCase{"", "120605_00_0A_FF", false},
        // A fifth field is not looked at.
        VersionCase{"120605_00_0A_00_FF", "120605_00_0A_00_00", false}));

TEST(EqualsIgnoringCaseTest, LettersMatchInEitherCaseAndNothingElseDoes) {
    EXPECT_TRUE(EqualsIgnoringCase("12AB05_00_0C_FE", "12ab05_00_0c_fe"));
    EXPECT_TRUE(EqualsIgnoringCase("beef/abcd", "BEEF/ABCD"));
    EXPECT_TRUE(EqualsIgnoringCase("", ""));
    EXPECT_FALSE(EqualsIgnoringCase("12AB05_00_0C_FE", "12AB05_00_0C_FF"));
    EXPECT_FALSE(EqualsIgnoringCase("BEEF/ABCD", "BEEF/ABC"));
    EXPECT_FALSE(EqualsIgnoringCase("BEEF/ABCD", "BEEF/ABCDE"));
}

// ---------------------------------------------------------------------------
// Which switch suppresses which question or box.

enum class Situation { kAlreadyLatest, kDowngrade, kChipType, kHostFails };

struct SwitchCase {
    Situation situation;
    const char* arguments;
    int exitCode;
    // What the user sees, in order: the licence, the chip-type question, the
    // already-latest notice, the downgrade caution, the not-ready box, the
    // restart prompt.
    bool licence = false;
    bool chipQuestion = false;
    bool latestNotice = false;
    bool caution = false;
    bool notReady = false;
    bool restartPrompt = false;
};

std::string CaseName(const ::testing::TestParamInfo<SwitchCase>& info) {
    static const char* const kSituations[] = {"Latest", "Downgrade", "ChipType", "HostFails"};
    std::string name = kSituations[static_cast<int>(info.param.situation)];
    std::string args = info.param.arguments;
    if (args.empty()) return name + "_Interactive";
    name += "_";
    for (char ch : args)
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    return name;
}

constexpr const char* kLatestVersion = "12AB05_00_0C_FE";  // hex letters, as a real version may have

class SwitchPolicyTest : public RunFixture, public ::testing::WithParamInterface<SwitchCase> {
protected:
    void Arrange(Situation situation) {
        switch (situation) {
            case Situation::kAlreadyLatest:
                WriteFile("fw.bin", NewImage(kLatestVersion));
                WriteFile("board/host0.bin", BoardImage(kLatestVersion));
                WriteFile("board/host1.bin", BoardImage(kLatestVersion));
                imageVersion = kLatestVersion;
                break;
            case Situation::kDowngrade: WriteFile("board/host0.bin", BoardImage("120605_00_0C_00")); break;
            case Situation::kChipType: scenario["controllers"][1]["xdata"]["F38C"] = "20"; break;
            case Situation::kHostFails:
                scenario["controllers"][1]["faults"] = {{{"kind", "version_override"}, {"version", "990101_00_00_01"}}};
                break;
        }
    }
    std::string imageVersion = kNewVersion;
};

TEST_P(SwitchPolicyTest, ShowsExactlyTheQuestionsAndBoxesItsSwitchesAllow) {
    const SwitchCase& c = GetParam();
    Arrange(c.situation);
    if (c.licence) ui.ExpectAgreement(DialogResult::Ok);
    if (c.chipQuestion)
        ui.ExpectBox(WindowBox("The 2th Host ChipType is not suitable firmware you want to continue going?\n", "Warning",
                               BoxButtons::OkCancel, BoxIcon::Exclamation),
                     BoxAnswer::Ok);
    if (c.latestNotice)
        ui.ExpectBox(ApplicationBox("Firmware(" + imageVersion + ") is last version!!\n"), BoxAnswer::Ok);
    if (c.caution) ui.ExpectCaution(DialogResult::Ok);
    if (c.notReady) ui.ExpectBox(kNotReadyBox, BoxAnswer::Ok);
    if (c.restartPrompt) ui.ExpectRestart({DialogResult::Cancel, 0}, c.exitCode == 0);

    EXPECT_EQ(RunTool(c.arguments), c.exitCode);
    EXPECT_EQ(ui.PendingSteps(), 0u);
}

// Licence: not with /S, /M or /V. Chip-type question: not with /S. Already-
// latest notice: with /L always, otherwise not with /S, /M or /V. Caution:
// not with /S, /M or /V. Not-ready box: not with /S or /V. Restart prompt:
// not with /S or /V.
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchPolicyTest,
    ::testing::Values(
        //         situation                 args     exit lic   chip   latest caution notRdy restart
        SwitchCase{Situation::kAlreadyLatest, "", 1, true, false, true, false, false, true},
        SwitchCase{Situation::kAlreadyLatest, "/S", 0},
        SwitchCase{Situation::kAlreadyLatest, "/M", 0, false, false, false, false, false, true},
        SwitchCase{Situation::kAlreadyLatest, "/V", 1},
        SwitchCase{Situation::kAlreadyLatest, "/L", 1, true, false, true, false, false, true},
        SwitchCase{Situation::kAlreadyLatest, "/S /L", 1, false, false, true},
        SwitchCase{Situation::kAlreadyLatest, "/M /L", 1, false, false, true, false, false, true},
        SwitchCase{Situation::kAlreadyLatest, "/V /L", 1, false, false, true},
        SwitchCase{Situation::kDowngrade, "", 0, true, false, false, true, false, true},
        SwitchCase{Situation::kDowngrade, "/S", 0},
        SwitchCase{Situation::kDowngrade, "/M", 0, false, false, false, false, false, true},
        SwitchCase{Situation::kDowngrade, "/V", 1},
        SwitchCase{Situation::kDowngrade, "/L", 0, true, false, false, true, false, true},
        SwitchCase{Situation::kChipType, "", 0, true, true, false, false, false, true},
        SwitchCase{Situation::kChipType, "/S", 0},
        SwitchCase{Situation::kChipType, "/M", 0, false, true, false, false, false, true},
        SwitchCase{Situation::kChipType, "/V", 1, false, true},
        SwitchCase{Situation::kChipType, "/L", 0, true, true, false, false, false, true},
        SwitchCase{Situation::kChipType, "/S /M", 0},
        SwitchCase{Situation::kHostFails, "", 1, true, false, false, false, true, true},
        SwitchCase{Situation::kHostFails, "/S", 1},
        SwitchCase{Situation::kHostFails, "/M", 1, false, false, false, false, true, true},
        SwitchCase{Situation::kHostFails, "/V", 1},
        SwitchCase{Situation::kHostFails, "/L", 1, true, false, false, false, true, true},
        SwitchCase{Situation::kHostFails, "/M /V", 1}),
    CaseName);

// ---------------------------------------------------------------------------
// Letter case of /I, the board check of /N, the report of /T.

using RunPolicyTest = RunFixture;

TEST_F(RunPolicyTest, SubsystemFilterIgnoresLetterCase) {
    for (auto& controller : scenario["controllers"]) controller["xdata"] = {{"F390", "CDAB"}, {"F392", "EFBE"}};
    EXPECT_EQ(RunTool("/S /I BEEF/ABCD"), 0);
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
    EXPECT_EQ(FlashVersion("host1.bin"), kNewVersion);
}

TEST_F(RunPolicyTest, SubsystemFilterLeavesOutAHostWhoseLettersDiffer) {
    scenario["controllers"][0]["xdata"] = {{"F390", "CDAB"}, {"F392", "EFBE"}};
    scenario["controllers"][1]["xdata"] = {{"F390", "CDAB"}, {"F392", "EEBE"}};
    EXPECT_EQ(RunTool("/S /I beef/abcd"), 1);
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
    EXPECT_EQ(FlashVersion("host1.bin"), kOldVersion);
    EXPECT_EQ(ui.Controls().Bar(control::kHostBars[1]).color, kBarRed);
    EXPECT_EQ(ui.Controls().Bar(control::kHostBars[1]).position, 100);
    // The outcome in words as well as in colour.
    EXPECT_EQ(ui.Controls().Model().Snapshot().rows[0].step, "OK");
    // Left out, not failed: the row says what the summary says.
    EXPECT_EQ(ui.Controls().Model().Snapshot().rows[1].step, "skipped");
}

class BoardProductTest : public RunFixture {
protected:
    BoardProductTest() {
        scenario["smbios"] = {{"major", 3}, {"minor", 2},
                              {"baseboard", {{"manufacturer", "Velmont Boards"}, {"product", "VB-318 Pro"}}}};
    }
    std::uint64_t ConfigAccesses() { return State()["config_accesses"].get<std::uint64_t>(); }
};

TEST_F(BoardProductTest, AnotherBoardFailsTheRunBeforeAnyScan) {
    ui.ExpectBox(kNotReadyBox, BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/M /R /N VB-999"), 1);
    EXPECT_EQ(ConfigAccesses(), 0u);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

TEST_F(BoardProductTest, AnotherBoardFailsSilentlyWithS) {
    EXPECT_EQ(RunTool("/S /N VB-999"), 1);
    EXPECT_TRUE(ui.Boxes().empty());
    EXPECT_EQ(ConfigAccesses(), 0u);
}

// The emulated board has no root port in front of its controllers, so the
// scan behind it finds none: a matching board is scanned, and then fails.
TEST_F(BoardProductTest, TheRightBoardIsScanned) {
    EXPECT_EQ(RunTool({"/S", "/N", "VB-318 Pro"}), 1);
    EXPECT_GT(ConfigAccesses(), 0u);
}

// The argument of /N and /P is taken after the lower-case form when both are given.
TEST_F(BoardProductTest, LowerCaseProductSwitchIsLookedForFirst) {
    EXPECT_EQ(RunTool({"/S", "/N", "VB-318 Pro", "/n", "VB-999"}), 1);
    EXPECT_EQ(ConfigAccesses(), 0u);
}

TEST_F(RunPolicyTest, LowerCaseAddressSwitchIsLookedForFirst) {
    EXPECT_EQ(RunTool("/S /P 9:0:0 /p 4:0:0"), 0);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
    EXPECT_EQ(FlashVersion("host1.bin"), kNewVersion);
}

TEST_F(RunPolicyTest, DeviceReportIsNotWrittenAfterAFailedRun) {
    scenario["controllers"][1]["faults"] = {{{"kind", "version_override"}, {"version", "990101_00_00_01"}}};
    EXPECT_EQ(RunTool("/S /T report.txt"), 1);
    EXPECT_FALSE(Exists("report.txt"));
}

TEST_F(RunPolicyTest, DeviceReportIsNotWrittenWhenTheRunStopsAtTheLatestNotice) {
    WriteFile("board/host0.bin", BoardImage(kNewVersion));
    WriteFile("board/host1.bin", BoardImage(kNewVersion));
    ui.ExpectBox(ApplicationBox(std::string("Firmware(") + kNewVersion + ") is last version!!\n"), BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/S /L /T report.txt"), 1);
    EXPECT_FALSE(Exists("report.txt"));
}

// ---------------------------------------------------------------------------
// The 200-second limit, at its boundary on the manual clock. A worker is held
// inside its missing-file box while the test moves the clock.

class TimeLimitTest : public RunFixture {
protected:
    TimeLimitTest() {
        scenario["controllers"].erase(1);
        scenario["controllers"][0]["xdata"]["F38C"] = "20";  // chip-type question: a moment to delete the file
    }
    std::string ConfigPath() const { return Folder() + "/Config_" + kNewVersion + ".bin"; }
    std::size_t WaitPolls() const {
        std::size_t count = 0;
        for (auto pause : clock->Pauses()) count += pause == kWaitPollMs;
        return count;
    }
    // The waiting loop polls without pausing for real.
    void WaitForMorePolls(std::size_t moreThan) {
        PollUntil([&] { return WaitPolls() > moreThan || ui.QuitCode().has_value(); });
    }
    bool quitBeforeLimit = false;
    bool timedOutAfterLimit = false;
};

TEST_F(TimeLimitTest, RunEndsOnceMoreThan200SecondsHavePassedAndNotBefore) {
    const BoxRequest timeOutBox = ApplicationBox("Firmware Update Time Out, Fail!!!");
    ui.ExpectBox(WindowBox("The 1th Host ChipType is not suitable firmware you want to continue going?\n", "Warning",
                           BoxButtons::OkCancel, BoxIcon::Exclamation),
                 BoxAnswer::Ok, [this] { std::filesystem::remove(ConfigPath()); })
        .ExpectBox(ApplicationBox(ConfigPath() + " File/Path is not exist"), BoxAnswer::Ok,
                   [&] {
                       WaitForMorePolls(0);  // the run is waiting; its start time is taken
                       clock->Advance(std::chrono::seconds(200));
                       WaitForMorePolls(WaitPolls() + 2);
                       quitBeforeLimit = ui.QuitCode().has_value() || ui.Boxes().back() == timeOutBox;
                       clock->Advance(std::chrono::seconds(1));
                       PollUntil([&] { return ui.Boxes().back() == timeOutBox; });
                       timedOutAfterLimit = ui.Boxes().back() == timeOutBox;
                   })
        .ExpectBox(timeOutBox, BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/M /R"), 1);
    EXPECT_FALSE(quitBeforeLimit);
    EXPECT_TRUE(timedOutAfterLimit);
}

}  // namespace
}  // namespace vlm::test
