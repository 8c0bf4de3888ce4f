/*
 * Builds a throwaway folder holding the executable, a firmware image and an emulated
 * two-controller board, then runs the tool there. The constructor writes the image and flash
 * files, but the scenario stays in memory until Run saves it and starts the program. State
 * afterwards reads the report from the board folder.
 */
#pragma once

// A tool folder beside an emulated board, for runs of the real executable.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vlm::test {

inline constexpr const char* kBoardVersion = "120605_00_0A_00";
inline constexpr const char* kImageVersion = "120605_00_0B_00";

inline nlohmann::json Controller(int bus, const std::string& file, nlohmann::json faults = nlohmann::json::array()) {
    nlohmann::json controller = {{"bus", bus}, {"device", 0}, {"function", 0},
                                 {"flash", {{"jedec", "EF3013"}, {"file", file}}}};
    // An empty list leaves the key out altogether, so a healthy controller has no "faults" entry.
    if (!faults.empty()) controller["faults"] = std::move(faults);
    return controller;
}

// A tool folder with an image and a board of two controllers running older
// firmware; tests change the scenario before Run.
struct ToolFolder {
    ToolFolder() {
        std::filesystem::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
        std::filesystem::create_directory(dir / "board");
        WriteImage("fw.bin", ImageBuilder().Version(kImageVersion).CodeSize(8192).Build());
        for (const char* flash : {"host0.bin", "host1.bin"}) WriteBoardFlash(flash, kBoardVersion);
        // Flash names carry no "board/" prefix, although WriteBoardFlash puts the files in that
        // folder beside board.json.
        scenario = {{"controllers", {Controller(3, "host0.bin"), Controller(4, "host1.bin")}}};
    }

    void WriteImage(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void WriteBoardFlash(const std::string& name, const std::string& version) const {
        WriteImage("board/" + name, ImageBuilder().Version(version).HeaderLength(200).CodeSize(8192).Build());
    }

    ProgramResult Run(const std::vector<std::string>& arguments) const {
        // The temporary stream closes at the end of this statement, so the whole scenario is on
        // disk before the program starts. Flash files are not rewritten here, so a second Run does
        // not reset them.
        std::ofstream(dir / "board" / "board.json") << scenario.dump();
        return RunProgram((dir / "VLM318FWUpdate").string(), arguments,
                          {"VLM318_UI=console", "VLM318_TIME_SCALE=0",
                           "VLM318_EMULATE=" + (dir / "board" / "board.json").string()});
    }

    // The board's state report after the last run.
    nlohmann::json State() const {
        std::ifstream in(dir / "board" / "board.state.json");
        // With exceptions off, a missing or malformed report gives a discarded value, which
        // callers can test with is_discarded().
        return nlohmann::json::parse(in, nullptr, false);
    }

    TempDir dir;
    nlohmann::json scenario;
};

}  // namespace vlm::test
