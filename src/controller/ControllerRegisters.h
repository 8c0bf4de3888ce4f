#pragma once

#include <cstdint>

// Names of the VLM318x command mailbox: targets, command codes, the mailbox's
// configuration registers and the 8051 data-memory registers the tool uses.
// Kept in their own namespace so that other layers may define names of their
// own for the same registers without a clash.
namespace vlm::vlm318 {

// Targets of a command: what its address field means.
inline constexpr std::uint32_t TARGET_XDATA = 0x04;   // 8051 data memory
inline constexpr std::uint32_t TARGET_CODE = 0x08;    // 8051 program memory
inline constexpr std::uint32_t TARGET_SPI = 0x10;     // flash byte address
inline constexpr std::uint32_t TARGET_SPI_ID = 0x20;  // address = extra bytes after the ID opcode

// Command codes.
inline constexpr std::uint32_t CMD_READ = 0x40;
inline constexpr std::uint32_t CMD_WRITE = 0x23;
inline constexpr std::uint32_t CMD_SPI_SETTING = 0x1B;
inline constexpr std::uint32_t CMD_SPI_OPCODE = 0x19;
inline constexpr std::uint32_t CMD_SPI_OPCODE_DATA = 0x1C;
inline constexpr std::uint32_t CMD_SPI_ERASE = 0x30;
inline constexpr std::uint32_t CMD_WRITE_BEGIN = 0x11;
inline constexpr std::uint32_t CMD_WRITE_BEGIN_PACED = 0x1D;
inline constexpr std::uint32_t CMD_WRITE_DATA = 0x1E;
inline constexpr std::uint32_t CMD_END = 0x1F;

// Largest data transfer of one command.
inline constexpr std::uint32_t kCommandDataBytes = 8;

// Values of the interface setting command.
inline constexpr std::uint32_t SPI_SETTING_IDENTIFY = 0x80;
inline constexpr std::uint32_t SPI_SETTING_EXTRA = 0x20;

// SPI opcodes sent through the controller.
inline constexpr std::uint32_t SPI_WRITE_ENABLE = 0x06;
inline constexpr std::uint32_t SPI_WRITE_DISABLE = 0x04;
inline constexpr std::uint32_t SPI_WRITE_STATUS = 0x01;
inline constexpr std::uint32_t SPI_STATUS_PROTECTED = 0x1F;    // all block-protect bits set
inline constexpr std::uint32_t SPI_STATUS_UNPROTECTED = 0x03;

// Mailbox registers in PCI configuration space.
inline constexpr std::uint32_t MBX_ACK = 0xE0;
inline constexpr std::uint32_t MBX_DATA = 0xF0;  // 0xF0..0xFF

// 8051 data-memory registers (TARGET_XDATA).
inline constexpr std::uint32_t RESTART_MODE_ADDR = 0xF340;
inline constexpr std::uint32_t SPI_PACE_ADDR = 0xF341;
inline constexpr std::uint32_t RESTART_GO_ADDR = 0xF342;
inline constexpr std::uint32_t SSC_ADDR = 0xF380;
inline constexpr std::uint32_t SMI_ADDR = 0xF387;
inline constexpr std::uint32_t CHIPTYPE_ADDR = 0xF38C;
inline constexpr std::uint32_t SVID_ADDR = 0xF390;
inline constexpr std::uint32_t SSID_ADDR = 0xF392;
inline constexpr std::uint32_t FWCTRL_ADDR = 0xF3B4;
inline constexpr std::uint32_t BATTERYCHARGE_ADDR = 0xF3D0;
inline constexpr std::uint32_t SSEMPCURADJUST_PORTA_ADDR = 0xF400;
inline constexpr std::uint32_t SSEMPCURENABLE_PORTA_ADDR = 0xF401;
inline constexpr std::uint32_t SSEMPCURADJUST_PORTB_ADDR = 0xF410;
inline constexpr std::uint32_t SSEMPCURENABLE_PORTB_ADDR = 0xF411;
inline constexpr std::uint32_t HSRFD_ADDR = 0xF830;

// Bits and values of those registers.
inline constexpr std::uint8_t FWCTRL_CONTROL_BIT = 0x04;
inline constexpr std::uint8_t SPI_PACE_BASE_BIT = 0x02;
inline constexpr std::uint8_t RESTART_MODE_VALUE = 2;
inline constexpr std::uint8_t RESTART_GO_VALUE = 1;
inline constexpr std::uint8_t CHIPTYPE_KNOWN_MIN = 0x30;

// 8051 program memory (TARGET_CODE): the running firmware's six version bytes.
inline constexpr std::uint32_t FW_VERSION_ADDR = 0x80;
inline constexpr std::uint32_t FW_VERSION_BYTES = 6;

// The maker's controllers on the PCI bus: configuration dword 0 equals
// (device identifier << 16) | vendor identifier.
inline constexpr std::uint16_t VLM_VENDOR_ID = 0x7E4D;
inline constexpr std::uint16_t VLM_DEVICE_IDS[] = {0x3180, 0x3181, 0x3182};

// PCI Express root port whose secondary bus ScanBehindRootPort looks at.
inline constexpr std::uint32_t ROOT_PORT_BUS = 0;
inline constexpr std::uint32_t ROOT_PORT_DEVICE = 0x1C;
inline constexpr std::uint32_t ROOT_PORT_FUNCTION = 0;
inline constexpr std::uint32_t PCI_SECONDARY_BUS = 0x19;
// Standard configuration-space offsets of a controller's identity.
inline constexpr std::uint32_t PCI_VENDOR_DEVICE = 0x00;
inline constexpr std::uint32_t PCI_CLASS_REVISION = 0x08;  // revision, then the class code
inline constexpr std::uint32_t PCI_SUBSYSTEM = 0x2C;

// ScanAllBuses looks at buses 0..59 only.
inline constexpr std::uint32_t SCAN_BUS_COUNT = 60;
inline constexpr std::uint32_t SCAN_DEVICE_COUNT = 32;
inline constexpr std::uint32_t SCAN_FUNCTION_COUNT = 8;

constexpr bool IsKnownController(std::uint32_t idDword) {
    if ((idDword & 0xFFFFu) != VLM_VENDOR_ID) return false;
    for (std::uint16_t device : VLM_DEVICE_IDS) {
        if ((idDword >> 16) == device) return true;
    }
    return false;
}

}  // namespace vlm::vlm318
