#include "ui/WindowModel.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(WindowModelTest, StartsAsTheDialogDeclaresIt) {
    WindowModel model;
    EXPECT_EQ(model.Title(), "VLM318FWUpdate");
    EXPECT_FALSE(model.IsWindowVisible());
    EXPECT_EQ(model.Text(1012), "1");
    EXPECT_EQ(model.Text(1042), "4");
    EXPECT_EQ(model.Text(1024), "Host 2:");
    EXPECT_EQ(model.Text(1036), "ver4");
    EXPECT_EQ(model.Text(1008), "new");
    EXPECT_EQ(model.Text(1010), "Update to:");
    EXPECT_TRUE(model.IsShown(1000));
    for (ControlId bar : control::kHostBars) EXPECT_FALSE(model.IsShown(bar)) << bar;
}

TEST(WindowModelTest, BarPositionsStayInRangeAndUnknownControlsAreIgnored) {
    WindowModel model;
    model.SetBarRange(1000, 0, 100);
    model.SetBarPosition(1000, 140);
    // 140 is clamped to the range's upper end, 100, and -3 below to its lower end, 0.
    EXPECT_EQ(model.GetBarPosition(1000), 100);
    model.SetBarPosition(1000, -3);
    EXPECT_EQ(model.GetBarPosition(1000), 0);
    model.SetControlText(4242, "x");
    model.SetBarPosition(1012, 50);  // a text, not a bar
    EXPECT_FALSE(model.HasControl(4242));
    EXPECT_EQ(model.GetBarPosition(1012), 0);
    EXPECT_EQ(model.Text(1012), "1");
}

TEST(WindowModelTest, SilentWindowNeverBecomesVisible) {
    WindowModel model;
    model.ShowMainWindow();
    EXPECT_TRUE(model.IsWindowVisible());
    // Turning silent on hides a window already shown, and the later ShowMainWindow must not bring
    // it back.
    model.SetSilent(true);
    EXPECT_FALSE(model.IsWindowVisible());
    model.ShowMainWindow();
    EXPECT_FALSE(model.IsWindowVisible());
}

TEST(BarColorTest, ColorRefLayoutAndNames) {
    // A colour reference is 0x00BBGGRR: the lowest byte FF is red, and 32 is both green and blue.
    EXPECT_EQ(BarColor::FromColorRef(0x003232FF), kBarRed);
    EXPECT_EQ(BarColor::FromColorRef(0x00FF3232), kBarBlue);
    EXPECT_EQ(DescribeBarColor(kBarGreen), "green");
    EXPECT_EQ(DescribeBarColor(BarColor{200, 0, 0}), "RGB(200,0,0)");
}

}  // namespace
}  // namespace vlm
