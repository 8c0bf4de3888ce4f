/*
 * Runs CheckFileExists on a writable file, a folder, a missing file and a file without write bits.
 * A fixture builds a fresh temporary folder before each test, and RecordingBoxes stands in for the
 * screen, so the tests see both the returned bool and the boxes. The first argument of the check
 * decides whether a failure shows a box; the returned value is the same either way.
 */
#include "upgrade/FileChecks.h"

#include <gtest/gtest.h>

#include "ReportTestSupport.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

using test::RecordingBoxes;
using test::TempDir;

class FileCheck : public ::testing::Test {
protected:
    TempDir folder;
    RecordingBoxes boxes;
    std::string missing = (folder / "missing.bin").string();
    std::string writable = (folder / "Config.bin").string();
    std::string readOnly = (folder / "report.txt").string();

    void SetUp() override {
        test::WriteWholeFile(writable, "x");
        test::WriteWholeFile(readOnly, "x");
        // Comes after the write, since the permission change needs an existing file.
        test::MakeReadOnly(readOnly);
    }
};

TEST_F(FileCheck, ReadableAndWritableFileOrFolderPasses) {
    EXPECT_TRUE(CheckFileExists(true, writable, boxes));
    EXPECT_TRUE(CheckFileExists(true, folder.path().string(), boxes));
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(FileCheck, MissingPathFailsWithTheBoxOnlyWhenAsked) {
    EXPECT_FALSE(CheckFileExists(false, missing, boxes));
    EXPECT_TRUE(boxes.shown.empty());

    EXPECT_FALSE(CheckFileExists(true, missing, boxes));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0], ApplicationBox(missing + " File/Path is not exist"));
}

// Root may write any file, yet a file without write permission bits counts as
// read-only for every user (the tests run as root in CI too).
TEST_F(FileCheck, ReadOnlyFileFailsForEveryUserWithTheSameText) {
    EXPECT_FALSE(CheckFileExists(false, readOnly, boxes));
    EXPECT_TRUE(boxes.shown.empty());

    EXPECT_FALSE(CheckFileExists(true, readOnly, boxes));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, readOnly + " File/Path is not exist");
}

}  // namespace
}  // namespace vlm
