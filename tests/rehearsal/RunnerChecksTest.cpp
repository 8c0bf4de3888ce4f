// scripts/rehearse.sh starts the tool only on the board it serves: a server
// that ended, a refused mount, something else over /sys or a second rehearsal
// of the same board end the runner with one line, the tool never started. A
// server that dies during the run still gets the summary and the tool's own
// exit code. A stand-in tool records whether it ran.

#include <gtest/gtest.h>

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "RehearsalFixture.h"

namespace vlm::test {
namespace {

class RehearsalRunner : public Rehearsal {
protected:
    ~RehearsalRunner() override {
        if (heldLock >= 0) ::close(heldLock);
    }
    // An executable shell script in the test's folder.
    fs::path Script(const std::string& name, const std::string& body) {
        const fs::path path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // The stand-in tool: records that it ran, then does `body`.
    std::vector<std::string> StandInTool(const std::string& body = "") {
        return {"--tool", Script("stand-in-tool", "touch " + Ran().string() + "\n" + body).string()};
    }
    fs::path Ran() const { return dir / "tool-ran"; }

    int heldLock = -1;  // the board's lock, as another rehearsal holds it
};

struct RefusalCase {
    const char* name;
    bool dropDeviceKey = false;       // a typo in the scenario: the server ends before it mounts
    const char* server = nullptr;     // a script standing in for the server: "$1" scenario, "$2" mount point
    bool boardHeldElsewhere = false;  // another rehearsal holds the board's lock
    const char* says = "";            // in the runner's one line
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RunnerRefuses : public RehearsalRunner, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RunnerRefuses, WithOneLineAndTheToolNeverStarted) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> options = StandInTool();
    if (c.dropDeviceKey) scenario["controllers"][0].erase("device");
    if (c.server) {
        options.push_back("--server");
        options.push_back(Script("stand-in-server", c.server).string());
    }
    if (c.boardHeldElsewhere) {
        WriteScenario(dir / "board");
        heldLock = ::open((dir / "board" / "board.json").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(heldLock, LOCK_EX | LOCK_NB), 0);
    }
    const Outcome outcome = Rehearse({"/S"}, options);
    EXPECT_EQ(outcome.runnerExit, 2) << outcome.Describe();
    EXPECT_EQ(Lines(outcome.runnerErr).size(), 1u) << outcome.runnerErr;
    EXPECT_NE(outcome.runnerErr.find(c.says), std::string::npos) << outcome.runnerErr;
    EXPECT_FALSE(fs::exists(Ran())) << "the tool was started";
    const Bytes flash = Flash(0);
    ASSERT_GE(flash.size(), oldImage.size());
    EXPECT_TRUE(std::equal(oldImage.begin(), oldImage.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunnerRefuses,
    ::testing::Values(
        RefusalCase{"ServerEndsAtStart", true, nullptr, false, "the board server did not serve /sys"},
        // The server's mount is refused (no such mount point).
        RefusalCase{"MountRefused", false, "exec " VLM_BOARD_SERVER_PATH " \"$1\" \"$2/none\"\n", false,
                    "the board server did not serve /sys"},
        // Not the served board over /sys, though with the file the tool
        // looks for first; this server stays up.
        RefusalCase{"SomethingElseOverSys", false,
                    "mount -t tmpfs tmpfs \"$2\" && mkdir -p \"$2/bus/pci\" && : > \"$2/bus/pci/drivers_probe\" &&\n"
                    "exec tail -f /dev/null\n",
                    false, "/sys is tmpfs from tmpfs, not the rehearsal's"},
        RefusalCase{"BoardInAnotherRehearsal", false, nullptr, true, "another rehearsal runs the board"}),
    [](const ::testing::TestParamInfo<RefusalCase>& testCase) { return std::string(testCase.param.name); });

// The server is killed while the tool runs: the runner still reports, with
// the tool's own exit code, and says the server ended.
TEST_F(RehearsalRunner, ServerKilledMidRunStillGetsTheSummary) {
    // The tool ends only once the server has ended (a zombie, or reaped by the runner).
    const std::string killServer = std::string("server=$(pidof ") + VLM_BOARD_SERVER_PATH +
                                   ")\nkill -KILL $server\n"
                                   "while [ -e /proc/$server ] &&\n"
                                   "  [ \"$(sed 's/.*) //' /proc/$server/stat 2>/dev/null | cut -c1)\" != Z ]; do :; done\n"
                                   "exit 7\n";
    const Outcome outcome = Rehearse({"/S"}, StandInTool(killServer));
    EXPECT_EQ(outcome.runnerExit, 7) << outcome.Describe();
    EXPECT_EQ(outcome.exitCode, "7");
    EXPECT_TRUE(fs::exists(Ran()));
    EXPECT_NE(outcome.summary.find("exit code: 7\n"), std::string::npos) << outcome.summary;
    EXPECT_NE(outcome.summary.find("the board server ended during the run"), std::string::npos) << outcome.summary;
    EXPECT_NE(outcome.summary.find("no state report"), std::string::npos) << outcome.summary;
    EXPECT_TRUE(outcome.state.is_null());
}

}  // namespace
}  // namespace vlm::test
