// The fixture of every rehearsal: a board with two controllers served as sysfs
// in a private namespace (scripts/rehearse.sh), a tool folder with the
// unchanged tool, and what one rehearsal left (exit code, output, journal
// records, systemctl calls, the board's state report).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/FlashCheck.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vlm::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kNewVersion = "120605_00_0B_00";
inline constexpr const char* kOldVersion = "120605_00_0A_00";
inline constexpr const char* kFirst = "0000:03:00.0";
inline constexpr const char* kSecond = "0000:05:00.0";
inline constexpr const char* kOtherDomain = "0001:03:00.0";
inline constexpr const char* kRootPort = "0000:00:1c.0";
inline constexpr std::uint8_t kAllBlocksProtected = 0x1C;

inline Bytes ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string ReadText(const fs::path& file) {
    Bytes bytes = ReadBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

inline void WriteBytes(const fs::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

inline std::string FirstLine(const fs::path& file) {
    const std::vector<std::string> lines = Lines(ReadText(file));
    return lines.empty() ? std::string() : lines.front();
}

// What one rehearsal left: the tool's outcome and the board's.
struct Outcome {
    int runnerExit = -1;
    std::string runnerErr;
    std::string exitCode;
    std::string secondExitCode;
    std::string out;
    std::string err;
    std::vector<json> journal;
    std::vector<std::string> systemctl;
    json state;  // null when the board wrote no report
    std::string Describe() const { return "exit " + exitCode + "\nstdout:\n" + out + "\nstderr:\n" + err + runnerErr; }
};

// A board with two controllers (their flash files beside the scenario), a
// graphics card, a controller-like function of PCI domain 0001 and an SMBIOS
// table; a tool folder with the tool and the new image.
class Rehearsal : public ::testing::Test {
protected:
    Rehearsal() {
        // The tool may run as another user: the folders must be open to it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        newImage = ImageBuilder().Version(kNewVersion).Entry({1, {1, 2, 3, 4, 5, 6}}).CodeSize(8192).Build();
        Bytes body(184);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0x40 + i % 50);
        oldImage = ImageBuilder().Version(kOldVersion).HeaderLength(200).Body(body).CodeSize(8192).Build();
        scenario = json::parse(R"({
          "controllers": [
            { "bus": 3, "device": 0, "function": 0, "device_id": "3182",
              "flash": { "jedec": "EF3013", "file": "host0.bin" },
              "xdata": { "F390": "3412", "F392": "7856" },
              "description": "Velmont XHCI Controller", "usb": [ { "ports": 4 }, { "ports": 4 } ] },
            { "bus": 5, "device": 0, "function": 0, "device_id": "3180",
              "flash": { "jedec": "C22013", "file": "host1.bin" },
              "description": "Velmont XHCI Controller" } ],
          "functions": [
            { "bus": 0, "device": 2, "function": 0, "vendor_id": "8086", "device_id": "1234", "class": "030000" },
            { "bus": 0, "device": 28, "function": 0, "vendor_id": "8086", "device_id": "A338", "class": "060400" } ],
          "other_domains": [
            { "domain": 1, "bus": 3, "device": 0, "function": 0, "vendor_id": "7E4D", "device_id": "3182",
              "class": "0C0330" } ],
          "smbios": { "baseboard": { "manufacturer": "Velmont Boards", "product": "VB-318 Rehearsal" } }
        })");
        MakeToolFolder(dir / "tool");
        MakeBoard(dir / "board");
    }

    void MakeToolFolder(const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", folder / "VLM318FWUpdate");
        WriteBytes(folder / "fw.bin", newImage);
    }
    void MakeBoard(const fs::path& folder) {
        fs::create_directories(folder);
        WriteBytes(folder / "host0.bin", oldImage);
        WriteBytes(folder / "host1.bin", oldImage);
        WriteScenario(folder);
    }
    void WriteScenario(const fs::path& folder) { std::ofstream(folder / "board.json") << scenario.dump(2); }

    // One rehearsal of the tool with these arguments; `options` go to the runner.
    Outcome Rehearse(const std::vector<std::string>& arguments, std::vector<std::string> options = {}) {
        WriteScenario(dir / "board");
        fs::remove(dir / "board" / "board.state.json");
        const fs::path results = dir / ("results-" + std::to_string(++rehearsals));
        std::vector<std::string> runner = {"--quiet", "--tool", (dir / "tool" / "VLM318FWUpdate").string(),
                                           "--results", results.string()};
        runner.insert(runner.end(), options.begin(), options.end());
        runner.push_back((dir / "board" / "board.json").string());
        runner.insert(runner.end(), arguments.begin(), arguments.end());
        ProgramResult run = RunProgram(std::string(VLM_SOURCE_DIR) + "/scripts/rehearse.sh", runner);
        Outcome outcome;
        outcome.runnerExit = run.exitCode;
        outcome.runnerErr = run.err;
        outcome.exitCode = FirstLine(results / "exit-code");
        outcome.secondExitCode = FirstLine(results / "exit-code-2");
        outcome.out = ReadText(results / "stdout");
        outcome.err = ReadText(results / "stderr");
        for (const std::string& line : Lines(ReadText(results / "journal.jsonl"))) outcome.journal.push_back(json::parse(line));
        outcome.systemctl = Lines(ReadText(results / "systemctl.log"));
        if (fs::exists(dir / "board" / "board.state.json"))
            outcome.state = json::parse(ReadText(dir / "board" / "board.state.json"));
        return outcome;
    }

    // The same board in the emulated composition (in-process bus, emulated
    // device services), from the same starting flash, in its own folder.
    struct EmulatedOutcome {
        int exitCode = -1;
        Bytes host0, host1;
        std::string versionFile;
        json state;
    };
    EmulatedOutcome RunEmulated(const std::vector<std::string>& arguments) {
        const fs::path folder = dir / "emulated";
        fs::remove_all(folder);
        MakeToolFolder(folder / "tool");
        MakeBoard(folder / "board");
        ProgramResult run = RunProgram((folder / "tool" / "VLM318FWUpdate").string(), arguments,
                                       {"VLM318_EMULATE=" + (folder / "board" / "board.json").string(),
                                        "VLM318_TIME_SCALE=0", "VLM318_UI=console"});
        return EmulatedOutcome{run.exitCode, ReadBytes(folder / "board" / "host0.bin"),
                               ReadBytes(folder / "board" / "host1.bin"), ReadText(folder / "tool" / "VLM318xVersion.txt"),
                               json::parse(ReadText(folder / "board" / "board.state.json"), nullptr, false)};
    }

    Bytes Flash(int host) { return ReadBytes(dir / "board" / ("host" + std::to_string(host) + ".bin")); }

    static const json& ControllerState(const json& state, int bus) {
        for (const json& controller : state["controllers"]) {
            if (controller["bus"] == bus) return controller;
        }
        static const json none;
        return none;
    }
    static std::vector<json> ActionsOn(const json& state, const std::string& function) {
        std::vector<json> actions;
        for (const json& action : state["sysfs_actions"]) {
            if (action.value("function", "") == function) actions.push_back(action);
        }
        return actions;
    }
    // The first of `actions`, from `from` on, that is `name` ("unbind", "probe").
    static std::vector<json>::const_iterator NextAction(const std::vector<json>& actions, const char* name,
                                                        std::vector<json>::const_iterator from) {
        return std::find_if(from, actions.end(), [name](const json& action) { return action["action"] == name; });
    }

    void ExpectUpdated(const Outcome& outcome, int host, int bus) {
        EXPECT_EQ(CompleteImageVersion(Flash(host)), kNewVersion) << "host" << host;
        const json& controller = ControllerState(outcome.state, bus);
        EXPECT_EQ(controller.value("status_register", -1), kAllBlocksProtected) << "host" << host;
        EXPECT_EQ(controller.value("running_version", ""), kNewVersion) << "host" << host;
    }

    TempDir dir;
    Bytes newImage;
    Bytes oldImage;
    json scenario;
    int rehearsals = 0;
};

}  // namespace vlm::test
