// The real executable in a pseudo-terminal of 40, 80 and 200 columns, as a
// person at a terminal runs it: the licence is read and accepted, two
// controllers are updated. What reaches the screen must read well at every
// width: the licence broken between words, no line wrapped by the terminal,
// each row's percentage and its outcome in words.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/SpawnArguments.h"
#include "support/TempDir.h"
#include "support/TerminalScreen.h"
#include "ui/Agreement.h"

namespace vlm::test {
namespace {

struct TerminalRun {
    int exitCode = -1;
    std::string screenBytes;
};

// Starts the program on a new pseudo-terminal of the width, types the answer
// once the prompt shows, and collects everything until the program ends.
TerminalRun RunOnTerminal(const std::string& path, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, unsigned short columns,
                          const std::string& prompt, const std::string& answer) {
    const SpawnArguments spawn(path, arguments, environment);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execve(path.c_str(), spawn.Argv(), spawn.Envp());
        ::_exit(127);
    }
    TerminalRun run;
    if (pid < 0) return run;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO: the program and its terminal are gone
        run.screenBytes.append(buffer, static_cast<std::size_t>(n));
        if (!answered && run.screenBytes.find(prompt) != std::string::npos) {
            answered = ::write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL);  // hung: a failure below
    ::waitpid(pid, &status, 0);
    ::close(master);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

class OnTerminal : public ::testing::TestWithParam<unsigned short> {
protected:
    OnTerminal() {
        std::filesystem::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        std::filesystem::copy_file(Agreement(), dir / "License_Agreement.rtf");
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

    static std::string Agreement() {
        return (std::filesystem::path(VLM_FIXTURES_DIR).parent_path().parent_path() / "examples" /
                "License_Agreement.rtf")
            .string();
    }

    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    TempDir dir;
};

TEST_P(OnTerminal, LicenceAndRowsReadWellAtTheWidth) {
    const unsigned short columns = GetParam();
    const TerminalRun run =
        RunOnTerminal((dir / "VLM318FWUpdate").string(), {"/R"},
                      {"VLM318_EMULATE=" + (dir / "board" / "board.json").string(), "VLM318_UI=console",
                       "VLM318_TIME_SCALE=0", "TERM=xterm"},
                      columns, "(a)ccept, (c)ancel? ", "a\n");
    EXPECT_EQ(run.exitCode, 0) << run.screenBytes;
    TerminalScreen screen(columns);
    screen.Feed(run.screenBytes);
    const std::string shown = screen.Text();

    EXPECT_EQ(screen.Wraps(), 0u) << columns << "\n" << shown;
    // Every word of the licence whole and in order.
    const auto licence = Words(LoadAgreementText(Agreement()).document.PlainText());
    ASSERT_GT(licence.size(), 50u);
    const auto words = Words(shown);
    EXPECT_TRUE(std::search(words.begin(), words.end(), licence.begin(), licence.end()) != words.end()) << shown;
    // One window at the end, each row with its percentage and its outcome.
    EXPECT_EQ(screen.RowsContaining("Progress"), 1u) << shown;
    EXPECT_EQ(screen.RowsContaining("100%  OK"), 2u) << shown;
}

INSTANTIATE_TEST_SUITE_P(Widths, OnTerminal, ::testing::Values(40, 80, 200));

}  // namespace
}  // namespace vlm::test
