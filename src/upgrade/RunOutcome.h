#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/HostInfo.h"
#include "diag/ResultCode.h"

namespace vlm {

class CUtility;

// What became of one controller in a run.
enum class HostResult { NotStarted, Ok, Failed, Skipped };

struct HostOutcome {
    HostResult result = HostResult::NotStarted;
    std::string versionBefore;  // when the controllers were handed to the workers
    std::string versionAfter;   // read back once the flash was done (empty when not read)
    std::string step;           // the step that ran last: "identify", "erase", "write 40 %", "compare", ...
    std::string operation;      // the operation that failed, as the event log names it
    ResultCode code = result::kSuccess;
    std::string reason;         // why it was skipped
};

// "-6, Verify error": a result code and its text.
std::string ResultCodeText(ResultCode code);

// One line about one controller, the same in the console's summary and in the
// lines of a silent run:
//   "0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  OK"
//   "0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  failed at compare (Update_Firmware: -6, Verify error)"
//   "0000:04:00.0  120605_00_0A_00 -> 120605_00_0B_00  skipped (subsystem IDs ...)"
// A verify run reads "compared with" in place of the arrow.
std::string DescribeHostOutcome(const HostInfo& host, const HostOutcome& outcome, const std::string& imageVersion,
                                bool verify);

// How a run ended, as far as the user needs to know why: the reason of a run
// that stopped as a whole, and each controller's outcome once the workers
// were started. Written by the run and its workers, read at the end of the
// run; thread-safe.
class RunOutcome {
public:
    // The first reason given counts (later ones follow from it).
    void RunFailed(const std::string& why);
    std::optional<std::string> RunFailure() const;

    // The controllers are handed to the workers now: their versions before.
    void BeginHosts(const CUtility& context);
    bool HostsBegun() const;
    void HostStep(std::size_t index, const std::string& step);
    void HostSucceeded(std::size_t index);
    // Failed at the step that ran last, or at `step` when one is given.
    void HostFailed(std::size_t index, const std::string& operation, ResultCode code, const std::string& step = {});
    void HostSkipped(std::size_t index, const std::string& reason);
    void HostVersionAfter(std::size_t index, const std::string& version);
    HostOutcome Host(std::size_t index) const;

    // One line per controller of the table (DescribeHostOutcome); none
    // before the controllers were handed to the workers.
    std::vector<std::string> SummaryLines(const CUtility& context, bool verify) const;
    // Why a run failed: the run's reason, then every controller that did not
    // end OK. Empty when nothing is known.
    std::vector<std::string> FailureLines(const CUtility& context, bool verify) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> runFailure_;
    bool hostsBegun_ = false;
    std::array<HostOutcome, kMaxHosts> hosts_{};
};

}  // namespace vlm
