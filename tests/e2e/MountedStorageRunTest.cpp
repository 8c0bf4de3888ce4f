// A whole run of the real executable with a mounted USB stick on the
// controller, going on past the port check with /U.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TextSearch.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode so that image bytes are stored unchanged; the stream closes on return,
// before the program can read the file.
void Write(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares three records of one run: the printed output, the board's state report and its event
// log. The stick may go away several times, but the user is told of it once.
TEST(MountedStorageRun, TheStickIsFlushedBeforeEachUnbindNamedAndAnnouncedOnce) {
    TempDir dir;
    fs::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", dir / "VLM318FWUpdate");
    fs::create_directory(dir / "board");
    Write(dir / "fw.bin", ImageBuilder().Version("120605_00_0B_00").CodeSize(8192).Build());
    Write(dir / "board/host0.bin", ImageBuilder().Version("120605_00_0A_00").HeaderLength(200).CodeSize(8192).Build());
    // The temporary stream is destroyed at the end of this statement, which flushes the scenario
    // to disk before the program starts.
    std::ofstream(dir / "board/board.json") << R"({"controllers": [{
        "bus": 3, "device": 0, "function": 0,
        "flash": {"jedec": "EF3013", "file": "host0.bin"},
        "description": "Velmont XHCI Controller",
        "usb": [{"ports": 4, "devices": [
            {"port": 2, "name": "stick", "mount": {"device": "/dev/sdb1", "at": "/media/stick"}}]}]}]})";

    ProgramResult run = RunProgram((dir / "VLM318FWUpdate").string(), {"/M", "/U"},
                                   {"VLM318_EMULATE=" + (dir / "board/board.json").string(), "VLM318_UI=console",
                                    "VLM318_TIME_SCALE=0"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Occurrences(run.out, "/dev/sdb1 on /media/stick"), 1u) << run.out;
    // Said before programming starts: before the first host row.
    ASSERT_NE(run.out.find("Host:"), std::string::npos) << run.out;
    // find returns npos, the largest value, for missing text, so this comparison means something
    // only because the checks above proved both strings present.
    EXPECT_LT(run.out.find("/dev/sdb1 on /media/stick"), run.out.find("Host:")) << run.out;

    nlohmann::json report = nlohmann::json::parse(Read(dir / "board/board.state.json"));
    // The number of unbinds is read from the report instead of being fixed here; at least one is
    // required, otherwise the equalities below would hold trivially at zero.
    const unsigned disables = report["controllers"][0]["device_disables"];
    EXPECT_GE(disables, 1u);
    // One flush per unbind: with two disables the report must show two flushes and the log two
    // lines of the mount going away.
    EXPECT_EQ(report["file_system_flushes"], disables);
    EXPECT_EQ(Occurrences(Read(dir / "board/board.events.log"), "/dev/sdb1 mounted on /media/stick goes away"), disables);
}

}  // namespace
}  // namespace vlm
