// Whole runs on the emulated board started with the arguments as the process
// gets them: a value given as its own argument is taken whole, and a /P
// address names exactly one device or none.

#include "run/RunFixture.h"

namespace vlm::test {
namespace {

using CommandLineRunTest = RunFixture;

// Before, the slashes of the path turned on /U and /R and the name lost its
// underscore and its folders; with a later /V the name took " /V" as well.
TEST_F(CommandLineRunTest, ReportPathAfterItsOwnSwitchIsTakenWhole) {
    std::filesystem::create_directories(std::filesystem::path(Folder()) / "u" / "r");
    EXPECT_EQ(RunTool({"/S", "/T", "u/r/report_1.txt", "/M"}), 0);
    EXPECT_TRUE(Exists("u/r/report_1.txt"));
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
}

TEST_F(CommandLineRunTest, LinuxAddressProgramsOnlyThatController) {
    EXPECT_EQ(RunTool({"/S", "/P", "0000:04:00.0"}), 0);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
    EXPECT_EQ(FlashVersion("host1.bin"), kNewVersion);
}

// 03:00.7 was read as function 0: the controller at 03:00.0 was programmed.
TEST_F(CommandLineRunTest, AddressOfNoControllerProgramsNothing) {
    for (const char* address : {"03:00.7", "0000:03:00.1", "3:0:1"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(RunTool({"/S", "/P", address}), 1);
        EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
        EXPECT_EQ(FlashVersion("host1.bin"), kOldVersion);
    }
}

TEST_F(CommandLineRunTest, RefusedAddressStopsBeforeAnyDevice) {
    ui.ExpectBox(WindowBox("Please Input PCI Address Parameter Bus:Device:Function!!! ", "Error"), BoxAnswer::Ok);
    EXPECT_EQ(RunTool({"/S", "/P", "03:00.8"}), 246);
    EXPECT_EQ(FlashVersion("host0.bin"), kOldVersion);
}

}  // namespace
}  // namespace vlm::test
