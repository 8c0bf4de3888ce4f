// The real executable's start-up on an emulated board: closed standard
// streams, an empty VLM318_EMULATE, files planted in the board's runtime
// folder, and a wait for another process that shows itself and can be left.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/FlashCheck.h"
#include "support/RunProgram.h"
#include "support/Sanitizers.h"
#include "support/SpawnArguments.h"
#include "support/TempDir.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "120605_00_0A_00";
constexpr const char* kNew = "120605_00_0B_00";

// A run of the program whose standard descriptors are closed as asked (the
// others go to files) and that is killed when it has not ended in time.
struct Ending {
    bool inTime = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

Ending RunWithin(const fs::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::set<int>& closed, const fs::path& scratch,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    const fs::path out = scratch / "stdout";
    const fs::path err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::pair<int, std::string> streams[] = {{0, "/dev/null"}, {1, out.string()}, {2, err.string()}};
    for (const auto& [fd, file] : streams) {
        if (closed.count(fd)) {
            posix_spawn_file_actions_addclose(&actions, fd);
        } else {
            posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        }
    }
    const std::string path = program.string();
    const SpawnArguments spawn(path, arguments, environment);
    pid_t pid = 0;
    Ending ending;
    const bool started = posix_spawn(&pid, path.c_str(), &actions, nullptr, spawn.Argv(), spawn.Envp()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return ending;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return ending;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ending.inTime = true;
    ending.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ending.out = ReadWholeFile(out);
    ending.err = ReadWholeFile(err);
    return ending;
}

class StartUp : public ::testing::Test {
protected:
    StartUp() {
        fs::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        Write("fw.bin", ImageBuilder().Version(kNew).CodeSize(8192).Build());
        fs::create_directory(dir / "scratch");
    }

    void Write(const fs::path& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> Read(const fs::path& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A board of two controllers holding the old image with a 200-byte
    // configuration header; with a stick on the first one's port when asked.
    void MakeBoard(const std::string& board, bool stick = false) {
        fs::remove_all(dir / board);
        fs::create_directory(dir / board);
        nlohmann::json controllers = nlohmann::json::array();
        for (int i = 0; i < 2; ++i) {
            const std::string file = "host" + std::to_string(i) + ".bin";
            Write(fs::path(board) / file,
                  ImageBuilder().Version(kOld).HeaderLength(200).CodeSize(8192).Build());
            nlohmann::json controller = {{"bus", 3 + i}, {"device", 0}, {"function", 0},
                                         {"flash", {{"jedec", "EF3013"}, {"file", file}}},
                                         {"description", "Velmont XHCI Controller"}};
            if (stick && i == 0)
                controller["usb"] = nlohmann::json::parse(R"([{"ports": 4, "devices": [{"port": 1, "name": "stick"}]}])");
            controllers.push_back(controller);
        }
        std::ofstream(dir / board / "board.json") << nlohmann::json{{"controllers", controllers}}.dump();
    }
    std::vector<std::string> Environment(const std::string& board, const char* timeScale = "0") const {
        return {"VLM318_EMULATE=" + (dir / board / "board.json").string(), "VLM318_UI=console",
                std::string("VLM318_TIME_SCALE=") + timeScale};
    }
    Ending Run(const std::string& board, const std::vector<std::string>& arguments, const std::set<int>& closed = {}) {
        return RunWithin(dir / "VLM318FWUpdate", arguments, Environment(board), closed, dir / "scratch");
    }
    std::vector<std::string> Journal(const std::string& board) const {
        std::ifstream in(dir / board / "board.runs.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempDir dir;
};

// A cron job or a service may start the tool with descriptors closed; its own
// files must never land on them and take its console text.
TEST_F(StartUp, ClosedStandardStreamsNeverTakeTheToolsFiles) {
    MakeBoard("reference");
    const Ending reference = Run("reference", {"/M", "/R"});
    ASSERT_TRUE(reference.inTime);
    ASSERT_EQ(reference.exitCode, 0) << reference.out << reference.err;
    ASSERT_EQ(CompleteImageVersion(Read("reference/host0.bin")), std::optional<std::string>(kNew));

    struct Case {
        const char* name;
        std::set<int> closed;
    };
    const Case cases[] = {
        {"standard input closed", {0}},
        {"standard output closed", {1}},
        {"standard error closed", {2}},
        {"all three closed", {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeBoard("board");
        const Ending ending = Run("board", {"/M", "/R"}, c.closed);
        ASSERT_TRUE(ending.inTime);
        EXPECT_EQ(ending.exitCode, 0) << ending.out << ending.err;
        // Exactly the new image with the board's own header, no console text.
        for (const char* flash : {"host0.bin", "host1.bin"})
            EXPECT_TRUE(Read(fs::path("board") / flash) == Read(fs::path("reference") / flash)) << flash;
        if (!c.closed.count(1)) {
            EXPECT_NE(ending.out.find(kNew), std::string::npos) << ending.out;
        }
    }
}

// Standard error closed at start: the lines a silent run writes there when it
// fails must go nowhere, neither into a flash nor into a file of the tool.
TEST_F(StartUp, AClosedStandardErrorTakesTheLinesOfAFailedRunNowhere) {
    const auto makeFailingBoard = [this] {
        MakeBoard("board");
        nlohmann::json scenario = nlohmann::json::parse(ReadWholeFile(dir / "board" / "board.json"));
        scenario["controllers"][1]["faults"] = {
            {{"kind", "stuck_bits"}, {"address", "0x1000"}, {"length", 4}, {"mask", "FF"}}};
        std::ofstream(dir / "board" / "board.json", std::ios::trunc) << scenario.dump();
    };
    makeFailingBoard();
    const Ending shown = Run("board", {"/S"});
    ASSERT_TRUE(shown.inTime);
    ASSERT_EQ(shown.exitCode, 1) << shown.err;
    std::vector<std::string> lines;
    std::istringstream err(shown.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << "the run must write to standard error";

    for (const std::set<int>& closed : {std::set<int>{2}, std::set<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size() == 1 ? "standard error closed" : "all three closed");
        makeFailingBoard();
        const Ending ending = Run("board", {"/S"}, closed);
        ASSERT_TRUE(ending.inTime);
        EXPECT_EQ(ending.exitCode, 1);
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file() || entry.path().parent_path() == dir / "scratch") continue;
            const std::string content = ReadWholeFile(entry.path());
            for (const std::string& line : lines)
                EXPECT_EQ(content.find(line), std::string::npos) << entry.path() << " holds: " << line;
        }
    }
}

// A script whose variable is unset or misspelt passes an empty value: that is
// no wish to update the machine. (/? ends before anything is touched should
// the value ever be taken for the machine again.)
TEST_F(StartUp, AnEmptyEmulationVariableIsRefused) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"/?"}, std::vector<std::string>{"/S", "/?"}}) {
        ProgramResult result = RunProgram((dir / "VLM318FWUpdate").string(), arguments, {"VLM318_EMULATE=", "VLM318_UI=console"});
        EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
        EXPECT_EQ(result.err,
                  "VLM318FWUpdate: VLM318_EMULATE is set but empty: name a scenario file, or unset it to use this "
                  "machine's controllers\n");
        EXPECT_EQ(result.out, "");
    }
}

// A FIFO opened for reading waits for a writer: planted under the name of a
// registration or of another run's writer mark, it must not hang start-up.
TEST_F(StartUp, FifosPlantedInTheBoardsRuntimeFolderNeitherHangNorCount) {
    MakeBoard("board", true);
    fs::create_directory(dir / "board" / "board.run");
    fs::permissions(dir / "board" / "board.run", fs::perms(0755));
    ASSERT_EQ(mkfifo((dir / "board/board.run/instance-1").c_str(), 0600), 0);
    const Ending alone = Run("board", {"/S", "/U"});
    ASSERT_TRUE(alone.inTime) << "hung on a planted registration";
    EXPECT_EQ(alone.exitCode, 0) << alone.out << alone.err;

    // Another run waits at the USB question; its writer mark is a FIFO.
    MakeBoard("board", true);
    fs::create_directory(dir / "board" / "board.run");
    fs::permissions(dir / "board" / "board.run", fs::perms(0755));
    ChildProcess first((dir / "VLM318FWUpdate").string(), {"/M"}, Environment("board"));
    ASSERT_TRUE(first.WaitForOutput("(a)bort, (r)etry, (i)gnore? ")) << first.Output() << first.Errors();
    const fs::path mark = dir / "board/board.run" / ("writer-" + std::to_string(first.Pid()) + ".lock");
    ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
    const Ending second = Run("board", {"/S", "/U"});
    ASSERT_TRUE(second.inTime) << "hung on a planted writer mark";
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    const ChildProcess::Ending firstEnding = first.Wait();
    EXPECT_TRUE(firstEnding.exited);
    EXPECT_EQ(firstEnding.exitCode, 0);
    // The second run was the one that programmed.
    std::ifstream in(dir / "board" / "board.state.json");
    const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(state.is_discarded());
    EXPECT_EQ(state["controllers"][0]["running_version"], kNew);
}

// Another process holds the board's controllers: the run says what it waits
// for and for how long, and Ctrl-C leaves at once with the close code, before
// anything was touched.
TEST_F(StartUp, TheWaitForTheControllersIsShownAndCanBeLeft) {
    // The thread sanitizer's runtime holds a signal back until the thread
    // makes a call it intercepts, and here it loses some of them: the program
    // it built then never hears the request and the wait runs to its bound.
    if (kUnderThreadSanitizer) GTEST_SKIP() << "signals sent to a program built with the thread sanitizer can be lost";
    MakeBoard("board");
    int lock = open((dir / "board" / "board.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Pauses five times their length: the bound of ten seconds on the
        // tool's clock is fifty real ones, far more than leaving takes.
        ChildProcess tool((dir / "VLM318FWUpdate").string(), {"/M", "/R"}, Environment("board", "5"));
        ASSERT_TRUE(tool.WaitForOutput("Waiting up to 10 seconds for another process to let go of the controllers; "
                                       "a close request ends this one now.\n"))
            << tool.Output() << tool.Errors();
        tool.Signal(signal);
        const ChildProcess::Ending ending = tool.Wait();
        // Left, not given up when the bound passed.
        EXPECT_EQ(tool.Output().find("has held the controllers"), std::string::npos) << tool.Output();
        EXPECT_EQ(tool.Errors().find("has held the controllers"), std::string::npos) << tool.Errors();
        EXPECT_TRUE(ending.exited);
        EXPECT_EQ(ending.exitCode, 1) << tool.Output() << tool.Errors();
    }
    close(lock);
    // Neither run touched a controller: each journal line is a run's end.
    for (const std::string& line : Journal("board")) EXPECT_NE(line.find(" run over"), std::string::npos) << line;
    EXPECT_EQ(CompleteImageVersion(Read("board/host0.bin")), std::optional<std::string>(kOld));
}

}  // namespace
}  // namespace vlm::test
