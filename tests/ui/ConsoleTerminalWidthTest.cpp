// The console window on a real pseudo-terminal of a given width: every redraw
// must go back over exactly the screen rows the previous one took, so the
// scrollback never fills with copies of the window.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// What a terminal of the width makes of the bytes: the cursor, the rows it
// reached, the wraps, and the text of each screen row.
struct Screen {
    std::size_t width;
    std::size_t row = 0;
    std::size_t column = 0;
    std::size_t lowestRow = 0;
    std::size_t wraps = 0;
    std::vector<std::string> rows{1};

    void Put(char c) {
        if (column == width) {  // the terminal wraps before the next character
            ++wraps;
            NextRow();
        }
        if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
        rows[row][column] = c;
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
    void NextRow() {
        ++row;
        column = 0;
        if (rows.size() <= row) rows.resize(row + 1);
        lowestRow = std::max(lowestRow, row);
    }
    void Feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
                const std::string parameter = bytes.substr(i + 2, end - i - 2);
                const char command = end < bytes.size() ? bytes[end] : '\0';
                if (command == 'F') {
                    const std::size_t up = parameter.empty() ? 1 : std::stoul(parameter);
                    row = up > row ? 0 : row - up;
                    column = 0;
                } else if (command == 'K') {
                    rows[row].clear();
                } else if (command == 'J') {
                    rows.resize(row + 1);
                    lowestRow = row;
                }
                i = end;
            } else if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                NextRow();
            } else {
                Put(c);
            }
        }
    }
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
        window.SetTitle("VLMT 318X MP Tool v0.1.0.0");
        window.ClearHostRows();
        window.ShowWindow();
        window.ShowHostRows(2);
        for (int percent = 0; percent <= 94; percent += 2) {
            window.SetHostBarPosition(0, 12 + percent / 8);
            window.SetHostStep(0, "write " + std::to_string(percent) + " %");
            window.AdvanceOverallBar();
        }
    }
    Screen screen{columns};
    screen.Feed(terminal.Finish());

    EXPECT_EQ(screen.wraps, 0u) << columns;
    // One copy of the window: title, progress, two rows and, when short, the target.
    EXPECT_EQ(screen.row, screen.lowestRow);
    EXPECT_LE(screen.lowestRow, 5u) << columns;
    std::string all;
    for (const auto& row : screen.rows) all += row + "\n";
    // At 80 columns and more nothing of a row is lost; narrower, rows are cut.
    if (columns >= 80) {
        EXPECT_NE(all.find("write 94 %"), std::string::npos) << all;
        EXPECT_NE(all.find("120605_00_0B_00"), std::string::npos) << all;
    }
    // Wide enough for the labelled rows; narrow terminals get the short form.
    EXPECT_EQ(all.find("Bus: 03") != std::string::npos, columns >= 200) << all;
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
