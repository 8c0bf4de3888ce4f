// The real executable on an emulated board with real (scaled) pauses, sent
// the ways a run is interrupted while a flash is being written: every one
// must end the process normally, with the flash holding the complete new
// image, protected again, and no configuration file left behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/ChildProcess.h"
#include "support/FlashCheck.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TextSearch.h"

namespace vlm::test {
namespace {

constexpr const char* kOld = "120605_00_0A_00";
constexpr const char* kNew = "120605_00_0B_00";
// The host row once the flash part is identified: programming begins.
constexpr const char* kProgrammingBegins = " 12%";
// Slow enough that a signal sent on seeing the row lands inside the erase and
// write; the whole run still takes about a second.
constexpr const char* kTimeScale = "VLM318_TIME_SCALE=0.25";

class Interruption : public ::testing::Test {
protected:
    Interruption() {
        std::filesystem::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        std::filesystem::create_directory(dir / "board");
        Write("fw.bin", ImageBuilder().Version(kNew).CodeSize(8192).Build());
        Write("board/host0.bin", OldImage());
        nlohmann::json scenario = {
            {"controllers",
             {{{"bus", 3}, {"device", 0}, {"function", 0},
               {"flash", {{"jedec", "EF3013"}, {"file", "host0.bin"}, {"status", "1C"}}},
               {"description", "Velmont XHCI Controller"}}}}};
        std::ofstream(dir / "board" / "board.json") << scenario.dump();
    }

    static std::vector<std::uint8_t> OldImage() {
        return ImageBuilder().Version(kOld).HeaderLength(200).CodeSize(8192).Build();
    }
    // A second controller of the same kind, behind the first.
    void AddSecondController() {
        std::ifstream in(dir / "board" / "board.json");
        nlohmann::json scenario = nlohmann::json::parse(in);
        nlohmann::json second = scenario["controllers"][0];
        second["bus"] = 4;
        second["flash"]["file"] = "host1.bin";
        scenario["controllers"].push_back(second);
        std::ofstream(dir / "board" / "board.json") << scenario.dump();
        Write("board/host1.bin", OldImage());
    }
    void RestoreFlashes() {
        for (const char* flash : {"board/host0.bin", "board/host1.bin"})
            if (std::filesystem::exists(dir / flash)) Write(flash, OldImage());
        std::filesystem::remove(dir / "board" / "board.state.json");
    }
    nlohmann::json State() const {
        std::ifstream in(dir / "board" / "board.state.json");
        return nlohmann::json::parse(in, nullptr, false);
    }
    bool Protected(std::size_t controller) const {
        const nlohmann::json state = State();
        return !state.is_discarded() && (state["controllers"][controller]["status_register"].get<int>() & 0x1C) == 0x1C;
    }
    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> Read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Environment() const {
        return {"VLM318_EMULATE=" + (dir / "board" / "board.json").string(), "VLM318_UI=console", kTimeScale};
    }
    bool ConfigFileLeft() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("Config_", 0) == 0) return true;
        return false;
    }
    // The flash as the emulated board saved it when the process ended.
    void ExpectCompleteAndProtected() {
        EXPECT_EQ(CompleteImageVersion(Read("board/host0.bin")), std::optional<std::string>(kNew));
        std::ifstream in(dir / "board" / "board.state.json");
        const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
        ASSERT_FALSE(state.is_discarded()) << "no state report";
        EXPECT_EQ(state["controllers"][0]["status_register"].get<int>() & 0x1C, 0x1C);
        EXPECT_FALSE(ConfigFileLeft());
    }

    TempDir dir;
};

struct SignalCase {
    const char* name;
    int signal;
    bool outputClosedFirst;
};

TEST_F(Interruption, EveryTerminatingSignalWaitsForTheFlashAndEndsNormally) {
    const SignalCase cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGQUIT", SIGQUIT, false},
        {"closed output, then SIGINT", SIGINT, true},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write("board/host0.bin", OldImage());
        std::filesystem::remove(dir / "board" / "board.state.json");
        ChildProcess tool((dir / "VLM318FWUpdate").string(), {"/M", "/R"}, Environment());
        ASSERT_TRUE(tool.Started());
        ASSERT_TRUE(tool.WaitForOutput(kProgrammingBegins)) << tool.Output() << tool.Errors();
        if (c.outputClosedFirst) tool.CloseOutput();
        tool.Signal(c.signal);
        const ChildProcess::Ending ending = tool.Wait();
        EXPECT_TRUE(ending.exited) << "ended by signal " << ending.signal << "\n" << tool.Errors();
        EXPECT_TRUE(ending.exitCode == 0 || ending.exitCode == 1) << ending.exitCode;
        ExpectCompleteAndProtected();
    }
}

// A signal while the first of two controllers is programmed: that one is
// finished and protected, the other is left as it was, byte for byte, and
// the run ends with 1.
TEST_F(Interruption, SignalDuringTheFirstControllerLeavesTheSecondUntouched) {
    AddSecondController();
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        RestoreFlashes();
        ChildProcess tool((dir / "VLM318FWUpdate").string(), {"/M", "/R"}, Environment());
        ASSERT_TRUE(tool.Started());
        ASSERT_TRUE(tool.WaitForOutput(kProgrammingBegins)) << tool.Output() << tool.Errors();
        tool.Signal(signal);
        const ChildProcess::Ending ending = tool.Wait();
        EXPECT_TRUE(ending.exited) << "ended by signal " << ending.signal;
        EXPECT_EQ(ending.exitCode, 1) << tool.Output() << tool.Errors();
        // The workers normally take the controllers in table order.
        int programmed = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string flash = "board/host" + std::to_string(i) + ".bin";
            if (CompleteImageVersion(Read(flash)) == std::optional<std::string>(kNew)) {
                ++programmed;
            } else {
                EXPECT_TRUE(LeftAsItWas(Read(flash), OldImage())) << flash;
            }
            EXPECT_TRUE(Protected(i)) << flash;
        }
        EXPECT_EQ(programmed, 1);
        EXPECT_FALSE(ConfigFileLeft());
        // The summary comes after every row's last state, and says what the
        // rows say: one controller OK, one skipped, and the close.
        const std::string out = tool.Output();
        const std::size_t summary = out.find("\n\n0000:0");
        ASSERT_NE(summary, std::string::npos) << out;
        const std::string said = out.substr(summary);
        EXPECT_EQ(said.find("Host "), std::string::npos) << "a row drawn after the summary:\n" << out;
        EXPECT_EQ(Occurrences(said, "  OK\n"), 1u) << said;
        EXPECT_EQ(Occurrences(said, "  skipped (a close request came first)\n"), 1u) << said;
        EXPECT_EQ(Occurrences(said, std::string("the run was closed on request (") +
                                        (signal == SIGINT ? "Interrupt" : "Terminate") + ")"),
                  1u)
            << said;
        EXPECT_EQ(Occurrences(out.substr(0, summary), "skipped\n"), 1u) << "the skipped row says so:\n" << out;
    }
}

// Another instance started while this one writes a flash leaves it alone:
// it ends itself with 0, and the first completes every controller.
TEST_F(Interruption, SecondInstanceStartedWhileTheFirstWritesEndsItself) {
    AddSecondController();
    ChildProcess first((dir / "VLM318FWUpdate").string(), {"/M", "/R"}, Environment());
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForOutput(kProgrammingBegins)) << first.Output() << first.Errors();
    const ProgramResult second = RunProgram((dir / "VLM318FWUpdate").string(), {"/S"}, Environment());
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    const ChildProcess::Ending ending = first.Wait();
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.exitCode, 0) << first.Output() << first.Errors();
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string flash = "board/host" + std::to_string(i) + ".bin";
        EXPECT_EQ(CompleteImageVersion(Read(flash)), std::optional<std::string>(kNew)) << flash;
        EXPECT_TRUE(Protected(i)) << flash;
    }
    EXPECT_EQ(State()["ended_instances"], nlohmann::json::array());
}

// After a successful update the restart prompt waits for an answer; Ctrl-C
// there means "don't restart now", and the run's own code stands.
TEST_F(Interruption, CtrlCAtTheRestartPromptAfterSuccessEndsWithZero) {
    std::vector<std::string> environment = Environment();
    environment.back() = "VLM318_TIME_SCALE=0";
    ChildProcess tool((dir / "VLM318FWUpdate").string(), {"/M"}, environment);
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(tool.WaitForOutput("Restart now?")) << tool.Output() << tool.Errors();
    tool.Signal(SIGINT);
    const ChildProcess::Ending ending = tool.Wait();
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.exitCode, 0) << tool.Output();
    ExpectCompleteAndProtected();
    std::ifstream in(dir / "board" / "board.state.json");
    EXPECT_FALSE(nlohmann::json::parse(in, nullptr, false)["restart_requested"].get<bool>());
}

}  // namespace
}  // namespace vlm::test
