// The real executable on an emulated board, with a FIFO named like an image
// in its folder. Opening a FIFO for reading waits for a writer for good, and
// a process stuck in that open could not even be ended by SIGTERM: the run
// must pass it (it is no image) and stay endable.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/ChildProcess.h"
#include "support/FlashCheck.h"
#include "support/TempDir.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "120605_00_0A_00";
constexpr const char* kNew = "120605_00_0B_00";
// Far above a run on the emulated board without pauses; only a hang reaches it.
constexpr std::chrono::seconds kHangLimit{20};

class PlantedImageFifo : public ::testing::Test {
protected:
    PlantedImageFifo() {
        fs::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        fs::create_directory(dir / "board");
        // The FIFO sorts first, so it is the first candidate of the "*.bin"
        // pass; the search then goes on with "*.BIN".
        EXPECT_EQ(::mkfifo((dir / "a.bin").c_str(), 0600), 0);
        Write("FW.BIN", ImageBuilder().Version(kNew).CodeSize(8192).Build());
        Write("board/host0.bin", ImageBuilder().Version(kOld).HeaderLength(200).CodeSize(8192).Build());
        scenario = {{"controllers",
                     {{{"bus", 3}, {"device", 0}, {"function", 0},
                       {"flash", {{"jedec", "EF3013"}, {"file", "host0.bin"}}},
                       {"description", "Velmont XHCI Controller"},
                       {"usb", {{{"ports", 4}}}}}}}};
    }

    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> Read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Environment() {
        std::ofstream(dir / "board" / "board.json") << scenario.dump();
        return {"VLM318_EMULATE=" + (dir / "board" / "board.json").string(), "VLM318_UI=console",
                "VLM318_TIME_SCALE=0"};
    }

    TempDir dir;
    nlohmann::json scenario;
};

TEST_F(PlantedImageFifo, RunPassesItAndProgramsTheImage) {
    ChildProcess tool((dir / "VLM318FWUpdate").string(), {"/M", "/R"}, Environment());
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(tool.WaitForOutput(" 100%", kHangLimit)) << "hung?\n" << tool.Output() << tool.Errors();
    const ChildProcess::Ending ending = tool.Wait();
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.exitCode, 0) << tool.Output() << tool.Errors();
    EXPECT_EQ(CompleteImageVersion(Read("board/host0.bin")), std::optional<std::string>(kNew));
}

// Held at the USB question, after the image search: SIGTERM ends the process
// normally, with nothing programmed.
TEST_F(PlantedImageFifo, SigtermEndsTheRunThatPassedIt) {
    scenario["controllers"][0]["usb"][0]["devices"] = {{{"port", 1}, {"name", "stick"}}};
    ChildProcess tool((dir / "VLM318FWUpdate").string(), {"/M", "/R"}, Environment());
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(tool.WaitForOutput("(a)bort, (r)etry, (i)gnore? ", kHangLimit))
        << "hung?\n" << tool.Output() << tool.Errors();
    tool.Signal(SIGTERM);
    const ChildProcess::Ending ending = tool.Wait();
    EXPECT_TRUE(ending.exited) << "ended by signal " << ending.signal;
    EXPECT_EQ(CompleteImageVersion(Read("board/host0.bin")), std::optional<std::string>(kOld));
}

}  // namespace
}  // namespace vlm::test
