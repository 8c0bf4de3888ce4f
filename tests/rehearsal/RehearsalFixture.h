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
    std::vector<json> journal;      // the tool's records, each with its __SEQNUM
    std::vector<json> inhibitor;    // the logind stand-in's marks, in order (_INHIBITOR, FLASH_n)
    std::vector<std::string> systemctl;
    std::string summary;            // what the runner prints unless --quiet
    json state;  // null when the board wrote no report; each sysfs action has its journal_seqnum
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
        fs::copy_file(VLM_TOOL_PATH, folder / "VLM318FWUpdate");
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
        return RehearseProgram(dir / "tool" / "VLM318FWUpdate", dir / "board" / "board.json",
                               dir / "board" / "board.state.json", arguments, std::move(options));
    }

    // One rehearsal of any program (the tool, the capture) on the board of
    // `board` (a scenario, or a folder the runner finds its scenario in),
    // whose state report is `stateFile`.
    Outcome RehearseProgram(const fs::path& program, const fs::path& board, const fs::path& stateFile,
                            const std::vector<std::string>& arguments, std::vector<std::string> options = {}) {
        fs::remove(stateFile);
        const fs::path results = dir / ("results-" + std::to_string(++rehearsals));
        std::vector<std::string> runner = {"--quiet", "--tool", program.string(),
                                           "--server", VLM_BOARD_SERVER_PATH, "--results", results.string()};
        runner.insert(runner.end(), options.begin(), options.end());
        runner.push_back(board.string());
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
        outcome.summary = ReadText(results / "summary");
        if (fs::exists(stateFile)) outcome.state = json::parse(ReadText(stateFile));
        AddMarks(outcome, Lines(ReadText(results / "marks.jsonl")));
        return outcome;
    }

    // A journal record's or mark's place in the one sequence of the journal
    // socket: a datagram sent before another has the smaller number.
    static std::uint64_t Sequence(const json& record) { return std::stoull(record.value("__SEQNUM", "0")); }

    // The board's marks give each sysfs action its journal_seqnum: records
    // with a smaller one were sent before the action began.
    static void AddMarks(Outcome& outcome, const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            json mark = json::parse(line);
            if (mark.contains("_INHIBITOR")) {
                outcome.inhibitor.push_back(std::move(mark));
            } else if (mark.contains("_BOARD_ACTION") && outcome.state.is_object()) {
                json& actions = outcome.state["sysfs_actions"];
                const std::size_t index = std::stoul(mark["_BOARD_ACTION"].get<std::string>());
                if (index < actions.size()) actions[index]["journal_seqnum"] = Sequence(mark);
            }
        }
    }

    // The flash changed only while a shutdown and sleep inhibitor was held:
    // each mark of the logind stand-in carries the flash of its moment, a
    // lock is marked before the tool gets it and its end some time after.
    static ::testing::AssertionResult FlashWrittenOnlyUnderTheInhibitor(const Outcome& outcome) {
        auto flash = [](const json& mark) {
            json fields = json::object();
            for (const auto& [key, value] : mark.items())
                if (key.starts_with("FLASH_")) fields[key] = value;
            return fields;
        };
        int held = 0;
        int taken = 0;
        const json* previous = nullptr;
        for (const json& mark : outcome.inhibitor) {
            if (previous && held == 0 && flash(*previous) != flash(mark))
                return ::testing::AssertionFailure() << "flash written with no inhibitor held, between "
                                                     << previous->dump() << " and " << mark.dump();
            const std::string event = mark.value("_INHIBITOR", "");
            if (event == "take") {
                ++held;
                ++taken;
                const std::string what = mark.value("INHIBIT_WHAT", "");
                if (what.find("shutdown") == std::string::npos || what.find("sleep") == std::string::npos ||
                    mark.value("INHIBIT_MODE", "") != "block")
                    return ::testing::AssertionFailure() << "not a blocking shutdown and sleep lock: " << mark.dump();
            }
            if (event == "release") --held;
            previous = &mark;
        }
        if (outcome.inhibitor.empty() || outcome.inhibitor.front().value("_INHIBITOR", "") != "start" ||
            outcome.inhibitor.back().value("_INHIBITOR", "") != "end")
            return ::testing::AssertionFailure() << "the stand-in's start or end is missing";
        if (taken == 0) return ::testing::AssertionFailure() << "no inhibitor was taken";
        if (held != 0) return ::testing::AssertionFailure() << held << " inhibitor(s) never released";
        return ::testing::AssertionSuccess();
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

    // With the board's faults gone, the next silent run finishes the first
    // controller's update with the board's own settings (the old image's
    // 200-byte header), taken from the saved copy.
    Outcome ExpectRerunRecovers(const std::vector<std::string>& options) {
        scenario.erase("faults");
        Outcome rerun = Rehearse({"/S"}, options);
        EXPECT_EQ(rerun.exitCode, "0") << rerun.Describe();
        ExpectUpdated(rerun, 0, 3);
        const Bytes flash = Flash(0);
        EXPECT_GT(flash.size(), 200u);
        if (flash.size() > 200u) {
            EXPECT_TRUE(std::equal(oldImage.begin() + 8, oldImage.begin() + 200, flash.begin() + 8))
                << "the board's own header, from the saved copy";
        }
        return rerun;
    }

    TempDir dir;
    Bytes newImage;
    Bytes oldImage;
    json scenario;
    int rehearsals = 0;
};

}  // namespace vlm::test
