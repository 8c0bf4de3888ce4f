#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/HostInfo.h"
#include "controller/PciIdentity.h"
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
    std::string skipReason;     // the same as a token of the result record: "usb_devices", "ssid_filter", ...
    std::string flashPart;      // the part identified, empty before
    int attempts = 0;           // erase-write-compare passes begun (a verify run's comparison counts one)
    std::optional<std::int64_t> durationMs;  // from the worker's start to its end
};

// The tokens of the result record for why a controller was left alone.
namespace skip {
inline constexpr const char* kUsbDevices = "usb_devices";
inline constexpr const char* kSsidFilter = "ssid_filter";
inline constexpr const char* kFifthController = "fifth_controller";
inline constexpr const char* kCloseRequest = "close_request";
inline constexpr const char* kRunStopped = "run_stopped";
// Not a skip reason but an outcome: every controller already ran the image.
inline constexpr const char* kAlreadyCurrent = "already_current";
}  // namespace skip

// What the run learnt about the image it loaded.
struct ImageFacts {
    std::string file;    // the name in the tool folder
    std::string sha256;  // 64 lower-case hexadecimal digits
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
    // With the token the result record gives as its skip reason (skip::).
    void HostSkipped(std::size_t index, const std::string& reason, const std::string& token);
    void HostVersionAfter(std::size_t index, const std::string& version);
    HostOutcome Host(std::size_t index) const;

    // The facts the result record holds beyond the summary's words.
    // Found by discovery (kept through BeginHosts).
    void HostIdentity(std::size_t index, const PciIdentity& identity);
    std::optional<PciIdentity> Identity(std::size_t index) const;
    void HostFlashPart(std::size_t index, const std::string& part);
    void HostAttemptBegun(std::size_t index);
    void HostDuration(std::size_t index, std::int64_t milliseconds);
    // Controllers found beyond the four of the host table, left alone.
    void ControllersLeftAlone(const std::vector<std::string>& addresses);
    std::vector<std::string> LeftAlone() const;
    // The run ended before any controller was handed to a worker, and
    // every controller found was left alone for this reason (a skip token).
    void AllHostsLeftAlone(const std::string& token);
    std::string AllHostsLeftAloneFor() const;
    // The board configuration written came from the copy an interrupted
    // update left.
    void ConfigurationFromSavedCopy();
    bool ConfigurationTakenFromSavedCopy() const;
    void ImageLoaded(const ImageFacts& image);
    std::optional<ImageFacts> Image() const;
    // How the run ended in one line, when it ended short of its work or a
    // stop came first (the same record as RunFailed: the first one counts).
    void RunEnded(const std::string& why) { RunFailed(why); }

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
    std::array<std::optional<PciIdentity>, kMaxHosts> identities_{};
    std::vector<std::string> leftAlone_;
    std::string allHostsLeftAloneFor_;
    bool configurationFromSavedCopy_ = false;
    std::optional<ImageFacts> image_;
};

}  // namespace vlm
