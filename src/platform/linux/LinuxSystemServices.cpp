#include "platform/linux/LinuxSystemServices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/OwnFiles.h"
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

// The second number of the "Uid:" line: real, effective, saved, file system.
std::optional<std::string> EffectiveUid(const std::string& status) {
    auto uids = StatusField(status, "Uid:");
    if (!uids) return std::nullopt;
    std::istringstream fields(*uids);
    std::string real, effective;
    if (!(fields >> real >> effective)) return std::nullopt;
    return effective;
}

bool HasZeroEffectiveUid(const std::string& status) { return EffectiveUid(status) == "0"; }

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

// true when the process's environment points it at an emulated board. An
// environment that cannot be read says nothing: the process counts as a run
// on the machine, as every run did before boards were told apart.
bool RunsOnEmulatedBoard(const std::filesystem::path& process) {
    auto environment = sysfs::ReadBytes(process / "environ", 1024 * 1024);
    if (!environment) return false;
    const std::string prefix = std::string(kEmulationVariable) + "=";
    std::string_view rest(reinterpret_cast<const char*>(environment->data()), environment->size());
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        if (entry.starts_with(prefix) && entry.size() > prefix.size()) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// The namespaces that decide which controllers a process reaches: its
// processes (whom it can signal, which pids it sees) and its mounts (which
// /sys and runtime folder it uses), as their links name them ("pid:[4026531836]").
struct ProcessNamespaces {
    std::string pid;
    std::string mounts;
};

// Nothing when a link cannot be read (another user's process, one that is gone).
std::optional<ProcessNamespaces> NamespacesOf(const std::filesystem::path& process) {
    std::error_code pidError, mountError;
    auto pid = std::filesystem::read_symlink(process / "ns/pid", pidError);
    auto mounts = std::filesystem::read_symlink(process / "ns/mnt", mountError);
    if (pidError || mountError || pid.empty() || mounts.empty()) return std::nullopt;
    return ProcessNamespaces{pid.string(), mounts.string()};
}

// A process in other namespaces drives other controllers (a rehearsal's
// board, a container's devices): never an instance, never signalled.
// Unreadable namespaces, its own or ours, share nothing.
bool SharesNamespaces(const std::filesystem::path& process, const std::optional<ProcessNamespaces>& own) {
    if (!own) return false;
    auto theirs = NamespacesOf(process);
    return theirs && theirs->pid == own->pid && theirs->mounts == own->mounts;
}

int OpenPidFd(ProcessId pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool SendEndSignal(int pidFd, ProcessId pid) {
#ifdef SYS_pidfd_send_signal
    if (pidFd >= 0) return ::syscall(SYS_pidfd_send_signal, pidFd, kInstanceEndSignal, nullptr, 0) == 0;
#endif
    (void)pidFd;
    return ::kill(static_cast<pid_t>(pid), kInstanceEndSignal) == 0;
}

constexpr mode_t kRuntimeFolderMode = 0755;

bool IsLackOfRights(int error) { return error == EACCES || error == EPERM; }

// What is wrong with the runtime folder, in one line; empty when it can be used.
std::string RuntimeFolderProblem(const std::filesystem::path& path, const OwnFolder& folder) {
    const std::string name = path.string();
    switch (folder.fault) {
        case OwnFolderFault::None: return {};
        case OwnFolderFault::CannotMake: return name + " cannot be made: " + std::strerror(folder.error);
        case OwnFolderFault::SymbolicLink: return name + " is a symbolic link";
        case OwnFolderFault::NotAFolder: return name + " is not a folder";
        case OwnFolderFault::Missing:
        case OwnFolderFault::CannotOpen: return name + " cannot be opened: " + std::strerror(folder.error);
        case OwnFolderFault::CannotSetUp: return name + " cannot be set up: " + std::strerror(folder.error);
        case OwnFolderFault::ForeignOwner:
            return name + " belongs to user " + std::to_string(folder.info.st_uid) + ", not to user " +
                   std::to_string(::geteuid()) + " that runs the tool";
        case OwnFolderFault::WritableByOthers:
            return name + " can be written by other users (mode " + ModeText(folder.info.st_mode) + ")";
    }
    return name + " cannot be used";
}

constexpr int kMarkFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Takes an exclusive flock without waiting; an interrupted attempt is repeated.
bool TryExclusiveLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

LinuxSystemServices::LinuxSystemServices(CommandRunner& runner, std::filesystem::path root,
                                         std::filesystem::path runtimeFolder, InstanceScope scope)
    : runner_(runner),
      root_(std::move(root)),
      runtimeFolder_(runtimeFolder.empty() ? root_ / kInstanceRuntimeFolder : std::move(runtimeFolder)),
      scope_(std::move(scope)) {
    // A run of an emulated board counts from its start; a run of the machine
    // makes the runtime folder when it claims the controllers.
    if (scope_.registered && PrepareRuntimeFolder().empty()) Register();
}

LinuxSystemServices::~LinuxSystemServices() {
    RemoveOwnMarks();
    std::lock_guard writer(writerMutex_);
    if (writerLockFd_ >= 0) ::close(writerLockFd_);
    std::lock_guard state(stateMutex_);
    if (registrationFd_ >= 0) ::close(registrationFd_);
    if (controllerLockFd_ >= 0) ::close(controllerLockFd_);
    for (auto& [pid, fd] : endedPidFds_) ::close(fd);
    if (runtimeFolderFd_ >= 0) ::close(runtimeFolderFd_);
}

std::string LinuxSystemServices::PrepareRuntimeFolder() {
    std::lock_guard lock(folderMutex_);
    if (!folderPrepared_) runtimeFolderProblem_ = OpenRuntimeFolder();
    folderPrepared_ = true;
    return runtimeFolderProblem_;
}

int LinuxSystemServices::RuntimeFolderFd() {
    PrepareRuntimeFolder();
    return PreparedFolderFd();
}

int LinuxSystemServices::PreparedFolderFd() {
    std::lock_guard lock(folderMutex_);
    return runtimeFolderFd_;
}

std::string LinuxSystemServices::OpenRuntimeFolder() {
    // Only the last part is made: its parent (/run) belongs to the system.
    // Root's folder is safe for every user.
    const OwnFolder folder = OpenOwnFolder(runtimeFolder_.string(), kRuntimeFolderMode, true, true);
    // A user who may not make it is not root: the driver's load ends the run
    // with that reason, and this user cannot reach the controllers.
    runtimeFolderUnreachable_ = folder.fault == OwnFolderFault::CannotMake && IsLackOfRights(folder.error);
    if (runtimeFolderUnreachable_) return {};
    runtimeFolderFd_ = folder.fd;
    return RuntimeFolderProblem(runtimeFolder_, folder);
}

int LinuxSystemServices::OpenInRuntimeFolder(const std::string& name, int flags) {
    const int folder = RuntimeFolderFd();
    if (folder < 0) return -1;
    return KeepIfRegularFile(::openat(folder, name.c_str(), flags | kMarkFileFlags, 0600));
}

bool LinuxSystemServices::IsOwnUsersProcess(const std::filesystem::path& process) const {
    auto status = sysfs::ReadBytes(process / "status", 64 * 1024);
    if (!status) return false;
    return EffectiveUid(std::string(status->begin(), status->end())) == std::to_string(::geteuid());
}

bool LinuxSystemServices::SharesOurControllers(const std::filesystem::path& process) const {
    return IsOwnUsersProcess(process) && SharesNamespaces(process, NamespacesOf(root_ / "proc/self"));
}

std::filesystem::path LinuxSystemServices::RegistrationFile(ProcessId pid) const {
    return runtimeFolder_ / ("instance-" + std::to_string(pid));
}

std::filesystem::path LinuxSystemServices::ControllerLockFile() const {
    return scope_.lockFile.empty() ? runtimeFolder_ / kControllerLockFileName : scope_.lockFile;
}

// The registration appears under its name already locked (written under a
// temporary name, locked, then renamed), so nobody takes it for a leftover.
void LinuxSystemServices::Register() {
    const int folder = RuntimeFolderFd();
    if (folder < 0) return;
    const ProcessId self = OwnProcessId();
    const std::string temporary = "instance-" + std::to_string(self) + ".new";
    const std::string registration = RegistrationFile(self).filename().string();
    // Whatever stands under the temporary name is a leftover: made anew.
    ::unlinkat(folder, temporary.c_str(), 0);
    int fd = OpenInRuntimeFolder(temporary, O_CREAT | O_EXCL);
    if (fd < 0) return;
    if (!TryExclusiveLock(fd) || ::renameat(folder, temporary.c_str(), folder, registration.c_str()) != 0) {
        ::close(fd);
        ::unlinkat(folder, temporary.c_str(), 0);
        return;
    }
    std::lock_guard lock(stateMutex_);
    registrationFd_ = fd;
}

// A registration counts while its process holds the lock on it; a leftover of
// a process that is gone is removed on the way.
bool LinuxSystemServices::IsRegistered(ProcessId pid) {
    if (pid == static_cast<ProcessId>(::getpid())) return registrationFd_ >= 0;
    int fd = OpenInRuntimeFolder(RegistrationFile(pid).filename().string(), 0);
    if (fd < 0) return false;
    bool live = !TryExclusiveLock(fd);
    if (!live) RemoveMarksOf(pid);
    ::close(fd);
    return live;
}

// Never makes the folder: a process that never used it has nothing there.
void LinuxSystemServices::RemoveMarksOf(ProcessId pid) {
    const int folder = PreparedFolderFd();
    if (folder < 0) return;
    ::unlinkat(folder, WriterLockFile(pid).filename().c_str(), 0);
    ::unlinkat(folder, RegistrationFile(pid).filename().c_str(), 0);
}

void LinuxSystemServices::RemoveOwnMarks() {
    RemoveMarksOf(OwnProcessId());
    // An emulated board's folder goes when nothing is left in it.
    std::error_code ignored;
    if (scope_.registered) std::filesystem::remove(runtimeFolder_, ignored);
}

bool LinuxSystemServices::HoldsRestartPrivilege() {
    auto status = sysfs::ReadBytes(root_ / "proc/self/status", 64 * 1024);
    if (!status) return false;
    std::string text(status->begin(), status->end());
    return HasZeroEffectiveUid(text) || HasCapSysBoot(text);
}

bool LinuxSystemServices::RequestRestart() { return runner_.Run({kSystemctlPath, "reboot"}) == 0; }

std::optional<std::vector<ProcessEntry>> LinuxSystemServices::ListProcesses() {
    std::filesystem::path proc = root_ / "proc";
    auto names = sysfs::ListNames(proc);
    if (!names) return std::nullopt;
    std::vector<ProcessEntry> processes;
    if (scope_.registered) {
        // The board's runs are its registrations; leftovers go on the way.
        auto registrations = RuntimeFolderFd() >= 0 ? sysfs::ListNames(runtimeFolder_) : std::nullopt;
        if (!registrations) return processes;
        for (const std::string& name : *registrations) {
            if (!name.starts_with("instance-")) continue;
            auto pid = sysfs::ParseDecimal(std::string_view(name).substr(9));
            if (!pid || *pid == 0 || !IsRegistered(*pid)) continue;
            const std::filesystem::path process = proc / std::to_string(*pid);
            if (!SharesOurControllers(process)) continue;
            processes.push_back(ProcessEntry{*pid, ProcessName(process)});
        }
    } else {
        for (const std::string& name : *names) {
            auto pid = sysfs::ParseDecimal(name);
            if (!pid || *pid == 0) continue;
            std::optional<std::string> processName = ProcessName(proc / name);
            // Only the tool's own processes are worth reading more of.
            if (processName == kProgramExecutableName &&
                (!SharesOurControllers(proc / name) || RunsOnEmulatedBoard(proc / name)))
                continue;
            processes.push_back(ProcessEntry{*pid, std::move(processName)});
        }
    }
    std::sort(processes.begin(), processes.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return processes;
}

ProcessId LinuxSystemServices::OwnProcessId() { return static_cast<ProcessId>(::getpid()); }

std::filesystem::path LinuxSystemServices::WriterLockFile(ProcessId pid) const {
    return runtimeFolder_ / ("writer-" + std::to_string(pid) + ".lock");
}

int LinuxSystemServices::OpenWriterLock(ProcessId pid, bool create) {
    return OpenInRuntimeFolder(WriterLockFile(pid).filename().string(), create ? O_CREAT : 0);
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
    // On an emulated board only a run of that board is ever signalled.
    if (scope_.registered && !IsRegistered(pid)) return false;
    // Opened first, so the signal and the wait concern this very process even
    // if its number is given to another one meanwhile.
    int pidFd = OpenPidFd(pid);
    if (pidFd < 0 && errno == ESRCH) return false;
    // Held across the signal: the target cannot begin writing meanwhile.
    int fd = OpenWriterLock(pid, true);
    if (fd >= 0 && !TryExclusiveLock(fd) && errno == EWOULDBLOCK) {
        ::close(fd);
        if (pidFd >= 0) ::close(pidFd);
        return false;
    }
    bool sent = SendEndSignal(pidFd, pid);
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(stateMutex_);
    if (pidFd >= 0) {
        auto [slot, inserted] = endedPidFds_.emplace(pid, pidFd);
        if (!inserted) {
            ::close(slot->second);
            slot->second = pidFd;
        }
    }
    return sent;
}

bool LinuxSystemServices::HasExited(ProcessId pid) {
    if (!IsSignalablePid(pid)) return true;
    bool exited = false;
    {
        std::lock_guard lock(stateMutex_);
        auto found = endedPidFds_.find(pid);
        if (found != endedPidFds_.end()) {
            pollfd watch{found->second, POLLIN, 0};
            exited = ::poll(&watch, 1, 0) > 0;
            if (exited) {
                ::close(found->second);
                endedPidFds_.erase(found);
            }
        } else {
            // Without a pidfd (an old kernel) the number is all there is.
            exited = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        }
    }
    // Whatever the process could not remove itself goes now.
    if (exited) RemoveMarksOf(pid);
    return exited;
}

bool LinuxSystemServices::TryLockControllers() {
    std::lock_guard lock(stateMutex_);
    if (controllerLockFd_ >= 0) return true;
    // The scenario file of an emulated board may be reached through a link.
    int fd = scope_.lockFile.empty()
                 ? OpenInRuntimeFolder(kControllerLockFileName, O_CREAT)
                 : KeepIfRegularFile(::open(scope_.lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Not another holder: this process may not take the lock at all. It is
    // not root, so configuration space refuses it too, and the driver's load
    // ends it with that reason instead of a wait for a holder that is not there.
    if (fd < 0) return scope_.lockFile.empty() && (runtimeFolderUnreachable_ || IsLackOfRights(errno));
    if (!TryExclusiveLock(fd)) {
        ::close(fd);
        return false;
    }
    controllerLockFd_ = fd;
    return true;
}

void LinuxSystemServices::UnlockControllers() {
    std::lock_guard lock(stateMutex_);
    if (controllerLockFd_ >= 0) ::close(controllerLockFd_);
    controllerLockFd_ = -1;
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
