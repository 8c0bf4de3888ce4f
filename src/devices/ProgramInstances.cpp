/*
 * Keeps two copies of the tool from disturbing each other and protects a flash write in progress.
 * At start-up the process list is read and a decision says which instance yields; an instance that
 * is writing flash is left running. The writing side holds a mark object, which registers the
 * write with the system services and, for the outermost mark, takes a process-wide shutdown
 * inhibitor. The inhibitor, its log and the mark count are static and share one mutex.
 */
#include "devices/ProgramInstances.h"

#include <exception>
#include <string>

namespace vlm {

bool RestartComputer(SystemServices& services) {
    try {
        // The privilege is tested first, so no restart is requested without it.
        if (!services.HoldsRestartPrivilege()) return false;
        return services.RequestRestart();
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The name compares exactly: another name or other letter case is another program.
bool IsProgramInstance(const ProcessEntry& entry) { return entry.name && *entry.name == kProgramExecutableName; }

bool IsWriting(SystemServices& services, ProcessId pid) {
    try {
        return services.IsWritingFlash(pid);
    } catch (const std::exception&) {
        // Unknown counts as writing: a flash is never put at risk on a guess.
        return true;
    }
}

}  // namespace

std::uint32_t CountProgramInstances(SystemServices& services) {
    try {
        auto processes = services.ListProcesses();
        // An unreadable list gives 0, which the single-instance decision treats like being alone.
        if (!processes) return 0;
        std::uint32_t count = 0;
        for (const ProcessEntry& entry : *processes) {
            if (IsProgramInstance(entry)) ++count;
        }
        return count;
    } catch (const std::exception&) {
        return 0;
    }
}

ProcessId FindProgramInstance(SystemServices& services) {
    try {
        auto processes = services.ListProcesses();
        if (!processes) return 0;
        for (const ProcessEntry& entry : *processes) {
            if (IsProgramInstance(entry)) return entry.pid;
        }
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
}

bool EndProcessById(SystemServices& services, ProcessId pid) {
    try {
        // Process id 0 is the "none found" result of the search. The write check is repeated here,
        // directly before the end request, so it also covers a write begun since the caller last
        // looked.
        if (pid == 0 || IsWriting(services, pid)) return false;
        return services.EndProcess(pid);
    } catch (const std::exception&) {
        return false;
    }
}

SingleInstanceDecision KeepSingleInstance(SystemServices& services) {
    // This process counts too, so 1 is the normal case.
    if (CountProgramInstances(services) <= 1) return {};
    // The list is read a second time and may have changed since the count; 0 now means there is
    // nobody left to end.
    ProcessId first = FindProgramInstance(services);
    if (first == 0) return {};
    SingleInstanceDecision decision{SingleInstanceAction::EndSelf, first};
    if (first == services.OwnProcessId()) return decision;
    // A flash that is cut short while being written is lost: the writer stays,
    // this instance yields.
    if (IsWriting(services, first)) return decision;
    if (EndProcessById(services, first)) return {SingleInstanceAction::EndedOther, first};
    // Refused because it began writing meanwhile: yield as above.
    if (IsWriting(services, first)) return decision;
    // Ending failed though the other is not writing: both go on running.
    return {SingleInstanceAction::Continue, first};
}

std::mutex FlashWriterMark::inhibitMutex_;
int FlashWriterMark::inhibitMarks_ = 0;
ShutdownInhibitor* FlashWriterMark::inhibitor_ = nullptr;
EventLogChannel* FlashWriterMark::inhibitLog_ = nullptr;
bool FlashWriterMark::inhibitorMissingLogged_ = false;

void FlashWriterMark::InhibitShutdownWith(ShutdownInhibitor* inhibitor, EventLogChannel* log) {
    std::lock_guard lock(inhibitMutex_);
    // A replaced inhibitor is released here, but the new one is taken only when the mark count
    // next leaves 0. Set it before the first mark.
    if (inhibitor_ != nullptr && inhibitor_ != inhibitor) inhibitor_->Release();
    inhibitor_ = inhibitor;
    inhibitLog_ = log;
    inhibitorMissingLogged_ = false;
}

void FlashWriterMark::FirstMarkTaken() {
    std::lock_guard lock(inhibitMutex_);
    // The count rises even without an inhibitor, so that releases stay balanced. With two nested
    // marks, 0 to 1 takes the inhibitor and 1 to 2 returns here; on the way back 2 to 1 does
    // nothing and 1 to 0 releases.
    if (inhibitMarks_++ > 0 || inhibitor_ == nullptr) return;
    std::string whyNot;
    bool taken = false;
    try {
        taken = inhibitor_->Take(whyNot);
    } catch (const std::exception& fault) {
        // The exception becomes the logged reason instead of leaving the constructor, which would
        // skip the destructor and with it EndFlashWrite.
        whyNot = fault.what();
    }
    if (taken || inhibitorMissingLogged_) return;
    inhibitorMissingLogged_ = true;
    VLM_LOG_ERROR(inhibitLog_, "FlashWriterMark::FlashWriterMark",
                  "   The flash is written without a shutdown and sleep inhibitor: %s\n", whyNot.c_str());
}

void FlashWriterMark::LastMarkReleased() {
    std::lock_guard lock(inhibitMutex_);
    if (inhibitMarks_ == 0 || --inhibitMarks_ > 0 || inhibitor_ == nullptr) return;
    // This runs even if Take failed earlier, so an inhibitor has to accept a release without a
    // successful take.
    inhibitor_->Release();
}

// An end request waits for it through the flash work it is taken in.
FlashWriterMark::FlashWriterMark(SystemServices& services) : services_(services) {
    services_.BeginFlashWrite();
    FirstMarkTaken();
}

FlashWriterMark::~FlashWriterMark() {
    // Reverse order of the constructor: the process counts as writing until the inhibitor is gone.
    LastMarkReleased();
    services_.EndFlashWrite();
}

}  // namespace vlm
