// The real executable twice at once. A run on the same emulated board ends the
// first one and touches no controller before it has exited; a run on another
// board leaves it alone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/RunProgram.h"
#include "support/SpawnArguments.h"
#include "support/TempDir.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

// A run of the tool that keeps going while the test does other things: its
// standard input stays open for answers, its output is read on demand.
class StartedRun {
public:
    StartedRun(const fs::path& program, const std::vector<std::string>& environment) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::string path = program.string();
        const test::SpawnArguments spawnArguments(path, {}, environment);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, spawnArguments.Argv(), spawnArguments.Envp()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~StartedRun() {
        if (pid_ > 0 && exitCode_ == kRunning) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
    }
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;

    pid_t pid() const { return pid_; }
    void Answer(const std::string& line) {
        [[maybe_unused]] ssize_t written = write(input_, line.data(), line.size());
    }
    void CloseInput() {
        close(input_);
        input_ = -1;
    }
    // Reads the output until it holds `text`; false when the output ends first
    // (or after a minute without it, so a broken run fails instead of hanging).
    bool WaitForOutput(const std::string& text) {
        while (output.find(text) == std::string::npos) {
            pollfd ready{output_, POLLIN, 0};
            if (poll(&ready, 1, 60000) <= 0) return false;
            std::array<char, 4096> buffer;
            ssize_t n = read(output_, buffer.data(), buffer.size());
            if (n <= 0) return false;
            output.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return true;
    }
    // The exit code, or -1 when the run did not exit normally.
    int Wait() {
        if (exitCode_ != kRunning) return exitCode_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }

    std::string output;

private:
    static constexpr int kRunning = -2;
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    int exitCode_ = kRunning;
};

class TwoInstances : public ::testing::Test {
protected:
    TwoInstances() {
        fs::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        Write("fw.bin", ImageBuilder().Version("120605_00_0B_00").CodeSize(8192).Build());
        // A stick on the controller's port: a run that checks the ports stops
        // at the question, holding the controllers and writing nothing.
        for (const char* board : {"board", "other"}) {
            fs::create_directory(dir / board);
            Write(std::string(board) + "/host0.bin",
                  ImageBuilder().Version("120605_00_0A_00").HeaderLength(200).CodeSize(8192).Build());
            nlohmann::json scenario = nlohmann::json::parse(R"({"controllers": [{
                "bus": 3, "device": 0, "function": 0,
                "flash": {"jedec": "EF3013", "file": "host0.bin"},
                "description": "Velmont XHCI Controller",
                "usb": [{"ports": 4, "devices": [{"port": 1, "name": "stick"}]}]}]})");
            std::ofstream(dir / board / "board.json") << scenario.dump();
        }
    }

    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::string> Environment(const char* board) const {
        return {"VLM318_EMULATE=" + (dir / board / "board.json").string(), "VLM318_UI=console",
                "VLM318_TIME_SCALE=0"};
    }
    // A run that accepted the licence and waits at the USB question.
    std::unique_ptr<StartedRun> StartRunWaitingAtTheUsbQuestion(const char* board) {
        auto run = std::make_unique<StartedRun>(dir / "VLM318FWUpdate", Environment(board));
        run->Answer("a\n");
        EXPECT_TRUE(run->WaitForOutput("(a)bort, (r)etry, (i)gnore? ")) << run->output;
        return run;
    }
    std::vector<std::string> Journal(const char* board) const {
        std::ifstream in(dir / board / "board.runs.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    nlohmann::json StateReport(const char* board) const {
        std::ifstream in(dir / board / "board.state.json");
        return nlohmann::json::parse(in, nullptr, false);
    }

    TempDir dir;
};

TEST_F(TwoInstances, TheSecondRunEndsTheFirstAndWaitsForItsExitBeforeTouchingAController) {
    auto first = StartRunWaitingAtTheUsbQuestion("board");
    const std::string a = std::to_string(first->pid());

    ProgramResult second = RunProgram((dir / "VLM318FWUpdate").string(), {"/S", "/U"}, Environment("board"));
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(first->Wait(), 0) << first->output;

    // The second run's own lines, and the first run's, in the order written.
    std::vector<std::string> journal = Journal("board");
    ASSERT_EQ(journal.size(), 7u) << ::testing::PrintToString(journal);
    const std::string b = journal[2].substr(0, journal[2].find(' '));
    EXPECT_NE(b, a);
    EXPECT_EQ(journal, (std::vector<std::string>{a + " locked the controllers", a + " first controller access",
                                                 b + " ended " + a, a + " run over", b + " locked the controllers",
                                                 b + " first controller access", b + " run over"}));
    nlohmann::json report = StateReport("board");
    EXPECT_EQ(report["ended_instances"], nlohmann::json::array({first->pid()}));
    ASSERT_TRUE(report["controllers"].is_array());
    EXPECT_EQ(report["controllers"][0]["running_version"], "120605_00_0B_00");

    // Nothing is left behind for later runs but the journal.
    EXPECT_FALSE(fs::exists(dir / "board" / "board.run"));
}

TEST_F(TwoInstances, RunsOnDifferentBoardsNeverEndEachOther) {
    auto first = StartRunWaitingAtTheUsbQuestion("board");
    ProgramResult other = RunProgram((dir / "VLM318FWUpdate").string(), {"/S", "/U"}, Environment("other"));
    EXPECT_EQ(other.exitCode, 0) << other.out << other.err;
    EXPECT_EQ(StateReport("other")["ended_instances"], nlohmann::json::array());

    // Still at its question, which its closed input now answers.
    EXPECT_EQ(first->output.find("ended"), std::string::npos);
    first->CloseInput();
    EXPECT_EQ(first->Wait(), 0) << first->output;
    EXPECT_EQ(StateReport("board")["ended_instances"], nlohmann::json::array());
    EXPECT_EQ(Journal("board").size(), 3u);
}

TEST_F(TwoInstances, AnotherHolderOfTheControllersEndsTheRunWithALineAndOne) {
    // Some process that is no instance holds the board's controllers.
    int lock = open((dir / "board" / "board.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::vector<std::string> environment = Environment("board");
    environment.back() = "VLM318_TIME_SCALE=0.001";  // the 10 s bound passes in 10 ms
    ProgramResult silent = RunProgram((dir / "VLM318FWUpdate").string(), {"/S"}, environment);
    EXPECT_EQ(silent.exitCode, 1) << silent.out << silent.err;
    EXPECT_NE(silent.err.find("Another process has held the controllers for 10 seconds"), std::string::npos)
        << silent.err;
    ProgramResult shown = RunProgram((dir / "VLM318FWUpdate").string(), {}, environment);
    EXPECT_EQ(shown.exitCode, 1) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("Another process has held the controllers"), std::string::npos) << shown.out;
    close(lock);
    // Neither run touched a controller.
    std::vector<std::string> journal = Journal("board");
    ASSERT_EQ(journal.size(), 2u) << ::testing::PrintToString(journal);
    EXPECT_NE(journal[0].find(" run over"), std::string::npos);
    EXPECT_NE(journal[1].find(" run over"), std::string::npos);
}

}  // namespace
}  // namespace vlm
