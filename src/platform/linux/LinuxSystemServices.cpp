#include "platform/linux/LinuxSystemServices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>
#include <system_error>

#include "platform/linux/SysfsFiles.h"

namespace vlm {

namespace {

constexpr unsigned kCapSysBoot = 22;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The fields after a "Name:" line's tag in /proc/<pid>/status.
std::optional<std::string> StatusField(const std::string& status, std::string_view tag) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(tag)) return line.substr(tag.size());
    }
    return std::nullopt;
}

bool HasZeroEffectiveUid(const std::string& status) {
    auto uids = StatusField(status, "Uid:");
    if (!uids) return false;
    std::istringstream fields(*uids);
    std::string real, effective;
    if (!(fields >> real >> effective)) return false;
    return effective == "0";
}

bool HasCapSysBoot(const std::string& status) {
    auto capabilities = StatusField(status, "CapEff:");
    if (!capabilities) return false;
    std::istringstream fields(*capabilities);
    std::string hex;
    if (!(fields >> hex) || hex.size() > 16) return false;
    std::uint64_t mask = 0;
    for (char c : hex) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        mask = (mask << 4) | digit;
    }
    return ((mask >> kCapSysBoot) & 1) != 0;
}

// comm holds the name and a newline; nothing else is trimmed, so names compare exactly.
std::optional<std::string> ReadCommandName(const std::filesystem::path& file) {
    auto bytes = sysfs::ReadBytes(file, 256);
    if (!bytes || bytes->empty()) return std::nullopt;
    std::string name(bytes->begin(), bytes->end());
    if (name.back() == '\n') name.pop_back();
    return name;
}

std::optional<std::string> ProcessName(const std::filesystem::path& process) {
    if (auto exe = sysfs::LinkTargetName(process / "exe")) {
        // A running program whose file was replaced still bears its name.
        if (exe->ends_with(kDeletedSuffix)) exe->resize(exe->size() - kDeletedSuffix.size());
        return exe;
    }
    return ReadCommandName(process / "comm");
}

bool IsSignalablePid(ProcessId pid) { return pid != 0 && pid <= static_cast<ProcessId>(INT_MAX); }

}  // namespace

LinuxSystemServices::LinuxSystemServices(CommandRunner& runner, std::filesystem::path root,
                                         std::filesystem::path runtimeFolder)
    : runner_(runner),
      root_(std::move(root)),
      runtimeFolder_(runtimeFolder.empty() ? root_ / kInstanceRuntimeFolder : std::move(runtimeFolder)) {}

LinuxSystemServices::~LinuxSystemServices() {
    std::lock_guard lock(writerMutex_);
    if (writerLockFd_ >= 0) ::close(writerLockFd_);
    // This process is gone as a writer: its mark file goes too.
    std::error_code ignored;
    std::filesystem::remove(WriterLockFile(OwnProcessId()), ignored);
}

bool LinuxSystemServices::HoldsRestartPrivilege() {
    auto status = sysfs::ReadBytes(root_ / "proc/self/status", 64 * 1024);
    if (!status) return false;
    std::string text(status->begin(), status->end());
    return HasZeroEffectiveUid(text) || HasCapSysBoot(text);
}

bool LinuxSystemServices::RequestRestart() { return runner_.Run({"systemctl", "reboot"}) == 0; }

std::optional<std::vector<ProcessEntry>> LinuxSystemServices::ListProcesses() {
    std::filesystem::path proc = root_ / "proc";
    auto names = sysfs::ListNames(proc);
    if (!names) return std::nullopt;
    std::vector<ProcessEntry> processes;
    for (const std::string& name : *names) {
        auto pid = sysfs::ParseDecimal(name);
        if (!pid || *pid == 0) continue;
        processes.push_back(ProcessEntry{*pid, ProcessName(proc / name)});
    }
    std::sort(processes.begin(), processes.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return processes;
}

ProcessId LinuxSystemServices::OwnProcessId() { return static_cast<ProcessId>(::getpid()); }

std::filesystem::path LinuxSystemServices::WriterLockFile(ProcessId pid) const {
    return runtimeFolder_ / ("writer-" + std::to_string(pid) + ".lock");
}

int LinuxSystemServices::OpenWriterLock(ProcessId pid, bool create) const {
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    if (create) {
        std::error_code ignored;
        std::filesystem::create_directories(runtimeFolder_, ignored);
        flags |= O_CREAT;
    }
    return ::open(WriterLockFile(pid).c_str(), flags, 0600);
}

bool LinuxSystemServices::IsWritingFlash(ProcessId pid) {
    int fd = OpenWriterLock(pid, false);
    if (fd < 0) return false;
    bool writing = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return writing;
}

bool LinuxSystemServices::EndProcess(ProcessId pid) {
    if (!IsSignalablePid(pid)) return false;
    // Held across the signal: the target cannot begin writing meanwhile.
    int fd = OpenWriterLock(pid, true);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return false;
    }
    bool sent = ::kill(static_cast<pid_t>(pid), kInstanceEndSignal) == 0;
    if (fd >= 0) ::close(fd);
    return sent;
}

void LinuxSystemServices::BeginFlashWrite() {
    std::lock_guard lock(writerMutex_);
    if (writerNesting_++ > 0) return;
    int fd = OpenWriterLock(OwnProcessId(), true);
    // Without a runtime folder the mark is only known inside this process.
    if (fd < 0) return;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    writerLockFd_ = fd;
}

void LinuxSystemServices::EndFlashWrite() {
    std::lock_guard lock(writerMutex_);
    if (writerNesting_ == 0 || --writerNesting_ > 0) return;
    if (writerLockFd_ >= 0) ::close(writerLockFd_);
    writerLockFd_ = -1;
}

}  // namespace vlm
