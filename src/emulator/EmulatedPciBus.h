#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller/PciIdentity.h"
#include "platform/PciConfigSpace.h"

namespace vlm::emulator {

inline constexpr std::uint16_t kConfigSpaceSize = 4096;

// One function's configuration space as plain bytes with little-endian
// helpers, for the emulated functions to build on.
class ConfigBytes {
public:
    ConfigBytes() { bytes_.fill(0); }
    std::uint8_t Get8(std::uint16_t offset) const { return bytes_[offset]; }
    std::uint16_t Get16(std::uint16_t offset) const;
    std::uint32_t Get32(std::uint16_t offset) const;
    void Put8(std::uint16_t offset, std::uint8_t value) { bytes_[offset] = value; }
    void Put16(std::uint16_t offset, std::uint16_t value);
    void Put32(std::uint16_t offset, std::uint32_t value);

private:
    std::array<std::uint8_t, kConfigSpaceSize> bytes_;
};

// A PCI function on the emulated bus. Byte offsets are below 4096, dword
// offsets are multiples of 4 (the bus checks). Implementations are
// thread-safe on their own.
class EmulatedPciFunction {
public:
    virtual ~EmulatedPciFunction() = default;
    virtual std::uint8_t ReadByte(std::uint16_t offset) = 0;
    virtual std::uint32_t ReadDword(std::uint16_t offset) = 0;
    virtual void WriteByte(std::uint16_t offset, std::uint8_t value) = 0;
    virtual void WriteDword(std::uint16_t offset, std::uint32_t value) = 0;
};

// The functions' identity is the controller's own type; the emulator's users
// name it here too.
using vlm::PciIdentity;

// Places the identity in a configuration header.
void WriteIdentity(ConfigBytes& config, const PciIdentity& identity);
// Header bytes that a write never changes (identity, header type, subsystem ids).
bool IsReadOnlyHeaderByte(std::uint16_t offset);

// Any other maker's function: its identity, and plain memory behind it.
class ForeignPciFunction final : public EmulatedPciFunction {
public:
    // `header` places bytes at configuration offsets (a bridge's bus numbers,
    // say) before the identity, which wins where both name a byte.
    explicit ForeignPciFunction(const PciIdentity& identity,
                                const std::map<std::uint16_t, std::vector<std::uint8_t>>& header = {});
    std::uint8_t ReadByte(std::uint16_t offset) override;
    std::uint32_t ReadDword(std::uint16_t offset) override;
    void WriteByte(std::uint16_t offset, std::uint8_t value) override;
    void WriteDword(std::uint16_t offset, std::uint32_t value) override;

private:
    std::mutex mutex_;
    ConfigBytes config_;
};

// The emulated PCI bus: any number of functions, all ones where none is.
// Counts every configuration access per address, present or not. Attach all
// functions before the bus is shared between threads; accesses are then
// thread-safe, and two functions can be accessed at the same moment.
//
// Like the libpci backend, the bus reaches the functions only while the
// (emulated) I/O driver is loaded: before Open and after Close every read
// answers all ones and every write is dropped (still counted).
class EmulatedPciBus final : public PciConfigSpace {
public:
    // Throws std::invalid_argument when the address is taken.
    void Attach(PciAddress address, std::shared_ptr<EmulatedPciFunction> function);
    EmulatedPciFunction* Function(PciAddress address) const;

    // Fault: the I/O driver does not load; Open fails with this reason.
    void FailOpen(std::string reason);

    bool Open() override;
    void Close() override;
    std::string LastError() const override;
    bool IsOpen() const;
    // How often the driver was loaded (successful Open calls).
    std::uint32_t OpenCount() const;

    // Dword offsets that are not a multiple of 4, offsets past 0xFFF and any
    // access while the driver is not loaded read all ones and drop writes, as
    // the libpci backend does.
    std::uint8_t ReadByte(PciAddress address, std::uint16_t offset) override;
    std::uint32_t ReadDword(PciAddress address, std::uint16_t offset) override;
    void WriteByte(PciAddress address, std::uint16_t offset, std::uint8_t value) override;
    void WriteDword(PciAddress address, std::uint16_t offset, std::uint32_t value) override;

    // Called before a mailbox doorbell write (the byte that submits a
    // command) reaches the function at `address`; false drops the write, so
    // the command never takes effect. Set before the bus is shared.
    using DoorbellHook = std::function<bool(PciAddress address)>;
    void SetDoorbellHook(DoorbellHook hook) { doorbellHook_ = std::move(hook); }

    // Called for every access while the driver is loaded; true makes the
    // access fail (a read answers all ones, a write is dropped). Set before
    // the bus is shared.
    using AccessFailureHook = std::function<bool(PciAddress address)>;
    void SetAccessFailureHook(AccessFailureHook hook) { accessFailureHook_ = std::move(hook); }

    std::uint64_t AccessCount(PciAddress address) const;
    std::uint64_t TotalAccessCount() const;
    void ResetAccessCounts();

private:
    // Counts the access; the function it reaches, or null (absent, or the
    // driver is not loaded).
    EmulatedPciFunction* Count(PciAddress address);
    bool DoorbellPasses(PciAddress address, std::uint16_t offset, std::uint32_t value, std::uint16_t width);

    std::map<std::uint32_t, std::shared_ptr<EmulatedPciFunction>> functions_;
    mutable std::mutex mutex_;  // guards the counters and the open state
    std::unordered_map<std::uint32_t, std::uint64_t> accesses_;
    std::uint64_t totalAccesses_ = 0;
    std::string openFailure_;
    std::string lastError_;
    bool open_ = false;
    std::uint32_t opens_ = 0;
    DoorbellHook doorbellHook_;
    AccessFailureHook accessFailureHook_;
};

std::uint32_t AddressKey(PciAddress address);
std::string FormatPciAddress(PciAddress address);  // "03:00.0"

}  // namespace vlm::emulator
