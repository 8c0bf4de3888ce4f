// Command mailbox primitives, 8051 memory access, control bit and firmware restart.
#include <algorithm>

#include "common/RunContext.h"
#include "controller/CDazodudu.h"
#include "controller/CommandData.h"
#include "controller/ControllerIo.h"
#include "controller/ControllerRegisters.h"
#include "diag/EventLog.h"
#include "diag/ResultCode.h"
#include "platform/Clock.h"
#include "platform/DeviceStateService.h"
#include "platform/PciNaming.h"

namespace vlm {

using namespace vlm318;

namespace {

constexpr std::uint32_t kRestartPauseMs = 500;
constexpr const char* kRestartOperation = "CDazodudu::Restart_8051";
// Bytes 12..19 of the ReadCMD record hold the data of an 8-byte read.
constexpr std::size_t kReadRecordDataOffset = 12;

std::string NameOf(const HostInfo& host) { return FormatPciFunctionName(host.ucBus, host.ucDevice, host.ucFunction); }

// One number per PCI address, so notes and table entries can be matched without comparing three
// fields: bus 3, device 0x1C, function 2 gives 0x031C02.
std::uint32_t AddressKey(const HostInfo& host) {
    return (std::uint32_t{host.ucBus} << 16) | (std::uint32_t{host.ucDevice} << 8) | host.ucFunction;
}

}  // namespace

std::string RestartDeferredText(const std::string& controller) {
    return "The driver of controller " + controller +
           " could not be unbound, so its firmware was not restarted under it; the new firmware runs after the "
           "next reboot.";
}

std::string NoDriverText(const std::string& controller) {
    return "Controller " + controller +
           " has no driver after its firmware restart, so its USB ports do not work; a reboot brings it back.";
}

// References are kept, not copies, so the I/O, clock, device state and context objects must
// outlive this one.
CDazodudu::CDazodudu(ControllerIo& io, Clock& clock, DeviceStateService& deviceStates, EventLogChannel* log,
                     CUtility& context)
    : io_(io), clock_(clock), deviceStates_(deviceStates), log_(log), context_(context) {}

CDazodudu::~CDazodudu() = default;

int CDazodudu::Send_Command(const HostInfo& host, std::uint32_t command, std::uint32_t target,
                            std::uint32_t length, std::uint32_t address, std::uint32_t dataLow,
                            std::uint32_t dataHigh) {
    int result = io_.WriteCmdALL(host.ucBus, host.ucDevice, host.ucFunction, command, target, length, address,
                                 dataLow, dataHigh);
    if (result < 0) return result;
    result = io_.Wait_Write_Ready(host.ucBus, host.ucDevice, host.ucFunction);
    if (result < 0) return result;
    // Positive library results are folded into 0 here; negative ones were passed up unchanged
    // above.
    return result::kSuccess;
}

// Sends the command, then waits, reads the record and waits again before taking any data. A full
// 8-byte answer comes from a second record, a shorter one byte by byte from the mailbox registers.
// Output is written only after both waits succeed, so a failure leaves it untouched.
int CDazodudu::Read_Memory(const HostInfo& host, std::uint32_t target, std::uint32_t length, std::uint32_t address,
                           std::uint32_t dataLow, std::span<std::uint8_t> output) {
    // The answer of a short read sits at 0xF0 + i; nothing beyond 8 bytes exists.
    if (length == 0 || length > kCommandDataBytes || output.size() < length) return result::kInvalidParameter;

    const std::uint32_t bus = host.ucBus, device = host.ucDevice, function = host.ucFunction;
    int result = io_.WriteCmdALL(bus, device, function, CMD_READ, target, length, address, dataLow, 0);
    if (result < 0) return result;
    result = io_.Wait_Read_Ready(bus, device, function);
    if (result < 0) return result;
    ControllerIo::ReadRecord record{};
    // The content of this first record is not used: an 8-byte read overwrites it below, and a
    // shorter read never looks at it.
    io_.ReadCMD(bus, device, function, record);
    result = io_.Wait_Read_Ready(bus, device, function);
    if (result < 0) return result;

    if (length == kCommandDataBytes) {
        io_.ReadCMD(bus, device, function, record);
        std::copy_n(record.begin() + kReadRecordDataOffset, kCommandDataBytes, output.begin());
        return result::kSuccess;
    }
    for (std::uint32_t i = 0; i < length; ++i) output[i] = io_.PCI_Read_BYTE(bus, device, function, MBX_DATA + i);
    // The short path reads the registers directly, so it writes the acknowledge register itself
    // once the last byte is taken.
    io_.PCI_Write_Byte(bus, device, function, MBX_ACK, 1);
    return result::kSuccess;
}

int CDazodudu::Write_Memory(const HostInfo& host, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kCommandDataBytes) return result::kInvalidParameter;
    std::uint32_t dataLow = 0, dataHigh = 0;
    // Bytes 11 22 33 44 55 (hex) become data low 0x44332211 and data high 0x00000055; the length
    // field of 5 tells the real bytes from the zero padding.
    PackCommandData(bytes, dataLow, dataHigh);
    return Send_Command(host, CMD_WRITE, TARGET_XDATA, static_cast<std::uint32_t>(bytes.size()), address, dataLow,
                        dataHigh);
}

// Splits the range into commands: 20 bytes from 0x100 are read as 8 at 0x100, 8 at 0x108 and 4 at
// 0x110. Size 0 succeeds without any traffic. When a later chunk fails, the chunks already read
// stay in output.
int CDazodudu::Read_8051_Memory(const HostInfo& host, std::uint32_t target, std::uint32_t address,
                                std::uint32_t size, std::span<std::uint8_t> output) {
    std::uint32_t done = 0;
    while (done < size) {
        const std::uint32_t chunk = std::min(size - done, kCommandDataBytes);
        // A chunk must fit one command and the caller's output.
        int result = done + chunk <= output.size()
                         ? Read_Memory(host, target, chunk, address + done, 0, output.subspan(done, chunk))
                         : result::kInvalidParameter;
        if (result < 0) {
            VLM_LOG_ERROR(log_, "CDazodudu::Read_8051_Memory",
                          " Read_Memory Fail!!, dwReadSize[%x] , dwDoneSize + addr[%x]", chunk, done + address);
            return result;
        }
        done += chunk;
    }
    return result::kSuccess;
}

int CDazodudu::Write_8051_Byte(const HostInfo& host, std::uint32_t address, std::uint8_t value) {
    const std::uint8_t bytes[1] = {value};
    return Write_Memory(host, address, bytes);
}

int CDazodudu::GetFirmwareVersion(const HostInfo& host, std::array<std::uint8_t, 6>& version) {
    // Six bytes fit one command, so version is either filled completely or left as it was.
    return Read_8051_Memory(host, TARGET_CODE, FW_VERSION_ADDR, FW_VERSION_BYTES, version);
}

int CDazodudu::Set_Control_Bit(const HostInfo& host, bool on) {
    std::uint8_t value[1] = {0};
    // The register is read first so that its other bits survive; if that read fails nothing is
    // written.
    int result = Read_8051_Memory(host, TARGET_XDATA, FWCTRL_ADDR, 1, value);
    if (result < 0) return result;
    // With mask 0x04, 0x13 becomes 0x17 when switched on, and 0x17 becomes 0x13 when switched off.
    const std::uint8_t updated = on ? static_cast<std::uint8_t>(value[0] | FWCTRL_CONTROL_BIT)
                                    : static_cast<std::uint8_t>(value[0] & ~FWCTRL_CONTROL_BIT);
    return Write_8051_Byte(host, FWCTRL_ADDR, updated);
}

int CDazodudu::Restart_8051(const HostInfo& host) {
    const std::uint32_t bus = host.ucBus, device = host.ucDevice, function = host.ucFunction;
    // Must be read before the disable, which is meant to unbind the driver; afterwards a lost
    // driver could not be told from one that was never there.
    const std::optional<bool> boundBefore = deviceStates_.XhciDriverBound(host.ucBus, host.ucDevice, host.ucFunction);
    deviceStates_.SetXhciDeviceState(DeviceStateAction::Disable, host.ucBus, host.ucDevice, host.ucFunction);
    // A driver that did not let go still drives the controller: restarting
    // the firmware under it would pull the controller from a running driver.
    if (deviceStates_.XhciDriverBound(host.ucBus, host.ucDevice, host.ucFunction) == true) {
        // Success is still returned below, so a caller learns of the deferral from NoteOf or the
        // host table, not from the result. An unknown driver state (empty optional) does not defer
        // the restart.
        VLM_LOG_ERROR(log_, kRestartOperation, "   %s\n", RestartDeferredText(NameOf(host)).c_str());
        RecordDriverFacts(host, true, true, DriverNote::RestartDeferred);
        return result::kSuccess;
    }

    // Clears the acknowledge register and the sixteen data bytes 0xF0..0xFF, as four dwords,
    // before the restart commands use the mailbox.
    io_.PCI_Write_Byte(bus, device, function, MBX_ACK, 0);
    for (std::uint32_t offset = MBX_DATA; offset < MBX_DATA + 16; offset += 4) {
        io_.PCI_Write_DWORD(bus, device, function, offset, 0);
    }

    const std::uint8_t mode[1] = {RESTART_MODE_VALUE};
    int result = Write_Memory(host, RESTART_MODE_ADDR, mode);
    // The go register is written only once the mode write has succeeded.
    if (result >= 0) result = Write_8051_Byte(host, RESTART_GO_ADDR, RESTART_GO_VALUE);
    if (result < 0) {
        // The device stays disabled; it is not left so without a word.
        CheckDriverAfterRestart(host, boundBefore, false);
        // The failure of the write is returned; the driver check only logs and records.
        return result;
    }

    // The restarted firmware gets this time before the enable lets a driver probe the controller
    // again.
    clock_.PauseMs(kRestartPauseMs);
    deviceStates_.SetXhciDeviceState(DeviceStateAction::Enable, host.ucBus, host.ucDevice, host.ucFunction);
    CheckDriverAfterRestart(host, boundBefore, true);
    return result::kSuccess;
}

// The kernel accepts a probe whose driver then fails, so only the driver
// read back tells whether the controller works again.
void CDazodudu::CheckDriverAfterRestart(const HostInfo& host, std::optional<bool> boundBefore, bool tryBind) {
    // Three states: bound, not bound, or empty when it could not be told. Only a definite change
    // from bound to not bound counts as lost.
    std::optional<bool> bound = deviceStates_.XhciDriverBound(host.ucBus, host.ucDevice, host.ucFunction);
    // A function that had no driver before was not left without one by us.
    const bool lost = bound == false && boundBefore == true;
    if (lost && tryBind && deviceStates_.RebindXhciDriver(host.ucBus, host.ucDevice, host.ucFunction)) {
        // An accepted rebind proves nothing yet, so the state is read again. If the rebind is
        // refused, bound stays false and the controller is reported as without a driver.
        bound = deviceStates_.XhciDriverBound(host.ucBus, host.ucDevice, host.ucFunction);
    }
    const bool dead = lost && bound == false;
    if (dead) VLM_LOG_ERROR(log_, kRestartOperation, "   %s\n", NoDriverText(NameOf(host)).c_str());
    RecordDriverFacts(host, bound, false, dead ? DriverNote::NoDriver : DriverNote::None);
}

void CDazodudu::RecordDriverFacts(const HostInfo& host, std::optional<bool> bound, bool deferred, DriverNote note) {
    // The mutex is not recursive, so no caller may already hold lock_ when it gets here.
    std::lock_guard lock(lock_);
    // Replaces the note of an earlier restart. Notes are kept outside the host table, so
    // ResetHostTable does not remove them.
    notes_[AddressKey(host)] = note;
    // The facts belong to the controller's entry of the host table.
    for (std::uint8_t i = 0; i < context_.ucHostCount && i < context_.Hosts.size(); ++i) {
        HostInfo& entry = context_.Hosts[i];
        // Matched by address because host may be a copy rather than the table's own entry.
        if (AddressKey(entry) != AddressKey(host)) continue;
        entry.driverBoundAtEnd = bound;
        entry.firmwareRestartDeferred = deferred;
    }
}

DriverNote CDazodudu::NoteOf(const HostInfo& host) const {
    std::lock_guard lock(lock_);
    auto found = notes_.find(AddressKey(host));
    // None is returned both for a restart without trouble and for a controller that has no note
    // yet.
    return found == notes_.end() ? DriverNote::None : found->second;
}

}  // namespace vlm
