/*
 * Keeps what the run and its worker threads report, and words it as one line per controller.
 * Discovery facts and run-wide reasons may come early; BeginHosts then resets the controller
 * slots, after which the workers fill them by index, and the end of the run reads them back. One
 * mutex guards all the state, and getters return copies, so a caller never holds a reference into
 * it. A controller index beyond the table is ignored on writing and gives an empty value on
 * reading.
 */
#include "upgrade/RunOutcome.h"

#include <algorithm>

#include "common/RunContext.h"
#include "platform/PciNaming.h"

namespace vlm {

namespace {

std::string VersionOrUnknown(const std::string& version) { return version.empty() ? "unknown" : version; }

// The step and the operation are named only when known: with neither, a failure reads "failed (-6,
// Verify error)".
std::string ResultWords(const HostOutcome& outcome) {
    switch (outcome.result) {
        case HostResult::Ok: return "OK";
        case HostResult::Skipped: return "skipped (" + outcome.reason + ")";
        // The lines are asked for after the handover to the workers, so a slot still in its first
        // state means the worker reported no result.
        case HostResult::NotStarted: return "did not finish";
        case HostResult::Failed: break;
    }
    std::string words = "failed";
    if (!outcome.step.empty()) words += " at " + outcome.step;
    words += " (";
    if (!outcome.operation.empty()) words += outcome.operation + ": ";
    words += ResultCodeText(outcome.code) + ")";
    // The version read back is added only when a version mismatch is the failure itself; for other
    // codes it would not explain anything.
    if (!outcome.versionAfter.empty() && outcome.code == result::kFwUnmatch)
        words += ", it runs " + outcome.versionAfter;
    return words;
}

// Keeps the loops below within the kMaxHosts slots, whatever the count in the context says.
std::size_t HostCount(const CUtility& context) { return std::min<std::size_t>(context.ucHostCount, kMaxHosts); }

}  // namespace

std::string ResultCodeText(ResultCode code) { return std::to_string(code) + ", " + GetResultText(code); }

std::string DescribeHostOutcome(const HostInfo& host, const HostOutcome& outcome, const std::string& imageVersion,
                                bool verify) {
    // The second version is the image's, not the one read back, so even a failed or skipped
    // controller shows what it was meant to get.
    const std::string versions = VersionOrUnknown(outcome.versionBefore) + (verify ? " compared with " : " -> ") +
                                 VersionOrUnknown(imageVersion);
    return FormatPciFunctionName(host.ucBus, host.ucDevice, host.ucFunction) + "  " + versions + "  " +
           ResultWords(outcome);
}

void RunOutcome::RunFailed(const std::string& why) {
    std::lock_guard lock(mutex_);
    // The test is on the optional, not on the text, so even an empty reason takes the place and
    // later ones are dropped.
    if (!runFailure_) runFailure_ = why;
}

std::optional<std::string> RunOutcome::RunFailure() const {
    std::lock_guard lock(mutex_);
    return runFailure_;
}

// Must run before the first worker reports, because it clears every slot, with its steps, attempts
// and flash part. The identities are in an array of their own and survive.
void RunOutcome::BeginHosts(const CUtility& context) {
    std::lock_guard lock(mutex_);
    hostsBegun_ = true;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        hosts_[i] = HostOutcome{};
        // A copy, so the line still shows the old version if the host table's entry changes during
        // the update.
        if (i < HostCount(context)) hosts_[i].versionBefore = context.Hosts[i].strVersion;
    }
}

bool RunOutcome::HostsBegun() const {
    std::lock_guard lock(mutex_);
    return hostsBegun_;
}

void RunOutcome::HostStep(std::size_t index, const std::string& step) {
    std::lock_guard lock(mutex_);
    // An empty step keeps the previous one, so a later failure can still say where it happened.
    if (index < hosts_.size() && !step.empty()) hosts_[index].step = step;
}

void RunOutcome::HostSucceeded(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index < hosts_.size()) hosts_[index].result = HostResult::Ok;
}

// Without a step of its own, the failure keeps the last one from HostStep: after "erase" and
// "write 40 %", the summary says "failed at write 40 %".
void RunOutcome::HostFailed(std::size_t index, const std::string& operation, ResultCode code,
                            const std::string& step) {
    std::lock_guard lock(mutex_);
    if (index >= hosts_.size()) return;
    HostOutcome& host = hosts_[index];
    host.result = HostResult::Failed;
    host.operation = operation;
    host.code = code;
    if (!step.empty()) host.step = step;
}

// Sets no token, so unless one was set before, the result record gives null as the skip reason.
void RunOutcome::HostSkipped(std::size_t index, const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (index >= hosts_.size()) return;
    hosts_[index].result = HostResult::Skipped;
    hosts_[index].reason = reason;
}

// Leaves the result alone, so it may come before or after the call that reports success or
// failure.
void RunOutcome::HostVersionAfter(std::size_t index, const std::string& version) {
    std::lock_guard lock(mutex_);
    if (index < hosts_.size()) hosts_[index].versionAfter = version;
}

// Repeats the steps of the shorter overload instead of calling it: that one takes the same mutex,
// which is not recursive, and the thread would block itself.
void RunOutcome::HostSkipped(std::size_t index, const std::string& reason, const std::string& token) {
    std::lock_guard lock(mutex_);
    if (index >= hosts_.size()) return;
    hosts_[index].result = HostResult::Skipped;
    hosts_[index].reason = reason;
    hosts_[index].skipReason = token;
}

void RunOutcome::HostIdentity(std::size_t index, const PciIdentity& identity) {
    std::lock_guard lock(mutex_);
    if (index < identities_.size()) identities_[index] = identity;
}

std::optional<PciIdentity> RunOutcome::Identity(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < identities_.size() ? identities_[index] : std::nullopt;
}

void RunOutcome::HostFlashPart(std::size_t index, const std::string& part) {
    std::lock_guard lock(mutex_);
    if (index < hosts_.size()) hosts_[index].flashPart = part;
}

void RunOutcome::HostAttemptBegun(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index < hosts_.size()) ++hosts_[index].attempts;
}

void RunOutcome::HostDuration(std::size_t index, std::int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    if (index < hosts_.size()) hosts_[index].durationMs = milliseconds;
}

// Replaces the whole list, so the caller must pass all addresses at once.
void RunOutcome::ControllersLeftAlone(const std::vector<std::string>& addresses) {
    std::lock_guard lock(mutex_);
    leftAlone_ = addresses;
}

std::vector<std::string> RunOutcome::LeftAlone() const {
    std::lock_guard lock(mutex_);
    return leftAlone_;
}

void RunOutcome::AllHostsLeftAlone(const std::string& token) {
    std::lock_guard lock(mutex_);
    // The first token that is not empty stays; an empty one leaves the place free for a later
    // call.
    if (allHostsLeftAloneFor_.empty()) allHostsLeftAloneFor_ = token;
}

std::string RunOutcome::AllHostsLeftAloneFor() const {
    std::lock_guard lock(mutex_);
    return allHostsLeftAloneFor_;
}

void RunOutcome::ConfigurationFromSavedCopy() {
    std::lock_guard lock(mutex_);
    configurationFromSavedCopy_ = true;
}

bool RunOutcome::ConfigurationTakenFromSavedCopy() const {
    std::lock_guard lock(mutex_);
    return configurationFromSavedCopy_;
}

void RunOutcome::ImageLoaded(const ImageFacts& image) {
    std::lock_guard lock(mutex_);
    image_ = image;
}

std::optional<ImageFacts> RunOutcome::Image() const {
    std::lock_guard lock(mutex_);
    return image_;
}

// An index out of range gives a default slot, which reads as not started with no versions.
HostOutcome RunOutcome::Host(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < hosts_.size() ? hosts_[index] : HostOutcome{};
}

// Takes no lock here, because HostsBegun and Host each take it and holding it across them would
// deadlock. Each line is consistent in itself, but workers still running could change a slot
// between two lines.
std::vector<std::string> RunOutcome::SummaryLines(const CUtility& context, bool verify) const {
    std::vector<std::string> lines;
    if (!HostsBegun()) return lines;
    for (std::size_t i = 0; i < HostCount(context); ++i)
        lines.push_back(DescribeHostOutcome(context.Hosts[i], Host(i), context.firmwareImage.versionText, verify));
    return lines;
}

std::vector<std::string> RunOutcome::FailureLines(const CUtility& context, bool verify) const {
    std::vector<std::string> lines;
    // Comes before the check below, so a run that stopped before any worker started still gives
    // its reason.
    if (std::optional<std::string> why = RunFailure()) lines.push_back(*why);
    if (!HostsBegun()) return lines;
    for (std::size_t i = 0; i < HostCount(context); ++i) {
        // One copy serves both the test and the text, so the line cannot describe a later state
        // than the one tested.
        const HostOutcome outcome = Host(i);
        // Skipped and unfinished controllers count as well: with one OK, one skipped and no reason
        // for the run, the result is a single line.
        if (outcome.result != HostResult::Ok)
            lines.push_back(DescribeHostOutcome(context.Hosts[i], outcome, context.firmwareImage.versionText, verify));
    }
    return lines;
}

}  // namespace vlm
