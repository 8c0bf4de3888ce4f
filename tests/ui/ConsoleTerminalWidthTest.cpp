// The console window on a real pseudo-terminal of a given width: every redraw
// must go back over exactly the screen rows the previous one took, so the
// scrollback never fills with copies of the window.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "common/RunContext.h"
#include "platform/Clock.h"
#include "support/ExampleFiles.h"
#include "support/TerminalScreen.h"
#include "ui/Agreement.h"
#include "ui/DialogTexts.h"
#include "ui/MainWindow.h"
#include "ui/console/ConsoleUserInterface.h"
#include "ui/posix/TerminalSize.h"

namespace vlm {
namespace {

// Writes straight to a descriptor.
class FdWriteBuffer final : public std::streambuf {
public:
    explicit FdWriteBuffer(int fd) : fd_(fd) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, data + done, static_cast<std::size_t>(count - done));
            if (n <= 0) return done;
            done += n;
        }
        return done;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    int fd_;
};

// A pseudo-terminal of the given width; what reaches its screen is collected
// by a reader thread (the terminal's buffer is small).
class PseudoTerminal {
public:
    explicit PseudoTerminal(unsigned short columns) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        winsize size{};
        size.ws_row = 50;
        size.ws_col = columns;
        ::ioctl(master_, TIOCSWINSZ, &size);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0) break;  // EIO once the slave side is closed
                screenBytes_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~PseudoTerminal() {
        CloseSlave();
        if (master_ >= 0) ::close(master_);
    }
    bool IsOpen() const { return slave_ >= 0; }
    int Slave() const { return slave_; }
    // Everything written, once the writing side is done.
    std::string Finish() {
        CloseSlave();
        return screenBytes_;
    }

private:
    void CloseSlave() {
        if (slave_ >= 0) ::close(slave_);
        slave_ = -1;
        if (reader_.joinable()) reader_.join();
    }
    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::string screenBytes_;
};

class ConsoleOnTerminal : public ::testing::TestWithParam<unsigned short> {
protected:
    void SetUp() override {
        utility.ucHostCount = 2;
        for (std::uint8_t i = 0; i < 2; ++i) {
            utility.Hosts[i].ucBus = static_cast<std::uint8_t>(3 + i);
            utility.Hosts[i].strVersion = "120605_00_0A_FF";
        }
        utility.firmwareImage.versionText = "120605_00_0B_00";
    }
    CUtility utility;
    ManualClock clock;
};

// The window of two hosts, drawn into `out` for a terminal as wide as
// `columns` says at each draw (change it, then Redraw, as SIGWINCH does).
struct WindowOnTerminal {
    WindowOnTerminal(std::size_t startColumns, CUtility& utility, ManualClock& clock)
        : columns(startColumns), ui(noAnswers, out, ConsoleStyle{true, false}, clock), window(ui.WindowControls(), utility) {
        ui.Window().SetColumnSource([this] { return columns; });
        window.SetTitle(kMainWindowTitle);
        window.ClearHostRows();
        window.ShowWindow();
        window.ShowHostRows(2);
    }
    // What was drawn since the last call.
    std::string TakeOutput() {
        std::string drawn = out.str();
        out.str("");
        return drawn;
    }

    std::ostringstream out;
    std::istringstream noAnswers;
    std::size_t columns;
    ConsoleUserInterface ui;
    MainWindow window;
};

// Every row of the window fits one screen row on a terminal that wraps as
// soon as its last column is written, and each redraw goes back over exactly
// the rows it drew.
TEST_P(ConsoleOnTerminal, EachRedrawTakesTheRowsItDrew) {
    const unsigned short columns = GetParam();
    PseudoTerminal terminal(columns);
    ASSERT_TRUE(terminal.IsOpen());
    {
        FdWriteBuffer buffer(terminal.Slave());
        std::ostream out(&buffer);
        std::istringstream noAnswers;
        ConsoleUserInterface ui(noAnswers, out, ConsoleStyle{true, true}, clock);
        const int slave = terminal.Slave();
        ui.Window().SetColumnSource([slave] { return TerminalColumns(slave); });
        MainWindow window(ui.WindowControls(), utility);
        window.SetTitle(kMainWindowTitle);
        window.ClearHostRows();
        window.ShowWindow();
        window.ShowHostRows(2);
        for (int percent = 0; percent <= 94; percent += 2) {
            window.SetHostBarPosition(0, 12 + percent / 8);
            window.SetHostStep(0, "write " + std::to_string(percent) + " %");
            window.AdvanceOverallBar();
        }
    }
    test::TerminalScreen screen(columns);
    screen.Feed(terminal.Finish());

    EXPECT_EQ(screen.Wraps(), 0u) << columns << "\n" << screen.Text();
    // One copy of the window: the title (two lines when narrow), progress, two
    // rows and, when short, the target.
    EXPECT_LE(screen.Rows().size(), 6u) << screen.Text();
    EXPECT_EQ(screen.RowsContaining("Progress"), 1u) << screen.Text();
    const std::string all = screen.Text();
    // The percentage of each row stays at every width; the step while it fits.
    // A step that names its percentage fills the bar to it (the run's own
    // position is 23 %): the fill and the words agree.
    EXPECT_EQ(screen.RowsContaining(" 94%"), 1u) << all;
    EXPECT_EQ(screen.RowsContaining(" 23%"), 0u) << all;
    EXPECT_EQ(screen.RowsContaining("  0%"), 1u) << all;
    EXPECT_EQ(screen.RowsContaining("write 94 %"), 1u) << all;
    // Words of the title are never cut.
    EXPECT_EQ(test::Words(all).front(), "velmont") << all;
    EXPECT_NE(all.find("0.1.0.0"), std::string::npos) << all;
    if (columns >= 80) {
        EXPECT_NE(all.find("120605_00_0B_00"), std::string::npos) << all;
    }
    // Wide enough for the labelled rows; narrow terminals get the short form.
    EXPECT_EQ(all.find("Bus: 03") != std::string::npos, columns >= 200) << all;
}

// The licence text is broken between words at the terminal's width: every
// word arrives whole and in order, and no line wraps.
TEST_P(ConsoleOnTerminal, LicenceIsWrappedBetweenWords) {
    const unsigned short columns = GetParam();
    const std::string agreement = test::ExampleAgreementPath();
    PseudoTerminal terminal(columns);
    ASSERT_TRUE(terminal.IsOpen());
    {
        FdWriteBuffer buffer(terminal.Slave());
        std::ostream out(&buffer);
        std::istringstream answers("a\n");
        ConsoleUserInterface ui(answers, out, ConsoleStyle{true, true}, clock);
        const int slave = terminal.Slave();
        ui.Window().SetColumnSource([slave] { return TerminalColumns(slave); });
        EXPECT_EQ(ui.RunAgreementDialog(agreement), DialogResult::Ok);
    }
    test::TerminalScreen screen(columns);
    screen.Feed(terminal.Finish());

    EXPECT_EQ(screen.Wraps(), 0u) << columns << "\n" << screen.Text();
    const std::string text = LoadAgreementText(agreement).document.PlainText();
    const auto expected = test::Words(text);
    ASSERT_GT(expected.size(), 50u);
    const auto shown = test::Words(screen.Text());
    EXPECT_TRUE(std::search(shown.begin(), shown.end(), expected.begin(), expected.end()) != shown.end())
        << screen.Text();
    if (columns >= 80) {
        // Lines are filled: the text takes about as many rows as its cells need.
        std::size_t cells = 0;
        for (const auto& word : expected) cells += word.size() + 1;
        EXPECT_LT(screen.Rows().size(), cells / (columns - 1) + 2 * SplitLines(text).size() + 10) << screen.Text();
    }
}

// A terminal made narrower re-wraps the window's lines; the redraw removes
// every row of the old copy, also those the re-wrap made.
TEST_F(ConsoleOnTerminal, ShrinkLeavesNoRowOfTheOldWindow) {
    WindowOnTerminal shown(200, utility, clock);
    shown.window.SetHostBarPosition(0, 40);
    shown.window.SetHostStep(0, "write 40 %");

    test::TerminalScreen screen(shown.columns);
    for (std::size_t narrower : {80u, 40u, 30u}) {
        screen.Feed(shown.TakeOutput());
        const std::size_t columns = shown.columns = narrower;
        screen.Resize(columns);
        shown.ui.Window().Redraw();  // what SIGWINCH does
        screen.Feed(shown.TakeOutput());
        const std::string all = screen.Text();
        EXPECT_EQ(screen.Wraps(), 0u) << columns << "\n" << all;
        EXPECT_EQ(screen.RowsContaining("Progress"), 1u) << columns << "\n" << all;
        EXPECT_EQ(screen.RowsContaining("Host 1:"), 1u) << columns << "\n" << all;
        EXPECT_EQ(screen.RowsContaining("Host 2:"), 1u) << columns << "\n" << all;
        EXPECT_EQ(screen.RowsContaining(" 40%"), 1u) << columns << "\n" << all;
        EXPECT_EQ(screen.RowsContaining("Progress ["), 1u) << columns << "\n" << all;
        EXPECT_EQ(screen.RowsContaining("]"), 3u) << columns << "\n" << all;  // every bar whole
        // Nothing below the window: the old copy's rows are gone.
        EXPECT_NE(screen.Rows().back().find("Update to:"), std::string::npos) << columns << "\n" << all;
    }
}

// A resize that is handled after text was written below the window (the
// run's summary, a box) leaves the window where it is: drawing it again would
// put a second copy under that text.
TEST_F(ConsoleOnTerminal, ResizeAfterTextBelowTheWindowDrawsNoSecondWindow) {
    WindowOnTerminal shown(120, utility, clock);
    shown.ui.Window().PrintWrapped("0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  OK\n");

    test::TerminalScreen screen(shown.columns);
    screen.Feed(shown.TakeOutput());
    shown.columns = 40;
    screen.Resize(shown.columns);
    shown.ui.Window().Redraw();  // what SIGWINCH does
    const std::string redrawn = shown.TakeOutput();
    EXPECT_EQ(redrawn, "");
    screen.Feed(redrawn);
    EXPECT_EQ(screen.RowsContaining("Progress"), 1u) << screen.Text();
    EXPECT_NE(screen.Text().find("OK"), std::string::npos) << screen.Text();
}

// At every width, no drawn line reaches the last column: a terminal that
// wraps as soon as that column is written would add a row under every line.
TEST_F(ConsoleOnTerminal, NoLineReachesTheLastColumnAtAnyWidth) {
    for (std::size_t columns = 8; columns <= 200; ++columns) {
        std::ostringstream out;
        std::istringstream noAnswers;
        ConsoleUserInterface ui(noAnswers, out, ConsoleStyle{true, true}, clock);
        ui.Window().SetColumnSource([columns] { return columns; });
        MainWindow window(ui.WindowControls(), utility);
        window.SetTitle(kMainWindowTitle);
        window.ClearHostRows();
        window.ShowWindow();
        window.ShowHostRows(2);
        window.SetHostStep(0, "write 100 %");
        window.SetHostBarColor(1, kBarRed);
        ui.ShowBox(ApplicationBox("Firmware(120605_00_0B_00) is last version!!"));
        window.SetHostBarPosition(0, 64);
        test::TerminalScreen screen(columns);
        screen.Feed(out.str());
        EXPECT_EQ(screen.Wraps(), 0u) << columns << "\n" << screen.Text();
    }
}

TEST(WrapToCells, BreaksBetweenWordsAndKeepsLines) {
    const struct {
        const char* text;
        std::size_t cells;
        const char* wrapped;
    } cases[] = {
        {"short line", 20, "short line"},
        {"the quick brown fox jumps", 10, "the quick\nbrown fox\njumps"},
        {"the quick brown fox jumps", 9, "the quick\nbrown fox\njumps"},
        {"first\n\nthird paragraph here", 10, "first\n\nthird\nparagraph\nhere"},
        {"  (y) Yes, I want to restart", 14, "  (y) Yes, I\n  want to\n  restart"},
        {"/a/very/long/path/name.bin is gone", 10, "/a/very/lo\nng/path/na\nme.bin is\ngone"},
        {"two  spaces kept", 20, "two  spaces kept"},
        {"two  spaces gone at break", 5, "two\nspace\ns\ngone\nat\nbreak"},
        {"a\tb", 20, "a       b"},
        {"\x1b[1m[Caption]\x1b[0m text that wraps", 15, "\x1b[1m[Caption]\x1b[0m text\nthat wraps"},
        {"caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9", 9, "caf\xc3\xa9 caf\xc3\xa9\ncaf\xc3\xa9"},
        {"trailing   ", 5, "trail\ning"},
        {"no width given at all", 0, "no width given at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(WrapToCells(c.text, c.cells), c.wrapped) << c.text << " @" << c.cells;
}

INSTANTIATE_TEST_SUITE_P(Widths, ConsoleOnTerminal, ::testing::Values(80, 200, 40));

TEST(ResizeSignalPipe, ResizeIsSeenOnceAndTheHandlerGoesBack) {
    struct sigaction before {};
    sigaction(SIGWINCH, nullptr, &before);
    {
        ResizeSignalPipe resize;
        ASSERT_TRUE(resize.IsActive());
        EXPECT_FALSE(ResizeSignalPipe().IsActive());  // one at a time
        EXPECT_FALSE(resize.TakeResize());
        std::raise(SIGWINCH);
        std::raise(SIGWINCH);
        EXPECT_TRUE(resize.TakeResize());
        EXPECT_FALSE(resize.TakeResize());
    }
    struct sigaction after {};
    sigaction(SIGWINCH, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace vlm
