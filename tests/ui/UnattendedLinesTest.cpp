// The lines of a silent run: one line each, and boxes of the tool's own that
// never wait for a click in a silent run.

#include <gtest/gtest.h>

#include <sstream>

#include "support/ScriptedUserInterface.h"
#include "ui/UnattendedLines.h"

namespace vlm {
namespace {

TEST(UnattendedLines, EachTextIsOneLine) {
    EXPECT_EQ(UnattendedLine("\r\nCDazodudu::Update_Firmware:300: failed\r\n"),
              "VLM318FWUpdate: CDazodudu::Update_Firmware:300: failed");
    EXPECT_EQ(UnattendedLine("first\r\nsecond\n\nthird\x1b[1m\t"), "VLM318FWUpdate: first; second; third[1m");
    EXPECT_EQ(UnattendedLine(""), "VLM318FWUpdate: ");
}

// Paths and product strings are the user's: every character of theirs stays.
TEST(UnattendedLines, TextBeyondAsciiKeepsItsCharacters) {
    for (const char* text : {"/srv/mise \xC3\xA0 jour/caf\xC3\xA9.bin cannot be written",
                             "product \"Caf\xC3\xA9 Board\" not found", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"}) {
        EXPECT_EQ(UnattendedLine(text), std::string("VLM318FWUpdate: ") + text);
        std::ostringstream errors;
        UnattendedLines(errors).Write(text);
        EXPECT_EQ(errors.str(), std::string("VLM318FWUpdate: ") + text + "\n");
    }
}

// Before the run's channel exists: each line of a text is a line of its own,
// with the tool's name, and blank lines are left out.
TEST(UnattendedLines, StandardErrorLinesOutsideTheRunEachCarryTheToolsName) {
    testing::internal::CaptureStderr();
    WriteStandardErrorLines("VLM318_TIME_SCALE=\"x\" is not a number");
    WriteStandardErrorLines("board.flash: cannot be written\n\nboard.state.json: cannot be written\n");
    WriteStandardErrorLines("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VLM318FWUpdate: VLM318_TIME_SCALE=\"x\" is not a number\n"
              "VLM318FWUpdate: board.flash: cannot be written\n"
              "VLM318FWUpdate: board.state.json: cannot be written\n");
}

TEST(UnattendedBoxes, SilentRunWritesALineAndAnswersAtOnce) {
    test::ScriptedUserInterface ui;  // any box it is shown fails the test
    std::ostringstream errors;
    UnattendedLines lines(errors);
    UnattendedBoxes boxes(ui, lines, [] { return true; });
    EXPECT_EQ(boxes.ShowBox(ApplicationBox("report.bin may not be\r\nthe report file")), BoxAnswer::Ok);
    EXPECT_EQ(boxes.ShowBox(WindowBox("go on?", "Warning", BoxButtons::OkCancel)), BoxAnswer::Cancel);
    EXPECT_EQ(errors.str(), "VLM318FWUpdate: report.bin may not be; the report file\nVLM318FWUpdate: go on?\n");
    EXPECT_EQ(lines.LinesWritten(), 2u);
}

TEST(UnattendedBoxes, AttendedRunShowsTheBox) {
    test::ScriptedUserInterface ui;
    ui.ExpectBox(ApplicationBox("notice"), BoxAnswer::Ok);
    std::ostringstream errors;
    UnattendedLines lines(errors);
    UnattendedBoxes boxes(ui, lines, [] { return false; });
    EXPECT_EQ(boxes.ShowBox(ApplicationBox("notice")), BoxAnswer::Ok);
    EXPECT_EQ(errors.str(), "");
    ui.VerifyScriptDone();
}

}  // namespace
}  // namespace vlm
