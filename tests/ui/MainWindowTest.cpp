/*
 * Drives the window against recording controls and checks the exact calls it makes and the text,
 * visibility and bar state they leave behind. A shared fixture fills in four hosts, and each test
 * calls one or more window methods, then compares the log or the resulting control state. Tests
 * that compare the call log pin the order of the calls as well as their content. A separate table
 * covers the parsing of a percentage from the name of a step.
 */
#include "ui/MainWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/RunContext.h"
#include "support/RecordingControls.h"

namespace vlm {
namespace {

using test::RecordingControls;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The window is constructed before the constructor body fills utility, so the host values can
// reach the rows only if the window reads utility at the time of the call.
class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() : window(controls, utility) {
        // Bus, device and function per host, chosen for the number format: 3 needs a leading zero,
        // 10 and 31 fill two digits, and 255 needs three. The table has four rows, so kMaxHosts
        // must not exceed four.
        const std::uint8_t addresses[4][3] = {{3, 0, 0}, {4, 0, 1}, {10, 31, 7}, {255, 1, 2}};
        for (std::size_t i = 0; i < kMaxHosts; ++i) {
            utility.Hosts[i].ucBus = addresses[i][0];
            utility.Hosts[i].ucDevice = addresses[i][1];
            utility.Hosts[i].ucFunction = addresses[i][2];
            // Each host gets its own version, from 120600_00_0A_FF to 120603_00_0A_FF, so a row
            // that showed another host's data would fail.
            utility.Hosts[i].strVersion = "12060" + std::to_string(i) + "_00_0A_FF";
        }
        // Differs from the four host versions, so showing a host's version as the target would be
        // noticed.
        utility.firmwareImage.versionText = "120605_00_0B_00";
    }

    // Members are constructed in declaration order, and window takes the other two, so it must
    // stay last.
    RecordingControls controls;
    CUtility utility;
    MainWindow window;
};

// The overall bar gets four calls and no show call, because a reset does not hide it. Each host
// bar gets five, starting with the one that hides it.
TEST_F(MainWindowTest, ResetProgressBarsResetsOverallThenHostBarsInRowOrder) {
    window.ResetProgressBars();
    std::vector<std::string> expected = {"range 1000 0-100", "step 1000 1", "pos 1000 0", "color 1000 green"};
    // The fourth bar's id is 1038, not 1036, so the ids cannot be computed by counting up from
    // 1033.
    for (int bar : {1033, 1034, 1035, 1038}) {
        const std::string id = std::to_string(bar);
        for (const char* call : {"show %s off", "range %s 0-100", "step %s 1", "pos %s 0", "color %s green"}) {
            std::string line = call;
            // Swaps the two characters of the placeholder for the id, so "show %s off" becomes
            // "show 1033 off".
            line.replace(line.find("%s"), 2, id);
            expected.push_back(line);
        }
    }
    EXPECT_THAT(controls.Calls(), ElementsAreArray(expected));
}

TEST_F(MainWindowTest, ClearHostRowsLeavesOnlyBlankBars) {
    // Puts a colour, a position and a visible bar in place first, so the checks below see state
    // that clearing had to undo. Dropping the recorded calls then makes calls[0] the first call of
    // ClearHostRows itself.
    controls.SetBarColor(1033, kBarRed);
    controls.SetBarPosition(1000, 70);
    controls.ShowControl(1034, true);
    controls.ClearCalls();

    window.ClearHostRows();

    const auto calls = controls.Calls();
    // Resetting the bars alone takes 4 + 4 * 5 = 24 calls. As an ASSERT it also ends the test
    // before an empty log is indexed.
    ASSERT_GE(calls.size(), 24u);
    EXPECT_EQ(calls[0], "range 1000 0-100");  // the bars come first
    EXPECT_EQ(calls.back(), "text 1008 \"\"");  // the target version last
    for (const auto& row : control::kHostRows) {
        for (ControlId id : {row.busLabel, row.busValue, row.deviceLabel, row.deviceValue, row.functionLabel,
                             row.functionValue, row.hostLabel, row.versionText}) {
            EXPECT_EQ(controls.Text(id), "") << id;
        }
        EXPECT_FALSE(controls.IsShown(row.hostBar));
        EXPECT_EQ(controls.Bar(row.hostBar).color, kBarGreen);
    }
    EXPECT_EQ(controls.Text(control::kUpdateToLabel), "");
    EXPECT_EQ(controls.Text(control::kTargetVersion), "");
    EXPECT_EQ(controls.Bar(1000).position, 0);
    EXPECT_TRUE(controls.IsShown(1000));
}

// Index r in each vector belongs to row r + 1. Rows beyond the host count hold empty strings and
// false.
struct RowsCase {
    std::uint8_t hostCount;
    std::vector<std::string> hostLabels;  // rows 1 to 4
    std::vector<std::string> versions;
    std::vector<std::string> buses;
    std::vector<bool> barsShown;
};

class ShowHostRowsTest : public MainWindowTest, public ::testing::WithParamInterface<RowsCase> {};

TEST_P(ShowHostRowsTest, ShowsOneRowPerHost) {
    const RowsCase& c = GetParam();
    window.ClearHostRows();
    // Disables the value fields after clearing, so finding them enabled later proves that
    // ShowHostRows did it, for unused rows too.
    for (const auto& row : control::kHostRows) {
        for (ControlId id : {row.busValue, row.deviceValue, row.functionValue}) controls.EnableControl(id, false);
    }

    window.ShowHostRows(c.hostCount);

    for (std::size_t r = 0; r < 4; ++r) {
        const auto& row = control::kHostRows[r];
        SCOPED_TRACE("row " + std::to_string(r + 1));
        const bool used = c.barsShown[r];
        EXPECT_EQ(controls.Text(row.hostLabel), c.hostLabels[r]);
        EXPECT_EQ(controls.Text(row.versionText), c.versions[r]);
        EXPECT_EQ(controls.Text(row.busValue), c.buses[r]);
        EXPECT_EQ(controls.Text(row.busLabel), used ? "Bus:" : "");
        EXPECT_EQ(controls.Text(row.deviceLabel), used ? "Device:" : "");
        EXPECT_EQ(controls.Text(row.functionLabel), used ? "Function:" : "");
        EXPECT_EQ(controls.IsShown(row.hostBar), used);
        EXPECT_EQ(controls.Bar(row.hostBar).position, 0);
        for (ControlId id : {row.busValue, row.deviceValue, row.functionValue}) EXPECT_TRUE(controls.IsEnabled(id));
    }
    EXPECT_EQ(controls.Text(control::kUpdateToLabel), "Update to:");
    EXPECT_EQ(controls.Text(control::kTargetVersion), "120605_00_0B_00");
}

// A single host is labelled "Host:" without a number; numbering starts with two hosts.
INSTANTIATE_TEST_SUITE_P(
    HostCounts, ShowHostRowsTest,
    ::testing::Values(
        RowsCase{1, {"Host:", "", "", ""}, {"120600_00_0A_FF", "", "", ""}, {"03", "", "", ""},
                 {true, false, false, false}},
        RowsCase{2, {"Host 1:", "Host 2:", "", ""}, {"120600_00_0A_FF", "120601_00_0A_FF", "", ""},
                 {"03", "04", "", ""}, {true, true, false, false}},
        RowsCase{4, {"Host 1:", "Host 2:", "Host 3:", "Host 4:"},
                 {"120600_00_0A_FF", "120601_00_0A_FF", "120602_00_0A_FF", "120603_00_0A_FF"},
                 {"03", "04", "10", "255"}, {true, true, true, true}},
        // More than four rows do not exist: a larger count shows the four.
        RowsCase{9, {"Host 1:", "Host 2:", "Host 3:", "Host 4:"},
                 {"120600_00_0A_FF", "120601_00_0A_FF", "120602_00_0A_FF", "120603_00_0A_FF"},
                 {"03", "04", "10", "255"}, {true, true, true, true}}));

// Two digits are a minimum: 7 becomes "07" and 31 stays "31", while the four-host case above shows
// 255 uncut.
TEST_F(MainWindowTest, AddressPartsAreTwoDecimalDigits) {
    window.ShowHostRows(3);
    EXPECT_EQ(controls.Text(1012), "03");
    EXPECT_EQ(controls.Text(1014), "00");
    EXPECT_EQ(controls.Text(1016), "00");
    EXPECT_EQ(controls.Text(1022), "01");
    EXPECT_EQ(controls.Text(1030), "10");
    EXPECT_EQ(controls.Text(1031), "31");
    EXPECT_EQ(controls.Text(1032), "07");
}

// Going from four hosts to one without clearing in between must blank the rows no longer used and
// turn "Host 1:" back into "Host:".
TEST_F(MainWindowTest, ShowHostRowsAfterMoreHostsEmptiesTheValuesOfUnusedRows) {
    window.ShowHostRows(4);
    window.ShowHostRows(1);
    EXPECT_EQ(controls.Text(1018), "");
    EXPECT_EQ(controls.Text(1042), "");
    EXPECT_EQ(controls.Text(1023), "");
    EXPECT_EQ(controls.Text(1009), "Host:");
}

// Rows count from zero, so row 3 is bar 1038 and row 4 is the first that does not exist. A failed
// bar turns red and then jumps to 100.
TEST_F(MainWindowTest, BarTrafficUsesTheRowsBarAndIgnoresRowsThatDoNotExist) {
    window.MarkOverallBarFailed();
    window.SetHostBarPosition(3, 50);
    window.SetHostBarColor(1, kBarBlue);
    window.MarkHostBarFailed(2);
    window.SetHostBarPosition(4, 10);
    window.MarkHostBarFailed(200);
    EXPECT_THAT(controls.Calls(), ElementsAre("color 1000 red", "pos 1000 100", "pos 1038 50", "color 1034 blue",
                                              "color 1035 red", "pos 1035 100"));
}

TEST(StepPercentage, IsThePercentageAStepNamesAtItsEnd) {
    struct Case {
        const char* step;
        std::optional<int> percent;
    };
    // The number must stand right before the closing " %" and lie within 0 to 100. Both ends are
    // accepted, while 1000, a missing number and a name without the sign give no value.
    for (const Case& c : {Case{"write 47 %", 47}, Case{"write 0 %", 0}, Case{"write 100 %", 100},
                          Case{"erase", std::nullopt}, Case{"", std::nullopt}, Case{"write 1000 %", std::nullopt},
                          Case{" %", std::nullopt}, Case{"write %", std::nullopt}}) {
        EXPECT_EQ(StepPercentage(c.step), c.percent) << c.step;
    }
}

TEST_F(MainWindowTest, TimerTickMovesTheOverallBarCyclically) {
    struct Step {
        int before;
        int after;
    };
    // The bar reaches 100 and stays there until the next tick, which takes it back to 0.
    for (const Step& step : {Step{0, 1}, Step{57, 58}, Step{99, 100}, Step{100, 0}}) {
        controls.SetBarPosition(1000, step.before);
        window.AdvanceOverallBar();
        EXPECT_EQ(controls.Bar(1000).position, step.after) << step.before;
    }
}

TEST_F(MainWindowTest, WindowOperationsReachTheControls) {
    window.SetTitle("velmont XHCI Firmware Upgrade Tool Ver 0.1.0.0");
    window.HideWindow();
    window.ShowWindow();
    EXPECT_THAT(controls.Calls(), ElementsAre("title \"velmont XHCI Firmware Upgrade Tool Ver 0.1.0.0\"",
                                              "window hide", "window show"));
    EXPECT_TRUE(controls.IsWindowVisible());
}

}  // namespace
}  // namespace vlm
