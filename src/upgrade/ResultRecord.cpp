/*
 * Turns the outcome of a finished run into one ordered JSON record, and that record into file
 * text, journal entries and a file on disk. BuildResultRecord gathers the facts from RunOutcome,
 * the host table and RunEnd; the text and the journal entries are then made from the finished JSON
 * alone, so both tell the same story. Each RunOutcome getter locks for itself, so the record
 * should be built once the workers have stopped, or its fields may come from different moments. A
 * fact that is not known is written as null, and the journal leaves it out.
 */
#include "upgrade/ResultRecord.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <span>
#include <system_error>

#include "common/RunContext.h"
#include "platform/PciNaming.h"
#include "ui/DialogTexts.h"
#include "upgrade/FileAccess.h"

namespace vlm {

namespace {

// The fields in the order the format lists them.
using json = nlohmann::ordered_json;

constexpr unsigned kRecordFileMode = 0644;

struct ExitNameRow {
    int exitCode;
    const char* name;
};
constexpr ExitNameRow kExitNames[] = {
    {0, "success"},         {1, "failure"},           {2, "platform_error"},
    {226, "driver_not_loaded"}, {246, "invalid_parameter"}, {255, "io_error"},
};

// The prefix is compared with the start of the step text only, so "unprotect" does not match the
// row for "protect".
struct StepRow {
    const char* prefix;
    const char* token;
};
// The steps the workers name, longest prefixes first where one begins another.
constexpr StepRow kSteps[] = {
    {"identify", "identify"},     {"unprotect", "unprotect"}, {"erase", "erase"},
    {"write", "write"},           {"compare", "compare"},     {"protect", "protect"},
    {"restart", "restart"},       {"version check", "version_check"},
    {"configuration file", "configuration_file"},
};

// The digits are a minimum width: Hex(0x1A, 4) gives "001A", while a wider value is written in
// full and not cut.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// RunOutcome marks a text it does not have by leaving it empty; the record tells that apart with
// null.
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// What the record says of one controller of the host table.
struct Verdict {
    std::string outcome;
    json skipReason = nullptr;
    json failedStep = nullptr;
    std::string words;  // for the detail of a controller no worker had
};

// Before the workers start, the host's slot holds only defaults, so the verdict comes from the
// run-wide token and reason instead. Only those verdicts carry words; afterwards
// DescribeHostOutcome supplies the text.
Verdict JudgeHost(const HostOutcome& host, bool hostsBegun, const std::string& leftAloneFor, bool verify,
                  const std::string& runReason) {
    if (!hostsBegun) {
        // This token arrives the same way as the skip tokens, so it must be tested before them, or
        // a current controller would be recorded as skipped.
        if (leftAloneFor == skip::kAlreadyCurrent) return {"already_current", nullptr, nullptr, "already current"};
        if (!leftAloneFor.empty()) return {"skipped", leftAloneFor, nullptr, "skipped (" + runReason + ")"};
        return {"not_started", nullptr, nullptr, "not started (" + runReason + ")"};
    }
    switch (host.result) {
        case HostResult::Ok: return {verify ? "verified" : "updated", nullptr, nullptr, {}};
        case HostResult::Skipped: return {"skipped", TextOrNull(host.skipReason), nullptr, {}};
        case HostResult::NotStarted: return {"not_started", nullptr, nullptr, {}};
        // Failed is judged below the switch. There is no default case, so a compiler can warn when
        // a new HostResult is not handled.
        case HostResult::Failed: break;
    }
    // Only a difference found by a verify run counts as verify_failed. The same code in an update
    // run, or another code in a verify run, is a plain failure.
    const bool mismatch = verify && host.code == result::kVerifyError;
    return {mismatch ? "verify_failed" : "failed", nullptr, TextOrNull(FailedStepToken(host.step)), {}};
}

std::string AddressOf(const HostInfo& host) { return FormatPciFunctionName(host.ucBus, host.ucDevice, host.ucFunction); }

// Writes all five keys even without an identity, so each controller entry has the same set of
// keys. The place of the call decides where they stand, because ordered_json keeps insertion
// order.
void AddIdentity(json& entry, const std::optional<PciIdentity>& identity) {
    entry["vendor"] = identity ? json(Hex(identity->vendorId, 4)) : json(nullptr);
    entry["device"] = identity ? json(Hex(identity->deviceId, 4)) : json(nullptr);
    entry["revision"] = identity ? json(Hex(identity->revision, 2)) : json(nullptr);
    entry["subsystem_vendor"] = identity ? json(Hex(identity->subsystemVendorId, 4)) : json(nullptr);
    entry["subsystem_device"] = identity ? json(Hex(identity->subsystemId, 4)) : json(nullptr);
}

json HostRecord(const RunOutcome& outcome, const CUtility& context, std::size_t index, const RunEnd& end,
                const std::string& runReason) {
    const HostInfo& host = context.Hosts[index];
    const HostOutcome result = outcome.Host(index);
    const bool begun = outcome.HostsBegun();
    const Verdict verdict = JudgeHost(result, begun, outcome.AllHostsLeftAloneFor(), end.verify, runReason);
    const std::string& imageVersion = context.firmwareImage.versionText;
    // RunOutcome gets the earlier versions in BeginHosts; until then only the host table has them.
    const std::string before = begun ? result.versionBefore : host.strVersion;
    // A skipped or not started slot still holds the default code kSuccess, which would read as a
    // success, so the code is given only where a worker reached a result.
    const bool worked = result.result == HostResult::Ok || result.result == HostResult::Failed;

    json entry;
    entry["address"] = AddressOf(host);
    AddIdentity(entry, outcome.Identity(index));
    entry["flash_part"] = TextOrNull(result.flashPart);
    entry["version_before"] = TextOrNull(before);
    entry["version_after"] = TextOrNull(result.versionAfter);
    entry["outcome"] = verdict.outcome;
    entry["skip_reason"] = verdict.skipReason;
    entry["failed_step"] = verdict.failedStep;
    entry["code"] = worked ? json(result.code) : json(nullptr);
    entry["code_text"] = worked ? json(GetResultText(result.code)) : json(nullptr);
    // Before BeginHosts the slot has no version and no result to describe, so the line is put
    // together here, for example "0000:03:00.0  120605_00_0A_00  already current".
    entry["detail"] = begun ? DescribeHostOutcome(host, result, imageVersion, end.verify)
                            : AddressOf(host) + "  " + (before.empty() ? "unknown" : before) + "  " + verdict.words;
    entry["attempts"] = result.attempts;
    entry["duration_ms"] = result.durationMs ? json(*result.durationMs) : json(nullptr);
    // The saved copy is noted for the run as a whole; a controller that was skipped or not started
    // must not claim it.
    entry["config_from_saved_copy"] = worked && outcome.ConfigurationTakenFromSavedCopy();
    const HostEndState state = EndStateOf(host);
    entry["driver_bound"] = state.driverBound ? json(*state.driverBound) : json(nullptr);
    // The flag reads true whenever no restart was deferred, even for a controller that was not
    // updated, so it is given only for the outcome "updated".
    entry["firmware_restarted"] = verdict.outcome == "updated" ? json(state.firmwareRestarted) : json(nullptr);
    return entry;
}

// Such a controller has no slot in the host table and only its address is known. The entry must
// keep the same set of keys as HostRecord, so a key added there is needed here too.
json LeftAloneRecord(const std::string& address) {
    json entry;
    entry["address"] = address;
    AddIdentity(entry, std::nullopt);
    for (const char* key : {"flash_part", "version_before", "version_after", "failed_step", "code", "code_text",
                            "duration_ms", "driver_bound", "firmware_restarted"})
        entry[key] = nullptr;
    entry["outcome"] = "skipped";
    entry["skip_reason"] = skip::kFifthController;
    entry["detail"] = address + "  skipped (at most four controllers are updated in one run)";
    entry["attempts"] = 0;
    entry["config_from_saved_copy"] = false;
    return entry;
}

// The cap keeps the index inside RunOutcome's arrays, which have kMaxHosts slots.
std::size_t HostCount(const CUtility& context) { return std::min<std::size_t>(context.ucHostCount, kMaxHosts); }

// How the run ended, in one line.
std::string RunReason(const RunOutcome& outcome, const CUtility& context, const RunEnd& end) {
    // A reason for the whole run comes before the controllers' lines, whatever the exit code.
    if (std::optional<std::string> why = outcome.RunFailure()) return *why;
    std::vector<std::string> lines = outcome.FailureLines(context, end.verify);
    // The run's reason was handled above, so these lines are about controllers. They include
    // skipped ones, which is why an exit code of 0 does not use them.
    if (!lines.empty() && end.exitCode != 0) {
        std::string joined;
        for (const std::string& line : lines) joined += (joined.empty() ? "" : "; ") + line;
        return joined;
    }
    if (end.exitCode == 0 && outcome.HostsBegun()) {
        const std::string count = std::to_string(HostCount(context));
        return end.verify ? "every controller (" + count + ") holds the image" : "every controller (" + count +
                                                                                      ") was updated";
    }
    // Reached when the exit code is not 0 but nothing recorded explains it, or when it is 0 and no
    // controller was handed to a worker.
    return "the tool ended with exit code " + std::to_string(end.exitCode);
}

std::string ToolVersion() {
    const std::string text = kToolVersionText;
    const std::string prefix = "Ver ";
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// Every text valid UTF-8, each invalid byte written as U+FFFD.
json ValidUtf8(const json& record) {
    // A strict dump throws on a byte that is not UTF-8, as a file name may contain. Writing with
    // replacement and parsing again gives a record whose strings can be used as they are.
    return json::parse(record.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The key "image_sha256" becomes "VLM_IMAGE_SHA256". The cast to unsigned char is needed because
// toupper is undefined for negative values.
std::string JournalFieldName(const std::string& key) {
    std::string name = "VLM_";
    for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Flattens nested objects by joining the keys: "version" inside "image" becomes VLM_IMAGE_VERSION.
void AddJournalFields(EventRecord& record, const json& object, const std::string& prefix) {
    for (const auto& [key, value] : object.items()) {
        // The controllers are left out because each gets a journal entry of its own.
        if (key == "controllers" || value.is_null()) continue;
        if (value.is_object()) {
            AddJournalFields(record, value, prefix + key + "_");
            continue;
        }
        // A string is taken as it is, since dump would put quotes around it; numbers and booleans
        // are dumped, giving "0" or "true".
        record.fields.emplace_back(JournalFieldName(prefix + key), value.is_string() ? value.get<std::string>()
                                                                                     : value.dump());
    }
}

}  // namespace

// The host table notes a restart that was put off, the record one that took place, so the flag is
// inverted.
HostEndState EndStateOf(const HostInfo& host) {
    return HostEndState{host.driverBoundAtEnd, !host.firmwareRestartDeferred};
}

std::string ExitName(int exitCode) {
    for (const ExitNameRow& row : kExitNames)
        if (row.exitCode == exitCode) return row.name;
    // A code without a row still gets a usable name: 3 gives "exit_3".
    return "exit_" + std::to_string(exitCode);
}

// A step without a row becomes a token of its own: letters and digits in lower case, each run of
// other characters one underscore, none at either end. "Read back (2)" gives "read_back_2", and an
// empty step stays empty.
std::string FailedStepToken(const std::string& step) {
    for (const StepRow& row : kSteps)
        if (step.rfind(row.prefix, 0) == 0) return row.token;
    std::string token;
    for (char c : step) {
        const auto ch = static_cast<unsigned char>(c);
        if (std::isalnum(ch)) token += static_cast<char>(std::tolower(ch));
        else if (!token.empty() && token.back() != '_') token += '_';
    }
    while (!token.empty() && token.back() == '_') token.pop_back();
    return token;
}

// gmtime_r fills the local structure rather than a shared static one, so other threads cannot
// disturb it.
std::string UtcTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

json BuildResultRecord(const RunOutcome& outcome, const CUtility& context, const RunEnd& end) {
    // Worked out once, because the controllers that no worker had quote it too.
    const std::string reason = RunReason(outcome, context, end);
    json record;
    record["format"] = kResultRecordFormat;
    record["format_version"] = kResultRecordFormatVersion;
    record["tool_version"] = ToolVersion();
    if (std::optional<ImageFacts> image = outcome.Image()) {
        record["image"] = {{"file", image->file},
                           {"version", TextOrNull(context.firmwareImage.versionText)},
                           {"sha256", image->sha256}};
    } else {
        record["image"] = nullptr;
    }
    record["started"] = UtcTimeText(end.started);
    record["ended"] = UtcTimeText(end.ended);
    record["exit_code"] = end.exitCode;
    record["exit_name"] = ExitName(end.exitCode);
    record["reason"] = reason;
    record["silent"] = end.silent;
    record["verify_only"] = end.verify;
    json controllers = json::array();
    // The controllers of the host table come first, in table order, then those beyond it.
    for (std::size_t i = 0; i < HostCount(context); ++i) controllers.push_back(HostRecord(outcome, context, i, end, reason));
    for (const std::string& address : outcome.LeftAlone()) controllers.push_back(LeftAloneRecord(address));
    record["controllers"] = std::move(controllers);
    return ValidUtf8(record);
}

std::string ResultRecordText(const json& record) {
    return record.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Each controller's entry starts as a copy of the run's entry, so it can be read without the
// others.
std::vector<EventRecord> ResultJournalRecords(const json& record) {
    EventRecord run;
    // A record without an exit code counts as failed.
    run.type = record.value("exit_code", 1) == 0 ? kEventTypeInformation : kEventTypeError;
    run.messageId = kResultMessageId;
    run.text = record.value("reason", std::string());
    AddJournalFields(run, record, "");
    const json controllers = record.value("controllers", json::array());
    if (controllers.empty()) return {run};

    std::vector<EventRecord> records;
    for (const json& controller : controllers) {
        EventRecord entry = run;
        const std::string outcome = controller.value("outcome", std::string());
        // The type follows the controller's own outcome: in a failed run, an updated or skipped
        // controller is still logged as information.
        entry.type = outcome == "failed" || outcome == "verify_failed" ? kEventTypeError : kEventTypeInformation;
        entry.text = controller.value("detail", std::string());
        // These keys get no prefix, so a new controller key must differ from the run's keys, or
        // one entry would hold the same field twice.
        AddJournalFields(entry, controller, "");
        records.push_back(std::move(entry));
    }
    return records;
}

// Only std::system_error becomes a returned reason; another exception, such as one for lack of
// memory, passes to the caller.
std::string WriteResultRecordFile(const std::string& path, const std::string& text) {
    try {
        ReplacementFile file(path, kRecordFileMode);
        file.Commit(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } catch (const std::system_error& error) {
        return error.what();
    }
    return {};
}

}  // namespace vlm
