#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/HostInfo.h"
#include "diag/EventLog.h"
#include "upgrade/RunOutcome.h"

namespace vlm {

class CUtility;

// The run's result record (docs/result-record.md): one JSON object written
// with /J, and the same facts as one journal record per controller.
inline constexpr const char* kResultRecordFormat = "vlm318fwupdate-result";
inline constexpr int kResultRecordFormatVersion = 1;

// What the process knows only at its end.
struct RunEnd {
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    int exitCode = 0;  // as the shell sees it, 0..255
    bool silent = false;
    bool verify = false;
};

// The state a controller was left in at the end of the run, as the device
// services saw it. The one place where these facts come from.
struct HostEndState {
    std::optional<bool> driverBound;  // null when not known
    bool firmwareRestarted = true;    // false when the new firmware runs only after the next reboot
};
HostEndState EndStateOf(const HostInfo& host);

// "success", "failure", "driver_not_loaded", ... of an exit code (0..255).
std::string ExitName(int exitCode);

// The token of the step a controller failed at: "write 40 %" gives "write".
std::string FailedStepToken(const std::string& step);

// "2026-12-18T01:02:03Z".
std::string UtcTimeText(std::chrono::system_clock::time_point time);

// The whole record, its fields in the documented order. Every text is valid UTF-8: a byte that is not is
// replaced by U+FFFD, so the record always parses.
nlohmann::ordered_json BuildResultRecord(const RunOutcome& outcome, const CUtility& context, const RunEnd& end);

// The record as the text of the file: indented, one final line feed.
std::string ResultRecordText(const nlohmann::ordered_json& record);

// The journal records of a result record: one per controller (the run's
// fields in each), or one for the run when it found no controller. Each
// carries kResultMessageId.
std::vector<EventRecord> ResultJournalRecords(const nlohmann::ordered_json& record);

// Writes the text to the path as a whole new file (temporary file beside it,
// synced, renamed over the path; mode 0644). Empty when written, else the
// reason it was not.
std::string WriteResultRecordFile(const std::string& path, const std::string& text);

}  // namespace vlm
