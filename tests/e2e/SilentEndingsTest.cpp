// Every way a silent run can fail, on the real executable and an emulated
// board: the exit code, and a line on standard error that says what failed,
// with standard output sent elsewhere (as "VLM318FWUpdate /S > log" does).
// Also the lines of a silent run that is no failure, the console's summary at
// the end of a run, and the modes of the report files.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ToolFolder.h"
#include "image/ImageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/ExampleFiles.h"
#include "support/Files.h"
#include "support/TextSearch.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the tool as a script would and checks what can be learned from outside: exit code, standard
// error and, where it matters, standard output and report files. An Ending row pairs arguments and
// a change to the folder with the code and text expected. Each row gets its own ToolFolder, is
// arranged before Run, and is judged by HasLineWith or, where nothing else may be said, by
// counting the program's prefix. The remaining tests drive ToolFolder directly for the controller
// limit, a second instance, report names, quiet success, the console summary and file modes.
struct Ending {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(ToolFolder&)> arrange;
    int exitCode;
    std::string stderrLine;  // a line of standard error holds this text
};

// Goes line by line, so prefix and part must stand in the same line. Empty text gives false, and a
// part that holds a newline is never found.
bool HasLineWith(const std::string& text, const std::string& part) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then becomes size + 1
        // and the loop ends.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind("VLM318FWUpdate: ", 0) == 0 && line.find(part) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

void SetFaults(ToolFolder& t, std::size_t controller, json faults) {
    // The list is replaced as a whole. In a call, {{{"kind", "unknown_id"}}} reads as an array of
    // one object; with one pair of braces fewer it would be a bare object.
    t.scenario["controllers"][controller]["faults"] = std::move(faults);
}

// The failure endings of a run, each as a silent run meets it.
TEST(SilentEndings, EveryFailedEndSaysWhyOnStandardError) {
    // The texts name the failing step and often its code, so a run that exits with the right code
    // for the wrong reason still fails its row. The unknown_id fault stands in two rows: on
    // controller 0 it stops the carry-over, on controller 1 it shows when that flash part is
    // identified.
    const std::vector<Ending> endings = {
        {"board check", {"/S", "/NNoSuchBoard"},
         [](ToolFolder& t) {
             // Neither string holds NoSuchBoard. The expected text stops after "-4, ", which
             // leaves the wording behind the code open.
             t.scenario["smbios"] = {{"baseboard", {{"manufacturer", "Velmont Boards"}, {"product", "VB-318 Pro"}}}};
         },
         1, "CheckBoardProduct: the board's SMBIOS strings do not hold the product string \"NoSuchBoard\" (-4, "},
        {"no controller at the address", {"/S", "/P", "9:0:0"}, nullptr, 1,
         "ScanPciBus: no VLM318x controller found at 0000:09:00.0"},
        {"no image", {"/S"}, [](ToolFolder& t) { fs::remove(t.dir / "fw.bin"); }, 1,
         "Can't Find Firmware file ! (no *.bin or *.BIN file in "},
        {"image too large to load", {"/S"},
         [](ToolFolder& t) { t.WriteImage("fw.bin", std::vector<std::uint8_t>(0x20001, 0xFF)); }, 1,
         "fw.bin (-8, Insufficient memory)"},
        {"image check", {"/S"},
         [](ToolFolder& t) {
             // The version is the usual one and only the sum is spoiled, so the run has to find
             // and load the file before it fails.
             t.WriteImage("fw.bin", ImageBuilder().Version(kImageVersion).CorruptHeaderSum().Build());
         },
         1, "fw.bin: the header sum check fails (-3, Data not match)"},
        {"carry-over", {"/S"}, [](ToolFolder& t) { SetFaults(t, 0, {{{"kind", "unknown_id"}}}); }, 1,
         "vCreateConfigRomFile Failed!!"},
        {"already latest with /L", {"/S", "/L"},
         [](ToolFolder& t) {
             // Both flashes are raised to the image's version, which leaves no older controller on
             // the board.
             t.WriteBoardFlash("host0.bin", kImageVersion);
             t.WriteBoardFlash("host1.bin", kImageVersion);
         },
         1, "Firmware(120605_00_0B_00) is last version!! (-3, Data not match)"},
        {"flash part unknown", {"/S"}, [](ToolFolder& t) { SetFaults(t, 1, {{{"kind", "unknown_id"}}}); }, 1,
         "0000:04:00.0  120605_00_0A_00 -> 120605_00_0B_00  failed at identify (Identify_SPIRom: -1, IO error)"},
        {"bytes that never program", {"/S"},
         [](ToolFolder& t) {
             // The four bytes 0x1000 to 0x1003 keep wrong values, so the fault comes to light at
             // the compare step, with code -6.
             SetFaults(t, 1, {{{"kind", "stuck_bits"}, {"address", "0x1000"}, {"length", 4}, {"mask", "FF"}}});
         },
         1, "0000:04:00.0  120605_00_0A_00 -> 120605_00_0B_00  failed at compare (Update_Firmware: -6, Verify error)"},
        {"controller stops answering at erase", {"/S"},
         [](ToolFolder& t) { SetFaults(t, 0, {{{"kind", "stops_answering"}, {"command", "30"}}}); }, 1,
         "0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  failed at erase (Update_Firmware: -1, IO error)"},
        {"running version differs", {"/S"},
         [](ToolFolder& t) { SetFaults(t, 1, {{{"kind", "version_override"}, {"version", "990101_00_00_01"}}}); },
         1, "failed at version check (-2, FW Unmatch), it runs 990101_00_00_01"},
        {"controller left out by /I", {"/S", "/I", "1234/5678"}, nullptr, 1,
         "0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  skipped (its subsystem IDs 3182/7e4d differ from /I "
         "1234/5678)"},
        {"verify finds another flash", {"/S", "/V"}, nullptr, 1,
         "0000:03:00.0  120605_00_0A_00 compared with 120605_00_0B_00  failed at compare (Verify_Firmware: -6, "
         "Verify error)"},
        {"driver", {"/S"}, [](ToolFolder& t) { t.scenario["faults"] = {{{"kind", "driver_not_loaded"}}}; }, 226,
         "the emulated I/O driver does not load"},
        {"refused report name", {"/S", "/T", "fw.bin"}, nullptr, 1, "fw.bin may not be the report file"},
        {"version file that cannot be written", {"/S", "/O"},
         [](ToolFolder& t) {
             // Written before the mode is cut, since afterwards the file could not be opened for
             // writing here either.
             std::ofstream(t.dir / "VLM318xVersion.txt") << "kept";
             // Owner-read alone keeps the tool from opening the existing file for writing. Mode
             // bits do not bind root, so the row counts on an ordinary user.
             fs::permissions(t.dir / "VLM318xVersion.txt", fs::perms::owner_read, fs::perm_options::replace);
         },
         1, "VLM318xVersion.txt File/Path is not exist"},
        {"command line", {"/S", "/p"}, nullptr, 246, "Please Input PCI Address Parameter Bus:Device:Function!!!"},
        // The parser stops at /N before it reads /S, which an underscore splits.
        {"command line before /S is read", {"/N", " ", "/_S"}, nullptr, 246, "Please Input product string!!!"},
    };
    // A new folder for each row keeps faults and flash contents from reaching the next. The EXPECT
    // checks let later rows run after a failure, so the messages carry the row's name.
    for (const Ending& ending : endings) {
        ToolFolder t;
        if (ending.arrange) ending.arrange(t);
        const ProgramResult run = t.Run(ending.arguments);
        EXPECT_EQ(run.exitCode, ending.exitCode) << ending.name << "\n" << run.err;
        EXPECT_TRUE(HasLineWith(run.err, ending.stderrLine))
            << ending.name << ": no line with \"" << ending.stderrLine << "\" in:\n"
            << run.err;
    }
}

// Not failures, yet a script must learn of them.
TEST(SilentEndings, FifthControllerIsNamedOnceAndTheRunGoesOn) {
    ToolFolder t;
    // The default controllers are dropped and buses 3 to 7 put in, five in all, so bus 7 is the
    // one past the limit of four.
    t.scenario["controllers"] = json::array();
    for (int bus = 3; bus <= 7; ++bus) {
        t.WriteBoardFlash("host" + std::to_string(bus) + ".bin", kBoardVersion);
        t.scenario["controllers"].push_back(Controller(bus, "host" + std::to_string(bus) + ".bin"));
    }
    const ProgramResult run = t.Run({"/S"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Occurrences(run.err, "VLM318FWUpdate: at most four controllers; 0000:07:00.0 left alone\n"), 1u)
        << run.err;
    // Counting the bare prefix shows that the line above is the program's only message; another of
    // any wording would make this 2.
    EXPECT_EQ(Occurrences(run.err, "VLM318FWUpdate: "), 1u) << run.err;
}

TEST(SilentEndings, SecondInstanceNamesTheInstanceThatWrites) {
    ToolFolder t;
    t.scenario["instances"] = {{{"pid", 4100}, {"name", "VLM318FWUpdate"}, {"writing", true}}, {{"self", true}}};
    const ProgramResult run = t.Run({"/S"});
    EXPECT_EQ(run.exitCode, 0);
    // The whole text is compared: it must name pid 4100 from the scenario, and nothing may follow.
    EXPECT_EQ(run.err,
              "VLM318FWUpdate: The instance 4100 is writing a controller's flash; this instance ends without "
              "touching the controllers.\n");
}

// Runs that end without updating a controller they found, and no failure
// code to tell it: a line says why.
TEST(SilentEndings, NothingDoneIsSaid) {
    // Here stderrLine is the complete message, because the loop adds prefix and newline and counts
    // exact matches. The licence row passes no /S; the agreement file in the folder brings up the
    // question.
    const std::vector<Ending> endings = {
        {"USB device, the question not answered", {"/S"},
         [](ToolFolder& t) {
             json& first = t.scenario["controllers"][0];
             first["description"] = "Velmont XHCI Controller";
             first["usb"] = json::parse(R"([{"ports": 4, "devices": [{"port": 1, "name": "stick"}]}])");
         },
         0, "USB devices are plugged into the controllers' ports and the question was answered Abort (or not at all); "
            "nothing was updated"},
        {"licence declined", {},
         [](ToolFolder& t) { fs::copy_file(ExampleAgreementPath(), t.dir / "License_Agreement.rtf"); }, 246,
         "the licence agreement was declined; nothing was updated"},
    };
    for (const Ending& ending : endings) {
        ToolFolder t;
        // Called without a null check, so a row in this table must have an arrange function.
        ending.arrange(t);
        const ProgramResult run = t.Run(ending.arguments);
        EXPECT_EQ(run.exitCode, ending.exitCode) << ending.name << "\n" << run.err;
        EXPECT_EQ(Occurrences(run.err, "VLM318FWUpdate: " + ending.stderrLine + "\n"), 1u) << ending.name << "\n" << run.err;
        // With the exact line found once and the prefix once, no other message of the program can
        // be there.
        EXPECT_EQ(Occurrences(run.err, "VLM318FWUpdate: "), 1u) << ending.name << "\n" << run.err;
    }
}

// An absolute /T name is written exactly there, a relative one in the tool
// folder; a name that climbs out of it or holds a control character is
// refused; a report that cannot be written names the path tried.
TEST(SilentEndings, DeviceReportGoesWhereItsNameSays) {
    ToolFolder t;
    // Lies outside the tool folder, so an absolute name can be told from one resolved against that
    // folder.
    TempDir elsewhere;
    // Made beforehand, so that the row for sub/report.txt tests the name and not a missing folder.
    fs::create_directory(t.dir / "sub");
    struct Case {
        std::string name;
        int exitCode;
        fs::path written;        // empty: no report anywhere
        std::string stderrLine;  // empty: none
    };
    // A refused name makes the run exit with 1, while an acceptable name in a missing folder is
    // reported but leaves 0. Code and message are therefore set separately.
    const std::vector<Case> cases = {
        {(elsewhere / "report_1.txt").string(), 0, elsewhere / "report_1.txt", ""},
        {"sub/report.txt", 0, t.dir / "sub" / "report.txt", ""},
        {"../escaped.txt", 1, {}, "../escaped.txt may not be the report file: a relative name stays inside the tool folder"},
        {"bad\nname.txt", 1, {}, "may not be the report file: it holds control characters"},
        {(elsewhere / "missing" / "report.txt").string(), 0, {},
         (elsewhere / "missing" / "report.txt").string() + " File/Path is not exist"},
    };
    for (const Case& c : cases) {
        const ProgramResult run = t.Run({"/S", "/T", c.name});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        if (!c.written.empty()) {
            EXPECT_NE(ReadWholeFile(c.written).find("Version:120605_00_0B_00"), std::string::npos) << c.name;
            // The rows share one tool folder, so a report is removed before the next run.
            fs::remove(c.written);
        }
        // This is where ../escaped.txt would land if taken relative to the tool folder; it is
        // looked for after each row.
        EXPECT_FALSE(fs::exists(t.dir.path().parent_path() / "escaped.txt"));
        // Works both ways: a row without a text demands an empty standard error, a row with one
        // demands that something was said.
        EXPECT_EQ(run.err.empty(), c.stderrLine.empty()) << c.name << "\n" << run.err;
        if (!c.stderrLine.empty()) {
            EXPECT_TRUE(HasLineWith(run.err, c.stderrLine)) << c.name << "\n" << run.err;
        }
    }
}

// With both streams empty on success, a script can take any output of a silent run as news.
TEST(SilentEndings, SuccessfulSilentRunIsQuiet) {
    ToolFolder t;
    const ProgramResult run = t.Run({"/S"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
}

// An attended console run ends with one line per controller.
TEST(SilentEndings, ConsoleRunEndsWithOneLinePerController) {
    ToolFolder t;
    SetFaults(t, 1, {{{"kind", "stuck_bits"}, {"address", "0x1000"}, {"length", 4}, {"mask", "FF"}}});
    const ProgramResult run = t.Run({"/M", "/R"});
    EXPECT_EQ(run.exitCode, 1);
    // The leading newline and the joined text demand two neighbouring lines in address order, so
    // the failed controller does not hide the good one.
    EXPECT_NE(run.out.find("\n0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  OK\n"
                           "0000:04:00.0  120605_00_0A_00 -> 120605_00_0B_00  failed at compare "
                           "(Update_Firmware: -6, Verify error)\n"),
              std::string::npos)
        << run.out;
    // Progress rows must not use this address form, or the count would rise above 1.
    EXPECT_EQ(Occurrences(run.out, "0000:04:00.0  "), 1u) << run.out;
}

// Reports are for whoever collects them: readable by all, whatever the umask.
TEST(SilentEndings, ReportsAreReadableByAll) {
    ToolFolder t;
    // Both runs inherit this mask, which would cut a plain 0666 to 0600 and shut other users out.
    const mode_t previous = umask(077);
    const ProgramResult update = t.Run({"/S", "/T", "report.txt"});
    const ProgramResult versions = t.Run({"/S", "/O"});
    // Restored ahead of the ASSERT lines, which could leave the test early and pass the mask on to
    // later tests.
    umask(previous);
    ASSERT_EQ(update.exitCode, 0) << update.err;
    ASSERT_EQ(versions.exitCode, 0) << versions.err;
    for (const char* name : {"report.txt", "VLM318xVersion.txt"}) {
        const auto perms = fs::status(t.dir / name).permissions();
        // 0644 lets the owner write and everyone read; the equality also rules out further bits
        // such as execute.
        EXPECT_EQ(static_cast<unsigned>(perms), 0644u) << name;
    }
}

}  // namespace
}  // namespace vlm::test
