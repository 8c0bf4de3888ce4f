// What a run does with the other files of its tool folder: configuration
// files left by a killed run go at the start, and when several images stand
// there the run says which one it took.

#include <algorithm>

#include "run/RunFixture.h"
#include "support/TextSearch.h"
#include "ui/MainWindowControls.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

using ToolFolderRunTest = RunFixture;

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

TEST_F(ToolFolderRunTest, ConfigurationFilesOfAKilledRunAreRemovedAtTheStart) {
    WriteFile("Config_120605_00_0C_00.bin", NewImage("120605_00_0C_00"));
    WriteFile("Config_mine.bin", NewImage("120605_00_0C_00"));
    fs::create_directory(fs::path(Folder()) / "kept");
    WriteFile("kept/image.bin", NewImage("120605_00_0C_00"));
    fs::create_symlink(fs::path(Folder()) / "kept" / "image.bin", fs::path(Folder()) / "Config_120605_00_0D_00.bin");

    EXPECT_EQ(RunTool("/S /O"), 0);

    EXPECT_FALSE(Exists("Config_120605_00_0C_00.bin"));
    EXPECT_TRUE(Exists("Config_mine.bin"));
    EXPECT_TRUE(fs::is_symlink(fs::path(Folder()) / "Config_120605_00_0D_00.bin"));
    EXPECT_TRUE(Exists("kept/image.bin"));
    EXPECT_EQ(CountContaining(Events(), "configuration file left by an earlier run removed: " + Folder() +
                                            "/Config_120605_00_0C_00.bin"),
              1u);
    EXPECT_EQ(CountContaining(Events(), "configuration file left by an earlier run"), 1u);
}

// A notice, not a failure: a line on standard error under /S, the window's
// status line otherwise, and information in the event log.
TEST_F(ToolFolderRunTest, SeveralImagesTheRunSaysOnceWhichItTookAndWhichItLeft) {
    WriteFile("old.bin", NewImage("120605_00_0C_00"));
    WriteFile("a.BIN", NewImage("120605_00_0C_00"));
    const std::string text = "Several firmware files in the tool folder: using fw.bin, leaving a.BIN, old.bin";

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunTool("/S"), 0);
    std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
    EXPECT_EQ(Occurrences(errors, "VLM318FWUpdate: " + text + "\n"), 1u) << errors;
    EXPECT_EQ(CountContaining(Events(), text), 1u);
    for (const EventRecord& record : EventRecords())
        if (record.text.find(text) != std::string::npos) {
            EXPECT_NE(record.type, kEventTypeError) << record.text;
        }
    EXPECT_EQ(ui.Controls().Text(control::kStatusText), "") << "a silent run has no window";

    WriteFile("board/host0.bin", BoardImage(kOldVersion));
    ui.ExpectAgreement(DialogResult::Ok);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunTool("/R"), 0);
    errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find(text), std::string::npos) << "someone watches the window: " << errors;
    EXPECT_EQ(ui.Controls().Text(control::kStatusText), text);
}

TEST_F(ToolFolderRunTest, OneImageSaysNothing) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Several firmware files"), std::string::npos);
    EXPECT_EQ(ui.Controls().Text(control::kStatusText), "");
}

}  // namespace
}  // namespace vlm::test
