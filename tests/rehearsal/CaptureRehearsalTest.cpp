// vlm318-capture on the real Linux platform against a served board: it only
// reads (the board's state report shows no erase, write, status change,
// firmware restart or sysfs action), and the update rehearsed on its capture
// ends as the same update rehearsed on the board itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RehearsalFixture.h"
#include "image/ImageBuilder.h"

namespace vlm::test {
namespace {

class CaptureRehearsal : public Rehearsal {
protected:
    // A board with several configuration entries in its flash, a part of
    // 64 KB sectors, two controllers, a USB stick with a mounted file system,
    // the root port above the first controller and serial numbers in SMBIOS.
    CaptureRehearsal() {
        oldImage = ImageBuilder()
                       .Version(kOldVersion)
                       .Entry({4, {0x2C, 0x00, 0x5C, 0x1D, 0x80, 0x31}})
                       .Entry({1, {9, 8, 7, 6, 5, 4}})
                       .Entry({2, {0x2E, 0x00, 0x81, 0x31, 0x00, 0x00}})
                       .CodeSize(8192)
                       .Build();
        json& first = scenario["controllers"][0];
        first["flash"]["jedec"] = "208011";  // M25PE10: 128 KB in 64 KB sectors
        first["usb"][0]["devices"] = json::parse(R"([{ "port": 1, "name": "Stick", "serial": "ST-0042",
            "mount": { "device": "/dev/sdb1", "at": "/mnt/vlm318-capture-stick" } }])");
        scenario["controllers"][1]["flash"]["jedec"] = "EF3010";  // W25X05CL: 64 KB
        scenario["controllers"][1]["pcie"] = false;                // 256 bytes of configuration
        scenario["functions"][1]["config"] = json::parse(R"({ "18": "000303" })");
        scenario["smbios"]["system"] = json::parse(R"({ "manufacturer": "Velmont", "serial_number": "SYS-77" })");
        fs::remove_all(dir / "board");
        MakeBoard(dir / "board");
    }

    static Bytes Padded(Bytes bytes, std::size_t size) {
        bytes.resize(size, 0xFF);
        return bytes;
    }

    // The run's record without what differs from run to run: times and durations.
    static json Masked(json record) {
        record.erase("started");
        record.erase("ended");
        for (json& controller : record["controllers"]) controller.erase("duration_ms");
        return record;
    }
};

TEST_F(CaptureRehearsal, CaptureOnlyReadsAndItsBoardRehearsesTheSameUpdate) {
    const Bytes flash0 = Flash(0), flash1 = Flash(1);
    const fs::path folder = dir / "capture";
    const Outcome captured = RehearseProgram(VLM_CAPTURE_PATH, dir / "board" / "board.json",
                                             dir / "board" / "board.state.json", {folder.string()});
    ASSERT_EQ(captured.exitCode, "0") << captured.Describe();
    EXPECT_TRUE(captured.out.starts_with("Captured 2 controllers, 196608 flash bytes, into " + folder.string()))
        << captured.out;

    // Read-only, as the served board counted it.
    ASSERT_TRUE(captured.state.is_object()) << captured.Describe();
    EXPECT_EQ(captured.state["sysfs_actions"], json::array());
    for (const auto& [name, function] : captured.state["served_functions"].items()) {
        EXPECT_EQ(function["unbinds"], 0) << name;
        EXPECT_EQ(function["probes"], 0) << name;
    }
    for (const json& controller : captured.state["controllers"]) {
        for (const auto& [code, count] : controller["commands"].items()) EXPECT_EQ(code, "0x40") << controller.dump();
        EXPECT_EQ(controller["restarts"], 0);
        EXPECT_EQ(controller["spi_settings"], json::array());
        EXPECT_EQ(controller["write_pacings"], json::array());
        EXPECT_TRUE(controller["last_erase_descriptor"].is_null());
        EXPECT_FALSE(controller["write_enable_latch"].get<bool>());
    }
    EXPECT_EQ(ControllerState(captured.state, 3)["status_register"], 0);
    // The flash files hold what they held, padded with erased bytes to the
    // part's size as the board does when it loads them.
    EXPECT_EQ(Flash(0), Padded(flash0, 128 * 1024));
    EXPECT_EQ(Flash(1), Padded(flash1, 64 * 1024));
    const json capture = json::parse(ReadText(folder / "scenario.json"));
    EXPECT_EQ(capture["controllers"][0]["usb"][0]["devices"][0]["mount"]["at"], "/mnt/vlm318-capture-stick");
    EXPECT_EQ(capture["controllers"][0]["usb"][0]["devices"][0]["serial"], "SERIAL-REMOVED");
    EXPECT_EQ(capture["controllers"][0]["pci_path"], json::array({kRootPort, kFirst}));
    EXPECT_EQ(capture["controllers"][0]["pcie"], true);
    EXPECT_EQ(capture["controllers"][1]["pcie"], false);

    // The same update on the board and on its capture (a folder the runner takes as it is).
    const std::vector<std::string> update = {"/S", "/U", "/J"};
    auto withRecord = [&](const std::string& name) {
        std::vector<std::string> arguments = update;
        arguments.push_back((dir / name).string());
        return arguments;
    };
    const Outcome onCapture = RehearseProgram(dir / "tool" / "VLM318FWUpdate", folder, folder / "scenario.state.json",
                                              withRecord("on-capture.json"));
    const Outcome onBoard = Rehearse(withRecord("on-board.json"));
    ASSERT_EQ(onBoard.exitCode, "0") << onBoard.Describe();
    EXPECT_EQ(onCapture.exitCode, onBoard.exitCode) << onCapture.Describe();
    EXPECT_EQ(Masked(json::parse(ReadText(dir / "on-capture.json"))), Masked(json::parse(ReadText(dir / "on-board.json"))));
    EXPECT_EQ(ReadBytes(folder / "flash-03-00-0.bin"), Flash(0));
    EXPECT_EQ(ReadBytes(folder / "flash-05-00-0.bin"), Flash(1));
    ExpectUpdated(onBoard, 0, 3);
}

}  // namespace
}  // namespace vlm::test
