#include "devices/ProgramInstances.h"

#include <exception>

namespace vlm {

bool RestartComputer(SystemServices& services) {
    try {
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
        if (pid == 0 || IsWriting(services, pid)) return false;
        return services.EndProcess(pid);
    } catch (const std::exception&) {
        return false;
    }
}

SingleInstanceDecision KeepSingleInstance(SystemServices& services) {
    if (CountProgramInstances(services) <= 1) return {};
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
    return {SingleInstanceAction::Continue, first};
}

std::atomic<int> FlashWriterMark::held_{0};

FlashWriterMark::FlashWriterMark(SystemServices& services) : services_(services) {
    // Counted before the platform mark is taken, so an end request that arrives
    // while it is being taken already waits.
    ++held_;
    try {
        services_.BeginFlashWrite();
    } catch (...) {
        --held_;
        throw;
    }
}

FlashWriterMark::~FlashWriterMark() {
    services_.EndFlashWrite();
    --held_;
}

bool FlashWriterMark::AnyHeld() { return held_.load() > 0; }

}  // namespace vlm
