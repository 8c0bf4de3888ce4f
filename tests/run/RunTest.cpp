/*
 * Runs the whole tool against an emulated board and checks what a user or a script would see: exit
 * code, boxes and dialogs, flash contents, written files and logged events. A test shapes the
 * board through the scenario or its flash files and scripts the answers of the front end, and both
 * must be done before RunTool, which uses them. Board flash and recorded front-end calls last from
 * one RunTool to the next within a test, which the tests with two runs rely on. Where timing
 * matters, a callback on a scripted box holds a worker still while the test moves the manual clock
 * or posts a close request.
 */
#include "run/RunFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <thread>


namespace vlm::test {
namespace {

// The final box of a run in which a controller failed or was left out. Runs with /S or /V end
// without it, so only tests without those switches script it.
const BoxRequest kNotReadyBox = ApplicationBox(
    "Your Host Device is not ready, Firmware Upgrade Failed!!!, Please reboot your PC tnen try again!!!");

using RunTest = RunFixture;

TEST_F(RunTest, SilentUpdateOfTwoHostsCarriesTheBoardConfigurationAndEndsWithZero) {
    EXPECT_EQ(RunTool("/S"), 0);

    EXPECT_TRUE(ui.Boxes().empty());
    for (const char* flash : {"host0.bin", "host1.bin"}) {
        EXPECT_EQ(FlashVersion(flash), kNewVersion) << flash;
        // ReadFile takes a path relative to the tool folder, hence the "board/" prefix, while
        // FlashVersion takes the bare name of a flash file.
        std::vector<std::uint8_t> programmed = ReadFile(std::string("board/") + flash);
        // The board's 200-byte header with the new image's one entry appended.
        EXPECT_EQ(programmed[4] | (programmed[5] << 8), 208) << flash;
        EXPECT_EQ(programmed[16], 0x5A) << flash;
    }
    nlohmann::json state = State();
    for (const auto& controller : state["controllers"]) {
        // Mask 0x1C selects bits 2 to 4, and comparing with the mask demands all three: 0x9C would
        // pass, 0x0C would not.
        EXPECT_EQ(controller["status_register"].get<int>() & 0x1C, 0x1C);  // block protection set again
        EXPECT_GE(controller["restarts"].get<int>(), 1);
    }
    EXPECT_FALSE(Exists(std::string("Config_") + kNewVersion + ".bin"));  // deleted at the end
    // Each row named its programming steps, and at the end says its outcome.
    for (std::size_t row = 0; row < 2; ++row) {
        const std::vector<std::string> steps = ui.Controls().HostSteps(row);
        // This has to be an ASSERT: it leaves the test on a short list, where the range from end()
        // - 4 below would start before the first element.
        ASSERT_GE(steps.size(), 6u) << row;
        EXPECT_EQ(steps.front(), "erase") << row;
        EXPECT_NE(std::find(steps.begin(), steps.end(), "write 50 %"), steps.end()) << row;
        // The empty entry is the step text being cleared after the restart, before the outcome is
        // put in its place.
        EXPECT_EQ(std::vector<std::string>(steps.end() - 4, steps.end()),
                  (std::vector<std::string>{"protect", "restart", "", "OK"}))
            << row;
    }
}

TEST_F(RunTest, InteractiveUpdateAsksForTheLicenceAndOffersTheRestart) {
    // The pair is the dialog's result and the selected choice. Only Ok together with 1 restarts
    // the machine; the tests further down cover Ok with 0 and Cancel with 1. The last argument
    // says whether the prompt carries the success text.
    ui.ExpectAgreement(DialogResult::Ok, "License_Agreement.rtf")
        .ExpectRestart({DialogResult::Ok, 1}, true);
    EXPECT_EQ(RunTool(""), 0);
    EXPECT_TRUE(State()["restart_requested"].get<bool>());
}

TEST_F(RunTest, DecliningTheLicenceEndsWith246BeforeAnyController) {
    ui.ExpectAgreement(DialogResult::Cancel);
    EXPECT_EQ(RunTool(""), 246);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

TEST_F(RunTest, VersionTextRunNeedsNoImage) {
    // With the image gone, a run that still looked for it would show the missing-file box, which
    // is not scripted here.
    std::filesystem::remove(std::filesystem::path(Folder()) / "fw.bin");
    EXPECT_EQ(RunTool("/S /O"), 0);
    std::vector<std::uint8_t> text = ReadFile("VLM318xVersion.txt");
    // One line per controller, made of its index from 0, a colon and the version it runs, each
    // ended by CR LF.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              std::string("0:") + kOldVersion + "\r\n1:" + kOldVersion + "\r\n");
}

TEST_F(RunTest, MissingImageShowsItsBoxEvenWhenSilent) {
    std::filesystem::remove(std::filesystem::path(Folder()) / "fw.bin");
    ui.ExpectBox(WindowBox("Can't Find Firmware file !", "Error", BoxButtons::Ok, BoxIcon::Error), BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/S"), 1);
}

TEST_F(RunTest, UsbDevicePromptRetryThenAbortProgramsNothing) {
    scenario["controllers"][0]["usb"][0]["devices"] = {{{"port", 1}, {"name", "keyboard"}}};
    const BoxRequest usbBox = WindowBox(
        "To upgrade FW, please remove any USB device, which is connected on USB3.0 port", "Information",
        BoxButtons::AbortRetryIgnore, BoxIcon::Information);
    // Retry looks at the ports again. The keyboard is still plugged in, so the same box comes a
    // second time, and Abort then ends the run with exit code 0 although nothing was programmed.
    ui.ExpectBox(usbBox, BoxAnswer::Retry).ExpectBox(usbBox, BoxAnswer::Abort);
    EXPECT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

TEST_F(RunTest, UsbDevicePromptIgnoreGoesOn) {
    scenario["controllers"][0]["usb"][0]["devices"] = {{{"port", 2}, {"name", "stick"}}};
    ui.ExpectBox(WindowBox("To upgrade FW, please remove any USB device, which is connected on USB3.0 port",
                           "Information", BoxButtons::AbortRetryIgnore, BoxIcon::Information),
                 BoxAnswer::Ignore);
    EXPECT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
}

TEST_F(RunTest, AlreadyLatestNoticeStopsAnInteractiveRun) {
    WriteFile("board/host0.bin", BoardImage(kNewVersion));
    WriteFile("board/host1.bin", BoardImage(kNewVersion));
    ui.ExpectAgreement(DialogResult::Ok)
        .ExpectBox(ApplicationBox(std::string("Firmware(") + kNewVersion + ") is last version!!\n"), BoxAnswer::Ok);
    // /R leaves out the restart prompt, so none is scripted. Without it this run would end with
    // the prompt even though it stops at the notice.
    EXPECT_EQ(RunTool("/R"), 1);
}

TEST_F(RunTest, ProductionModeProgramsTheSameVersionAgain) {
    WriteFile("board/host0.bin", BoardImage(kNewVersion));
    WriteFile("board/host1.bin", BoardImage(kNewVersion));
    // The flash reads the same version before and after, so the exit code and the absence of the
    // latest notice are what show that the run went through.
    EXPECT_EQ(RunTool("/M /R"), 0);
}

TEST_F(RunTest, DowngradeCautionDeclinedEndsWithOne) {
    // Only the first controller runs a later version (0C against 0B in the image). Declining the
    // caution ends the whole run, so the second one, for which the image is newer, must keep its
    // old version as well.
    WriteFile("board/host0.bin", BoardImage("120605_00_0C_00"));
    ui.ExpectAgreement(DialogResult::Ok).ExpectCaution(DialogResult::Cancel);
    EXPECT_EQ(RunTool("/R"), 1);
    EXPECT_EQ(FlashVersion("host1.bin"), kOldVersion);
}

TEST_F(RunTest, VerifyOfAnOldFlashFailsWithoutTheFinalBox) {
    // The board runs 0A and the image is 0B, so the comparison fails, and /V must leave the flash
    // as it was.
    EXPECT_EQ(RunTool("/S /V"), 1);
    EXPECT_TRUE(ui.Boxes().empty());
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

TEST_F(RunTest, VerifyAfterAnUpdatePasses) {
    // The second run compares against the flash this one wrote; if the update fails there is
    // nothing useful to verify, hence the ASSERT.
    ASSERT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(RunTool("/S /V"), 0);
}

TEST_F(RunTest, SubsystemFilterLeavesOtherHostsOutAndFails) {
    // /I names the ID at F392 first and the one at F390 second. This makes the second controller
    // aaaa/1234, which the filter 5678/1234 leaves out. One controller left out is enough for exit
    // code 1, though the other is updated.
    scenario["controllers"][1]["xdata"]["F392"] = "AAAA";
    ui.ExpectBox(kNotReadyBox, BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/M /R /I 5678/1234"), 1);
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
    EXPECT_EQ(FlashVersion("host1.bin"), kOldVersion);
}

TEST_F(RunTest, NoControllerAtTheGivenAddressFailsSilently) {
    // The emulated controllers sit on buses 3 and 4, so bus 9 matches none.
    EXPECT_EQ(RunTool("/S /P 9:0:0"), 1);
    EXPECT_TRUE(ui.Boxes().empty());
}

TEST_F(RunTest, DriverThatDoesNotLoadEndsWith226) {
    scenario["faults"] = {{{"kind", "driver_not_loaded"}}};
    EXPECT_EQ(RunTool("/S"), 226);
}

TEST_F(RunTest, DeviceReportIsWrittenAfterASuccessfulUpdate) {
    EXPECT_EQ(RunTool("/S /T report.txt"), 0);
    std::vector<std::uint8_t> report = ReadFile("report.txt");
    std::string text(report.begin(), report.end());
    EXPECT_NE(text.find("=====Device[00]============\r\nBus:03 Device:00 Function:00\r\nSSID:5678 SVID:1234\r\n"),
              std::string::npos);
}


// The chip-type question comes after the configuration file was written and
// before the workers start: deleting the file there makes the worker stop at
// its file check, inside a box the test holds open.
class HeldWorkerTest : public RunFixture {
protected:
    HeldWorkerTest() {
        // With a single controller there is a single worker, so holding it in its box holds up all
        // the work the run waits for.
        scenario["controllers"].erase(1);
        scenario["controllers"][0]["xdata"]["F38C"] = "20";  // chip type 0xFF: the question comes up
    }
    std::string ConfigPath() const { return Folder() + "/Config_" + kNewVersion + ".bin"; }
    BoxRequest ChipTypeQuestion() const {
        return WindowBox("The 1th Host ChipType is not suitable firmware you want to continue going?\n", "Warning",
                         BoxButtons::OkCancel, BoxIcon::Exclamation);
    }
    BoxRequest MissingConfigBox() const { return ApplicationBox(ConfigPath() + " File/Path is not exist"); }
    void WaitForQuit() {
        // PollUntil also returns when its real-time guard runs out, so coming back from here does
        // not prove that a quit code was set.
        PollUntil([this] { return ui.QuitCode().has_value(); });
    }
};

TEST_F(HeldWorkerTest, WorkersNotFinishedAfter200SecondsEndTheRunWithTheTimeOutBox) {
    ui.ExpectBox(ChipTypeQuestion(), BoxAnswer::Ok, [this] { std::filesystem::remove(ConfigPath()); })
        .ExpectBox(MissingConfigBox(), BoxAnswer::Ok,
                   [this] {
                       // Time passes while the worker hangs, whenever the run began to
                       // wait, until the run gives up on it (its time-out box waits for
                       // this one).
                       PollUntil([this] {
                           // The limit is passed only by more than 200 seconds. Counted from the
                           // start of the wait, 20 steps give exactly 200 and the 21st gives 210,
                           // which ends the run. Stepping in a loop, instead of one jump, also
                           // works if the wait begins after the first steps.
                           clock->Advance(std::chrono::seconds(10));
                           // This callback runs inside RunTool, the only time runningApp is not
                           // null.
                           return runningApp.load()->Outcome().RunFailure().has_value();
                       });
                   })
        .ExpectBox(ApplicationBox("Firmware Update Time Out, Fail!!!"), BoxAnswer::Ok, [this] {
            // What a silent run would print: the time limit and its code.
            EXPECT_EQ(runningApp.load()->Outcome().RunFailure(),
                      "Firmware Update Time Out, Fail!!! (the workers were not done after 200 s) (-9, Operation "
                      "timed out)");
        });
    EXPECT_EQ(RunTool("/M /R"), 1);
}

TEST_F(HeldWorkerTest, CloseRequestWhileWaitingEndsWithOne) {
    ui.ExpectBox(ChipTypeQuestion(), BoxAnswer::Ok, [this] { std::filesystem::remove(ConfigPath()); })
        .ExpectBox(MissingConfigBox(), BoxAnswer::Ok, [this] {
            ui.PostCloseRequest(CloseSource::CloseBox);
            // The box must stay open until the run has quit. Returning right after the post would
            // let the worker go on and finish, and the run might then end for that reason instead
            // of the close request.
            WaitForQuit();
        });
    EXPECT_EQ(RunTool("/M /R"), 1);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

TEST_F(HeldWorkerTest, ChipTypeQuestionCancelledStopsTheRun) {
    // Cancel comes before the workers start, so the flash is untouched, and the run ends with 1
    // without the not-ready box.
    ui.ExpectBox(ChipTypeQuestion(), BoxAnswer::Cancel);
    EXPECT_EQ(RunTool("/M /R"), 1);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

TEST_F(HeldWorkerTest, ChipTypeMismatchIsAcceptedSilently) {
    EXPECT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
}

TEST_F(RunTest, LatestNoticeWithLIsShownEvenWhenSilent) {
    WriteFile("board/host0.bin", BoardImage(kNewVersion));
    WriteFile("board/host1.bin", BoardImage(kNewVersion));
    ui.ExpectBox(ApplicationBox(std::string("Firmware(") + kNewVersion + ") is last version!!\n"), BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/S /L"), 1);
}

TEST_F(RunTest, RestartPromptAnsweredNoDoesNotRestart) {
    ui.ExpectAgreement(DialogResult::Ok).ExpectRestart({DialogResult::Ok, 0}, true);
    EXPECT_EQ(RunTool(""), 0);
    EXPECT_FALSE(State()["restart_requested"].get<bool>());
}

TEST_F(RunTest, RestartPromptClosedDoesNotRestartWhateverWasSelected) {
    // The choice is 1, which would restart with Ok, but closing the dialog overrides it.
    ui.ExpectAgreement(DialogResult::Ok).ExpectRestart({DialogResult::Cancel, 1}, true);
    EXPECT_EQ(RunTool(""), 0);
    EXPECT_FALSE(State()["restart_requested"].get<bool>());
}

TEST_F(RunTest, FailedRunStillOffersTheRestartWithoutTheSuccessText) {
    // The second controller reports a version other than the image's, so its update counts as
    // failed. The not-ready box comes first and the restart prompt after it.
    scenario["controllers"][1]["faults"] = {{{"kind", "version_override"}, {"version", "990101_00_00_01"}}};
    ui.ExpectAgreement(DialogResult::Ok).ExpectBox(kNotReadyBox, BoxAnswer::Ok).ExpectRestart({DialogResult::Ok, 0}, false);
    EXPECT_EQ(RunTool(""), 1);
}

TEST_F(RunTest, CarryOverFailureStopsBeforeAnyFlashIsWritten) {
    // The fault is on the first controller, but the check below is on the healthy second one: the
    // configuration file is made before any worker starts, so a failure there must keep every
    // controller from being written.
    scenario["controllers"][0]["faults"] = {{{"kind", "unknown_id"}, {"answer", "5A5A5A"}}};
    EXPECT_EQ(RunTool("/S"), 1);
    EXPECT_EQ(FlashVersion("host1.bin"), kOldVersion);
    bool logged = false;
    for (const std::string& line : Events()) logged |= line.find("vCreateConfigRomFile Failed!!") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(RunTest, ImageWithABadChecksumIsRefusedWithItsResult) {
    WriteFile("fw.bin", ImageBuilder().Version(kNewVersion).CorruptCodeSum().Build());
    EXPECT_EQ(RunTool("/S"), 1);
    bool logged = false;
    // The event must hold both the result's text and its code, -3, so that the log tells a bad
    // checksum from a missing image.
    for (const std::string& line : Events())
        logged |= line.find("Get_Version_From_File Failed!!(Data not match), (-3)") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

// The front end gets one line per controller at the end of an attended run,
// also when a controller was left out; a silent run gets none.
TEST_F(RunTest, AttendedRunEndsWithOneSummaryLinePerController) {
    // The ID is stored low byte first: the bytes CD AB are abcd in the summary's reason below.
    scenario["controllers"][1]["xdata"]["F392"] = "CDAB";
    ui.ExpectBox(kNotReadyBox, BoxAnswer::Ok);
    EXPECT_EQ(RunTool("/M /R /I 5678/1234"), 1);
    EXPECT_THAT(ui.CallsStartingWith("summary"),
                ::testing::ElementsAre("summary 0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  OK",
                                       "summary 0000:04:00.0  120605_00_0A_00 -> 120605_00_0B_00  skipped "
                                       "(its subsystem IDs abcd/1234 differ from /I 5678/1234)"));
    EXPECT_THAT(ui.CallsStartingWith("summary"), ::testing::SizeIs(2));
    EXPECT_EQ(ui.Controls().HostSteps(1).back(), "skipped") << "the row says what the summary says";
    // Without /I both controllers take part, so this run succeeds. The front end still holds the
    // two earlier summary lines, and the count staying at 2 shows that the silent run added none.
    EXPECT_EQ(RunTool("/S"), 0);
    EXPECT_THAT(ui.CallsStartingWith("summary"), ::testing::SizeIs(2));  // none more
}

// A verify run compares and says so; it updates nothing.
TEST_F(RunTest, AttendedVerifyRunSummarySaysTheFlashWasCompared) {
    ASSERT_EQ(RunTool("/S"), 0);
    // Drops the calls recorded during the update, so that what is checked below comes from the
    // verify run alone.
    ui.Controls().ClearCalls();
    // /V without /S is still an attended run, so it gets its summary, yet it shows no licence or
    // restart prompt and none is scripted. Both versions read 0B because the update has already
    // been done.
    EXPECT_EQ(RunTool("/V"), 0);
    EXPECT_THAT(ui.CallsStartingWith("summary"),
                ::testing::ElementsAre("summary 0000:03:00.0  120605_00_0B_00 compared with 120605_00_0B_00  OK",
                                       "summary 0000:04:00.0  120605_00_0B_00 compared with 120605_00_0B_00  OK"));
}

}  // namespace
}  // namespace vlm::test
