#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "diag/EventLog.h"
#include "platform/DeviceManager.h"
#include "platform/SystemServices.h"
#include "ui/UserInterface.h"

namespace vlm::test {

// A device manager that answers from lists and records every state change.
class FakeDeviceManager final : public DeviceManager {
public:
    std::vector<HostControllerInterface> interfaces;
    // Makes the interface listing throw std::bad_alloc, so a test can reach its caller's handling
    // of that.
    bool outOfMemory = false;
    // An empty list and no list at all are different answers; reset the optional to give the
    // second.
    std::optional<std::vector<PciDeviceNode>> nodes = std::vector<PciDeviceNode>{};
    std::vector<std::pair<std::string, DeviceStateChange>> changes;
    bool reenumerateAnswer = true;
    int reenumerations = 0;

    std::vector<HostControllerInterface> ListHostControllerInterfaces() override {
        if (outOfMemory) throw std::bad_alloc();
        return interfaces;
    }
    std::optional<std::vector<PciDeviceNode>> ListPciDevices() override { return nodes; }
    // The change succeeds and is only recorded: nodes and interfaces stay as the test set them, so
    // a disabled node is still listed.
    bool ChangeDeviceState(const PciDeviceNode& node, DeviceStateChange change) override {
        changes.emplace_back(node.name, change);
        return true;
    }
    bool ReenumerateDeviceTree() override {
        // Counted whatever the answer is, so a refused request can be seen as well.
        ++reenumerations;
        return reenumerateAnswer;
    }

    std::vector<MountedStorage> mounted;  // below every node
    bool flushAnswer = true;
    int flushes = 0;
    std::vector<MountedStorage> MountedStorageBelow(const PciDeviceNode&) override { return mounted; }
    bool FlushFileSystems(const std::vector<MountedStorage>&) override {
        ++flushes;
        return flushAnswer;
    }
};

// Passes events on to a sink the test keeps.
class ForwardingSink final : public EventSink {
public:
    // Shares ownership of the target, so the test can still read it after this wrapper is gone.
    // The target must not be null, since the calls go straight to it.
    explicit ForwardingSink(std::shared_ptr<EventSink> target) : target_(std::move(target)) {}
    bool Open(const std::string& sourceName) override { return target_->Open(sourceName); }
    void Close() override { target_->Close(); }
    bool Write(const EventRecord& record) override { return target_->Write(record); }

private:
    std::shared_ptr<EventSink> target_;
};

// Records every box and answers OK.
class RecordingMessageBoxes final : public MessageBoxes {
public:
    std::vector<BoxRequest> boxes;
    BoxAnswer ShowBox(const BoxRequest& box) override {
        boxes.push_back(box);
        return BoxAnswer::Ok;
    }
};

// System services over a process list; ending a process removes it.
class FakeSystemServices final : public SystemServices {
public:
    std::optional<std::vector<ProcessEntry>> processes = std::vector<ProcessEntry>{};
    ProcessId ownPid = 0;
    std::set<ProcessId> writers;
    std::set<ProcessId> becomesWriterWhenEnded;  // starts writing just before the end arrives
    std::set<ProcessId> vanished;                // gone before the end arrives
    std::vector<ProcessId> ended;
    bool privilege = true;
    bool restartAccepted = true;
    int restartRequests = 0;
    int writeNesting = 0;

    bool HoldsRestartPrivilege() override { return privilege; }
    bool RequestRestart() override {
        ++restartRequests;
        return restartAccepted;
    }
    std::optional<std::vector<ProcessEntry>> ListProcesses() override { return processes; }
    ProcessId OwnProcessId() override { return ownPid; }
    bool EndProcess(ProcessId pid) override {
        // Has to come before the check below: the process answers an earlier IsWritingFlash with
        // no and still refuses the end, as when a write starts between the two calls.
        if (becomesWriterWhenEnded.count(pid)) writers.insert(pid);
        // A refused end is recorded neither in ended nor in events, and the process stays in the
        // list.
        if (writers.count(pid) || vanished.count(pid)) return false;
        ended.push_back(pid);
        events.push_back("ended " + std::to_string(pid));
        if (processes) {
            std::erase_if(*processes, [pid](const ProcessEntry& entry) { return entry.pid == pid; });
        }
        return true;
    }
    bool IsWritingFlash(ProcessId pid) override {
        // This process is judged by its own open writes, any other by the writers set.
        return pid == ownPid ? writeNesting > 0 : writers.count(pid) > 0;
    }
    // Writes may nest: with two begun and one ended, this process still counts as writing. Each
    // end needs its begin, as the count has no floor.
    void BeginFlashWrite() override { ++writeNesting; }
    void EndFlashWrite() override { --writeNesting; }

    // Ended processes exit after this many questions (never when absent).
    std::map<ProcessId, int> exitsAfterPolls;
    // The controller lock is held by these processes until they exit; with
    // `lockHeldForever` by one that never does.
    std::set<ProcessId> lockHolders;
    bool lockHeldForever = false;
    bool lockHeld = false;
    int lockAttempts = 0;
    std::vector<std::string> events;  // "ended P", "exited P", "locked"

    bool HasExited(ProcessId pid) override {
        auto found = exitsAfterPolls.find(pid);
        // The count is compared first and lowered afterwards, so an entry of 2 gives no, no, yes.
        // The test for a missing entry stands first, which keeps the end iterator from being
        // dereferenced.
        if (found == exitsAfterPolls.end() || found->second-- > 0) return false;
        lockHolders.erase(pid);
        events.push_back("exited " + std::to_string(pid));
        // The yes is given once: with the entry gone, a further question about the same process is
        // answered no.
        exitsAfterPolls.erase(found);
        return true;
    }
    bool TryLockControllers() override {
        // Counted ahead of the refusal, so zero proves that nobody tried the lock.
        ++lockAttempts;
        if (lockHeldForever || !lockHolders.empty()) return false;
        // Locking again while the lock is held succeeds but adds no second event.
        if (!lockHeld) events.push_back("locked");
        lockHeld = true;
        return true;
    }
    void UnlockControllers() override { lockHeld = false; }

    std::string runtimeFolderProblem;  // what PrepareRuntimeFolder answers
    std::string PrepareRuntimeFolder() override { return runtimeFolderProblem; }
};

}  // namespace vlm::test
