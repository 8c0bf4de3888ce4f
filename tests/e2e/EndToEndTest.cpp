// Starts the real executable in a temporary tool folder against an emulated
// board and checks exit codes, files and what it printed.

#include <gtest/gtest.h>

#include <filesystem>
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
        std::ofstream(dir / "board" / "board.json") << scenario.dump();
        return RunProgram((dir / "VLM318FWUpdate").string(), arguments,
                          {"VLM318_EMULATE=" + (dir / "board" / "board.json").string(), "VLM318_UI=console",
                           "VLM318_TIME_SCALE=0"});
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
    EXPECT_NE(run.out.find("Can't Find Firmware file !"), std::string::npos) << run.out;
}

TEST_F(EndToEnd, LicenceNotAcceptedAtEndOfInputExitsWith246) {
    ProgramResult run = Run({});
    EXPECT_EQ(run.exitCode, 246) << run.out << run.err;
}

TEST_F(EndToEnd, DriverThatDoesNotLoadExitsWith226) {
    scenario["faults"] = {{{"kind", "driver_not_loaded"}}};
    EXPECT_EQ(Run({"/S"}).exitCode, 226);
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
