// The per-host workers, checked by what they show: each row's positions and
// final colour, the order in which rows move, what the board saw, and the
// exit code.
#include "run/RunFixture.h"

#include <sstream>
#include <stdexcept>

#include "app/Application.h"
#include "ui/MainWindowControls.h"

namespace vlm::test {
namespace {

constexpr const char* kOtherVersion = "990101_00_00_01";

// The calls after the run showed the row (ShowHostRows shows its bar and puts it at 0).
std::vector<std::string> AfterRowShown(const std::vector<std::string>& calls, int bar) {
    const std::string shown = "show " + std::to_string(bar) + " on";
    std::size_t at = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == shown) at = i;
    if (at == calls.size()) return {};
    std::vector<std::string> after(calls.begin() + static_cast<std::ptrdiff_t>(at) + 1, calls.end());
    const std::string zero = "pos " + std::to_string(bar) + " 0";
    if (!after.empty() && after.front() == zero) after.erase(after.begin());
    return after;
}

// The positions the row's worker set, in order.
std::vector<int> Positions(const std::vector<std::string>& calls, int bar) {
    const std::string prefix = "pos " + std::to_string(bar) + " ";
    std::vector<int> positions;
    for (const std::string& call : AfterRowShown(calls, bar))
        if (call.rfind(prefix, 0) == 0) positions.push_back(std::stoi(call.substr(prefix.size())));
    return positions;
}

std::vector<std::string> Colours(const std::vector<std::string>& calls, int bar) {
    const std::string prefix = "color " + std::to_string(bar) + " ";
    std::vector<std::string> colours;
    for (const std::string& call : AfterRowShown(calls, bar))
        if (call.rfind(prefix, 0) == 0) colours.push_back(call.substr(prefix.size()));
    return colours;
}

std::size_t IndexOf(const std::vector<std::string>& calls, const std::string& call) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == call) return i;
    return calls.size();
}

// ---------------------------------------------------------------------------
// The second row's course for each outcome; the first row always succeeds.

struct RowCase {
    const char* name;
    const char* arguments;
    nlohmann::json faults;  // of the second controller
    std::vector<int> positions;
    const char* colour;
    int exitCode;
};

class RowCourseTest : public RunFixture, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowCourseTest, SecondRowMovesThroughItsPositionsAndEndsInItsColour) {
    const RowCase& c = GetParam();
    if (std::string(c.arguments).find("/V") != std::string::npos) {
        // Verify: the first controller holds what an update would write.
        ASSERT_EQ(RunTool("/S"), 0);
        ui.Controls().ClearCalls();
        WriteFile("board/host1.bin", BoardImage(kOldVersion));
    }
    if (!c.faults.is_null()) scenario["controllers"][1]["faults"] = c.faults;

    EXPECT_EQ(RunTool(c.arguments), c.exitCode);

    const std::vector<std::string> calls = ui.Calls();
    const std::vector<int> full{0, 10, 12, 25, 33, 50, 50, 100};
    const int first = control::kHostBars[0];
    const int second = control::kHostBars[1];
    EXPECT_EQ(Positions(calls, first), full);
    EXPECT_EQ(Colours(calls, first), std::vector<std::string>{"blue"});
    EXPECT_EQ(Positions(calls, second), c.positions);
    EXPECT_EQ(Colours(calls, second), std::vector<std::string>{c.colour});
}

nlohmann::json Fault(nlohmann::json fault) { return nlohmann::json::array({std::move(fault)}); }

INSTANTIATE_TEST_SUITE_P(
    Table, RowCourseTest,
    ::testing::Values(
        RowCase{"Success", "/S", nullptr, {0, 10, 12, 25, 33, 50, 50, 100}, "blue", 0},
        RowCase{"UnknownFlashPart", "/S", Fault({{"kind", "unknown_id"}}), {0, 10, 50, 100}, "red", 1},
        RowCase{"ProgrammingFails", "/S", Fault({{"kind", "command_fails"}, {"command", "1E"}, {"times", "always"}}),
                {0, 10, 12, 50, 100}, "red", 1},
        RowCase{"VerifyMismatch", "/S /V", nullptr, {0, 10, 12, 50, 100}, "red", 1},
        RowCase{"ReportsAnotherVersion", "/S", Fault({{"kind", "version_override"}, {"version", kOtherVersion}}),
                {0, 10, 12, 25, 33, 50, 50, 100}, "red", 1}),
    [](const ::testing::TestParamInfo<RowCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// One controller at a time.

using WorkerTest = RunFixture;

// Which worker gets the lock first is the lock's own choice; the other row
// stays at 0 until the first body has finished (its 50).
TEST_F(WorkerTest, OtherRowWaitsAtZeroUntilTheFirstWorkerReleasesTheLock) {
    EXPECT_EQ(RunTool("/S"), 0);
    std::vector<std::string> calls;
    for (const std::string& call : ui.Calls())
        if (call.rfind("pos 1033 ", 0) == 0 || call.rfind("pos 1034 ", 0) == 0) calls.push_back(call);
    std::string bars[2] = {std::to_string(control::kHostBars[0]), std::to_string(control::kHostBars[1])};
    if (IndexOf(calls, "pos " + bars[1] + " 10") < IndexOf(calls, "pos " + bars[0] + " 10")) std::swap(bars[0], bars[1]);
    const std::size_t firstLocks = IndexOf(calls, "pos " + bars[0] + " 10");
    const std::size_t firstReleases = IndexOf(calls, "pos " + bars[0] + " 50");
    const std::size_t secondLocks = IndexOf(calls, "pos " + bars[1] + " 10");
    ASSERT_LT(secondLocks, calls.size());
    ASSERT_LT(firstReleases, secondLocks);
    for (std::size_t i = firstLocks; i < firstReleases; ++i)
        EXPECT_TRUE(calls[i].rfind("pos " + bars[1] + " ", 0) != 0 || calls[i] == "pos " + bars[1] + " 0") << calls[i];
}

TEST_F(WorkerTest, BoardSeesTheTwoFlashesProgrammedOneAfterTheOther) {
    EXPECT_EQ(RunTool("/S"), 0);
    const nlohmann::json controllers = State()["controllers"];
    ASSERT_EQ(controllers.size(), 2u);
    const nlohmann::json& a = controllers[0]["programming"];
    const nlohmann::json& b = controllers[1]["programming"];
    ASSERT_FALSE(a.is_null());
    ASSERT_FALSE(b.is_null());
    const bool apart = a["last"].get<std::uint64_t>() < b["first"].get<std::uint64_t>() ||
                       b["last"].get<std::uint64_t>() < a["first"].get<std::uint64_t>();
    EXPECT_TRUE(apart) << a.dump() << " " << b.dump();
}

// ---------------------------------------------------------------------------
// The version read back. The body reads the running version once after
// programming; the thread procedure reads it once more after the body.

class VersionReadTest : public RunFixture {
protected:
    VersionReadTest() { scenario["controllers"].erase(1); }
    // Program-memory reads of the version: discovery's two, the body's, the
    // thread procedure's; `after` lets that many through.
    void FailVersionRead(int after) {
        scenario["controllers"][0]["faults"] = {
            {{"kind", "command_fails"}, {"command", "40"}, {"target", "code"}, {"after", after}}};
    }
};

TEST_F(VersionReadTest, BodyReadFailingFailsTheHost) {
    FailVersionRead(2);
    EXPECT_EQ(RunTool("/S"), 1);
    EXPECT_EQ(Positions(ui.Calls(), control::kHostBars[0]), (std::vector<int>{0, 10, 12, 25, 33, 50, 100}));
    EXPECT_EQ(Colours(ui.Calls(), control::kHostBars[0]), std::vector<std::string>{"red"});
}

TEST_F(VersionReadTest, SecondReadFailingTurnsTheRowRedButTheHostStillCounts) {
    FailVersionRead(3);
    EXPECT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(Positions(ui.Calls(), control::kHostBars[0]), (std::vector<int>{0, 10, 12, 25, 33, 50, 50, 100}));
    EXPECT_EQ(Colours(ui.Calls(), control::kHostBars[0]), std::vector<std::string>{"red"});
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
}

// ---------------------------------------------------------------------------
// The writer count: a close request while a flash is written waits; one after
// the writing is over ends the process at once.

// The manual clock, with a look at the run at every pause.
class ProbeClock final : public Clock {
public:
    explicit ProbeClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
    Milliseconds Now() override { return inner_->Now(); }
    void Pause(Milliseconds duration) override {
        inner_->Pause(duration);
        // A run that never ends (a writer count never released) is stopped here.
        if (++pauses_ > kMaxPauses) {
            if (onRunaway) onRunaway();
            throw std::runtime_error("the run does not end");
        }
        if (onPause) onPause(duration);
    }
    std::function<void(Milliseconds)> onPause;
    std::function<void()> onRunaway;

private:
    static constexpr std::uint64_t kMaxPauses = 200000;
    std::shared_ptr<ManualClock> inner_;
    std::atomic<std::uint64_t> pauses_{0};
};

class WriterCountTest : public RunFixture {
protected:
    WriterCountTest() {
        scenario["controllers"].erase(1);
        // Every command keeps the controller busy past the polls made without pausing.
        scenario["controllers"][0]["busy_polls"] = 20;
        probe = std::make_shared<ProbeClock>(clock);
        probe->onRunaway = [this] {
            ADD_FAILURE() << "the run did not end";
            ui.RequestQuit(99);
        };
        clockOverride = probe;
    }
    int RowPosition() { return ui.Controls().Bar(control::kHostBars[0]).position; }
    std::shared_ptr<ProbeClock> probe;
    std::atomic<bool> closed{false};
};

TEST_F(WriterCountTest, CloseWhileTheFlashIsWrittenWaitsForTheWriting) {
    probe->onPause = [this](Milliseconds duration) {
        // Mailbox polling while the row stands at 12: the flash is being written.
        if (duration == Milliseconds(1) && RowPosition() == 12 && !closed.exchange(true)) {
            runningApp.load()->OnClose(CloseSource::CloseBox);
            EXPECT_FALSE(ui.QuitCode().has_value());
        }
    };
    // Not silent (no licence, no restart prompt): the request is answered with the window's box.
    ui.ExpectBox(WindowBox(kUpdateInProgressText, kApplicationTitle), BoxAnswer::Ok);
    // A close made during the run ends with 1, also when the master worker
    // carries it out after a successful run.
    EXPECT_EQ(RunTool("/M /R"), 1);
    EXPECT_TRUE(closed);
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
}

TEST_F(WriterCountTest, SilentCloseWhileTheFlashIsWrittenWaitsWithoutABox) {
    probe->onPause = [this](Milliseconds duration) {
        if (duration == Milliseconds(1) && RowPosition() == 12 && !closed.exchange(true)) {
            runningApp.load()->OnClose(CloseSource::CloseBox);
            EXPECT_FALSE(ui.QuitCode().has_value());
        }
    };
    EXPECT_EQ(RunTool("/S"), 1);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ui.Boxes().empty());
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
}

// The only controller is done when the close comes: the tool ends at once,
// with 1, and says that a close request ended it, silent or not.
TEST_F(WriterCountTest, CloseAfterTheWritingEndsAtOnceAndSaysSo) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"/S"}, {"/M", "/R"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        WriteFile("board/host0.bin", BoardImage(kOldVersion));
        closed = false;
        probe->onPause = [this](Milliseconds duration) {
            // The settling pause after the row reached 25: the writing is over.
            if (duration == Milliseconds(500) && RowPosition() == 25 && !closed.exchange(true)) {
                runningApp.load()->OnClose(CloseSource::CloseBox);
                EXPECT_EQ(ui.QuitCode(), 1);
            }
        };
        std::ostringstream lines;
        unattendedStream = &lines;
        const std::string recordPath = Folder() + "/result.json";
        std::vector<std::string> withRecord = arguments;
        withRecord.insert(withRecord.end(), {"/J", recordPath});

        EXPECT_EQ(RunTool(withRecord), 1);

        EXPECT_TRUE(closed);
        EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
        const std::string line = "a close request (CloseBox) ends the tool";
        EXPECT_NE(lines.str().find("VLM318FWUpdate: " + line + "\n"), std::string::npos) << lines.str();
        std::ifstream in(recordPath);
        const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
        ASSERT_FALSE(record.is_discarded());
        EXPECT_EQ(record["reason"], line);
        EXPECT_EQ(record["controllers"][0]["outcome"], "updated");
    }
}

}  // namespace
}  // namespace vlm::test
