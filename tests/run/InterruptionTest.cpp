// How runs end when they are cut short: every flash the tool opened is
// protected again, the time limit never cuts a write in half, leftover and
// late configuration files, and the exit code of a close at the restart
// prompt.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "run/RunFixture.h"
#include "support/FlashCheck.h"

namespace vlm::test {
namespace {

constexpr int kBlockProtect = 0x1C;

class InterruptionTest : public RunFixture {
protected:
    InterruptionTest() {
        // Boards as shipped: every block protected.
        for (auto& controller : scenario["controllers"]) controller["flash"]["status"] = "1C";
    }
    std::string ConfigName() const { return std::string("Config_") + kNewVersion + ".bin"; }
    void WaitForQuit() {
        PollUntil([this] { return ui.QuitCode().has_value(); });
    }
    // A close request from the window, carried out before the answer returns.
    ScriptedUserInterface::Action CloseAndWait() {
        return [this] {
            ui.PostCloseRequest(CloseSource::CloseBox);
            WaitForQuit();
        };
    }
    void ExpectEveryFlashProtected() {
        const nlohmann::json state = State();
        ASSERT_EQ(state["controllers"].size(), 2u);
        for (const auto& controller : state["controllers"])
            EXPECT_EQ(controller["status_register"].get<int>() & kBlockProtect, kBlockProtect)
                << "bus " << controller["bus"];
    }
};

BoxRequest ChipTypeQuestion() {
    return WindowBox("The 1th Host ChipType is not suitable firmware you want to continue going?\n", "Warning",
                     BoxButtons::OkCancel, BoxIcon::Exclamation);
}

// Identification removes the write protection; endings that program nothing
// must put it back on every flash they opened.
TEST_F(InterruptionTest, ChipTypeQuestionCancelledLeavesTheFlashProtected) {
    scenario["controllers"][0]["xdata"]["F38C"] = "20";
    ui.ExpectBox(ChipTypeQuestion(), BoxAnswer::Cancel);
    EXPECT_EQ(RunTool("/M /R"), 1);
    ExpectEveryFlashProtected();
}

TEST_F(InterruptionTest, AlreadyLatestNoticeLeavesTheFlashProtected) {
    WriteFile("board/host0.bin", BoardImage(kNewVersion));
    WriteFile("board/host1.bin", BoardImage(kNewVersion));
    ui.ExpectAgreement(DialogResult::Ok)
        .ExpectBox(ApplicationBox(std::string("Firmware(") + kNewVersion + ") is last version!!\n"), BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/R"), 1);
    ExpectEveryFlashProtected();
}

TEST_F(InterruptionTest, DowngradeDeclinedLeavesTheFlashProtected) {
    WriteFile("board/host0.bin", BoardImage("120605_00_0C_00"));
    ui.ExpectAgreement(DialogResult::Ok).ExpectCaution(DialogResult::Cancel);
    EXPECT_EQ(RunTool("/R"), 1);
    ExpectEveryFlashProtected();
}

TEST_F(InterruptionTest, CarryOverFailureLeavesTheFlashProtected) {
    // The configuration file cannot be written: a folder holds its name.
    std::filesystem::create_directory(std::filesystem::path(Folder()) / ConfigName());
    EXPECT_EQ(RunTool("/S"), 1);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
    ExpectEveryFlashProtected();
}

TEST_F(InterruptionTest, CloseAtAQuestionAfterTheCarryOverLeavesTheFlashProtected) {
    scenario["controllers"][0]["xdata"]["F38C"] = "20";
    ui.ExpectBox(ChipTypeQuestion(), BoxAnswer::Ok, CloseAndWait());
    EXPECT_EQ(RunTool("/M /R"), 1);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
    ExpectEveryFlashProtected();
    EXPECT_FALSE(Exists(ConfigName()));
}

TEST_F(InterruptionTest, NoQuestionAfterAnAcceptedClose) {
    scenario["controllers"][0]["xdata"]["F38C"] = "20";
    ui.ExpectBox(ChipTypeQuestion(), BoxAnswer::Ok, CloseAndWait());
    EXPECT_EQ(RunTool("/M"), 1);
    EXPECT_TRUE(ui.CallsStartingWith("restart").empty());
    EXPECT_TRUE(ui.CallsStartingWith("box").size() <= 1u);  // the chip-type question only
}

// Holds the close's settle pause, made on the closing thread, until the
// master worker has done its work (it has stopped the timer): the moment
// between the close's acceptance and the window quitting, stretched.
class HeldSettleClock final : public Clock {
public:
    HeldSettleClock(std::shared_ptr<ManualClock> inner, ScriptedUserInterface& ui) : inner_(std::move(inner)), ui_(ui) {}
    Milliseconds Now() override { return inner_->Now(); }
    void Pause(Milliseconds duration) override {
        if (duration == Milliseconds(kCloseSettleMs) && std::this_thread::get_id() == closing_.load()) {
            PollUntil([this] { return !ui_.CallsStartingWith("timer stop").empty(); });
        }
        inner_->Pause(duration);
    }
    void CloseFromThisThread() { closing_ = std::this_thread::get_id(); }

private:
    std::shared_ptr<ManualClock> inner_;
    ScriptedUserInterface& ui_;
    std::atomic<std::thread::id> closing_{};
};

TEST_F(InterruptionTest, NoBoxBetweenAnAcceptedCloseAndTheWindowQuitting) {
    std::filesystem::remove(std::filesystem::path(Folder()) / "fw.bin");  // the run ends at a box
    auto held = std::make_shared<HeldSettleClock>(clock, ui);
    clockOverride = held;
    std::thread closer;
    ui.ExpectAgreement(DialogResult::Ok, std::nullopt, [&] {
        closer = std::thread([&] {
            held->CloseFromThisThread();
            runningApp.load()->OnClose(CloseSource::CloseBox);
        });
        PollUntil([&] { return runningApp.load()->End().EndAccepted(); });
    });
    EXPECT_EQ(RunTool("/U"), 1);
    closer.join();
    EXPECT_TRUE(ui.Boxes().empty()) << "\"Can't Find Firmware file !\" was shown after the close";
}

TEST_F(InterruptionTest, VerifyRunLeavesEveryFlashProtected) {
    ASSERT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(RunTool("/S /V"), 0);
    ExpectEveryFlashProtected();
    EXPECT_EQ(RunTool("/S /V"), 0);  // and verifies again: protection does not disturb the contents
}

TEST_F(InterruptionTest, CloseBeforeTheCarryOverWritesNoConfigurationFile) {
    scenario["controllers"][0]["usb"][0]["devices"] = {{{"port", 1}, {"name", "keyboard"}}};
    ui.ExpectBox(WindowBox("To upgrade FW, please remove any USB device, which is connected on USB3.0 port",
                           "Information", BoxButtons::AbortRetryIgnore, BoxIcon::Information),
                 BoxAnswer::Ignore, CloseAndWait());
    EXPECT_EQ(RunTool("/S"), 1);
    EXPECT_FALSE(Exists(ConfigName()));
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
    ExpectEveryFlashProtected();
}

TEST_F(InterruptionTest, LeftoverConfigurationFileOfAnotherVersionIsNotTakenForTheImage) {
    // Left by a killed run; its name sorts before fw.bin.
    WriteFile("Config_120605_00_0C_00.bin", NewImage("120605_00_0C_00"));
    EXPECT_EQ(RunTool("/S"), 0);
    for (const char* flash : {"host0.bin", "host1.bin"}) {
        EXPECT_EQ(FlashVersion(flash), kNewVersion) << flash;
        std::vector<std::uint8_t> programmed = ReadFile(std::string("board/") + flash);
        EXPECT_EQ(programmed[4] | (programmed[5] << 8), 208) << flash;  // board header + one entry of fw.bin
    }
}

TEST_F(InterruptionTest, CloseAtTheRestartPromptAfterSuccessKeepsTheRunsCode) {
    ui.ExpectAgreement(DialogResult::Ok).ExpectRestart({DialogResult::Cancel, 1}, true, CloseAndWait());
    EXPECT_EQ(RunTool(""), 0);
    EXPECT_FALSE(State()["restart_requested"].get<bool>());
}

TEST_F(InterruptionTest, CloseAtTheRestartPromptAfterAFailureKeepsOne) {
    scenario["controllers"][1]["faults"] = {{{"kind", "version_override"}, {"version", "990101_00_00_01"}}};
    ui.ExpectAgreement(DialogResult::Ok)
        .ExpectBox(ApplicationBox("Your Host Device is not ready, Firmware Upgrade Failed!!!, Please reboot your PC "
                                  "tnen try again!!!"),
                   BoxAnswer::Ok)
        .ExpectRestart({DialogResult::Cancel, 1}, false, CloseAndWait());
    EXPECT_EQ(RunTool(""), 1);
}

// true for the pause that follows the first controller's erase on this
// thread (500 ms at the erase's end, then 1000 ms before the writing): the
// flash is erased and nothing is written yet.
bool PauseAfterErase(Milliseconds duration) {
    constexpr int kAfterEraseMs = 1000;
    constexpr int kEraseEndMs = 500;
    thread_local Milliseconds previous{0};
    const bool afterErase = duration == Milliseconds(kAfterEraseMs) && previous == Milliseconds(kEraseEndMs);
    previous = duration;
    return afterErase;
}

// Time jumps past the limit while the first controller is being programmed:
// at the pause after its erase, once the run has begun to wait (its polling
// pauses), so the jump counts against the limit. The worker then stays in
// that pause until the run has seen the limit: the loop's next two polls
// may still use the time read before the jump, the third comes from the
// run's wait for the work going on.
class LimitInsideProgrammingClock final : public Clock {
public:
    explicit LimitInsideProgrammingClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
    Milliseconds Now() override { return inner_->Now(); }
    void Pause(Milliseconds duration) override {
        if (duration == Milliseconds(kWaitPollMs)) {
            std::lock_guard lock(mutex_);
            ++polls_;
            changed_.notify_all();
        }
        if (PauseAfterErase(duration) && !jumped_.exchange(true)) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return polls_ > 0; });
            inner_->Advance(std::chrono::seconds(250));
            const int seen = polls_ + 3;
            changed_.wait(lock, [this, seen] { return polls_ >= seen; });
        }
        inner_->Pause(duration);
    }

private:
    std::shared_ptr<ManualClock> inner_;
    std::atomic<bool> jumped_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int polls_ = 0;
};

TEST_F(InterruptionTest, TimeLimitDuringProgrammingFinishesThatControllerAndStartsNoOther) {
    clockOverride = std::make_shared<LimitInsideProgrammingClock>(clock);
    EXPECT_EQ(RunTool("/S"), 1);
    // The workers take the lock in either order: one controller was being
    // programmed at the limit and is finished, the other never begins.
    const nlohmann::json state = State();
    int programmed = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string flash = "board/host" + std::to_string(i) + ".bin";
        const std::optional<std::string> version = CompleteImageVersion(ReadFile(flash));
        const int restarts = state["controllers"][i]["restarts"].get<int>();
        if (version == kNewVersion) {
            ++programmed;
            EXPECT_GE(restarts, 1) << flash;  // its firmware was restarted on the new image
        } else {
            EXPECT_EQ(version, std::optional<std::string>(kOldVersion)) << flash;
            EXPECT_EQ(restarts, 0) << flash;
        }
        // The end of the run still reaches both controllers.
        EXPECT_TRUE(state["controllers"][i]["control_bit"].get<bool>()) << flash;
    }
    EXPECT_EQ(programmed, 1);
    ExpectEveryFlashProtected();
}

// A controller that fails a command after the limit is given up there
// (its flash stays erased); the end of the run still reaches it: it is
// protected again and its control bit is set.
TEST_F(InterruptionTest, ControllerGivenUpAtTheTimeLimitIsStillProtectedWithItsControlBitSet) {
    // The first write after the erase fails, and the limit has passed by then.
    for (auto& controller : scenario["controllers"])
        controller["faults"] = {{{"kind", "command_fails"}, {"command", "11"}}};
    clockOverride = std::make_shared<LimitInsideProgrammingClock>(clock);
    EXPECT_EQ(RunTool("/S"), 1);
    const nlohmann::json state = State();
    int givenUp = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string flash = "board/host" + std::to_string(i) + ".bin";
        const std::optional<std::string> version = CompleteImageVersion(ReadFile(flash));
        if (version != kOldVersion) {
            ++givenUp;
            EXPECT_EQ(version, std::nullopt) << flash << ": given up after its erase";
        }
        EXPECT_TRUE(state["controllers"][i]["control_bit"].get<bool>()) << flash;
    }
    EXPECT_EQ(givenUp, 1);
    ExpectEveryFlashProtected();
}

// A close request from the window while the first controller is being
// programmed (its flash erased, nothing written yet); the worker goes on
// once the request waits.
class CloseInsideProgrammingClock final : public Clock {
public:
    CloseInsideProgrammingClock(std::shared_ptr<ManualClock> inner, ScriptedUserInterface& ui,
                                std::atomic<Application*>& app)
        : inner_(std::move(inner)), ui_(ui), app_(app) {}
    Milliseconds Now() override { return inner_->Now(); }
    void Pause(Milliseconds duration) override {
        if (PauseAfterErase(duration) && !closed_.exchange(true)) {
            ui_.PostCloseRequest(CloseSource::CloseBox);
            PollUntil([this] { return RequestWaits(); });
        }
        inner_->Pause(duration);
    }

private:
    bool RequestWaits() const {
        const Application* app = app_.load();
        return app != nullptr && app->End().RequestWaiting();
    }

    std::shared_ptr<ManualClock> inner_;
    ScriptedUserInterface& ui_;
    std::atomic<Application*>& app_;
    std::atomic<bool> closed_{false};
};

TEST_F(InterruptionTest, CloseWhileTheFirstControllerIsProgrammedLeavesTheOtherAsItWas) {
    clockOverride = std::make_shared<CloseInsideProgrammingClock>(clock, ui, runningApp);
    // Without /R: after the close no restart prompt, nor the failure box of
    // the controller left alone.
    ui.ExpectAgreement(DialogResult::Ok).ExpectBox(WindowBox(kUpdateInProgressText, kApplicationTitle), BoxAnswer::Ok);
    EXPECT_EQ(RunTool(""), 1);
    int programmed = 0;
    for (const char* flash : {"board/host0.bin", "board/host1.bin"}) {
        const std::vector<std::uint8_t> bytes = ReadFile(flash);
        if (CompleteImageVersion(bytes) == kNewVersion) {
            ++programmed;
        } else {
            EXPECT_TRUE(LeftAsItWas(bytes, BoardImage(kOldVersion))) << flash;
        }
    }
    EXPECT_EQ(programmed, 1) << "the one being programmed is finished, the other never begins";
    EXPECT_TRUE(ui.CallsStartingWith("restart").empty());
    ExpectEveryFlashProtected();
    EXPECT_FALSE(Exists(ConfigName()));
}

// The close waited for the only controller, whose update then succeeded: the
// master worker carries it out after the run returned 0, and it still ends
// with 1 as the timer tick would have (CloseRequestTest).
TEST_F(InterruptionTest, CloseWaitingUntilTheRunReturnedEndsWithOne) {
    scenario["controllers"].erase(1);
    clockOverride = std::make_shared<CloseInsideProgrammingClock>(clock, ui, runningApp);
    EXPECT_EQ(RunTool("/S"), 1);
    EXPECT_EQ(CompleteImageVersion(ReadFile("board/host0.bin")), std::optional<std::string>(kNewVersion));
    EXPECT_EQ(State()["controllers"][0]["status_register"].get<int>() & kBlockProtect, kBlockProtect);
}

// Real (scaled) pauses so short that the limit lands anywhere: before the
// workers, in an erase, a write, a comparison, between the controllers (and
// the controllers' own waits run out at random at the tiniest scales).
class TimeLimitAtAnyMoment : public InterruptionTest, public ::testing::WithParamInterface<double> {};

TEST_P(TimeLimitAtAnyMoment, LeavesOldOrNewImagesProtected) {
    clockOverride = std::make_shared<ScaledClock>(GetParam());
    const int code = RunTool("/S");
    EXPECT_TRUE(code == 0 || code == 1) << code;
    for (const char* flash : {"host0.bin", "host1.bin"}) {
        const std::optional<std::string> version = CompleteImageVersion(ReadFile(std::string("board/") + flash));
        EXPECT_TRUE(version == kOldVersion || version == kNewVersion) << flash << " " << version.value_or("broken");
    }
    ExpectEveryFlashProtected();
    EXPECT_FALSE(Exists(ConfigName()));
}

INSTANTIATE_TEST_SUITE_P(Scales, TimeLimitAtAnyMoment, ::testing::Values(0.00001, 0.00003, 0.0001, 0.0003, 0.001));

}  // namespace
}  // namespace vlm::test
