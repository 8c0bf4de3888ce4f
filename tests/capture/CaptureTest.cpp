// vlm318-capture against the emulated board, in-process: the folder it writes
// loads back as the same board, it selects controllers as the tool does, it
// leaves serial numbers out unless told, it refuses before reading anything
// where it must, and it never sends anything but reads.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CaptureCommand.h"
#include "CaptureFolder.h"
#include "emulator/EmulatedBoard.h"
#include "image/ImageBuilder.h"
#include "platform/Clock.h"
#include "platform/emulated/DeviceServicesScenario.h"
#include "platform/emulated/EmulatedDeviceServices.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "upgrade/BoardCheck.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The two SMBIOS serials and the stick's serial repeat the values in the fixture's JSON below.
// ReplacesSerialNumbersUnlessKept searches for them, so a change on one side needs the same change
// on the other.
constexpr const char* kSystemSerial = "SYS-SERIAL-1234";
constexpr const char* kBoardSerial = "BB-SERIAL-5678";
constexpr const char* kStickSerial = "STICK-SERIAL-90";

// The exit code starts at -1, which matches none of the codes the tests expect (0, 1 and 2).
struct CaptureRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Standard output and error of one in-process run, as text.
class CapturedStream {
public:
    CapturedStream() : file_(open_memstream(&buffer_, &size_)) {}
    // The stream is closed before the buffer is freed, because fclose may still write to the
    // buffer and update the pointer. The memory of open_memstream belongs to the caller, hence the
    // free.
    ~CapturedStream() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(buffer_);
    }
    std::FILE* file() { return file_; }
    std::string Text() {
        // open_memstream brings the buffer pointer and the size up to date only on a flush or
        // close. The text is returned as a copy because later output may move the buffer.
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    // Both fields stand before file_ because members are initialised in the order of declaration:
    // they must have their null and zero before open_memstream gets their addresses.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Each test gets a fresh temporary folder with a flash image and a scenario, board.json. The
// scenario also stays in memory, so a test can change it, write it again with WriteScenario and
// then run the capture on the changed board.
class Capture : public ::testing::Test {
protected:
    Capture() {
        const Bytes image = ImageBuilder().Version("120605_00_0A_00").CodeSize(4096).Build();
        WriteWholeFile(dir / "host0.bin", std::string(image.begin(), image.end()));
        // The first controller has every optional part: a flash file, data memory, a description
        // and a USB tree. The second has little more than its flash and a status register. Of the
        // plain functions, 00:1c.0 (device 28) is the bridge to bus 3, and 00:02.0 is there to be
        // no controller at all.
        scenario = json::parse(R"({
          "controllers": [
            { "bus": 3, "device": 0, "function": 0, "device_id": "3182", "revision": "02",
              "flash": { "jedec": "EF3013", "file": "host0.bin" },
              "xdata": { "F390": "3412", "F392": "7856", "F3D0": "02", "F830": "2A0100", "F3B4": "04" },
              "description": "Velmont XHCI Controller",
              "usb": [ { "ports": 4, "devices": [
                         { "port": 2, "hub": true, "ports": 2, "devices": [
                           { "port": 1, "name": "Stick", "serial": "STICK-SERIAL-90",
                             "mount": { "device": "/dev/sdb1", "at": "/media/stick" } } ] },
                         { "port": 3, "name": "Camera", "configured": false } ] },
                       { "ports": 2 } ] },
            { "bus": 5, "device": 0, "function": 0, "device_id": "3180",
              "flash": { "jedec": "C22013", "status": "1C" } } ],
          "functions": [
            { "bus": 0, "device": 28, "function": 0, "vendor_id": "8086", "device_id": "A338", "class": "060400",
              "config": { "18": "000303" } },
            { "bus": 0, "device": 2, "function": 0, "vendor_id": "8086", "device_id": "1234", "class": "030000" } ],
          "smbios": { "major": 3, "minor": 2,
                      "system": { "manufacturer": "Velmont", "product_name": "Rig", "serial_number": "SYS-SERIAL-1234" },
                      "baseboard": { "manufacturer": "Velmont Boards", "product": "VB-318 Pro",
                                     "serial_number": "BB-SERIAL-5678" } }
        })");
        WriteScenario();
    }

    void WriteScenario() { WriteWholeFile(dir / "board.json", scenario.dump(2)); }

    // Runs the command in this process against the given scenario file. Root is off by default,
    // and the emulated runs succeed without it. The output is read only after the command has
    // returned, while the streams are still open.
    CaptureRun Run(std::vector<std::string> arguments, const fs::path& board, bool root = false) {
        CapturedStream out, err;
        capture::CaptureEnvironment environment;
        environment.emulatedScenario = board.string();
        environment.root = root;
        environment.clock = clock;
        environment.out = out.file();
        environment.err = err.file();
        CaptureRun run;
        run.exitCode = capture::RunCaptureCommand(arguments, environment);
        run.out = out.Text();
        run.err = err.Text();
        return run;
    }
    CaptureRun Run(std::vector<std::string> arguments) { return Run(std::move(arguments), dir / "board.json"); }

    // The emulator's own account of a run, with counts of commands and accesses, found beside the
    // scenario. It exists only once the board has been loaded, which RefusesBeforeReadingAnything
    // relies on.
    json State() { return json::parse(ReadWholeFile(dir / "board.state.json")); }
    json Captured(const std::string& folder = "capture") {
        return json::parse(ReadWholeFile(dir / folder / capture::kScenarioFileName));
    }

    TempDir dir;
    json scenario;
    // All runs of one test share this manual clock, so the time in the output does not depend on
    // the speed of the machine and can be compared as exact text.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// The only command the capture sends is the read, and nothing about the
// controllers or their device nodes changes.
void ExpectOnlyReads(const json& state) {
    for (const json& controller : state["controllers"]) {
        // The keys are command codes as text, with a count for each. A controller that was sent no
        // command passes as well, so this bounds what was sent but does not prove that a read took
        // place.
        for (const auto& [code, count] : controller["commands"].items()) EXPECT_EQ(code, "0x40") << controller.dump();
        EXPECT_EQ(controller["restarts"], 0);
        EXPECT_EQ(controller["spi_settings"], json::array());
        EXPECT_EQ(controller["device_disables"], 0);
        EXPECT_EQ(controller["device_enables"], 0);
        EXPECT_EQ(controller["driver_binds"], 0);
    }
    EXPECT_EQ(state["device_rescans"], 0);
    EXPECT_EQ(state["file_system_flushes"], 0);
    EXPECT_FALSE(state["restart_requested"].get<bool>());
    EXPECT_EQ(state["ended_instances"], json::array());
}

TEST_F(Capture, WritesABoardThatLoadsBackAsTheSame) {
    const CaptureRun run = Run({(dir / "capture").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The total is 2 x 524288 bytes: both parts are captured at their full 512 KiB, although
    // host0.bin is built from only 4096 bytes of code and the second controller names no file.
    EXPECT_EQ(run.out, "Captured 2 controllers, 1048576 flash bytes, into " + (dir / "capture").string() + " in 0.0 s\n");
    const json state = State();
    ExpectOnlyReads(state);
    EXPECT_EQ(state["controllers"][1]["status_register"], 0x1C) << "the protection stays";

    // Loaded with the emulator: the same controllers, identities, flash parts,
    // flash bytes, status registers, data memory and configuration headers.
    auto original = emulator::EmulatedBoard::Load(dir / "board.json");
    auto copy = emulator::EmulatedBoard::Load(dir / "capture" / capture::kScenarioFileName);
    // Stops the test here if the count is wrong, since the loop below indexes both lists up to 2.
    ASSERT_EQ(copy->Controllers().size(), 2u);
    ASSERT_TRUE(original->Bus().Open() && copy->Bus().Open());
    // Controllers are paired by position, so the capture must also keep their order.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* a = original->Controllers()[i];
        const auto* b = copy->Controllers()[i];
        EXPECT_EQ(b->Address(), a->Address());
        EXPECT_EQ(b->DeviceId(), a->DeviceId());
        EXPECT_EQ(b->FlashIdBytes(), a->FlashIdBytes());
        EXPECT_EQ(b->FlashContents(), a->FlashContents());
        EXPECT_EQ(b->FlashStatus(), a->FlashStatus());
        EXPECT_EQ(b->RunningVersion(), a->RunningVersion());
        // F380 and F38C are not set in the fixture, so the values the emulator has there by itself
        // must come back too. F391, F393 and F832 are later bytes of entries that start at a lower
        // address.
        for (unsigned reg : {0xF380u, 0xF38Cu, 0xF390u, 0xF391u, 0xF392u, 0xF393u, 0xF3B4u, 0xF3D0u, 0xF830u, 0xF832u})
            EXPECT_EQ(b->Xdata(static_cast<std::uint16_t>(reg)), a->Xdata(static_cast<std::uint16_t>(reg))) << std::hex << reg;
        // 0x40 bytes are the standard configuration header, read as 16 dwords at offsets 0, 4 and
        // so on up to 0x3C.
        for (std::uint16_t offset = 0; offset < 0x40; offset += 4)
            EXPECT_EQ(copy->Bus().ReadDword(b->Address(), offset), original->Bus().ReadDword(a->Address(), offset))
                << "configuration offset " << offset;
    }
    // The root port above the first controller, with the bus behind it.
    const PciAddress rootPort{0, 28, 0};
    // In a bridge, offset 0x18 holds the primary, secondary and subordinate bus numbers. The
    // fixture's bytes 00 03 03 put bus 3 directly behind this port.
    EXPECT_EQ(copy->Bus().ReadDword(rootPort, 0x18), original->Bus().ReadDword(rootPort, 0x18));
    // The fixture gives no such path. The capture works it out from the bridge's bus numbers, from
    // the root port down to the controller; device 28 is written in hex as 1c.
    EXPECT_EQ(Captured()["controllers"][0]["pci_path"], json::array({"0000:00:1c.0", "0000:03:00.0"}));

    // The device services see the same interface, USB tree (names, mount) and board.
    DeviceServicesScenario services;
    std::string error;
    ASSERT_TRUE(ParseDeviceServicesScenario(copy->Document(), services, error)) << error;
    EmulatedDeviceServices copied(services, 1);
    const auto interfaces = copied.ListHostControllerInterfaces();
    // There are two controllers but one interface: only the first has a description and a USB tree
    // in the fixture.
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].deviceDescription, "Velmont XHCI Controller");
    const json usb = Captured()["controllers"][0]["usb"];
    // This differs from the fixture's tree in two places: the stick's serial is replaced, and the
    // second hub, which has no device list there, gets an explicit empty one.
    EXPECT_EQ(usb, json::parse(R"([ { "ports": 4, "devices": [
        { "port": 2, "hub": true, "ports": 2, "devices": [
          { "port": 1, "name": "Stick", "serial": "SERIAL-REMOVED",
            "mount": { "device": "/dev/sdb1", "at": "/media/stick" } } ] },
        { "port": 3, "name": "Camera", "configured": false } ] },
      { "ports": 2, "devices": [] } ])"));
    EXPECT_EQ(CheckBoardProduct(copied, "VB-318 Pro"), 0);

    // A capture of the capture is the capture.
    const CaptureRun again = Run({(dir / "again").string()}, dir / "capture" / capture::kScenarioFileName);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // The second pass must find nothing left to change: serials already replaced, defaults already
    // written out. Only the scenario documents are compared here, not the flash files.
    EXPECT_EQ(Captured("again"), Captured());
}

TEST_F(Capture, SelectsControllersAsTheToolDoes) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<int> buses;  // of the controllers captured
        std::string line;        // on standard error
    };
    // Exit code 1 means a well-formed address with no controller there, be it an empty slot
    // (07:00.0) or another kind of function (00:02.0). Exit code 2 means the arguments themselves
    // were refused.
    const std::vector<Case> cases = {
        {{}, 0, {3, 5}, ""},
        {{"--address", "0000:05:00.0"}, 0, {5}, ""},
        {{"--address", "0000:07:00.0"}, 1, {}, "no VLM318x controller at 0000:07:00.0; nothing was written"},
        {{"--address", "0000:00:02.0"}, 1, {}, "no VLM318x controller at 0000:00:02.0; nothing was written"},
        {{"--address", "0001:03:00.0"}, 2, {}, "only PCI domain 0000 holds controllers the tool updates"},
        {{"--address", "03:00.0"}, 2, {}, "not an address DDDD:BB:DD.F"},
        {{"--address"}, 2, {}, "--address needs an address"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case needs its own folder, since a folder that already holds a capture is refused
        // with exit code 2.
        const std::string folder = "capture-" + std::to_string(++n);
        std::vector<std::string> arguments = {(dir / folder).string()};
        // The options follow the folder, so the lone "--address" of the last case is the final
        // argument and has no value to take.
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CaptureRun run = Run(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << n << run.err;
        // An empty line is found at position 0 in any text, so the successful cases check nothing
        // on standard error.
        EXPECT_NE(run.err.find(c.line), std::string::npos) << n << run.err;
        if (c.exitCode != 0) {
            EXPECT_FALSE(fs::exists(dir / folder / capture::kScenarioFileName)) << n;
            continue;
        }
        std::vector<int> buses;
        const json captured = Captured(folder);
        for (const json& controller : captured["controllers"]) buses.push_back(controller["bus"]);
        EXPECT_EQ(buses, c.buses) << n;
    }
}

TEST_F(Capture, ReplacesSerialNumbersUnlessKept) {
    for (bool keep : {false, true}) {
        const std::string folder = keep ? "kept" : "replaced";
        std::vector<std::string> arguments = {(dir / folder).string()};
        // Here the option comes before the folder, the other way round from the selection test, so
        // both orders are covered.
        if (keep) arguments.insert(arguments.begin(), "--keep-serials");
        ASSERT_EQ(Run(arguments).exitCode, 0);
        const std::string text = ReadWholeFile(dir / folder / capture::kScenarioFileName);
        auto copy = emulator::EmulatedBoard::Load(dir / folder / capture::kScenarioFileName);
        DeviceServicesScenario services;
        std::string error;
        ASSERT_TRUE(ParseDeviceServicesScenario(copy->Document(), services, error)) << error;
        EmulatedDeviceServices copied(services, 1);
        // The system and board serials are sought in the raw table that the loaded copy serves,
        // where strings are plain text. The stick's serial is not part of SMBIOS and is sought in
        // the scenario file instead.
        const Bytes raw = copied.ReadRawSmbiosTable();
        const std::string table(raw.begin(), raw.end());
        for (const char* serial : {kSystemSerial, kBoardSerial}) {
            // Each serial must be present exactly when it is kept: one comparison covers both
            // directions, here and in the two checks below.
            EXPECT_EQ(table.find(serial) != std::string::npos, keep) << serial;
        }
        EXPECT_EQ(text.find(kStickSerial) != std::string::npos, keep);
        EXPECT_EQ(table.find("SERIAL-REMOVED") != std::string::npos, !keep);
        // The board check still finds the product in the rewritten table.
        EXPECT_EQ(CheckBoardProduct(copied, "VB-318 Pro"), 0) << folder;
    }
}

TEST_F(Capture, RefusesBeforeReadingAnything) {
    // Without root, on the machine: nothing is opened.
    CapturedStream out, err;
    // No emulated scenario is set, so this environment stands for the real machine. Root is set to
    // false explicitly, which gives the same refusal when the tests themselves run as root.
    capture::CaptureEnvironment machine;
    machine.root = false;
    machine.out = out.file();
    machine.err = err.file();
    EXPECT_EQ(capture::RunCaptureCommand({(dir / "capture").string()}, machine), 2);
    EXPECT_EQ(err.Text(), "vlm318-capture: must run as root: the controllers' configuration space and flash cannot be "
                          "read otherwise; nothing was read\n");
    EXPECT_FALSE(fs::exists(dir / "capture"));

    // A folder that holds anything, a link, an empty emulation variable.
    fs::create_directory(dir / "full");
    WriteWholeFile(dir / "full" / "notes.txt", "mine");
    fs::create_directory_symlink(dir / "full", dir / "link");
    for (const char* folder : {"full", "link"}) {
        const CaptureRun run = Run({(dir / folder).string()});
        EXPECT_EQ(run.exitCode, 2) << folder;
        EXPECT_NE(run.err.find("nothing was read"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadWholeFile(dir / "full" / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(dir / "board.state.json")) << "the board was never loaded";
    // An empty scenario path is refused as an error; it is not taken as "no emulation", which
    // would turn the run to the real machine.
    EXPECT_EQ(Run({(dir / "capture").string()}, "").exitCode, 2);

    // --force replaces a capture in a folder that holds one.
    ASSERT_EQ(Run({(dir / "capture").string()}).exitCode, 0);
    // The capture just written makes the folder non-empty, so the same command is now refused
    // until --force is given.
    EXPECT_EQ(Run({(dir / "capture").string()}).exitCode, 2);
    EXPECT_EQ(Run({"--force", (dir / "capture").string()}).exitCode, 0);
}

// A controller that cannot be read in full leaves nothing behind.
TEST_F(Capture, WritesNothingWhenAControllerCannotBeRead) {
    // The first fault lets the reads begin and then cuts them off, so the failure comes midway.
    // The second makes the flash identify as an unknown part.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::parse(R"({ "kind": "stops_answering", "command": "40", "after": 100 })"),
         "vlm318-capture: 0000:03:00.0: its flash cannot be read; nothing was written\n"},
        {json::parse(R"({ "kind": "unknown_id" })"),
         "vlm318-capture: 0000:03:00.0: its flash answers as no part of the tool's table; nothing was written\n"},
    };
    for (const auto& [fault, line] : cases) {
        // Assigning a new array replaces the fault of the previous case, so each run has exactly
        // one. The second controller stays healthy, yet nothing of it may be kept.
        scenario["controllers"][0]["faults"] = json::array({fault});
        WriteScenario();
        const CaptureRun run = Run({(dir / "capture").string()});
        EXPECT_EQ(run.exitCode, 1) << fault.dump();
        EXPECT_EQ(run.err, line);
        // The folder itself remains, as is_empty would throw for a missing one. Being empty, it is
        // accepted by the next case without --force.
        EXPECT_TRUE(fs::is_empty(dir / "capture")) << fault.dump();
    }
}

// An update holds the controller lock (for the emulated board, a lock on the
// scenario file): the capture waits for it with a line, gives up after the
// tool's bound and reads nothing.
TEST_F(Capture, WaitsForAnUpdateAndGivesUpWithoutReading) {
    // A flock lock belongs to the open file description, not to the process. This separate open
    // therefore blocks the capture even though both run in the same process.
    const int lock = ::open((dir / "board.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // LOCK_NB makes the test fail at once instead of hanging if something else holds the lock.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const CaptureRun run = Run({(dir / "capture").string()});
    ::close(lock);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "vlm318-capture: Waiting up to 10 seconds for another process to let go of the controllers; a close "
              "request ends this one now.\n"
              "vlm318-capture: Another process has held the controllers for 10 seconds; this instance ends without "
              "touching them.\n");
    // Unlike the refusals above, this run does load the board, so a state file exists. Its zero
    // counts show that neither the controllers nor their configuration space were touched before
    // the lock was held.
    EXPECT_EQ(State()["mailbox_commands"], 0);
    EXPECT_EQ(State()["config_accesses"], 0);
    EXPECT_FALSE(fs::exists(dir / "capture" / capture::kScenarioFileName));
}

}  // namespace
}  // namespace vlm::test
