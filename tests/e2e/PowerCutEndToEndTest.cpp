// The real executable on an emulated board whose power fails in the middle
// of writing the first controller's flash, and the run after it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class PowerCutEndToEnd : public ::testing::Test {
protected:
    PowerCutEndToEnd() {
        fs::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        fs::create_directory(dir / "board");
        Write("fw.bin", ImageBuilder().Version("120605_00_0B_00").Entry({1, {1, 2, 3, 4, 5, 6}}).CodeSize(8192).Build());
        Bytes body(184);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0x40 + i % 50);
        board = ImageBuilder().Version("120605_00_0A_00").HeaderLength(200).Body(body).CodeSize(8192).Build();
        Write("board/host0.bin", board);
        scenario = {{"controllers",
                     {{{"bus", 3}, {"device", 0}, {"function", 0},
                       {"flash", {{"jedec", "EF3013"}, {"file", "host0.bin"}}}}}}};
    }

    void Write(const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string Text(const std::string& name) {
        Bytes bytes = Read(name);
        return std::string(bytes.begin(), bytes.end());
    }
    ProgramResult Run(const std::vector<std::string>& arguments) {
        std::ofstream(dir / "board" / "board.json") << scenario.dump();
        return RunProgram((dir / "VLM318FWUpdate").string(), arguments,
                          {"VLM318_EMULATE=" + (dir / "board" / "board.json").string(), "VLM318_UI=console",
                           "VLM318_TIME_SCALE=0"});
    }
    // Back to the board before any run: its image, no copy, no report.
    void ResetBoard() {
        Write("board/host0.bin", board);
        fs::remove_all(dir / "board" / "board.board-images");
        fs::remove(dir / "board" / "board.state.json");
        fs::remove(dir / "board" / "board.events.log");
    }

    TempDir dir;
    Bytes board;
    nlohmann::json scenario;
};

TEST_F(PowerCutEndToEnd, CutWhileWritingTheFirstFlashIsRecoveredWithTheSavedConfiguration) {
    // An uninterrupted update: what the board must end with, and where its
    // first flash write begins.
    scenario["trace_commands"] = true;
    ASSERT_EQ(Run({"/S"}).exitCode, 0);
    const Bytes updated = Read("board/host0.bin");
    std::uint64_t firstWrite = 0;
    const nlohmann::json state = nlohmann::json::parse(Text("board/board.state.json"));
    for (const auto& run : state["command_trace"]) {
        if (run["code"] == "0x1E") {
            firstWrite = run["first"].get<std::uint64_t>();
            break;
        }
    }
    ASSERT_GT(firstWrite, 0u);
    ResetBoard();
    scenario.erase("trace_commands");

    scenario["faults"] = {{{"kind", "power_cut"}, {"after_commands", firstWrite + 200}}};
    ProgramResult cut = Run({"/S"});
    EXPECT_EQ(cut.exitCode, -1) << "killed, not exited: " << cut.out << cut.err;
    EXPECT_FALSE(fs::exists(dir / "board" / "board.state.json")) << "nothing is written at a power cut";
    EXPECT_NE(Read("board/host0.bin"), board);
    EXPECT_NE(Read("board/host0.bin"), updated);

    // The configuration file the cut run left is not firmware; recovery
    // must come from the saved copy alone.
    fs::remove(dir / "Config_120605_00_0B_00.bin");
    scenario.erase("faults");
    ProgramResult next = Run({"/M", "/R"});
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("An earlier update of controller 0000:03:00.0 was interrupted; its configuration was "
                            "taken from the copy saved on "),
              std::string::npos)
        << next.out;
    EXPECT_EQ(Read("board/host0.bin"), updated) << "byte for byte what the uninterrupted update programmed";
    EXPECT_NE(Text("board/board.events.log").find("board-image-0000-03-00.0.bin"), std::string::npos);
}

// The board's subsystem IDs live in its flash's configuration header: an
// erase cut short by the power leaves the card showing the silicon's own
// IDs, and the saved copy is still this card's.
TEST_F(PowerCutEndToEnd, CutAfterTheEraseIsRecoveredWithTheBoardsOwnSubsystemIds) {
    Bytes body(176, 0x40);
    board = ImageBuilder()
                .Version("120605_00_0A_00")
                .HeaderLength(200)
                .Body(body)
                .Entry({4, {0x2C, 0x00, 0x5C, 0x1D, 0x80, 0x31}})
                .CodeSize(8192)
                .Build();
    ResetBoard();
    const auto subsystemIds = [this] {
        const nlohmann::json state = nlohmann::json::parse(Text("board/board.state.json"));
        return state["controllers"][0].value("subsystem_vendor_id", "") + "/" +
               state["controllers"][0].value("subsystem_id", "");
    };
    ASSERT_EQ(Run({"/S"}).exitCode, 0);
    const Bytes updated = Read("board/host0.bin");
    EXPECT_EQ(subsystemIds(), "1D5C/3180") << "the board's configuration carried into the new image";
    ResetBoard();

    // Cut just before the first write sequence: the flash is erased.
    scenario["faults"] = {{{"kind", "power_cut"}, {"command", "11"}, {"after_commands", 0}}};
    EXPECT_EQ(Run({"/S"}).exitCode, -1);
    EXPECT_EQ(Read("board/host0.bin"), Bytes(0x80000, 0xFF));
    scenario.erase("faults");
    ASSERT_EQ(Run({"/S", "/O"}).exitCode, 0);
    EXPECT_EQ(subsystemIds(), "7E4D/3182") << "powered on with an erased flash";

    ProgramResult next = Run({"/S"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(Read("board/host0.bin"), updated);
    EXPECT_EQ(subsystemIds(), "1D5C/3180");
}

// A failed update's copy is in progress again once a run takes it up: a cut
// of that run is told as an interruption, not as the earlier failure.
TEST_F(PowerCutEndToEnd, ACutAfterAFailedUpdateIsToldAsAnInterruption) {
    const std::string notice = "An earlier update of controller 0000:03:00.0 ";
    scenario["controllers"][0]["faults"] = {
        {{"kind", "stuck_bits"}, {"address", "0x10"}, {"length", 4}, {"mask", "FF"}}};
    ASSERT_EQ(Run({"/S"}).exitCode, 1);
    scenario["controllers"][0].erase("faults");

    scenario["faults"] = {{{"kind", "power_cut"}, {"command", "11"}, {"after_commands", 0}}};
    EXPECT_EQ(Run({"/S"}).exitCode, -1);
    scenario.erase("faults");

    ProgramResult next = Run({"/S"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_NE(next.err.find(notice + "was interrupted; its configuration was taken from the copy saved on "),
              std::string::npos)
        << next.err;
    EXPECT_EQ(next.err.find("failed at"), std::string::npos) << next.err;
}

}  // namespace
}  // namespace vlm::test
