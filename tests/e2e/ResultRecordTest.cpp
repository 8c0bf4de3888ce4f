// The result record of /J and the journal records of a run, through the real
// executable on an emulated board: for every way a controller's part of a
// run can end, the record is checked field by field against the board's
// state report and against what the run said on standard error.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/EventLog.h"
#include "e2e/ToolFolder.h"
#include "image/Sha256.h"
#include "platform/PciNaming.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the tool with /J on an emulated board and holds the JSON record it leaves against other
// accounts of the same run: exit code, standard error, the board's state report and the emulated
// journal. Cases() is the table; for each row the first test makes a fresh ToolFolder, lets the
// row change scenario or files, runs, then passes the record to CheckRunFields and its entries to
// CheckController. Changes must come before Run, while state report and journal are read after it.
// The later tests cover how the record file itself is written.
const json kNull = nullptr;

// What one controller's entry must say. The last two are json, not strings, so that null (no skip
// reason, no failed step) compares directly with the record's field.
struct HostExpect {
    const char* outcome;
    json skipReason;
    json failedStep;
};

struct RecordCase {
    const char* name;
    std::vector<std::string> arguments;  // /J is added
    std::function<void(ToolFolder&)> arrange;
    int exitCode;
    const char* exitName;
    std::vector<HostExpect> hosts;
    const char* versionBefore = kBoardVersion;
    // False means the record's image must be null, be it for a missing image file or for a run
    // that ends at its command line.
    bool imageLoaded = true;
};

const HostExpect kUpdated{"updated", nullptr, nullptr};

void BothAt(ToolFolder& t, const char* version) {
    t.WriteBoardFlash("host0.bin", version);
    t.WriteBoardFlash("host1.bin", version);
}

void Fault(ToolFolder& t, std::size_t controller, json fault) {
    // Replaces whatever faults the controller had. json::array is spelled out so that one object
    // still gives a list.
    t.scenario["controllers"][controller]["faults"] = json::array({std::move(fault)});
}

// Rows are filled by position, so one that sets imageLoaded must write out versionBefore too. A
// null arrange keeps the default folder, two controllers at kBoardVersion and an image at
// kImageVersion, which is why /V ends there in verify_failed.
std::vector<RecordCase> Cases() {
    return {
        {"both updated", {"/S"}, nullptr, 0, "success", {kUpdated, kUpdated}},
        {"second fails at compare", {"/S"},
         [](ToolFolder& t) { Fault(t, 1, {{"kind", "stuck_bits"}, {"address", "0x1000"}, {"length", 4}, {"mask", "FF"}}); },
         1, "failure", {kUpdated, {"failed", nullptr, "compare"}}},
        {"first stops answering at erase", {"/S"},
         [](ToolFolder& t) { Fault(t, 0, {{"kind", "stops_answering"}, {"command", "30"}}); }, 1, "failure",
         {{"failed", nullptr, "erase"}, kUpdated}},
        {"/I leaves both out", {"/S", "/I", "1234/5678"}, nullptr, 1, "failure",
         {{"skipped", "ssid_filter", nullptr}, {"skipped", "ssid_filter", nullptr}}},
        {"USB device, no answer", {"/S"},
         [](ToolFolder& t) {
             // One stick on the first controller is enough to skip both, and the exit code is
             // still 0.
             json& first = t.scenario["controllers"][0];
             first["description"] = "Velmont XHCI Controller";
             first["usb"] = json::parse(R"([{"ports": 4, "devices": [{"port": 1, "name": "stick"}]}])");
         },
         0, "success", {{"skipped", "usb_devices", nullptr}, {"skipped", "usb_devices", nullptr}}},
        {"verify matches", {"/S", "/V"}, [](ToolFolder& t) { BothAt(t, kImageVersion); }, 0, "success",
         {{"verified", nullptr, nullptr}, {"verified", nullptr, nullptr}}, kImageVersion},
        {"verify differs", {"/S", "/V"}, nullptr, 1, "failure",
         {{"verify_failed", nullptr, "compare"}, {"verify_failed", nullptr, "compare"}}},
        {"already current with /L", {"/S", "/L"}, [](ToolFolder& t) { BothAt(t, kImageVersion); }, 1, "failure",
         {{"already_current", nullptr, nullptr}, {"already_current", nullptr, nullptr}}, kImageVersion},
        {"no image", {"/S"}, [](ToolFolder& t) { fs::remove(t.dir / "fw.bin"); }, 1, "failure",
         {{"not_started", nullptr, nullptr}, {"not_started", nullptr, nullptr}}, kBoardVersion, false},
        {"fifth controller", {"/S"},
         [](ToolFolder& t) {
             // Buses 5 to 7 join the two default controllers and make five; the first four are
             // updated and bus 7 is left out.
             for (int bus = 5; bus <= 7; ++bus) {
                 t.WriteBoardFlash("host" + std::to_string(bus) + ".bin", kBoardVersion);
                 t.scenario["controllers"].push_back(Controller(bus, "host" + std::to_string(bus) + ".bin"));
             }
         },
         0, "success", {kUpdated, kUpdated, kUpdated, kUpdated, {"skipped", "fifth_controller", nullptr}}},
        {"a switch without its value", {"/S", "/T", ""}, nullptr, 246, "invalid_parameter", {}, kBoardVersion, false},
    };
}

json ReadJson(const fs::path& path) {
    std::ifstream in(path);
    // The false turns exceptions off: a missing or broken file gives a discarded value, which the
    // caller's is_object check reports.
    return json::parse(in, nullptr, false);
}

std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result records of the emulated journal (one JSON object a line).
std::vector<json> JournalResults(const ToolFolder& t) {
    std::vector<json> records;
    std::ifstream in(t.dir / "board" / "board.events.log");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() != '{') continue;
        json entry = json::parse(line, nullptr, false);
        // The message ID picks the results out of whatever else the log holds. File order is kept,
        // because the caller pairs record i with controller i.
        if (entry.value("MESSAGE_ID", "") == kResultMessageId) records.push_back(entry);
    }
    return records;
}

// Looks a controller up by its printed address; bus 3, device 0, function 0 answers to
// 0000:03:00.0. The pointer leads into state, which must outlive it, and is null when the board
// has no such controller.
const json* StateOf(const json& state, const std::string& address) {
    for (const json& controller : state["controllers"]) {
        const std::string at = FormatPciFunctionName(controller["bus"].get<std::uint8_t>(),
                                                     controller["device"].get<std::uint8_t>(),
                                                     controller["function"].get<std::uint8_t>());
        if (at == address) return &controller;
    }
    return nullptr;
}

void CheckRunFields(const json& record, const RecordCase& c, const ProgramResult& run, const ToolFolder& t) {
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    EXPECT_EQ(record["format"], "vlm318fwupdate-result");
    EXPECT_EQ(record["format_version"], 1);
    EXPECT_EQ(record["tool_version"], "0.1.0.0");
    EXPECT_EQ(record["exit_code"], run.exitCode);
    EXPECT_EQ(record["exit_name"], c.exitName);
    EXPECT_TRUE(std::regex_match(record["started"].get<std::string>(), utc)) << record["started"];
    EXPECT_TRUE(std::regex_match(record["ended"].get<std::string>(), utc)) << record["ended"];
    // The fixed-width UTC form sorts as text in time order, 09:59:59Z before 10:00:00Z. Equal
    // stamps pass, as a run may end within the second it began.
    EXPECT_LE(record["started"].get<std::string>(), record["ended"].get<std::string>());
    const std::string reason = record["reason"];
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(record["silent"], true);
    // Looks for /V in second place only, so a verify row must list /S first. The size test keeps
    // the index inside rows that hold just /S.
    EXPECT_EQ(record["verify_only"], c.arguments.size() > 1 && c.arguments[1] == "/V");
    if (!c.imageLoaded) {
        EXPECT_EQ(record["image"], kNull);
        // What follows reads fw.bin, which the no-image row has deleted.
        return;
    }
    const std::string image = FileBytes(t.dir / "fw.bin");
    EXPECT_EQ(record["image"]["file"], "fw.bin");
    EXPECT_EQ(record["image"]["version"], kImageVersion);
    EXPECT_EQ(record["image"]["sha256"],
              Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size())));
}

// Derives the expected fields from the outcome and the board's state, so the table need not list
// them. Fields such as flash_part and code must be null where the outcome gives them no meaning.
void CheckController(const json& entry, const HostExpect& expect, const RecordCase& c, const json& state,
                     const ProgramResult& run) {
    const std::string address = entry["address"];
    SCOPED_TRACE(address);
    const json* board = StateOf(state, address);
    // Ends this helper only, before board is dereferenced; the caller goes on with the next entry.
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(entry["outcome"], std::string(expect.outcome));
    EXPECT_EQ(entry["skip_reason"], expect.skipReason);
    EXPECT_EQ(entry["failed_step"], expect.failedStep);
    const std::string outcome = expect.outcome;
    // A fifth controller is recorded by address, with null device and version; controllers skipped
    // for other reasons still carry both.
    const bool fifth = expect.skipReason == "fifth_controller";
    const bool worked = outcome == "updated" || outcome == "failed" || outcome == "verified" ||
                        outcome == "verify_failed";
    EXPECT_EQ(entry["device"], fifth ? kNull : (*board)["device_id"]);
    EXPECT_EQ(entry["version_before"], fifth ? kNull : json(c.versionBefore));
    EXPECT_EQ(entry["flash_part"], worked ? (*board)["flash"]["part"] : kNull);
    const bool readBack = outcome == "updated" || outcome == "verified";
    EXPECT_EQ(entry["version_after"], readBack ? (*board)["running_version"] : kNull);
    if (outcome == "updated") {
        // Without this, a record that truthfully named the old version after an update would pass
        // the check above.
        EXPECT_EQ((*board)["running_version"], kImageVersion);
    }
    EXPECT_EQ(entry["firmware_restarted"], outcome == "updated" ? json((*board)["restarts"].get<int>() > 0) : kNull);
    // Success is 0 and a controller not worked on null. A failure has no code in the table, so it
    // is compared with itself here and must be negative in the next block.
    EXPECT_EQ(entry["code"], outcome == "updated" || outcome == "verified" ? json(0)
                             : worked                                       ? entry["code"]
                                                                            : kNull);
    if (worked && outcome != "updated" && outcome != "verified") {
        EXPECT_LT(entry["code"].get<int>(), 0);
        // The failed controller's detail is the line the run said.
        EXPECT_NE(run.err.find(entry["detail"].get<std::string>()), std::string::npos) << run.err;
    }
    // get<int> needs a number, so attempts must be present even for a skipped controller, for
    // example as 0, while duration_ms must then not be a number.
    EXPECT_EQ(entry["attempts"].get<int>() > 0, worked);
    EXPECT_EQ(entry["duration_ms"].is_number(), worked);
    EXPECT_EQ(entry["config_from_saved_copy"], false);
    // Read back after the firmware restart: what the board's device node ended with.
    if (outcome == "updated") {
        EXPECT_EQ(entry["driver_bound"], (*board)["device_enabled"]);
    } else {
        EXPECT_TRUE(entry["driver_bound"].is_null() || entry["driver_bound"].is_boolean());
    }
    // rfind from position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(entry["detail"].get<std::string>().rfind(address + "  ", 0), 0u) << entry["detail"];
}

TEST(ResultRecord, EveryEndingIsRecordedAsTheBoardShowsIt) {
    for (const RecordCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        ToolFolder t;
        if (c.arrange) c.arrange(t);
        // /J goes ahead of the row's own arguments, so the path is already given when the last
        // row's /T turns out to have no value.
        std::vector<std::string> arguments = {"/J", (t.dir / "out" / "result.json").string()};
        // The tool does not get its record written into a missing folder, so the folder has to
        // exist before the run.
        fs::create_directory(t.dir / "out");
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramResult run = t.Run(arguments);
        ASSERT_EQ(run.exitCode, c.exitCode) << run.err;
        const json record = ReadJson(t.dir / "out" / "result.json");
        ASSERT_TRUE(record.is_object()) << FileBytes(t.dir / "out" / "result.json");
        CheckRunFields(record, c, run, t);
        ASSERT_EQ(record["controllers"].size(), c.hosts.size()) << record.dump(2);
        const json state = t.State();
        for (std::size_t i = 0; i < c.hosts.size(); ++i) CheckController(record["controllers"][i], c.hosts[i], c, state, run);

        // The journal holds the same facts, one record per controller (one for a run that found none).
        const std::vector<json> journal = JournalResults(t);
        // A run that ends at its command line lists no controllers yet leaves one journal record,
        // so 0 becomes 1; five controllers give five.
        ASSERT_EQ(journal.size(), std::max<std::size_t>(c.hosts.size(), 1)) << FileBytes(t.dir / "board" / "board.events.log");
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            const json& entry = record["controllers"][i];
            EXPECT_EQ(journal[i]["VLM_ADDRESS"], entry["address"]);
            EXPECT_EQ(journal[i]["VLM_OUTCOME"], entry["outcome"]);
            EXPECT_EQ(journal[i]["MESSAGE"], entry["detail"]);
            EXPECT_EQ(journal[i]["VLM_EXIT_CODE"], std::to_string(run.exitCode));
            EXPECT_EQ(journal[i]["VLM_REASON"], record["reason"]);
        }
    }
}

// The record replaces the file at the path as a whole, readable by all.
TEST(ResultRecord, GluedPathIsWrittenWholeAndReadableByAll) {
    ToolFolder t;
    const fs::path path = t.dir / "out dir" / "result_1.json";
    fs::create_directory(path.parent_path());
    std::ofstream(path) << "an earlier record";
    // The tool inherits this mask, which would cut a create mode of 0666 to 0600; ending at 0644
    // takes a mode set regardless of it.
    const mode_t previous = umask(077);
    const ProgramResult run = t.Run({"/S", "/J" + path.string()});
    // Put back before the first assertion: the mask belongs to the whole test process, and
    // ASSERT_EQ may leave early.
    umask(previous);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadJson(path)["exit_name"], "success");
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), 0644u);
    // One entry means that no temporary file stays beside the record.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(ResultRecord, PathThatCannotBeWrittenIsNamedAndTheExitCodeStays) {
    ToolFolder t;
    // The folder is never created, so the write must fail while the update itself succeeds.
    const fs::path path = t.dir / "missing" / "result.json";
    const ProgramResult run = t.Run({"/S", "/J", path.string()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.err.find("VLM318FWUpdate: the result record cannot be written to " + path.string()), std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace vlm::test
