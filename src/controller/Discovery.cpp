// Controller discovery on the PCI bus and device information.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "common/RunContext.h"
#include "controller/CDazodudu.h"
#include "controller/ControllerIo.h"
#include "controller/ControllerRegisters.h"
#include "diag/EventLog.h"
#include "diag/ResultCode.h"
#include "platform/PciNaming.h"

namespace vlm {

using namespace vlm318;

namespace {

constexpr const char* kScanOperation = "CDazodudu::ScanPciBus";
constexpr const char* kDeviceInfoOperation = "CDazodudu::UpdateDeviceInfo";
constexpr const char* kUnreadableId = "FFFF";
constexpr std::uint32_t kUnreadableHsrfd = 0xFFFF;
constexpr std::uint8_t kUnreadableByte = 0xFF;
constexpr std::uint8_t kLowTwoBits = 0x03;
// Registers are fetched eight bytes at a time, though their fields use one to three of those
// bytes.
constexpr std::uint32_t kRegisterReadBytes = 8;
constexpr std::uint32_t kChipTypeReadBytes = 4;

// Subsystem identifiers: "%02x%02x" with the byte at address + 1 first.
std::string FormatIdText(const std::array<std::uint8_t, kRegisterReadBytes>& bytes) {
    // Two hex digits per byte make four characters and a NUL, so the buffer has room to spare.
    // Bytes 0x86, 0x80 give "8086". The digits are lower case, so a register that really holds
    // 0xFFFF gives "ffff", which differs from kUnreadableId.
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x", bytes[1], bytes[0]);
    return text;
}

// The system error code of an unexpected fault, for its log line.
int ErrorCodeOf(std::exception_ptr fault) {
    // An exception_ptr cannot be inspected directly; throwing it again lets the handlers pick out
    // a std::system_error, which carries its own code. For other exceptions errno is reported as
    // it stands.
    try {
        std::rethrow_exception(fault);
    } catch (const std::system_error& error) {
        return error.code().value();
    } catch (...) {
        return errno;
    }
}

}  // namespace

// Reduces the chip type byte to two outcomes: 0 from CHIPTYPE_KNOWN_MIN upwards, kChipTypeUnknown
// below it. On a failed read chipType is left untouched, so the caller must set it beforehand.
int CDazodudu::GetChipType(const HostInfo& host, std::uint8_t& chipType) {
    std::array<std::uint8_t, kChipTypeReadBytes> bytes{};
    int result = Read_8051_Memory(host, TARGET_XDATA, CHIPTYPE_ADDR, kChipTypeReadBytes, bytes);
    if (result < 0) return result;
    chipType = bytes[0] >= CHIPTYPE_KNOWN_MIN ? 0 : kChipTypeUnknown;
    return result::kSuccess;
}

// Splits three configuration dwords into their fields. The reads have no error return: a
// controller stopped through InterruptibleControllerIo reads as all ones and so gives identifiers
// of 0xFFFF and class code 0xFFFFFF.
PciIdentity CDazodudu::ReadPciIdentity(const HostInfo& host) {
    const std::uint32_t ids = io_.PCI_Read_DWORD(host.ucBus, host.ucDevice, host.ucFunction, PCI_VENDOR_DEVICE);
    // The revision and, above it, the three bytes of the class code.
    const std::uint32_t classAndRevision =
        io_.PCI_Read_DWORD(host.ucBus, host.ucDevice, host.ucFunction, PCI_CLASS_REVISION);
    const std::uint32_t subsystem = io_.PCI_Read_DWORD(host.ucBus, host.ucDevice, host.ucFunction, PCI_SUBSYSTEM);
    PciIdentity identity;
    // The vendor is the low half and the device the high half: 0x12345678 gives vendor 0x5678 and
    // device 0x1234.
    identity.vendorId = static_cast<std::uint16_t>(ids);
    identity.deviceId = static_cast<std::uint16_t>(ids >> 16);
    // The cast keeps the lowest byte and the shift below drops it: 0x01080210 gives revision 0x10
    // and class code 0x010802.
    identity.revision = static_cast<std::uint8_t>(classAndRevision);
    identity.classCode = classAndRevision >> 8;
    identity.subsystemVendorId = static_cast<std::uint16_t>(subsystem);
    identity.subsystemId = static_cast<std::uint16_t>(subsystem >> 16);
    return identity;
}

int CDazodudu::UpdateDeviceInfo(std::uint8_t hostIndex) {
    // The index is checked against the table's capacity, not against ucHostCount, because
    // RecordController calls this before the new entry is counted.
    if (hostIndex >= kMaxHosts) return result::kInvalidParameter;
    HostInfo& host = context_.Hosts[hostIndex];

    std::array<std::uint8_t, 6> version{};
    int result = GetFirmwareVersion(host, version);
    if (result < 0) {
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " Bus=%d, Device=%d, Function=%d, GetFirmwareVersion Failed(%d), ",
                      host.ucBus, host.ucDevice, host.ucFunction, result);
        return result;
    }
    // Stored before the registers are read, so the version text stays valid even if one of them
    // fails.
    host.strVersion = FormatVersionText(version);
    return ReadDeviceInfoRegisters(host);
}

// Reads the registers in their fixed order and stops at the first failure;
// fields after it keep their earlier values.
int CDazodudu::ReadDeviceInfoRegisters(HostInfo& host) {
    std::array<std::uint8_t, kRegisterReadBytes> bytes{};
    auto read = [&](std::uint32_t address) {
        // All reads share one buffer; clearing it keeps bytes of the previous register out of the
        // next field.
        bytes.fill(0);
        return Read_8051_Memory(host, TARGET_XDATA, address, kRegisterReadBytes, bytes);
    };
    int result = result::kSuccess;

    if ((result = read(SVID_ADDR)) < 0) {
        host.strSvid = kUnreadableId;
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SVID_ADDR Failed(%d), ", result);
        return result;
    }
    host.strSvid = FormatIdText(bytes);

    if ((result = read(SSID_ADDR)) < 0) {
        host.strSsid = kUnreadableId;
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SSID_ADDR Failed(%d), ", result);
        return result;
    }
    host.strSsid = FormatIdText(bytes);

    if ((result = read(BATTERYCHARGE_ADDR)) < 0) {
        // Battery charge, SMI and SSC have no marker for a failed read; they keep what they held
        // before.
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " BATTERYCHARGE_ADDR Failed(%d), ", result);
        return result;
    }
    // Bits 0 and 1 are kept, so a byte of 0xFE is stored as 2.
    host.ucBatteryCharge = static_cast<std::uint8_t>(bytes[0] & kLowTwoBits);

    if ((result = read(SMI_ADDR)) < 0) {
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SMI_ADDR Failed(%d), ", result);
        return result;
    }
    host.ucSmi = bytes[0];

    if ((result = read(SSC_ADDR)) < 0) {
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SSC_ADDR Failed(%d), ", result);
        return result;
    }
    host.ucSsc = bytes[0];

    if ((result = read(HSRFD_ADDR)) < 0) {
        host.dwHsrfd = kUnreadableHsrfd;
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " HSRFD_ADDR Failed(%d), ", result);
        return result;
    }
    // Three bytes, lowest first: 0x11, 0x22, 0x33 become 0x332211. Bits 24 to 31 stay zero.
    host.dwHsrfd = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16);

    if ((result = read(SSEMPCURADJUST_PORTA_ADDR)) < 0) {
        host.ucSsEmpCurAdjustA = kUnreadableByte;
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SSEMPCURADJUST_PORTA_ADDR Failed(%d), ", result);
        return result;
    }
    host.ucSsEmpCurAdjustA = bytes[0];

    if ((result = read(SSEMPCURADJUST_PORTB_ADDR)) < 0) {
        host.ucSsEmpCurAdjustB = kUnreadableByte;
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SSEMPCURADJUST_PORTB_ADDR Failed(%d), ", result);
        return result;
    }
    host.ucSsEmpCurAdjustB = bytes[0];

    if ((result = read(SSEMPCURENABLE_PORTA_ADDR)) < 0) {
        // A successful read is masked to 0..3 below, so 0xFF cannot be mistaken for a reading of
        // this field.
        host.ucSsEmpCurEnableA = kUnreadableByte;
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SSEMPCURENABLE_PORTA_ADDR Failed(%d), ", result);
        return result;
    }
    host.ucSsEmpCurEnableA = static_cast<std::uint8_t>(bytes[0] & kLowTwoBits);

    if ((result = read(SSEMPCURENABLE_PORTB_ADDR)) < 0) {
        host.ucSsEmpCurEnableB = 0;  // 0, not 0xFF as for port A
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " SSEMPCURENABLE_PORTB_ADDR Failed(%d), ", result);
        return result;
    }
    host.ucSsEmpCurEnableB = static_cast<std::uint8_t>(bytes[0] & kLowTwoBits);

    std::uint8_t chipType = kChipTypeUnknown;
    result = GetChipType(host, chipType);
    // Stored before the result is checked: after a failed read the entry says kChipTypeUnknown
    // instead of keeping an earlier type.
    host.chipType = chipType;
    if (result < 0) {
        VLM_LOG_ERROR(log_, kDeviceInfoOperation, " Get Chip Type Failed(%d), ", result);
        return result;
    }
    return result::kSuccess;
}

// Fills one table entry. The address must be set first, because UpdateDeviceInfo reaches the
// controller through the entry itself.
void CDazodudu::RecordController(std::uint8_t position, std::uint8_t bus, std::uint8_t device,
                                 std::uint8_t function) {
    HostInfo& host = context_.Hosts[position];
    host.ucBus = bus;
    host.ucDevice = device;
    host.ucFunction = function;
    host.ucIndex = position;
    // Their results are not looked at: a controller whose information cannot
    // be read stays in the table and the run decides about it.
    UpdateDeviceInfo(position);
    Set_Control_Bit(host, false);
}

// Reads the dword at offset 0, which holds vendor and device, and records a match. False means
// either an unknown function or a full table; ScanUnderLock ignores it and judges by ucHostCount.
bool CDazodudu::RecordIfKnown(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    if (!IsKnownController(io_.PCI_Read_DWORD(bus, device, function, 0))) return false;
    if (context_.ucHostCount >= kMaxHosts) {
        VLM_LOG_ERROR(log_, kScanOperation, " Bus=%d, Device=%d, Function=%d, host table full, controller not recorded",
                      bus, device, function);
        leftAlone_.push_back(FormatPciFunctionName(bus, device, function));
        return false;
    }
    // The count goes up after the entry is filled, so an exception while recording leaves the
    // entry uncounted.
    RecordController(context_.ucHostCount, bus, device, function);
    ++context_.ucHostCount;
    return true;
}

// The caller must hold lock_. The old table is dropped before the mode is looked at, so an unknown
// mode also leaves it empty. The address arguments matter to ScanOneAddress alone.
int CDazodudu::ScanUnderLock(ScanMode mode, std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    context_.ucHostCount = 0;
    leftAlone_.clear();
    switch (mode) {
    case ScanMode::ScanBehindRootPort: {
        // The bus number behind the root port is not fixed, so it is taken from the port's own
        // secondary bus register.
        const std::uint8_t secondaryBus =
            io_.PCI_Read_BYTE(ROOT_PORT_BUS, ROOT_PORT_DEVICE, ROOT_PORT_FUNCTION, PCI_SECONDARY_BUS);
        RecordIfKnown(secondaryBus, 0, 0);
        break;
    }
    case ScanMode::ScanOneAddress:
        RecordIfKnown(bus, device, function);
        break;
    case ScanMode::ScanAllBuses:
        // Function outermost, bus innermost: the table is ordered by function,
        // then device, then bus.
        for (std::uint32_t f = 0; f < SCAN_FUNCTION_COUNT; ++f) {
            // With this nesting 05:00.0 is recorded before 01:00.1. When the table fills up, the
            // order also decides which controllers end in leftAlone_.
            for (std::uint32_t d = 0; d < SCAN_DEVICE_COUNT; ++d) {
                for (std::uint32_t b = 0; b < SCAN_BUS_COUNT; ++b) {
                    RecordIfKnown(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(d),
                                  static_cast<std::uint8_t>(f));
                }
            }
        }
        break;
    default:
        return result::kFwUnmatch;
    }
    return context_.ucHostCount > 0 ? result::kSuccess : result::kFwUnmatch;
}

std::vector<std::string> CDazodudu::ControllersLeftAlone() const {
    // The list is copied under the lock, so a later scan cannot change what the caller holds.
    std::lock_guard guard(lock_);
    return leftAlone_;
}

// Serialises scans and turns any exception into kFwUnmatch, the same result as finding no
// controller. Entries completed before the exception remain counted in the table.
int CDazodudu::ScanPciBus(ScanMode mode, std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    std::lock_guard guard(lock_);
    notes_.clear();  // they belong to the controllers of the last table
    try {
        return ScanUnderLock(mode, bus, device, function);
    } catch (...) {
        VLM_LOG_ERROR(log_, kScanOperation, " dwErrorCode %d", ErrorCodeOf(std::current_exception()));
        return result::kFwUnmatch;
    }
}

}  // namespace vlm
