// Starts the real executable in a temporary tool folder against an emulated
// board and checks exit codes, files and what it printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vlm::test {
namespace {

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() {
        std::filesystem::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
#ifdef VLM_PROGRAM_HAS_QT
        // The window part beside the executable, as both packages install it.
        std::filesystem::copy_file(std::string(VLM_BINARY_DIR) + "/libvlm318-window.so", dir / "libvlm318-window.so");
#endif
        std::filesystem::create_directory(dir / "board");
        Write("fw.bin", ImageBuilder().Version("120605_00_0B_00").CodeSize(8192).Build());
        Write("board/host0.bin", ImageBuilder().Version("120605_00_0A_00").HeaderLength(200).CodeSize(8192).Build());
        scenario = {{"controllers",
                     {{{"bus", 3}, {"device", 0}, {"function", 0},
                       {"flash", {{"jedec", "EF3013"}, {"file", "host0.bin"}}},
                       {"description", "Velmont XHCI Controller"}}}}};
    }

    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    ProgramResult Run(const std::vector<std::string>& arguments) {
        return RunWithEnvironment(arguments, {"VLM318_UI=console"});
    }

    ProgramResult RunWithEnvironment(const std::vector<std::string>& arguments, std::vector<std::string> environment) {
        std::ofstream(dir / "board" / "board.json") << scenario.dump();
        environment.push_back("VLM318_EMULATE=" + (dir / "board" / "board.json").string());
        environment.push_back("VLM318_TIME_SCALE=0");
        return RunProgram((dir / "VLM318FWUpdate").string(), arguments, environment);
    }

    std::string ReadFile(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string VersionFile() {
        std::ifstream in(dir / "VLM318xVersion.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir dir;
    nlohmann::json scenario;
};

TEST_F(EndToEnd, SilentUpdateThenVersionFile) {
    ProgramResult update = Run({"/S"});
    EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
    ProgramResult versions = Run({"/S", "/O"});
    EXPECT_EQ(versions.exitCode, 0) << versions.err;
    EXPECT_EQ(VersionFile(), "0:120605_00_0B_00\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "Config_120605_00_0B_00.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir / "board" / "board.state.json"));
}

TEST_F(EndToEnd, MissingImagePrintsItsBoxAndExitsWithOne) {
    std::filesystem::remove(dir / "fw.bin");
    ProgramResult run = Run({"/S"});
    EXPECT_EQ(run.exitCode, 1);
    // Standard output is a pipe here, so the error box goes to standard error.
    EXPECT_NE(run.err.find("[Error] Can't Find Firmware file !"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Can't Find Firmware file !"), std::string::npos) << run.out;
}

TEST_F(EndToEnd, LicenceNotAcceptedAtEndOfInputExitsWith246) {
    ProgramResult run = Run({});
    EXPECT_EQ(run.exitCode, 246) << run.out << run.err;
}

TEST_F(EndToEnd, DriverThatDoesNotLoadExitsWith226) {
    scenario["faults"] = {{{"kind", "driver_not_loaded"}}};
    EXPECT_EQ(Run({"/S"}).exitCode, 226);
}

// What "sudo ./VLM318FWUpdate" meets on a desktop: a display named but not
// reachable. Qt would abort; the tool says so in one line and uses the console.
TEST_F(EndToEnd, DisplayThatCannotBeOpenedFallsBackToTheConsole) {
    const std::string runtimeDir = (dir / "runtime").string();
    std::filesystem::create_directory(runtimeDir);
    const std::vector<std::vector<std::string>> environments = {
        {"DISPLAY=:93", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE=x11", "VLM318_UI="},
        {"DISPLAY=", "WAYLAND_DISPLAY=vlm-no-compositor", "XDG_RUNTIME_DIR=" + runtimeDir, "QT_QPA_PLATFORM=",
         "XDG_SESSION_TYPE=wayland", "VLM318_UI="},
        // Qt's platform named with options: still the console, not Qt's abort.
        {"DISPLAY=:93", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb:dpi=96", "XDG_SESSION_TYPE=x11", "VLM318_UI="},
    };
    for (const auto& environment : environments) {
        const std::string named = environment[0] == "DISPLAY=" ? environment[1] : environment[0];
        std::string platform;
        for (const std::string& entry : environment)
            if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0) platform = entry.substr(entry.find('=') + 1);
        ProgramResult usage = RunWithEnvironment({"/?"}, environment);
        EXPECT_EQ(usage.exitCode, 246) << named << usage.err;
        EXPECT_NE(usage.out.find("Usage: VLM318FWUpdate  [/? | /T"), std::string::npos) << named << usage.out;
        ProgramResult update = RunWithEnvironment({"/S"}, environment);
        EXPECT_EQ(update.exitCode, 0) << named << update.out << update.err;
#ifdef VLM_PROGRAM_HAS_QT
        const std::string line =
            platform.empty() ? "VLM318FWUpdate: cannot open the display (" + named + "); using the console\n"
                             : "VLM318FWUpdate: cannot open the display of QT_QPA_PLATFORM=" + platform +
                                   "; using the console\n";
        EXPECT_EQ(update.err, line) << named;
#endif
    }
}

// Lines written before the run exists carry the tool's name like every other.
TEST_F(EndToEnd, ALineBeforeTheRunCarriesTheToolsName) {
    ProgramResult usage = RunWithEnvironment({"/?"}, {"VLM318_UI=console", "VLM318_TIME_SCALE=fast"});
    EXPECT_EQ(usage.exitCode, 246) << usage.out << usage.err;
    EXPECT_EQ(usage.err, "VLM318FWUpdate: VLM318_TIME_SCALE=\"fast\" is not a number from 0 to 100; pauses keep their "
                         "length (factor 1)\n");
}

// The window is a part of its own: where it is missing or not to be trusted
// the tool says so in one line and runs in the console; where no display is
// named it is not even looked for.
TEST_F(EndToEnd, WindowPartMissingOrUntrustedLeavesTheConsole) {
    const std::filesystem::path part = dir / "libvlm318-window.so";
    const std::vector<std::string> desktop = {"DISPLAY=:93", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "VLM318_UI="};
    const std::string prefix = "VLM318FWUpdate: no window: ";
    const std::string suffix = "; using the console\n";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "libvlm318-window.so is not installed beside the program"},
        {"link",
         [&] {
             Write("elsewhere.so", {0x7F, 'E', 'L', 'F'});
             std::filesystem::create_symlink(dir / "elsewhere.so", part);
         },
         "libvlm318-window.so is a symbolic link"},
        {"writable by others",
         [&] {
             Write("libvlm318-window.so", {0x7F, 'E', 'L', 'F'});
             std::filesystem::permissions(part, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
         },
         "libvlm318-window.so may be changed by other users"},
        {"no shared object", [&] { Write("libvlm318-window.so", {'n', 'o'}); }, "cannot load libvlm318-window.so ("},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(part);
        c.plant();
        ProgramResult run = RunWithEnvironment({"/S"}, desktop);
        EXPECT_EQ(run.exitCode, 0) << c.name << run.out << run.err;
        EXPECT_EQ(run.err.rfind(prefix + c.problem, 0), 0U) << c.name << ": " << run.err;
        EXPECT_TRUE(run.err.ends_with(suffix)) << c.name << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    }
    ProgramResult headless = RunWithEnvironment({"/S"}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "VLM318_UI="});
    EXPECT_EQ(headless.exitCode, 0) << headless.out << headless.err;
    EXPECT_EQ(headless.err, "");
}

// The report may not replace a file the tool needs: refused before anything
// is programmed.
TEST_F(EndToEnd, ReportNameOfTheImageOrProgramIsRefused) {
    const std::string image = ReadFile("fw.bin");
    const std::string program = ReadFile("VLM318FWUpdate");
    for (const std::string name : {"fw.bin", "FW.BIN", "VLM318FWUpdate"}) {
        ProgramResult run = Run({"/S", "/T", name});
        EXPECT_EQ(run.exitCode, 1) << name << run.out << run.err;
        // A silent run shows no box: the refusal is a line on standard error.
        EXPECT_NE(run.err.find("VLM318FWUpdate: " + name + " may not be the report file"), std::string::npos)
            << run.err;
    }
    EXPECT_TRUE(ReadFile("fw.bin") == image);
    EXPECT_TRUE(ReadFile("VLM318FWUpdate") == program);
    EXPECT_FALSE(std::filesystem::exists(dir / "FW.BIN"));
}

// Written whole or not at all: a read-only version file stays as it was.
TEST_F(EndToEnd, ReadOnlyVersionFileIsKeptAndTheRunFails) {
    std::ofstream(dir / "VLM318xVersion.txt") << "kept";
    std::filesystem::permissions(dir / "VLM318xVersion.txt", std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);
    ProgramResult run = Run({"/S", "/O"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("VLM318FWUpdate: VLM318xVersion.txt File/Path is not exist"), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile("VLM318xVersion.txt"), "kept");
}

TEST_F(EndToEnd, BadScenarioNamesTheFileAndExitsNonzero) {
    std::ofstream(dir / "board" / "bad.json") << "{ not json";
    ProgramResult run = RunProgram((dir / "VLM318FWUpdate").string(), {"/S"},
                                   {"VLM318_EMULATE=" + (dir / "board" / "bad.json").string()});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("bad.json"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vlm::test
