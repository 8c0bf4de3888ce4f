/*
 * Tests the two texts that report the firmware versions of the hosts. FormatVersionLine and
 * FormatDeviceBlock turn one host into text; WriteVersionTextFile puts the lines into the current
 * directory, and WriteDeviceReport puts the blocks into the folder of the executable. AddHost
 * fills the host table that both writers read. Fixtures give a fresh folder and recorded boxes,
 * and FileSizeLimit makes writes fail so that the tests can see that an earlier file survives, no
 * temporary file stays behind and one box is shown.
 */
#include "upgrade/VersionReports.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "ReportTestSupport.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

// A full disk, as the process meets it: every write past the limit fails with
// EFBIG (SIGXFSZ ignored). Works for root too, unlike a read-only folder.
class FileSizeLimit {
public:
    // The limit belongs to the whole process, so the object should live just around the call under
    // test.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Ignored before the limit drops: by default the signal ends the process, and a failing
        // write would never return its error.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        // Lowers the soft limit alone. The hard limit stays, which lets a process without
        // privileges raise the soft one again.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse, so the low limit is gone before the signal gets its earlier
    // handler back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// Only the final file: no temporary file may be left beside it.
std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

using test::CurrentDirectoryScope;
using test::ReadWholeFile;
using test::RecordingBoxes;
using test::TempDir;
using test::WriteWholeFile;

// Appends at the index given by the host count and raises the count last, so the first host gets
// index 0. A test must not add more hosts than Hosts has room for.
void AddHost(CUtility& context, std::uint8_t bus, std::string version, std::string ssid = "1234",
             std::string svid = "5678") {
    HostInfo& host = context.Hosts[context.ucHostCount];
    host.ucIndex = context.ucHostCount;
    host.ucBus = bus;
    host.strVersion = std::move(version);
    host.strSsid = std::move(ssid);
    host.strSvid = std::move(svid);
    ++context.ucHostCount;
}

TEST(VersionLine, PadsTheVersionFieldWithZerosOnTheLeft) {
    struct Case {
        int row;
        std::string version;
        std::string line;
    };
    const Case cases[] = {
        {0, "120605_00_0A_FF", "0:120605_00_0A_FF\r\n"},  // longer than 12: whole
        {1, "0605_00_0A_F", "1:0605_00_0A_F\r\n"},        // exactly 12
        {2, "05_00_0A_F", "2:0005_00_0A_F\r\n"},          // 10: two zeros
        {3, "", "3:000000000000\r\n"},
        {12, "A", "12:00000000000A\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatVersionLine(c.row, c.version), c.line) << c.version;
}

class VersionTextFile : public ::testing::Test {
protected:
    TempDir folder;
    // Declared after folder and so destroyed before it: the process leaves the folder before the
    // destructor of TempDir runs.
    CurrentDirectoryScope inFolder{folder.path()};
    // Names a folder other than the current one, so a file found in the working directory shows
    // that the executable's path plays no part.
    CUtility context{"/elsewhere/VLM318FWUpdate"};
    RecordingBoxes boxes;
    std::filesystem::path file = folder / kVersionTextFileName;
    const BoxRequest cannotWrite = ApplicationBox(std::string(kVersionTextFileName) + " File/Path is not exist");
};

TEST_F(VersionTextFile, TwoHostsGiveThirtyEightBytes) {
    AddHost(context, 3, "120605_00_0A_FF");
    AddHost(context, 4, "120605_00_0A_FF");

    ASSERT_EQ(WriteVersionTextFile(context, boxes), result::kSuccess);

    const std::string content = ReadWholeFile(file);
    EXPECT_EQ(content, "0:120605_00_0A_FF\r\n1:120605_00_0A_FF\r\n");
    // Two bytes for row and colon, 15 for the version and 2 for the line end make 19, and two
    // hosts double that.
    EXPECT_EQ(content.size(), 38u);
}

TEST_F(VersionTextFile, TrimsVersionsInTheHostTableAndPadsShortOnes) {
    AddHost(context, 3, "  5_00_0A_FF\t");
    AddHost(context, 4, "");

    ASSERT_EQ(WriteVersionTextFile(context, boxes), result::kSuccess);

    // The trimmed version has 10 characters, so two zeros go in front; untrimmed it would have 13
    // and get none.
    EXPECT_EQ(ReadWholeFile(file), "0:005_00_0A_FF\r\n1:000000000000\r\n");
    EXPECT_EQ(context.Hosts[0].strVersion, "5_00_0A_FF");
}

TEST_F(VersionTextFile, ReplacesAnEarlierLongerFile) {
    WriteWholeFile(file, std::string(200, 'x'));
    AddHost(context, 3, "120605_00_0A_FF");

    ASSERT_EQ(WriteVersionTextFile(context, boxes), result::kSuccess);

    EXPECT_EQ(ReadWholeFile(file), "0:120605_00_0A_FF\r\n");
}

TEST_F(VersionTextFile, EmptyTableGivesEntityNotFoundAndTouchesNothing) {
    WriteWholeFile(file, "old");

    EXPECT_EQ(WriteVersionTextFile(context, boxes), result::kEntityNotFound);

    EXPECT_EQ(ReadWholeFile(file), "old");
}

TEST_F(VersionTextFile, AFileThatCannotBeWrittenFailsWithTheBox) {
    // A folder under the file's name cannot be replaced by a file.
    std::filesystem::create_directory(file);
    AddHost(context, 3, "120605_00_0A_FF");

    EXPECT_EQ(WriteVersionTextFile(context, boxes), result::kIoError);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(boxes.shown, std::vector<BoxRequest>{cannotWrite});
}

TEST_F(VersionTextFile, FullDiskFailsWithTheBoxAndKeepsTheEarlierFile) {
    WriteWholeFile(file, "0:OLD\r\n");
    AddHost(context, 3, "120605_00_0A_FF");
    AddHost(context, 4, "120605_00_0A_FF");
    // Assigned inside the inner block, so that the limit is lifted before the checks read files or
    // print.
    ResultCode written = 0;
    {
        // One line is 19 bytes and would fit into 20; the second host brings the text to 38 and
        // makes the write fail.
        FileSizeLimit full(20);
        written = WriteVersionTextFile(context, boxes);
    }
    EXPECT_EQ(written, result::kIoError);
    EXPECT_EQ(ReadWholeFile(file), "0:OLD\r\n");
    EXPECT_EQ(NamesIn(folder.path()), std::vector<std::string>{kVersionTextFileName});
    EXPECT_EQ(boxes.shown, std::vector<BoxRequest>{cannotWrite});
}

TEST_F(VersionTextFile, ReadOnlyFileIsNotReplaced) {
    WriteWholeFile(file, "kept");
    test::MakeReadOnly(file);
    AddHost(context, 3, "120605_00_0A_FF");

    // A rename onto the path would need write permission on the folder alone, so this result shows
    // that the file's own mode counts.
    EXPECT_EQ(WriteVersionTextFile(context, boxes), result::kIoError);

    EXPECT_EQ(ReadWholeFile(file), "kept");
    EXPECT_EQ(boxes.shown, std::vector<BoxRequest>{cannotWrite});
}

TEST(DeviceBlock, MatchesTheReportLayout) {
    HostInfo host;
    host.ucBus = 3;
    host.strSsid = "1234";
    host.strSvid = "5678";
    host.strVersion = "120605_00_0A_FF";

    EXPECT_EQ(FormatDeviceBlock(0, host),
              "=====Device[00]============\r\n"
              "Bus:03 Device:00 Function:00\r\n"
              "SSID:1234 SVID:5678\r\n"
              "Version:120605_00_0A_FF\r\n");
}

TEST(DeviceBlock, PadsIdentifiersWithZeros) {
    HostInfo host;
    // Bus, device and function are printed in decimal with two digits: 10 gives 10, not 0A.
    host.ucBus = 10;
    host.ucDevice = 31;
    host.ucFunction = 7;
    host.strSsid = "";
    host.strSvid = "1b";

    // Identifiers are filled up to four characters, the empty one to 0000, and letters keep their
    // case; the empty version is not padded here, unlike in the version line.
    EXPECT_EQ(FormatDeviceBlock(3, host),
              "=====Device[03]============\r\n"
              "Bus:10 Device:31 Function:07\r\n"
              "SSID:0000 SVID:001b\r\n"
              "Version:\r\n");
}

class DeviceReport : public ::testing::Test {
protected:
    TempDir folder;
    CUtility context{(folder / "VLM318FWUpdate").string()};
    RecordingBoxes boxes;
    std::filesystem::path file = folder / "report.txt";
};

TEST_F(DeviceReport, WritesOneBlockPerHostIntoTheExecutablesFolder) {
    AddHost(context, 3, "120605_00_0A_FF");
    AddHost(context, 4, "120605_00_0A_FF", "", "");

    EXPECT_TRUE(WriteDeviceReport(context, "report.txt", boxes));

    EXPECT_EQ(ReadWholeFile(file),
              "=====Device[00]============\r\nBus:03 Device:00 Function:00\r\nSSID:1234 SVID:5678\r\n"
              "Version:120605_00_0A_FF\r\n"
              "=====Device[01]============\r\nBus:04 Device:00 Function:00\r\nSSID:0000 SVID:0000\r\n"
              "Version:120605_00_0A_FF\r\n");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(DeviceReport, ReplacesAnEarlierReport) {
    WriteWholeFile(file, std::string(500, 'x'));
    AddHost(context, 3, "120605_00_0A_FF");

    EXPECT_TRUE(WriteDeviceReport(context, "report.txt", boxes));

    // Equality with the block also shows that none of the 500 earlier bytes is left behind the
    // shorter text.
    EXPECT_EQ(ReadWholeFile(file), FormatDeviceBlock(0, context.Hosts[0]));
}

TEST_F(DeviceReport, ReadOnlyReportShowsTheBoxAndIsLeftUnchanged) {
    WriteWholeFile(file, "old report");
    test::MakeReadOnly(file);
    AddHost(context, 3, "120605_00_0A_FF");

    EXPECT_FALSE(WriteDeviceReport(context, "report.txt", boxes));

    EXPECT_EQ(ReadWholeFile(file), "old report");
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0], ApplicationBox(file.string() + " File/Path is not exist"));
}

TEST_F(DeviceReport, FullDiskShowsTheBoxAndKeepsTheEarlierReport) {
    WriteWholeFile(file, "old report");
    AddHost(context, 3, "120605_00_0A_FF");
    // Starts as true so that the check cannot pass without the result of the call.
    bool written = true;
    {
        // The first line of a block is already longer than 20 bytes, so one host is enough here.
        FileSizeLimit full(20);
        written = WriteDeviceReport(context, "report.txt", boxes);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(ReadWholeFile(file), "old report");
    EXPECT_EQ(NamesIn(folder.path()), std::vector<std::string>{"report.txt"});
    EXPECT_EQ(boxes.shown, std::vector<BoxRequest>{ApplicationBox(file.string() + " File/Path is not exist")});
}

TEST_F(DeviceReport, FullDiskLeavesNoEmptyReportWhereThereWasNone) {
    AddHost(context, 3, "120605_00_0A_FF");
    {
        FileSizeLimit full(20);
        EXPECT_FALSE(WriteDeviceReport(context, "report.txt", boxes));
    }
    EXPECT_TRUE(NamesIn(folder.path()).empty());
    EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST(DeviceReportName, NamesOfFilesTheRunNeedsAreRefused) {
    TempDir folder;
    CUtility context{(folder / "VLM318FWUpdate").string()};
    // Names ending in .bin are refused whatever the letter case, also below a subfolder, and
    // ./VLM318FWUpdate counts as the executable itself. A longer ending such as .rtf.txt passes,
    // and so does bin without a dot.
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"report.txt", false}, {"fw.bin", true},  {"FW.BIN", true},         {"sub/old.Bin", true},
        {"VLM318FWUpdate", true}, {"./VLM318FWUpdate", true}, {"License_Agreement.rtf", true},
        {"License_Agreement.rtf.txt", false}, {"bin", false},
    };
    for (const auto& c : cases) {
        auto box = RefuseDeviceReportName(context, c.name, "License_Agreement.rtf");
        EXPECT_EQ(box.has_value(), c.refused) << c.name;
        if (box) { EXPECT_EQ(*box, ApplicationBox(std::string(c.name) + " " + kReportNameRefusedText)); }
    }
}

TEST_F(DeviceReport, UnwritableFolderGivesFalseWithoutThrowing) {
    // The folder "missing" is never created, so there is no place to write the report.
    CUtility nowhere{(folder / "missing" / "VLM318FWUpdate").string()};
    AddHost(nowhere, 3, "120605_00_0A_FF");

    EXPECT_FALSE(WriteDeviceReport(nowhere, "report.txt", boxes));
    EXPECT_EQ(boxes.shown.size(), 1u);
}

}  // namespace
}  // namespace vlm
