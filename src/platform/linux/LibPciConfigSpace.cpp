/*
 * Reads and writes PCI configuration registers through libpci and turns its errors and warnings
 * into plain results. Open picks an access method, starts libpci and then checks whether writing
 * is permitted; a refusal at that last step returns false but leaves reads usable. Each access
 * takes the lock, checks the offset, gets a cached record from Device and runs the libpci call in
 * GuardedCall, with arguments and result in a small struct. A failed or warned read drops the
 * record and gives all ones, while a failed write is only counted. The private helpers expect the
 * caller to hold mutex_.
 */
#include "platform/linux/LibPciConfigSpace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

extern "C" {
#include <pci/pci.h>
}

namespace vlm {

namespace {

// Last byte of the 4096-byte configuration space; the last dword therefore starts at 0xFFC, which
// is kLastOffset - 3.
constexpr std::uint16_t kLastOffset = 0xFFF;
constexpr const char* kDefaultRoot = "/sys/bus/pci";
constexpr const char* kProcRoot = "/proc/bus/pci";
constexpr const char* kLockdownFile = "/sys/kernel/security/lockdown";
constexpr const char* kNeedsRoot = "configuration space needs root";
constexpr const char* kNeedsSysAdmin = "configuration space needs CAP_SYS_ADMIN, which this root process lacks";

// libpci reports through process-wide handlers without user data. Every call
// into libpci runs on the calling thread under a guard that records where to
// return to; the handlers only touch this thread's state.
thread_local std::jmp_buf* t_errorTarget = nullptr;
// A plain array, because the handler leaves by longjmp and a string with a destructor must not be
// skipped over; longer messages are cut to 255 characters.
thread_local char t_errorMessage[256] = {};
// Sticky until cleared: reads reset it just before their libpci call and test it just after, since
// a warning does not stop that call.
thread_local bool t_warned = false;

// libpci declares its error handler's type noreturn (a GNU attribute, part of
// the type for clang) and printf-like.
__attribute__((noreturn, format(printf, 1, 2))) void OnLibPciError(char* format, ...) {
    // The text is formatted before the jump, because the arguments belong to stack frames that the
    // jump abandons.
    va_list args;
    va_start(args, format);
    std::vsnprintf(t_errorMessage, sizeof t_errorMessage, format, args);
    va_end(args);
    // Only ever called inside GuardedCall, which set the target.
    std::longjmp(*t_errorTarget, 1);
}

__attribute__((format(printf, 1, 2))) void OnLibPciWarning(char* /*format*/, ...) { t_warned = true; }

__attribute__((format(printf, 1, 2))) void OnLibPciDebug(char* /*format*/, ...) {}

// Runs `call(context)`, which calls into libpci. false when libpci reported an
// error; t_errorMessage then says which. `call` must hold no object with a
// destructor: the error handler jumps out of it.
bool GuardedCall(void (*call)(void*), void* context) {
    std::jmp_buf target;
    // Keeps an enclosing guard's target, so that both ways out of this function can put it back;
    // volatile makes the value dependable after the jump.
    std::jmp_buf* volatile previous = t_errorTarget;
    t_errorTarget = &target;
    t_errorMessage[0] = '\0';
    // setjmp gives 0 on the direct pass and 1 when OnLibPciError jumps back here.
    if (setjmp(target) != 0) {
        t_errorTarget = previous;
        return false;
    }
    call(context);
    t_errorTarget = previous;
    return true;
}

// Packs an address into a map key: bus 2, device 3, function 1 gives 0x200 | 0x18 | 1 = 0x219.
// Keys are distinct as long as device stays below 32 and function below 8.
std::uint32_t Key(PciAddress address) {
    return (std::uint32_t{address.bus} << 8) | (std::uint32_t{address.device} << 3) | address.function;
}

// A file that cannot be opened gives an empty text, which the callers read as no capability or no
// lockdown.
std::string ReadSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CanRead(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) == 0; }

// A configuration file of some present function, to learn whether such files
// can be opened for writing without writing anything.
std::filesystem::path AnyConfigFile(const std::filesystem::path& devices) {
    // With the error code, a missing folder yields an empty iteration and so an empty path instead
    // of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(devices, error)) {
        auto config = entry.path() / "config";
        if (std::filesystem::exists(config, error)) return config;
    }
    return {};
}

struct InitCall {
    pci_access* access;
};
struct DeviceCall {
    pci_access* access;
    PciAddress address;
    pci_dev* device;
};
struct ReadCall {
    pci_dev* device;
    int offset;
    std::uint32_t value;
};
struct WriteCall {
    pci_dev* device;
    int offset;
    std::uint32_t value;
    int ok;
};

}  // namespace

namespace libpci_detail {

bool StatusHasSysAdmin(std::string_view procStatus) {
    constexpr std::string_view kKey = "CapEff:";
    constexpr unsigned kCapSysAdmin = 21;
    auto at = procStatus.find(kKey);
    if (at == std::string_view::npos) return false;
    // With no line end after the key, the count becomes a huge number and substr stops at the end
    // of the text. The tab before the digits may stay, since stoull skips leading white space.
    std::string value(procStatus.substr(at + kKey.size(), procStatus.find('\n', at) - at - kKey.size()));
    std::uint64_t caps = 0;
    try {
        // Throws when there are no hex digits or the number exceeds 64 bits; both count as lacking
        // the capability.
        caps = std::stoull(value, nullptr, 16);
    } catch (const std::exception&) {
        return false;
    }
    // Bit 21 is the mask 0x200000, so "CapEff: 0000000000200000" gives true.
    return (caps >> kCapSysAdmin) & 1u;
}

std::string SelectedLockdown(std::string_view lockdownText) {
    auto open = lockdownText.find('[');
    // The search starts at the opening bracket, so a stray closing one before it is not taken. In
    // "none [integrity] confidentiality" the brackets are at 5 and 15, and the 9 characters from 6
    // on are the mode.
    auto close = lockdownText.find(']', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    std::string mode(lockdownText.substr(open + 1, close - open - 1));
    return mode == "none" ? std::string() : mode;
}

}  // namespace libpci_detail

// rootParameter_ is built from root_, so root_ must stay declared before it in the class.
LibPciConfigSpace::LibPciConfigSpace(std::filesystem::path sysfsRoot)
    : root_(sysfsRoot.empty() ? std::filesystem::path(kDefaultRoot) : std::move(sysfsRoot)),
      rootParameter_(root_.string()) {}

LibPciConfigSpace::~LibPciConfigSpace() { Close(); }

bool LibPciConfigSpace::Open() {
    std::lock_guard lock(mutex_);
    // ReleaseAll and not Close, which would lock the non-recursive mutex_ a second time. It makes
    // a repeated Open start afresh.
    ReleaseAll();
    lastError_.clear();
    failedWrites_ = 0;

    const bool ownMachine = root_ == kDefaultRoot;
    int method = PCI_ACCESS_SYS_BUS_PCI;
    if (!CanRead(root_ / "devices")) {
        // Only the machine's own tree may fall back to /proc; another root must never end up
        // reading the real bus.
        if (!ownMachine || !CanRead(kProcRoot)) {
            lastError_ = "no PCI bus visible (" + (root_ / "devices").string() + " cannot be read)";
            return false;
        }
        method = PCI_ACCESS_PROC_BUS_PCI;
    }
    if (!InitAccess(method)) return false;

    std::string problem = WriteAccessProblem(method);
    if (!problem.empty()) {
        lastError_ = problem;  // reads keep working
        return false;
    }
    return true;
}

bool LibPciConfigSpace::InitAccess(int method) {
    // The handlers have to be in place before pci_init, which may already report an error.
    access_ = pci_alloc();
    access_->error = OnLibPciError;
    access_->warning = OnLibPciWarning;
    access_->debug = OnLibPciDebug;
    access_->method = static_cast<unsigned>(method);
    // Opened read-only; libpci reopens a device's file for writing at its
    // first write, so a read-only user can still read.
    access_->writeable = 0;
    pci_set_param(access_, const_cast<char*>("sysfs.path"), rootParameter_.data());
    InitCall call{access_};
    bool ok = GuardedCall([](void* c) { pci_init(static_cast<InitCall*>(c)->access); }, &call);
    if (!ok) {
        // The message is copied before the cleanup below, as the next GuardedCall empties the
        // buffer.
        lastError_ = std::string("PCI access failed: ") + t_errorMessage;
        GuardedCall([](void* c) { pci_cleanup(static_cast<InitCall*>(c)->access); }, &call);
        // A null access_ marks the object as closed, so ReleaseAll does not clean up the same
        // access twice.
        access_ = nullptr;
    }
    return ok;
}

// Judges by permissions alone and writes nothing; an empty result means no obstacle was found. The
// capability and lockdown checks concern the running kernel, so another root skips them.
std::string LibPciConfigSpace::WriteAccessProblem(int method) const {
    const bool ownMachine = root_ == kDefaultRoot;
    if (ownMachine) {
        // Without CAP_SYS_ADMIN the kernel shows only the first 64 bytes,
        // to root as well.
        if (!libpci_detail::StatusHasSysAdmin(ReadSmallFile("/proc/self/status")))
            return geteuid() == 0 ? kNeedsSysAdmin : kNeedsRoot;
        std::string lockdown = libpci_detail::SelectedLockdown(ReadSmallFile(kLockdownFile));
        if (!lockdown.empty()) return "kernel lockdown (" + lockdown + ") forbids configuration space writes";
    }
    if (method == PCI_ACCESS_PROC_BUS_PCI) return geteuid() == 0 ? std::string() : kNeedsRoot;
    auto config = AnyConfigFile(root_ / "devices");
    if (config.empty()) return {};  // nothing on the bus, nothing to refuse
    // AT_EACCESS tests the effective user, in line with the geteuid checks above; without it the
    // real user would count.
    if (::faccessat(AT_FDCWD, config.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return {};
    // Saved at once, because building the message can change errno.
    int error = errno;
    if (error == EACCES || error == EPERM) return kNeedsRoot;
    return "configuration space cannot be written (" + config.string() + ": " + std::strerror(error) + ")";
}

// The last error and the failed write count survive closing; the next Open resets them.
void LibPciConfigSpace::Close() {
    std::lock_guard lock(mutex_);
    ReleaseAll();
}

// Needs mutex_ held and does nothing when already closed. Device records are freed before
// pci_cleanup, because they belong to the access it destroys; each is guarded separately, so one
// failure does not keep the others from being freed.
void LibPciConfigSpace::ReleaseAll() {
    if (access_ == nullptr) return;
    for (auto& [key, device] : devices_) {
        GuardedCall([](void* d) { pci_free_dev(static_cast<pci_dev*>(d)); }, device);
    }
    devices_.clear();
    InitCall call{access_};
    GuardedCall([](void* c) { pci_cleanup(static_cast<InitCall*>(c)->access); }, &call);
    access_ = nullptr;
}

std::string LibPciConfigSpace::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::string LibPciConfigSpace::MethodName() const {
    std::lock_guard lock(mutex_);
    if (access_ == nullptr) return {};
    const char* name = pci_get_method_name(static_cast<int>(access_->method));
    return name == nullptr ? std::string() : std::string(name);
}

// Counts only writes that got as far as libpci; those turned away for a closed access, a bad
// offset or a missing device record are not included.
std::uint64_t LibPciConfigSpace::FailedWrites() const {
    std::lock_guard lock(mutex_);
    return failedWrites_;
}

// Needs mutex_ held and access_ set. The returned record stays owned by devices_ and is valid
// until Forget or ReleaseAll.
pci_dev* LibPciConfigSpace::Device(PciAddress address) {
    auto found = devices_.find(Key(address));
    if (found != devices_.end()) return found->second;
    DeviceCall call{access_, address, nullptr};
    bool ok = GuardedCall(
        [](void* c) {
            auto* d = static_cast<DeviceCall*>(c);
            // Makes a record for the address without proving that a function is there; absence
            // shows only at the first read.
            d->device = pci_get_dev(d->access, 0, d->address.bus, d->address.device, d->address.function);
        },
        &call);
    if (!ok || call.device == nullptr) return nullptr;
    devices_.emplace(Key(address), call.device);
    return call.device;
}

// Absent functions are not kept: a whole-bus scan would otherwise hold
// thousands of device records.
void LibPciConfigSpace::Forget(PciAddress address) {
    // Frees the record, so a pointer obtained from Device for this address must not be used
    // afterwards.
    auto found = devices_.find(Key(address));
    if (found == devices_.end()) return;
    GuardedCall([](void* d) { pci_free_dev(static_cast<pci_dev*>(d)); }, found->second);
    devices_.erase(found);
}

// A register that really holds 0xFF cannot be told from a failure by the result.
std::uint8_t LibPciConfigSpace::ReadByte(PciAddress address, std::uint16_t offset) {
    std::lock_guard lock(mutex_);
    if (access_ == nullptr || offset > kLastOffset) return 0xFF;
    pci_dev* device = Device(address);
    if (device == nullptr) return 0xFF;
    ReadCall call{device, offset, 0xFF};
    // Clears what an earlier call on this thread may have left, since writes do not look at the
    // flag.
    t_warned = false;
    bool ok = GuardedCall(
        [](void* c) {
            auto* r = static_cast<ReadCall*>(c);
            r->value = pci_read_byte(r->device, r->offset);
        },
        &call);
    // A warning counts as failure even though the call returned normally, so its value is
    // discarded.
    if (!ok || t_warned) {
        Forget(address);
        return 0xFF;
    }
    return static_cast<std::uint8_t>(call.value);
}

std::uint32_t LibPciConfigSpace::ReadDword(PciAddress address, std::uint16_t offset) {
    std::lock_guard lock(mutex_);
    // libpci treats an unaligned access as a fatal error.
    if (access_ == nullptr || offset > kLastOffset - 3 || (offset & 3u) != 0) return 0xFFFFFFFFu;
    pci_dev* device = Device(address);
    if (device == nullptr) return 0xFFFFFFFFu;
    ReadCall call{device, offset, 0xFFFFFFFFu};
    t_warned = false;
    bool ok = GuardedCall(
        [](void* c) {
            auto* r = static_cast<ReadCall*>(c);
            r->value = pci_read_long(r->device, r->offset);
        },
        &call);
    if (!ok || t_warned) {
        Forget(address);
        return 0xFFFFFFFFu;
    }
    return call.value;
}

// The caller learns nothing of a failure here; it shows only in FailedWrites.
void LibPciConfigSpace::WriteByte(PciAddress address, std::uint16_t offset, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    if (access_ == nullptr || offset > kLastOffset) return;
    pci_dev* device = Device(address);
    if (device == nullptr) return;
    WriteCall call{device, offset, value, 0};
    bool ok = GuardedCall(
        [](void* c) {
            auto* w = static_cast<WriteCall*>(c);
            w->ok = pci_write_byte(w->device, w->offset, static_cast<u8>(w->value));
        },
        &call);
    // An error jump leaves ok at its initial 0, and a refused write returns 0, so either case adds
    // exactly one.
    if (!ok || call.ok == 0) ++failedWrites_;
}

void LibPciConfigSpace::WriteDword(PciAddress address, std::uint16_t offset, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    // Offset 0xFFC passes, 0xFFD would run past the end, and 0x0A is refused because its low two
    // bits are 2.
    if (access_ == nullptr || offset > kLastOffset - 3 || (offset & 3u) != 0) return;
    pci_dev* device = Device(address);
    if (device == nullptr) return;
    WriteCall call{device, offset, value, 0};
    bool ok = GuardedCall(
        [](void* c) {
            auto* w = static_cast<WriteCall*>(c);
            w->ok = pci_write_long(w->device, w->offset, w->value);
        },
        &call);
    if (!ok || call.ok == 0) ++failedWrites_;
}

}  // namespace vlm
