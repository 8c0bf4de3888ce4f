/*
 * Loads board scenarios written in JSON and checks the board that results, the message a bad
 * scenario is refused with, and the files that Save leaves. The fixture writes scenarios and flash
 * files into a temporary folder, EmulatedBoard::Load turns them into controllers, and bus reads,
 * mailbox commands and the state report show the outcome. Bus reads give all ones until
 * Bus().Open() has succeeded, so tests open the bus before sending commands. Separate tests cover
 * the parser of the pause factor and the scenarios in the examples folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "emulator/EmulatorTestSupport.h"
#include "emulator/TimeScale.h"
#include "support/TempDir.h"

namespace vlm::emulator {
namespace {

namespace fs = std::filesystem;
using test::FlashWithVersion;
using test::RawMailbox;
using Bytes = std::vector<std::uint8_t>;

class ScenarioFileTest : public ::testing::Test {
protected:
    fs::path Write(const std::string& name, const std::string& text) {
        fs::path path = dir_ / name;
        // The stream is a temporary, so the file is closed and complete when the statement ends
        // and Load can read it at once. Binary mode keeps the text byte for byte.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    void WriteBytes(const std::string& name, const Bytes& bytes) {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A file that cannot be opened gives an empty result, so callers check the size before they
    // slice it.
    Bytes ReadBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    vlm::test::TempDir dir_;
};

TEST_F(ScenarioFileTest, LoadsControllersFunctionsFlashAndDataMemory) {
    // host0.bin must exist before Load reads it. host1.bin is left out on purpose, to cover a
    // controller whose flash file is missing.
    WriteBytes("host0.bin", FlashWithVersion({0x12, 0x06, 0x05, 0x00, 0x0A, 0xFF}));
    // IDs and data-memory addresses are hex text, with or without 0x, while bus, device and
    // function are plain numbers. The extra keys "description" and "usb" do not stop the load.
    fs::path scenario = Write("board.json", R"({
      "description": "two controllers and a graphics card",
      "controllers": [
        { "bus": 3, "device": 0, "function": 0, "device_id": "3182",
          "flash": { "jedec": "EF3013", "file": "host0.bin" },
          "xdata": { "F38C": "2F", "F390": "3412" } },
        { "bus": 2, "device": 0, "function": 0, "device_id": "0x3180", "subsystem_vendor_id": "1043",
          "flash": { "jedec": "1F6501", "file": "host1.bin", "status": "1C" }, "busy_polls": 2 }
      ],
      "functions": [ { "bus": 0, "device": 2, "function": 0, "vendor_id": "8086", "device_id": "1234",
                       "class": "030000" } ],
      "usb": { "anything": "for other services" }
    })");
    auto board = EmulatedBoard::Load(scenario);
    ASSERT_EQ(board->Controllers().size(), 2u);
    // Sections the board does not use itself stay readable through Document.
    EXPECT_EQ(board->Document().at("usb").at("anything"), "for other services");
    EXPECT_EQ(board->StateReportPath(), dir_ / "board.state.json");

    EmulatedVlmController* first = board->Controller(PciAddress{3, 0, 0});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(FormatVersion(first->RunningVersion()), "120605_00_0A_FF");
    // The image written above has 603 bytes, and the part holds 128 * 4096 = 524288.
    EXPECT_EQ(first->FlashContents().size(), 128u * 4096u) << "padded to the part's size";
    EXPECT_EQ(first->Xdata(0xF38C), 0x2F);
    // The text "3412" is a run of bytes, not a number: 0x34 lands at F390 and 0x12 at the next
    // address.
    EXPECT_EQ(first->Xdata(0xF390), 0x34);
    EXPECT_EQ(first->Xdata(0xF391), 0x12);

    EmulatedVlmController* second = board->Controller(PciAddress{2, 0, 0});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->FlashPart().name, "AT25F512A(B)");
    EXPECT_EQ(second->FlashIdBytes(), (std::array<std::uint8_t, 3>{0x1F, 0x65, 0x01}));
    EXPECT_EQ(second->FlashStatus(), 0x1C);
    EXPECT_EQ(second->FlashContents(), Bytes(16u * 4096u, 0xFF)) << "missing file: blank flash";
    EXPECT_EQ(board->Bus().ReadDword(PciAddress{2, 0, 0}, 0), 0xFFFFFFFFu) << "no driver loaded yet";
    EXPECT_TRUE(board->Bus().Open());
    // The scenario gives device_id 0x3180 but no vendor, so the low half shows the default vendor
    // 0x7E4D.
    EXPECT_EQ(board->Bus().ReadDword(PciAddress{2, 0, 0}, 0), 0x31807E4Du);
    // The low half is the subsystem vendor from the scenario. No subsystem device is given, and
    // the high half shows the device ID 0x3180.
    EXPECT_EQ(board->Bus().ReadDword(PciAddress{2, 0, 0}, 0x2C), 0x31801043u);
    // Offset 0x08 holds the class code in its upper three bytes and the revision in the lowest, so
    // class 030000 with revision 0 reads as 0x03000000.
    EXPECT_EQ(board->Bus().ReadDword(PciAddress{0, 2, 0}, 0x08), 0x03000000u);
    // This part answers its identification to opcode 0x15. The scenario sets busy_polls to 2, and
    // Identify goes through Read, which polls until the answer is ready.
    EXPECT_EQ(RawMailbox(board->Bus(), PciAddress{2, 0, 0}).Identify(0x15, 0), (Bytes{0x1F, 0x65, 0x01}));
}

// Mixes the accepted spellings: hex with and without 0x, times as a number, as "always" or left
// out, and targets named or left to the default.
TEST_F(ScenarioFileTest, LoadsFaultsOfEveryKind) {
    fs::path scenario = Write("faults.json", R"({
      "controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "C22010" },
        "faults": [
          { "kind": "command_fails", "command": "1E", "times": 2, "after": 3 },
          { "kind": "command_fails", "command": "0x30", "target": "spi", "times": "always" },
          { "kind": "read_corrupt", "address": "100", "length": 8, "xor": "01" },
          { "kind": "read_corrupt", "target": "xdata", "address": "F38C", "times": "always" },
          { "kind": "stuck_bits", "address": "0x2000", "length": 4, "mask": "0F" },
          { "kind": "unknown_id", "answer": "123456" },
          { "kind": "stops_answering", "command": "30", "after": 1 },
          { "kind": "version_override", "version": "120605_00_0A_FF" } ] } ],
      "faults": [ { "kind": "driver_not_loaded", "message": "vlmio: no driver" } ]
    })");
    auto board = EmulatedBoard::Load(scenario);
    auto faults = board->Controllers().at(0)->Faults();
    // The driver fault belongs to the board's own list, so it is not among the controller's eight.
    ASSERT_EQ(faults.size(), 8u);
    using Kind = EmulatedFault::Kind;
    EXPECT_EQ(faults[0].kind, Kind::kCommandFails);
    EXPECT_EQ(faults[0].command, 0x1E);
    EXPECT_EQ(faults[0].times, 2u);
    EXPECT_EQ(faults[0].after, 3u);
    EXPECT_EQ(faults[1].target, 0x10);
    // "always" is stored as no value, the same form the fault tests set directly.
    EXPECT_EQ(faults[1].times, std::nullopt);
    EXPECT_EQ(faults[2].target, 0x10) << "flash reads by default";
    // Read corruption takes its mask from the key "xor" and stuck bits from "mask"; both end in
    // the same field.
    EXPECT_EQ(faults[2].mask, 0x01);
    EXPECT_EQ(faults[2].times, 1u) << "once unless told";
    EXPECT_EQ(faults[3].target, 0x04);
    EXPECT_EQ(faults[4].address, 0x2000u);
    EXPECT_EQ(faults[4].mask, 0x0F);
    // The part was looked up as C22010, but the unknown_id fault replaces the bytes it answers
    // with.
    EXPECT_EQ(board->Controllers().at(0)->FlashIdBytes(), (std::array<std::uint8_t, 3>{0x12, 0x34, 0x56}));
    EXPECT_EQ(faults[6].command, 0x30);
    // The controller has no flash file, so this version can come only from the version_override
    // fault.
    EXPECT_EQ(FormatVersion(board->Controllers().at(0)->RunningVersion()), "120605_00_0A_FF");
    // The scenario still loads with this fault. It takes effect when the bus is opened, and its
    // message becomes the bus error unchanged.
    EXPECT_FALSE(board->Bus().Open());
    EXPECT_EQ(board->Bus().LastError(), "vlmio: no driver");
}

// Bad scenario files: each message names the file and the problem.
TEST_F(ScenarioFileTest, RefusesBadScenariosWithAClearMessage) {
    // The inside of a valid controller object, left without braces so that a case can add one bad
    // key after it. The message then has just that key to complain about.
    const std::string controller = R"("bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013" })";
    struct Case {
        const char* what;
        std::string text;  // empty: the file does not exist
        // A piece of the expected message, looked for anywhere after the file name.
        const char* message;
    };
    // Messages give the path to the bad value, such as controllers[0].flash.jedec. Several cases
    // sit one step past a limit: device 32 against 31, 1000001 microseconds against 1000000, and
    // two bytes at FFFF, where the second would land at 0x10000. The names "a.bin" and "./a.bin"
    // differ as text but are one file, so comparing the names as written would miss the duplicate.
    const Case cases[] = {
        {"missing file", "", "cannot be read (no such file)"},
        {"bad JSON", "{ \"controllers\": [ ", "not valid JSON"},
        {"not an object", "[1, 2]", "must be an object"},
        {"controllers not a list", R"({"controllers": {}})", "controllers: must be an array"},
        {"missing bus", R"({"controllers": [ { "device": 0, "function": 0, "flash": { "jedec": "EF3013" } } ]})",
         "controllers[0]: missing key \"bus\""},
        {"missing flash", R"({"controllers": [ { "bus": 1, "device": 0, "function": 0 } ]})",
         "controllers[0]: missing key \"flash\""},
        {"missing jedec", R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": {} } ]})",
         "controllers[0].flash: missing key \"jedec\""},
        {"unknown part", R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "123456" } } ]})",
         "controllers[0].flash.jedec: unknown flash part \"123456\""},
        {"short jedec", R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "EF30" } } ]})",
         "controllers[0].flash.jedec: needs 3 bytes"},
        {"device out of range", R"({"controllers": [ { "bus": 1, "device": 32, "function": 0, "flash": { "jedec": "EF3013" } } ]})",
         "controllers[0].device: must be a whole number from 0 to 31"},
        {"bus as text", R"({"controllers": [ { "bus": "1", "device": 0, "function": 0, "flash": { "jedec": "EF3013" } } ]})",
         "controllers[0].bus: must be a whole number from 0 to 255"},
        {"bad hex id", "{\"controllers\": [ {" + controller + R"(, "device_id": "31G2" } ]})",
         "controllers[0].device_id: bad hex text \"31G2\""},
        {"bad xdata bytes", "{\"controllers\": [ {" + controller + R"(, "xdata": { "F38C": "3" } } ]})",
         "controllers[0].xdata.F38C: bad hex byte text \"3\""},
        {"bad xdata address", "{\"controllers\": [ {" + controller + R"(, "xdata": { "G000": "30" } } ]})",
         "controllers[0].xdata.G000: bad data-memory address"},
        {"xdata past the end", "{\"controllers\": [ {" + controller + R"(, "xdata": { "FFFF": "3030" } } ]})",
         "controllers[0].xdata.FFFF: bytes run past 0xFFFF"},
        {"duplicate address", "{\"controllers\": [ {" + controller + "} ], " +
                                  R"("functions": [ { "bus": 3, "device": 0, "function": 0, "vendor_id": "8086", "device_id": "1" } ]})",
         "functions[0]: address 03:00.0 is already used by controllers[0]"},
        {"function without vendor", R"({"functions": [ { "bus": 0, "device": 2, "function": 0, "device_id": "1234" } ]})",
         "functions[0]: missing key \"vendor_id\""},
        {"unknown fault", "{\"controllers\": [ {" + controller + R"(, "faults": [ { "kind": "melts" } ] } ]})",
         "controllers[0].faults[0].kind: unknown fault kind \"melts\""},
        {"fault times zero", "{\"controllers\": [ {" + controller +
                                 R"(, "faults": [ { "kind": "command_fails", "command": "1E", "times": 0 } ] } ]})",
         "controllers[0].faults[0].times: must be \"always\" or a whole number from 1"},
        {"fault without command", "{\"controllers\": [ {" + controller + R"(, "faults": [ { "kind": "command_fails" } ] } ]})",
         "controllers[0].faults[0]: missing key \"command\""},
        {"short version", "{\"controllers\": [ {" + controller +
                              R"(, "faults": [ { "kind": "version_override", "version": "1206" } ] } ]})",
         "controllers[0].faults[0].version: needs 6 bytes"},
        {"unknown board fault", R"({"faults": [ { "kind": "brown_out" } ]})",
         "faults[0].kind: unknown board fault kind \"brown_out\""},
        {"power cut without a count", R"({"faults": [ { "kind": "power_cut" } ]})",
         "faults[0]: missing key \"after_commands\""},
        {"power cut with a negative count", R"({"faults": [ { "kind": "power_cut", "after_commands": -1 } ]})",
         "faults[0].after_commands: must be a whole number"},
        {"server exit without a count", R"({"faults": [ { "kind": "server_exit" } ]})",
         "faults[0]: missing key \"after_commands\""},
        {"slow access without a pause", R"({"faults": [ { "kind": "slow_access" } ]})",
         "faults[0]: missing key \"microseconds\""},
        {"slow access over a second", R"({"faults": [ { "kind": "slow_access", "microseconds": 1000001 } ]})",
         "faults[0].microseconds: must be a whole number from 0 to 1000000"},
        {"same flash file twice",
         R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "EF3013", "file": "a.bin" } },
                              { "bus": 2, "device": 0, "function": 0, "flash": { "jedec": "EF3013", "file": "./a.bin" } } ]})",
         "is already the flash of controllers[0]"},
        {"flash file bigger than the part",
         R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "big.bin" } } ]})",
         "holds 65537 bytes, more than the part's 65536"},
        // Someone else may have put these beside the scenario: never
        // followed, never waited for.
        {"flash file is a FIFO",
         R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "fifo.bin" } } ]})",
         "fifo.bin: is not a regular file"},
        {"flash file is a link",
         R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "link.bin" } } ]})",
         "link.bin: is a symbolic link"},
        {"flash file is a dangling link",
         R"({"controllers": [ { "bus": 1, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "dangling.bin" } } ]})",
         "dangling.bin: is a symbolic link"},
    };
    // One byte more than the 65536 the EF3010 part holds. The flash files named by the cases must
    // be in place before the loop.
    WriteBytes("big.bin", Bytes(65537, 0xFF));
    ASSERT_EQ(::mkfifo((dir_ / "fifo.bin").c_str(), 0600), 0);
    // The link leads to a file that exists but is too big: if it were followed, the message would
    // be about the size and not about the link.
    fs::create_symlink(dir_ / "big.bin", dir_ / "link.bin");
    // If this link were followed it would look like a missing file, which loads as a blank flash,
    // and the scenario would be accepted.
    fs::create_symlink(dir_ / "nowhere.bin", dir_ / "dangling.bin");
    for (const auto& c : cases) {
        fs::path scenario = dir_ / "bad.json";
        // Without this the text of the case before would still be there, and a case with empty
        // text would not see a missing file.
        fs::remove(scenario);
        if (!c.text.empty()) Write("bad.json", c.text);
        try {
            EmulatedBoard::Load(scenario);
            // Reached only when Load throws nothing. An exception of another type is not caught
            // here and ends the test as a failure.
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const ScenarioError& error) {
            std::string message = error.what();
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the scenario's path.
            EXPECT_EQ(message.rfind(scenario.string() + ": ", 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        }
    }
}

// Runs one session against two controllers, of which only the first gets commands and has a flash
// file. The second shows what an idle controller reports.
TEST_F(ScenarioFileTest, SaveWritesFlashesBackAtomicallyAndTheStateReport) {
    fs::path scenario = Write("run.json", R"({
      "controllers": [ { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3010", "file": "flash/host0.bin" } },
                       { "bus": 4, "device": 0, "function": 0, "flash": { "jedec": "C22010" } } ] })");
    // The flash name is relative to the scenario's folder, and its subfolder is made before Load
    // opens the file there.
    fs::create_directory(dir_ / "flash");
    auto board = EmulatedBoard::Load(scenario);
    // The hooks add their own keys to the report, one per controller entry and one at the top
    // level. They are registered before Save, which writes the report.
    board->AddControllerStateHook([](PciAddress address, nlohmann::json& entry) {
        entry["device_node"] = address.bus == 3 ? "enabled" : "disabled";
    });
    board->AddBoardStateHook([](nlohmann::json& report) { report["instances"] = 1; });

    board->Bus().Open();
    RawMailbox box(board->Bus(), PciAddress{3, 0, 0});
    ASSERT_EQ(box.Erase(0, 1, 1), mailbox::kStatusWriteDone);
    // Ten bytes take three commands: begin, one write of 8, and an end with the last 2.
    ASSERT_EQ(box.Program(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), mailbox::kStatusWriteDone);
    // Write enable has to come right before the status write, or the flash would not take the new
    // value.
    box.SpiOpcode(0x06);
    box.WriteStatusRegister(0x1F);
    box.WriteXdata(0xF3B4, {0x04});
    box.Restart();

    EXPECT_EQ(board->Save(), "");
    Bytes saved = ReadBytes(dir_ / "flash" / "host0.bin");
    ASSERT_EQ(saved.size(), 0x10000u);
    // The eleventh byte is still erased, so the program sequence wrote its ten bytes and no more.
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 11), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF}));
    // A replaced file must leave only the final name behind, so another entry in this folder would
    // be a leftover of the save.
    for (const auto& entry : fs::directory_iterator(dir_ / "flash"))
        EXPECT_EQ(entry.path().filename(), "host0.bin") << "no temporary file left";

    std::ifstream in(dir_ / "run.state.json");
    nlohmann::json state = nlohmann::json::parse(in);
    EXPECT_EQ(state["instances"], 1);
    ASSERT_EQ(state["controllers"].size(), 2u);
    const auto& first = state["controllers"][0];
    EXPECT_EQ(first["bus"], 3);
    EXPECT_EQ(first["device"], 0);
    EXPECT_EQ(first["function"], 0);
    // 0x1F was written but 0x1C is reported: the two low bits, busy and write enable in a serial
    // flash, are not set by a status write.
    EXPECT_EQ(first["status_register"], 0x1C);
    EXPECT_EQ(first["restarts"], 1);
    EXPECT_EQ(first["commands"]["0x30"], 1);
    EXPECT_EQ(first["commands"]["0x1E"], 1);
    EXPECT_EQ(first["commands"]["0x1F"], 1);
    // One of these data-memory writes is the direct WriteXdata, and the other two are the mode and
    // go writes inside Restart.
    EXPECT_EQ(first["commands"]["0x23"], 3);
    EXPECT_EQ(first["control_bit"], true);
    EXPECT_EQ(first["device_node"], "enabled");
    EXPECT_EQ(first["flash"]["file"], (dir_ / "flash" / "host0.bin").string());
    // The session sends nine commands: one erase, three for the program sequence, one opcode, one
    // status write, one data-memory write and two for the restart. Each takes five register writes
    // and one status read, so 54 accesses in all.
    EXPECT_GT(first["config_accesses"].get<int>(), 50);
    EXPECT_EQ(state["controllers"][1]["device_node"], "disabled");
    // Loading and saving do not go through the bus, so a controller nobody addressed stays at
    // zero.
    EXPECT_EQ(state["controllers"][1]["config_accesses"], 0);

    // A flash file that cannot be replaced is reported; the rest is still written.
    fs::remove(dir_ / "flash" / "host0.bin");
    // A directory under the flash file's name cannot be replaced by a file, which makes this part
    // of the save fail.
    fs::create_directory(dir_ / "flash" / "host0.bin");
    // The earlier Save already wrote a report. Removing it makes the last check prove that this
    // Save wrote one too.
    fs::remove(dir_ / "run.state.json");
    // Save returns its problems as text, and an empty string means that there were none.
    std::string problems = board->Save();
    EXPECT_NE(problems.find("host0.bin: cannot be"), std::string::npos) << problems;
    EXPECT_TRUE(fs::exists(dir_ / "run.state.json"));
}

TEST(TimeScale, ParsesTheFactorOrWarns) {
    struct Case {
        // No value means that the variable is not set, which is different from being set to an
        // empty text.
        std::optional<std::string_view> text;
        double scale;
        bool warns;
    };
    // Both ends of the range count as valid: 0 and 100 pass, while -0.001 and 100.5 do not. Unset
    // and empty give factor 1 without a warning. A text that is only partly a number, such as
    // "1x", is refused whole, and so are infinity and NaN, which some number parsers accept.
    const Case cases[] = {
        {std::nullopt, 1.0, false}, {"", 1.0, false},       {"0", 0.0, false},   {"0.25", 0.25, false},
        {"10", 10.0, false},        {"-1", 1.0, true},      {"fast", 1.0, true}, {"1x", 1.0, true},
        {"inf", 1.0, true},         {"nan", 1.0, true},     {"100", 100.0, false}, {"100.5", 1.0, true},
        {"1e9", 1.0, true},         {"-0.001", 1.0, true},  {"-nan", 1.0, true},
    };
    for (const auto& c : cases) {
        TimeScaleSetting setting = ParseTimeScale(c.text);
        // Exact comparison works here because the parsed texts, such as 0.25, have an exact double
        // value.
        EXPECT_EQ(setting.scale, c.scale) << c.text.value_or("(unset)");
        EXPECT_EQ(!setting.warning.empty(), c.warns) << c.text.value_or("(unset)");
        // The cases that warn have a text, so it can be read directly here.
        if (c.warns) {
            EXPECT_EQ(setting.warning, "VLM318_TIME_SCALE=\"" + std::string(*c.text) +
                                           "\" is not a number from 0 to 100; pauses keep their length (factor 1)");
        }
    }
}

}  // namespace
}  // namespace vlm::emulator

namespace vlm::emulator {
namespace {

// The example scenarios shipped in examples/ stay loadable.
TEST(ExampleScenarios, AllLoad) {
    // The examples folder lies beside the parent of the fixtures folder, so a/b/fixtures leads to
    // a/examples. The defined path must not end in a slash, because the first parent_path would
    // then remove only the slash.
    const std::filesystem::path examples = std::filesystem::path(VLM_FIXTURES_DIR).parent_path().parent_path() / "examples";
    int loaded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(examples)) {
        // State reports are skipped because they are output of Save and not scenarios. The
        // extension of board.state.json is also .json, so the second test is needed.
        if (entry.path().extension() != ".json" || entry.path().string().ends_with(".state.json")) continue;
        EXPECT_NO_THROW(EmulatedBoard::Load(entry.path())) << entry.path();
        ++loaded;
    }
    // A lower bound, so that a wrong or nearly empty folder does not pass with hardly anything
    // loaded. Lower it if examples are taken away on purpose.
    EXPECT_GE(loaded, 6);
}

}  // namespace
}  // namespace vlm::emulator
