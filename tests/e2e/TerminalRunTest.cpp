// The real executable in a pseudo-terminal of 40, 80 and 200 columns, as a
// person at a terminal runs it: the licence is read and accepted, two
// controllers are updated. What reaches the screen must read well at every
// width: the licence broken between words, no line wrapped by the terminal,
// each row's percentage and its outcome in words.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/ExampleFiles.h"
#include "support/SpawnArguments.h"
#include "support/TempDir.h"
#include "support/TerminalScreen.h"
#include "ui/Agreement.h"

namespace vlm::test {
namespace {

// The program on a new pseudo-terminal of the width, talked to as a person
// at that terminal would: it reads what the program shows, types answers and
// resizes the terminal.
class TerminalProgram {
public:
    TerminalProgram(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, unsigned short columns) {
        const SpawnArguments spawn(path, arguments, environment);
        winsize size{};
        size.ws_row = 50;
        size.ws_col = columns;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execve(path.c_str(), spawn.Argv(), spawn.Envp());
            ::_exit(127);
        }
    }
    ~TerminalProgram() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    TerminalProgram(const TerminalProgram&) = delete;
    TerminalProgram& operator=(const TerminalProgram&) = delete;

    // Reads until the screen bytes hold the text (or the program's end, or
    // the safety limit); false when they do not.
    bool ReadUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (bytes_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (ReadSome(1000) == Read::End) break;
        return bytes_.find(text) != std::string::npos;
    }
    void Type(const std::string& keys) {
        [[maybe_unused]] const ssize_t written = ::write(master_, keys.data(), keys.size());
    }
    // The terminal gets the width while the program is stopped, so every byte
    // it wrote before is read first and every byte after was drawn for the
    // new width; it then goes on with the resize signal waiting.
    //
    // A program stopped between measuring the width and writing its window
    // would draw one whole window for the old width after the resize, which
    // no program can undo; a real terminal's resize almost never lands there.
    // So the stop is taken again until every thread waits in one of the calls
    // a program that is not drawing waits in. A draw runs in user space, asks
    // the width (ioctl), may allocate (brk, mmap) and writes: a thread stopped
    // in any of these may hold a width that the resize makes old.
    void Resize(unsigned short columns) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            ::kill(pid_, SIGSTOP);
            WaitUntilEveryThreadIsStopped();
            if (!AThreadIsDrawing()) break;
            ::kill(pid_, SIGCONT);
            ReadSome(1);
        }
        while (ReadSome(300) == Read::Some) {
        }
        winsize size{};
        size.ws_row = 50;
        size.ws_col = columns;
        ::ioctl(master_, TIOCSWINSZ, &size);
        ::kill(pid_, SIGCONT);
    }
    // Everything until the program ends; its exit code (-1 when it did not exit).
    int Wait() {
        ReadUntil(std::string(1, '\0'));  // nothing the program writes: read to the end
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) ::kill(pid_, SIGKILL);  // hung: a failure
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The screen bytes read since the last call.
    std::string TakeBytes() {
        std::string taken = bytes_.substr(taken_);
        taken_ = bytes_.size();
        return taken;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    std::vector<std::filesystem::path> Threads() const {
        std::vector<std::filesystem::path> threads;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error))
            threads.push_back(entry.path());
        return threads;
    }
    static std::string FirstLine(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }
    // The state letter of /proc/.../stat, after the command's closing parenthesis.
    static char State(const std::filesystem::path& thread) {
        const std::string stat = FirstLine(thread / "stat");
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    }
    void WaitUntilEveryThreadIsStopped() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            bool stopped = true;
            for (const auto& thread : Threads()) {
                const char state = State(thread);
                stopped = stopped && (state == 'T' || state == 't' || state == 'Z' || state == '?');
            }
            if (stopped || std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::yield();
        }
    }
    // A stopped thread's /proc/.../syscall names its call, or "running" in user space.
    static bool WaitsIdle(const std::string& call) {
        static const long kWaits[] = {SYS_futex,     SYS_poll,           SYS_ppoll,           SYS_read,
                                      SYS_nanosleep, SYS_clock_nanosleep, SYS_rt_sigtimedwait, SYS_wait4};
        return std::any_of(std::begin(kWaits), std::end(kWaits),
                           [&](long number) { return call.rfind(std::to_string(number) + " ", 0) == 0; });
    }
    bool AThreadIsDrawing() const {
        for (const auto& thread : Threads())
            if (!WaitsIdle(FirstLine(thread / "syscall"))) return true;
        return false;
    }

    enum class Read { Some, Nothing, End };
    Read ReadSome(int timeoutMs) {
        pollfd fd{master_, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0) return Read::Nothing;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return Read::End;  // EIO: the program and its terminal are gone
        bytes_.append(buffer, static_cast<std::size_t>(n));
        return Read::Some;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    std::string bytes_;
    std::size_t taken_ = 0;
};

class TerminalBoard : public ::testing::Test {
protected:
    TerminalBoard() {
        std::filesystem::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        std::filesystem::copy_file(ExampleAgreementPath(), dir / "License_Agreement.rtf");
        std::filesystem::create_directory(dir / "board");
        Write("fw.bin", ImageBuilder().Version("120605_00_0B_00").CodeSize(8192).Build());
        nlohmann::json controllers = nlohmann::json::array();
        for (int i = 0; i < 2; ++i) {
            const std::string flash = "host" + std::to_string(i) + ".bin";
            Write("board/" + flash, ImageBuilder().Version("120605_00_0A_00").HeaderLength(200).CodeSize(8192).Build());
            controllers.push_back({{"bus", 3 + i}, {"device", 0}, {"function", 0},
                                   {"flash", {{"jedec", "EF3013"}, {"file", flash}}},
                                   {"description", "Velmont XHCI Controller"}});
        }
        std::ofstream(dir / "board" / "board.json") << nlohmann::json{{"controllers", controllers}}.dump();
    }

    std::vector<std::string> Environment(const std::string& timeScale) const {
        return {"VLM318_EMULATE=" + (dir / "board" / "board.json").string(), "VLM318_UI=console",
                "VLM318_TIME_SCALE=" + timeScale, "TERM=xterm"};
    }

    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    TempDir dir;
};

class OnTerminal : public TerminalBoard, public ::testing::WithParamInterface<unsigned short> {};
using OnTerminalResize = TerminalBoard;

TEST_P(OnTerminal, LicenceAndRowsReadWellAtTheWidth) {
    const unsigned short columns = GetParam();
    TerminalProgram program((dir / "VLM318FWUpdate").string(), {"/R"}, Environment("0"), columns);
    ASSERT_TRUE(program.ReadUntil("(a)ccept, (c)ancel? ")) << program.Bytes();
    program.Type("a\n");
    EXPECT_EQ(program.Wait(), 0) << program.Bytes();
    TerminalScreen screen(columns);
    screen.Feed(program.TakeBytes());
    const std::string shown = screen.Text();

    EXPECT_EQ(screen.Wraps(), 0u) << columns << "\n" << shown;
    // Every word of the licence whole and in order.
    const auto licence = Words(LoadAgreementText(ExampleAgreementPath()).document.PlainText());
    ASSERT_GT(licence.size(), 50u);
    const auto words = Words(shown);
    EXPECT_TRUE(std::search(words.begin(), words.end(), licence.begin(), licence.end()) != words.end()) << shown;
    // One window at the end, each row with its percentage and its outcome.
    EXPECT_EQ(screen.RowsContaining("Progress"), 1u) << shown;
    EXPECT_EQ(screen.RowsContaining("100%  OK"), 2u) << shown;
}

// The terminal made narrower while a controller is written (SIGWINCH): once
// the terminal has re-wrapped its lines, the tool's redraw leaves no row of
// the wide window behind.
TEST_F(OnTerminalResize, ShrinkDuringTheRunLeavesOneWindow) {
    TerminalProgram program((dir / "VLM318FWUpdate").string(), {"/R"}, Environment("0.1"), 120);
    ASSERT_TRUE(program.ReadUntil("(a)ccept, (c)ancel? ")) << program.Bytes();
    program.Type("a\n");
    ASSERT_TRUE(program.ReadUntil("write ")) << program.Bytes();
    program.Resize(40);
    TerminalScreen screen(120);
    screen.Feed(program.TakeBytes());
    screen.Resize(40);
    EXPECT_EQ(program.Wait(), 0) << program.Bytes();
    screen.Feed(program.TakeBytes());
    const std::string shown = screen.Text();

    // (The program may have been stopped halfway through a wide window; the
    // rest of it then wraps on the narrow terminal, as it would on a real one,
    // so wraps are not counted here.)
    EXPECT_EQ(screen.RowsContaining("Progress"), 1u) << shown;
    EXPECT_EQ(screen.RowsContaining("Host 1:"), 1u) << shown;
    EXPECT_EQ(screen.RowsContaining("100%  OK"), 2u) << shown;
    EXPECT_EQ(screen.RowsContaining("Update to: 120605_00_0B_00"), 1u) << shown;
}

INSTANTIATE_TEST_SUITE_P(Widths, OnTerminal, ::testing::Values(40, 80, 200));

}  // namespace
}  // namespace vlm::test
