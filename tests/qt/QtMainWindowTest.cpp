/*
 * Checks the main window in two ways: through MainWindow, which writes the host data of a CUtility
 * into the controls, and directly on the QtMainWindow that shows them. Expected geometry is worked
 * out again from dialog units and the window's font, and colours and words on the bars are checked
 * on rendered pixels. Most tests never show the window; those about closing, silent mode and the
 * event loop do. Tests using the fixture also fail if Qt printed a warning.
 */
#include <algorithm>

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "common/RunContext.h"
#include "ui/DialogTexts.h"
#include "ui/MainWindow.h"
#include "ui/qt/QtUserInterface.h"

namespace vlm {
namespace {

using test::ClickButton;
using test::ModalDriver;
using ::testing::Contains;
using ::testing::ElementsAre;

QString TextOf(QtMainWindow& window, ControlId id) {
    // A missing control or one of another type gives a marker text, so it can never pass for a
    // label that is rightly empty.
    auto* label = qobject_cast<QLabel*>(window.Control(id));
    return label != nullptr ? label->text() : QStringLiteral("<no label>");
}

// Asks for the bar's own state: isVisible() would be false for every child as long as the window
// itself is not shown. The id must name an existing control.
bool BarShown(QtMainWindow& window, ControlId id) { return !window.Control(id)->isHidden(); }

// Provides a window, four hosts with different addresses and versions, and the MainWindow that
// connects them. The members depend on their order: window refers into ui, and display is built
// from both ui and utility, so it comes last.
class QtMainWindowTest : public ::testing::Test {
protected:
    QtMainWindowTest() : display(ui.WindowControls(), utility) {
        // Bus, device and function of each host. Device 31, function 7 and bus 255 are the highest
        // values PCI allows.
        const std::uint8_t addresses[4][3] = {{3, 0, 0}, {4, 0, 1}, {10, 31, 7}, {255, 1, 2}};
        for (std::size_t i = 0; i < kMaxHosts; ++i) {
            utility.Hosts[i].ucBus = addresses[i][0];
            utility.Hosts[i].ucDevice = addresses[i][1];
            utility.Hosts[i].ucFunction = addresses[i][2];
            // Numbers the versions from 120600 to 120603, so a text shown in the wrong row is
            // noticed.
            utility.Hosts[i].strVersion = "12060" + std::to_string(i) + "_00_0A_FF";
        }
        utility.firmwareImage.versionText = "120605_00_0B_00";
    }
    ~QtMainWindowTest() override { EXPECT_THAT(test::TakeQtWarnings(), ::testing::IsEmpty()); }

    QtUserInterface ui;
    QtMainWindow& window = ui.Window();
    CUtility utility;
    MainWindow display;
};

// Pixels from dialog units with the window font's metrics, rounded; the
// average character width as the dialog manager takes it, from the letters.
struct Units {
    // The 52 letters divided by 26 give twice the average width, and the + 1 rounds the halving.
    // With 364 pixels in all: 364 / 26 = 14, (14 + 1) / 2 = 7.
    explicit Units(const QFontMetrics& metrics)
        : charWidth((metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2),
          charHeight(metrics.height()) {}
    // A horizontal unit is a quarter of the character width; the + 2 rounds to the nearest pixel.
    // At width 7, 50 units are 87.5 pixels and give (350 + 2) / 4 = 88.
    int X(int units) const { return (units * charWidth + 2) / 4; }
    // A vertical unit is an eighth of the character height; at height 15, 11 units give (165 + 4)
    // / 8 = 21.
    int Y(int units) const { return (units * charHeight + 4) / 8; }
    // Position and size are rounded separately, so the right edge may differ from its own
    // conversion. At width 7, x 70 and width 22 give 123 + 39 = 162, whereas X(92) is 161.
    QRect Rect(int x, int y, int width, int height) const { return QRect(X(x), Y(y), X(width), Y(height)); }
    int charWidth;
    int charHeight;
};

TEST_F(QtMainWindowTest, ControlsSitAtTheirDialogUnitPlaces) {
    const Units units(window.fontMetrics());
    // The whole dialog is 272 by 227 units.
    EXPECT_EQ(window.size(), QSize(units.X(272), units.Y(227)));
    struct Place {
        ControlId id;
        int x, y, width, height;
    };
    const Place places[] = {
        {control::kOverallBar, 23, 20, 227, 11}, {control::kOkButton, 145, 206, 50, 14},
        {control::kCancelButton, 199, 206, 50, 14}, {1012, 70, 53, 22, 11},  // row 1 values level with labels
        {1017, 41, 65, 22, 11},  {1018, 70, 66, 22, 11},                      // row 2 values one lower
        {1041, 163, 88, 29, 11}, {1044, 199, 89, 29, 11},  {1026, 44, 138, 40, 11},
        {1025, 90, 138, 67, 11}, {1035, 165, 138, 83, 7}, {control::kUpdateToLabel, 74, 175, 40, 11},
        {control::kTargetVersion, 120, 175, 84, 11},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.id);
        QWidget* control = window.Control(place.id);
        ASSERT_NE(control, nullptr);
        const QRect expected = units.Rect(place.x, place.y, place.width, place.height);
        // Bars and buttons must match exactly, labels only in place and height.
        if (qobject_cast<QLabel*>(control) != nullptr) {
            // A static text may grow to the right to fit its text.
            EXPECT_EQ(control->pos(), expected.topLeft());
            EXPECT_EQ(control->height(), expected.height());
            EXPECT_GE(control->width(), expected.width());
        } else {
            EXPECT_EQ(control->geometry(), expected);
        }
    }
    // The group boxes keep their columns; their rows follow their frame lines
    // (GroupFramesCrossNoControl).
    std::vector<QString> titles;
    for (QGroupBox* group : window.findChildren<QGroupBox*>()) {
        // Collected in the order in which the window holds the boxes, which the comparison below
        // relies on.
        titles.push_back(group->title());
        EXPECT_EQ(group->x(), units.X(23));
        EXPECT_EQ(group->width(), units.X(227));
    }
    EXPECT_THAT(titles, ElementsAre("Host Info", "Version"));
}

// A line of a group's frame, in window coordinates.
struct FrameLine {
    QString group;
    const char* side;
    QRect line;  // one pixel high or wide
};

// Splits the frame of each group box into its four sides, so that a control lying inside the frame
// is no hit but one touching a side is.
std::vector<FrameLine> FrameLines(QtMainWindow& window) {
    std::vector<FrameLine> lines;
    for (QGroupBox* group : window.findChildren<QGroupBox*>()) {
        // The frame is given relative to the group box; adding the box's position makes it
        // comparable with the geometry of the controls.
        const QRect f = GroupBoxFrameRect(*group).translated(group->pos());
        lines.push_back({group->title(), "top", QRect(f.left(), f.top(), f.width(), 1)});
        // bottom() and right() of a QRect are the last pixels inside it, so these lines lie on the
        // frame, not next to it.
        lines.push_back({group->title(), "bottom", QRect(f.left(), f.bottom(), f.width(), 1)});
        lines.push_back({group->title(), "left", QRect(f.left(), f.top(), 1, f.height())});
        lines.push_back({group->title(), "right", QRect(f.right(), f.top(), 1, f.height())});
    }
    return lines;
}

// Fusion draws a group's title above its frame; placed by the dialog's units
// alone, the top line ran through the first row of each group.
TEST_F(QtMainWindowTest, GroupFramesCrossNoControlAndNoTitle) {
    display.SetTitle(kMainWindowTitle);
    utility.ucHostCount = 4;
    // All four rows are filled, so the labels have their real texts and widths when they are
    // measured.
    display.ShowHostRows(4);
    std::vector<std::pair<QString, QRect>> things;
    for (QWidget* control : window.findChildren<QWidget*>()) {
        // geometry() is relative to the parent, so only direct children of the window can be
        // compared. Group boxes are left out because they surround the rows.
        if (qobject_cast<QGroupBox*>(control) != nullptr || control->parentWidget() != &window) continue;
        if (qobject_cast<QLabel*>(control) == nullptr && qobject_cast<QProgressBar*>(control) == nullptr &&
            qobject_cast<QPushButton*>(control) == nullptr)
            continue;
        const auto* label = qobject_cast<QLabel*>(control);
        things.emplace_back(label != nullptr ? label->text() : control->metaObject()->className(), control->geometry());
    }
    // The suffix " title" marks these entries for the loops below.
    for (QGroupBox* group : window.findChildren<QGroupBox*>())
        things.emplace_back(group->title() + " title", GroupBoxTitleRect(*group).translated(group->pos()));
    // A guard against an empty or short list, with which the loops below would pass without
    // checking much.
    ASSERT_GT(things.size(), 40u);

    for (const FrameLine& frame : FrameLines(window)) {
        for (const auto& [name, rect] : things) {
            // The title is still compared with the frame of the other group.
            if (name == frame.group + " title") continue;  // a title belongs to its own frame
            EXPECT_FALSE(rect.intersects(frame.line))
                << name.toStdString() << " crosses the " << frame.side << " line of " << frame.group.toStdString();
        }
    }
    // No title covers a control.
    for (const auto& [title, titleRect] : things) {
        // Each title is compared with all other entries, the second title included.
        if (!title.endsWith(" title")) continue;
        for (const auto& [name, rect] : things)
            if (name != title) {
                EXPECT_FALSE(rect.intersects(titleRect)) << title.toStdString() << " covers " << name.toStdString();
            }
    }
    // Each row lies inside its group's frame.
    for (QGroupBox* group : window.findChildren<QGroupBox*>()) {
        const QRect inside = GroupBoxFrameRect(*group).translated(group->pos());
        // The first and last controls of the four rows stand for the whole block: from a bus label
        // to a function value in "Host Info", from a host label to a bar in "Version".
        const ControlId first = group->title() == "Host Info" ? control::kHostRows[0].busLabel : control::kHostRows[0].hostLabel;
        const ControlId last = group->title() == "Host Info" ? control::kHostRows[3].functionValue : control::kHostRows[3].hostBar;
        EXPECT_TRUE(inside.contains(window.Control(first)->geometry())) << group->title().toStdString();
        EXPECT_TRUE(inside.contains(window.Control(last)->geometry())) << group->title().toStdString();
    }
}

// Dialog 102 has a caption, a system menu and a modal frame: no minimise box.
TEST_F(QtMainWindowTest, WindowHasNoMinimiseOrMaximiseButton) {
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
}

TEST_F(QtMainWindowTest, NoTextIsClippedAndNoneRunsIntoTheNext) {
    // Fills every row first, so the real texts are measured and not the ones the window starts
    // with.
    display.ShowHostRows(4);
    for (QLabel* label : window.findChildren<QLabel*>()) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
    }
    // Each label ends before its value begins; each version text before its bar.
    for (const auto& row : control::kHostRows) {
        // Pairs of neighbours in a row: the left one must end where the right one begins or
        // before.
        for (auto [label, value] : {std::pair{row.busLabel, row.busValue}, std::pair{row.deviceLabel, row.deviceValue},
                                    std::pair{row.functionLabel, row.functionValue},
                                    std::pair{row.versionText, row.hostBar}}) {
            EXPECT_LE(window.Control(label)->geometry().right(), window.Control(value)->x()) << label;
        }
    }
}

// Does without the fixture, whose window would already exist when the font changes; here the font
// is set before the window is built.
TEST(QtMainWindowFontTest, ALargerApplicationFontGivesALargerWindow) {
    const QFont original = QApplication::font();
    QFont large = original;
    large.setPointSizeF(original.pointSizeF() * 2);
    QApplication::setFont(large);
    QtUserInterface ui;
    const Units units{QFontMetrics(large)};
    // Measured before the old font returns, since a font change for the application also reaches
    // existing widgets.
    const QSize size = ui.Window().size();
    const QRect ok = ui.Window().OkButton().geometry();
    // The font belongs to the whole application, so it is put back before other windows and tests
    // use it.
    QApplication::setFont(original);
    QtUserInterface normal;

    EXPECT_EQ(size, QSize(units.X(272), units.Y(227)));
    EXPECT_EQ(ok, units.Rect(145, 206, 50, 14));
    EXPECT_GT(size.width(), normal.Window().width());
    EXPECT_GT(size.height(), normal.Window().height());
}

// These are the texts the window carries before any host data is written into it.
TEST_F(QtMainWindowTest, StartsAsTheDialogDeclaresIt) {
    EXPECT_EQ(window.windowTitle(), "VLM318FWUpdate");
    EXPECT_EQ(TextOf(window, 1009), "Host 1:");
    EXPECT_EQ(TextOf(window, 1036), "ver4");
    EXPECT_EQ(TextOf(window, 1043), "4");
    EXPECT_EQ(TextOf(window, control::kTargetVersion), "new");
    EXPECT_TRUE(BarShown(window, control::kOverallBar));
    // Only the overall bar shows at first; the bars of the rows wait for ShowHostRows.
    for (ControlId bar : control::kHostBars) EXPECT_FALSE(BarShown(window, bar)) << bar;
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_TRUE(window.OkButton().isDefault());

    display.SetTitle(kMainWindowTitle);
    EXPECT_EQ(window.windowTitle(), "velmont XHCI Firmware Upgrade Tool Ver 0.1.0.0");
}

struct RowsCase {
    std::uint8_t hosts;
    // A single host is labelled "Host:" without a number; unused rows expect an empty label.
    std::array<const char*, 4> hostLabels;
};

// Joins the prepared window and hosts with the host count under test.
class QtHostRowsTest : public QtMainWindowTest, public ::testing::WithParamInterface<RowsCase> {};

TEST_P(QtHostRowsTest, ShowsOneRowPerHost) {
    const RowsCase& rows = GetParam();
    // Empties the starting texts first, so that rows beyond the host count have nothing left to
    // show.
    display.ClearHostRows();
    display.ShowHostRows(rows.hosts);

    for (std::size_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const auto& ids = control::kHostRows[row];
        // With two hosts, rows 0 and 1 must show data and rows 2 and 3 must be blank with their
        // bars hidden.
        const bool used = row < rows.hosts;
        const HostInfo& host = utility.Hosts[row];
        EXPECT_EQ(TextOf(window, ids.hostLabel), rows.hostLabels[row]);
        EXPECT_EQ(TextOf(window, ids.busLabel), used ? "Bus:" : "");
        EXPECT_EQ(TextOf(window, ids.functionLabel), used ? "Function:" : "");
        // The formatted string is a temporary, but it lives until the whole comparison is done, so
        // c_str() stays valid here.
        EXPECT_EQ(TextOf(window, ids.busValue), used ? FormatAddressPart(host.ucBus).c_str() : "");
        EXPECT_EQ(TextOf(window, ids.deviceValue), used ? FormatAddressPart(host.ucDevice).c_str() : "");
        EXPECT_EQ(TextOf(window, ids.functionValue), used ? FormatAddressPart(host.ucFunction).c_str() : "");
        EXPECT_EQ(TextOf(window, ids.versionText), used ? host.strVersion.c_str() : "");
        EXPECT_EQ(BarShown(window, ids.hostBar), used);
    }
    // Fixed ids and texts, so an error in the row table or in FormatAddressPart cannot hide by
    // being on both sides of the comparison.
    EXPECT_EQ(TextOf(window, 1012), "03");  // bus 3, device 0, function 0
    EXPECT_EQ(TextOf(window, 1016), "00");
    EXPECT_EQ(TextOf(window, control::kUpdateToLabel), "Update to:");
    EXPECT_EQ(TextOf(window, control::kTargetVersion), "120605_00_0B_00");
}

// One, two and four hosts; the host count goes into the name of each test, such as 4Hosts.
INSTANTIATE_TEST_SUITE_P(HostCounts, QtHostRowsTest,
                         ::testing::Values(RowsCase{1, {"Host:", "", "", ""}},
                                           RowsCase{2, {"Host 1:", "Host 2:", "", ""}},
                                           RowsCase{4, {"Host 1:", "Host 2:", "Host 3:", "Host 4:"}}),
                         [](const auto& param) { return std::to_string(param.param.hosts) + "Hosts"; });

TEST_F(QtMainWindowTest, ClearHostRowsLeavesOnlyBarsGroupBoxesAndButtons) {
    display.ShowHostRows(4);
    // Makes one bar blue beforehand; otherwise the check for green would pass without any reset.
    display.SetHostBarColor(2, kBarBlue);
    display.ClearHostRows();
    EXPECT_THAT(test::LabelTexts(window), ::testing::IsEmpty());
    for (ControlId bar : control::kHostBars) {
        EXPECT_FALSE(BarShown(window, bar));
        EXPECT_EQ(window.BarColorOf(bar), kBarGreen);
    }
}

TEST_F(QtMainWindowTest, BarPositionsAreClampedToTheRange) {
    display.ResetProgressBars();
    display.SetOverallBarPosition(140);
    EXPECT_EQ(window.BarPosition(control::kOverallBar), 100);
    display.SetOverallBarPosition(-5);
    EXPECT_EQ(window.BarPosition(control::kOverallBar), 0);
    // Starts from 0: a hundred steps reach 100, and the 101st wraps round.
    for (int step = 0; step < 101; ++step) display.AdvanceOverallBar();
    EXPECT_EQ(window.BarPosition(control::kOverallBar), 0);  // back from 100 to 0
}

// The colour a user sees: the bar's pixels left of its position.
QColor ColourAt(QWidget& bar, double fraction) {
    // grab() draws the widget even while the window is hidden. The point is taken from the image's
    // own size, which can be larger than the widget's on a scaled screen.
    const QImage image = bar.grab().toImage();
    return image.pixelColor(static_cast<int>(image.width() * fraction), image.height() / 2);
}

TEST_F(QtMainWindowTest, BarsShowTheirColoursOnScreen) {
    display.ShowHostRows(2);
    struct Case {
        ControlId bar;
        BarColor color;
    };
    for (const Case& c : {Case{control::kOverallBar, kBarGreen}, Case{1033, kBarBlue}, Case{1034, kBarRed}}) {
        SCOPED_TRACE(DescribeBarColor(c.color));
        // At 60 the fill ends between the two sampled points: 0.3 lies in the filled part, 0.8
        // beyond it.
        window.SetBarPosition(c.bar, 60);
        window.SetBarColor(c.bar, c.color);
        EXPECT_EQ(window.BarColorOf(c.bar), c.color);
        QWidget& bar = *window.Control(c.bar);
        EXPECT_EQ(ColourAt(bar, 0.3), QColor(c.color.red, c.color.green, c.color.blue));
        EXPECT_NE(ColourAt(bar, 0.8), QColor(c.color.red, c.color.green, c.color.blue));
    }
}

// Pixels that differ between two pictures of a widget, within the columns.
int DifferingPixels(const QImage& a, const QImage& b, int fromX, int toX) {
    // Columns run from fromX up to but not including toX, and both sides are cut to the smaller
    // picture, so no pixel outside an image is read.
    int count = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = fromX; x < std::min({toX, a.width(), b.width()}); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ++count;
    return count;
}

// The row's step, and at the end its outcome, written on the row's bar: the
// dialog's layout stays, and the words are drawn both over the filled part
// and over the empty part of the bar.
TEST_F(QtMainWindowTest, RowsSayTheirStepAndOutcomeOnTheirBars) {
    display.ShowHostRows(2);
    QWidget& bar = *window.Control(control::kHostBars[1]);
    // Half full, so the left half of the picture is filled and the right half empty; the words
    // have to change pixels in both.
    display.SetHostBarPosition(1, 50);
    const QImage plain = bar.grab().toImage();
    display.SetHostStep(1, "write 40 %");
    EXPECT_EQ(window.HostStep(1), QStringLiteral("write 40 %"));
    const QImage named = bar.grab().toImage();
    EXPECT_GT(DifferingPixels(plain, named, 0, named.width() / 2), 0);
    EXPECT_GT(DifferingPixels(plain, named, named.width() / 2, named.width()), 0);

    // Colouring a row blue is what writes "OK" on it; no step text is set for row 0.
    display.SetHostBarColor(0, kBarBlue);
    display.MarkHostBarFailed(1);
    EXPECT_EQ(window.HostStep(0), QStringLiteral("OK"));
    EXPECT_EQ(window.HostStep(1), QStringLiteral("failed"));
    EXPECT_GT(DifferingPixels(named, bar.grab().toImage(), 0, named.width()), 0);
    // A row that was given neither a step nor an outcome has no words.
    EXPECT_EQ(window.HostStep(2), QString());
}

// The fill agrees with the words: a step that names its percentage fills the
// bar to it; the run's own position comes back with the next step.
TEST_F(QtMainWindowTest, ABarIsFilledToThePercentageItsWordsName) {
    display.ShowHostRows(2);
    // The widget's own value is what is drawn; BarPosition is the position the run has set. This
    // test follows the two apart.
    auto* bar = qobject_cast<QProgressBar*>(window.Control(control::kHostBars[1]));
    display.SetHostBarPosition(1, 12);
    display.SetHostStep(1, "write 47 %");
    EXPECT_EQ(bar->value(), 47);
    EXPECT_EQ(window.BarPosition(control::kHostBars[1]), 12) << "the run's position is kept";
    // Words without a percentage bring back the run's position, 12.
    display.SetHostStep(1, "compare");
    EXPECT_EQ(bar->value(), 12);
    display.SetHostStep(1, "write 90 %");
    // The new position is kept but not drawn while the words still name 90; clearing them below
    // brings out 25.
    display.SetHostBarPosition(1, 25);
    EXPECT_EQ(bar->value(), 90);
    display.SetHostStep(1, "");
    EXPECT_EQ(bar->value(), 25);
}

TEST_F(QtMainWindowTest, TheRunSummaryGoesBelowTheButtonsAndTheWindowGrows) {
    display.ShowHostRows(2);
    // Size and places are noted before the summary appears, to show that the window only grows
    // downwards and that nothing above moves.
    const QSize before = window.size();
    const QRect cancel = window.CancelButton().geometry();
    const QRect row = window.Control(control::kHostBars[1])->geometry();
    ui.ShowRunSummary({"0000:03:00.0  120605_00_0A_FF -> 120605_00_0B_00  OK",
                       "0000:04:00.1  120605_00_0A_FF -> 120605_00_0B_00  failed at write 40 % (Update_Firmware: "
                       "-6, Verify error)"});
    EXPECT_EQ(window.RunSummary(),
                (QStringLiteral("0000:03:00.0  120605_00_0A_FF -> 120605_00_0B_00  OK\n0000:04:00.1  "
                                        "120605_00_0A_FF -> 120605_00_0B_00  failed at write 40 % (Update_Firmware: "
                                        "-6, Verify error)")));
    EXPECT_EQ(window.width(), before.width());
    EXPECT_GT(window.height(), before.height());
    EXPECT_EQ(window.CancelButton().geometry(), cancel);
    EXPECT_EQ(window.Control(control::kHostBars[1])->geometry(), row);
    // The summary's label is looked up by the start of its text; it must lie wholly between the
    // Cancel button and the window's lower edge.
    bool below = false;
    for (QLabel* label : window.findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("0000:03:00.0")))
            below = label->geometry().top() > cancel.bottom() && label->geometry().bottom() < window.height();
    EXPECT_TRUE(below);
    // An empty summary takes the extra height away again.
    ui.ShowRunSummary({});
    EXPECT_EQ(window.size(), before);
}

struct CloseCase {
    const char* name;
    // What the user does to the visible window.
    std::function<void(QtMainWindow&)> act;
    CloseSource expected;
};

TEST_F(QtMainWindowTest, OkCancelEscapeAndTheCloseBoxAllAskTheHandler) {
    std::vector<CloseSource> requests;
    // The handler only records the request and does not end anything, so any closing seen below
    // would be the window's own doing.
    ui.SetCloseRequestHandler([&](CloseSource source) { requests.push_back(source); });
    window.show();
    const CloseCase cases[] = {
        {"OK", [](QtMainWindow& w) { QTest::mouseClick(&w.OkButton(), Qt::LeftButton); }, CloseSource::OkButton},
        {"Cancel", [](QtMainWindow& w) { QTest::mouseClick(&w.CancelButton(), Qt::LeftButton); },
         CloseSource::CancelButton},
        {"Escape", [](QtMainWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }, CloseSource::CancelButton},
        {"Enter", [](QtMainWindow& w) { QTest::keyClick(&w, Qt::Key_Return); }, CloseSource::OkButton},
        {"close box", [](QtMainWindow& w) { w.close(); }, CloseSource::CloseBox},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        c.act(window);
        // Exactly one request each time: a second one, say from both the key and the closing it
        // causes, would fail here.
        EXPECT_THAT(requests, ElementsAre(c.expected));
        EXPECT_TRUE(window.isVisible()) << "the window never closes by itself";
    }
}

TEST_F(QtMainWindowTest, AboutIsInTheContextMenuAndOnF1) {
    QAction& about = window.AboutAction();
    // With this policy Qt builds the context menu from the widget's own actions, so being in that
    // list is enough to appear in it.
    EXPECT_EQ(window.contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_THAT(window.actions(), Contains(&about));
    EXPECT_EQ(about.text(), "&About VLM318FWUpdate...");
    EXPECT_EQ(about.shortcut(), QKeySequence(Qt::Key_F1));

    QString caption;
    std::vector<QString> texts;
    // The fixture has no driver, as this is its only test that opens a dialog.
    ModalDriver driver;
    driver.Then([&](QWidget& dialog) {
        caption = dialog.windowTitle();
        texts = test::LabelTexts(dialog);
        ClickButton(dialog, "OK");
    });
    // Returns after the dialog was answered, so the copied texts can be checked right below.
    about.trigger();
    EXPECT_EQ(driver.Handled(), 1u);
    EXPECT_EQ(caption, "About VLM318FWUpdate");
    EXPECT_THAT(texts, ElementsAre("VLM318FWUpdate, Version 1.0", kAboutSecondLine));
}

bool OnScreen(QtMainWindow& window) {
    // Widget and native window each keep their own visibility, so either one counts. The native
    // window does not exist until Qt creates it, hence the null check.
    return window.isVisible() || (window.windowHandle() != nullptr && window.windowHandle()->isVisible());
}

TEST_F(QtMainWindowTest, SilentModeKeepsTheWindowHiddenWhateverShowsIt) {
    ui.SetSilentMode(true);
    // The different ways in which Qt or the program could bring up the window; silent mode has to
    // hold against each.
    const std::pair<const char*, std::function<void()>> attempts[] = {
        {"show", [&] { window.show(); }},
        {"setVisible", [&] { window.setVisible(true); }},
        {"showNormal", [&] { window.showNormal(); }},
        {"showMaximized", [&] { window.showMaximized(); }},
        {"open", [&] { window.open(); }},
        {"ShowMainWindow", [&] { ui.WindowControls().ShowMainWindow(); }},
    };
    for (const auto& [name, attempt] : attempts) {
        attempt();
        EXPECT_FALSE(OnScreen(window)) << name;
    }

    // Nor does the event loop show it.
    int ticks = 0;
    bool seen = false;
    // Looks at the window from inside the running loop, on three ticks, and then ends the loop.
    // The result is gathered in seen because the window could be shown and hidden again in
    // between.
    ui.StartTimer(Milliseconds(1), [&] {
        seen = seen || OnScreen(window);
        if (++ticks == 3) ui.RequestQuit(0);
    });
    EXPECT_EQ(ui.RunEventLoop(), 0);
    EXPECT_FALSE(seen);
    EXPECT_FALSE(OnScreen(window));
}

TEST_F(QtMainWindowTest, TheEventLoopShowsTheWindowWhenNotSilent) {
    bool shown = false;
    ui.StartTimer(Milliseconds(1), [&] {
        shown = window.isVisible();
        // A value other than 0 shows that the exit code passes from RequestQuit through to
        // RunEventLoop.
        ui.RequestQuit(5);
    });
    EXPECT_EQ(ui.RunEventLoop(), 5);
    EXPECT_TRUE(shown);
}

TEST_F(QtMainWindowTest, HideTakesTheWindowOutOfTheTopmostBand) {
    // Set before showing, since changing the flags of a visible window hides it.
    window.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window.show();
    display.HideWindow();
    EXPECT_FALSE(window.isVisible());
    // Hiding must also clear the flag, so the window shown again below no longer stays above the
    // others.
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    display.ShowWindow();
    EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace vlm
