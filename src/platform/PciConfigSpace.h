#pragma once

#include <cstdint>
#include <string>

namespace vlm {

struct PciAddress {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;
    friend bool operator==(const PciAddress&, const PciAddress&) = default;
};

// Byte and dword access to one PCI function's configuration space.
// Absent functions read as all ones; no access ever ends the process.
class PciConfigSpace {
public:
    virtual ~PciConfigSpace() = default;
    // true when configuration space can be read and written.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Why Open failed, for a one-line hint; empty when it did not.
    virtual std::string LastError() const { return {}; }

    virtual std::uint8_t ReadByte(PciAddress address, std::uint16_t offset) = 0;
    virtual std::uint32_t ReadDword(PciAddress address, std::uint16_t offset) = 0;
    virtual void WriteByte(PciAddress address, std::uint16_t offset, std::uint8_t value) = 0;
    virtual void WriteDword(PciAddress address, std::uint16_t offset, std::uint32_t value) = 0;
};

}  // namespace vlm
