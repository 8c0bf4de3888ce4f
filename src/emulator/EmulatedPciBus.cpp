/*
 * Routes configuration reads and writes by PCI address to the functions attached to the bus. Each
 * access passes through Count, which tallies it and yields no function when the bus is closed, the
 * failure hook refuses or the address is empty; reads then answer all ones and writes are dropped.
 * A write that covers the doorbell must also pass the doorbell hook before it reaches the
 * function. Register values are kept as little-endian bytes, and ForeignPciFunction serves such
 * bytes while protecting its identity fields.
 */
#include "emulator/EmulatedPciBus.h"

#include <cstdio>
#include <stdexcept>

#include "controller/MailboxRegisters.h"

namespace vlm::emulator {

namespace {
constexpr std::uint16_t kVendorId = 0x00;
constexpr std::uint16_t kDeviceId = 0x02;
constexpr std::uint16_t kRevision = 0x08;
constexpr std::uint16_t kClassCode = 0x09;  // three bytes: interface, subclass, base class
constexpr std::uint16_t kHeaderType = 0x0E;
constexpr std::uint16_t kSubsystemVendorId = 0x2C;
constexpr std::uint16_t kSubsystemId = 0x2E;

bool ValidByte(std::uint16_t offset) { return offset < kConfigSpaceSize; }
// A dword must start on a multiple of four: 0x42 & 3 is 2, so that offset is refused.
bool ValidDword(std::uint16_t offset) { return offset < kConfigSpaceSize && (offset & 3u) == 0; }
}  // namespace

// These accessors do not check the range; the caller must make sure that the bytes after `offset`
// exist too.
std::uint16_t ConfigBytes::Get16(std::uint16_t offset) const {
    return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1u] << 8));
}

std::uint32_t ConfigBytes::Get32(std::uint16_t offset) const {
    return std::uint32_t{bytes_[offset]} | (std::uint32_t{bytes_[offset + 1u]} << 8) |
           (std::uint32_t{bytes_[offset + 2u]} << 16) | (std::uint32_t{bytes_[offset + 3u]} << 24);
}

void ConfigBytes::Put16(std::uint16_t offset, std::uint16_t value) {
    bytes_[offset] = static_cast<std::uint8_t>(value);
    bytes_[offset + 1u] = static_cast<std::uint8_t>(value >> 8);
}

void ConfigBytes::Put32(std::uint16_t offset, std::uint32_t value) {
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (std::uint16_t i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void WriteIdentity(ConfigBytes& config, const PciIdentity& identity) {
    config.Put16(kVendorId, identity.vendorId);
    config.Put16(kDeviceId, identity.deviceId);
    config.Put8(kRevision, identity.revision);
    // The class code has three bytes and starts at an odd offset, so it is stored singly: 0xAABBCC
    // puts CC at 0x09, BB at 0x0A and AA at 0x0B.
    config.Put8(kClassCode, static_cast<std::uint8_t>(identity.classCode));
    config.Put8(kClassCode + 1, static_cast<std::uint8_t>(identity.classCode >> 8));
    config.Put8(kClassCode + 2, static_cast<std::uint8_t>(identity.classCode >> 16));
    config.Put16(kSubsystemVendorId, identity.subsystemVendorId);
    config.Put16(kSubsystemId, identity.subsystemId);
}

// Covers 0x00-0x03, 0x08-0x0B, 0x0E and 0x2C-0x2F. WriteIdentity fills these except for the header
// type at 0x0E, which can come from the `header` bytes.
bool IsReadOnlyHeaderByte(std::uint16_t offset) {
    return offset < 0x04 || (offset >= kRevision && offset < 0x0C) || offset == kHeaderType ||
           (offset >= kSubsystemVendorId && offset < 0x30);
}

ForeignPciFunction::ForeignPciFunction(const PciIdentity& identity,
                                       const std::map<std::uint16_t, std::vector<std::uint8_t>>& header) {
    for (const auto& [offset, bytes] : header) {
        // Bytes that would run past the end of configuration space are left out.
        for (std::size_t i = 0; i < bytes.size() && offset + i < kConfigSpaceSize; ++i)
            config_.Put8(static_cast<std::uint16_t>(offset + i), bytes[i]);
    }
    // Written last, so the identity wins where `header` covers the same offsets.
    WriteIdentity(config_, identity);
}

std::uint8_t ForeignPciFunction::ReadByte(std::uint16_t offset) {
    std::lock_guard lock(mutex_);
    return config_.Get8(offset);
}

std::uint32_t ForeignPciFunction::ReadDword(std::uint16_t offset) {
    std::lock_guard lock(mutex_);
    return config_.Get32(offset);
}

void ForeignPciFunction::WriteByte(std::uint16_t offset, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    if (!IsReadOnlyHeaderByte(offset)) config_.Put8(offset, value);
}

void ForeignPciFunction::WriteDword(std::uint16_t offset, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    // Decided byte by byte because one dword can mix both sorts: a write at 0x0C changes 0x0C,
    // 0x0D and 0x0F but leaves the header type at 0x0E.
    for (std::uint16_t i = 0; i < 4; ++i) {
        if (!IsReadOnlyHeaderByte(static_cast<std::uint16_t>(offset + i)))
            config_.Put8(static_cast<std::uint16_t>(offset + i), static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Gives each part of the address its own byte: bus 3, device 0x1F, function 2 becomes 0x031F02.
std::uint32_t AddressKey(PciAddress address) {
    return (std::uint32_t{address.bus} << 16) | (std::uint32_t{address.device} << 8) | address.function;
}

std::string FormatPciAddress(PciAddress address) {
    char text[16];
    // Hexadecimal throughout: bus 3, device 31, function 2 reads "03:1f.2".
    std::snprintf(text, sizeof text, "%02x:%02x.%x", address.bus, address.device, address.function);
    return text;
}

// Device numbers have five bits and function numbers three. A duplicate leaves the first function
// in place and throws. The map is not under the bus mutex, so attach everything before other
// threads start accessing the bus.
void EmulatedPciBus::Attach(PciAddress address, std::shared_ptr<EmulatedPciFunction> function) {
    if (address.device > 0x1F || address.function > 0x07)
        throw std::invalid_argument("PCI address " + FormatPciAddress(address) + " is out of range");
    if (!functions_.emplace(AddressKey(address), std::move(function)).second)
        throw std::invalid_argument("PCI address " + FormatPciAddress(address) + " is already used");
}

EmulatedPciFunction* EmulatedPciBus::Function(PciAddress address) const {
    // Out of range answers like an empty slot instead of throwing, so a scan over addresses simply
    // finds nothing there.
    if (address.device > 0x1F || address.function > 0x07) return nullptr;
    auto found = functions_.find(AddressKey(address));
    return found == functions_.end() ? nullptr : found->second.get();
}

void EmulatedPciBus::FailOpen(std::string reason) {
    std::lock_guard lock(mutex_);
    // An empty `openFailure_` means that Open succeeds, so an empty reason needs a text in its
    // place. An already open bus stays open; the failure shows at the next Open.
    openFailure_ = reason.empty() ? std::string("the emulated I/O driver does not load") : std::move(reason);
}

bool EmulatedPciBus::Open() {
    std::lock_guard lock(mutex_);
    // A successful Open thereby clears the previous error text.
    lastError_ = openFailure_;
    open_ = openFailure_.empty();
    if (open_) ++opens_;
    return open_;
}

void EmulatedPciBus::Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

std::string EmulatedPciBus::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

bool EmulatedPciBus::IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::uint32_t EmulatedPciBus::OpenCount() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

// Attempts on a closed bus and at empty addresses are tallied too. The closed check comes before
// the hook, so such attempts use up nothing of an error window.
EmulatedPciFunction* EmulatedPciBus::Count(PciAddress address) {
    {
        std::lock_guard lock(mutex_);
        ++accesses_[AddressKey(address)];
        ++totalAccesses_;
        if (!open_) return nullptr;
    }
    // Called without the bus mutex, so the hook may query the bus, for example with AccessCount,
    // without deadlocking.
    if (accessFailureHook_ && accessFailureHook_(address)) return nullptr;
    return Function(address);
}

std::uint8_t EmulatedPciBus::ReadByte(PciAddress address, std::uint16_t offset) {
    EmulatedPciFunction* function = Count(address);
    return function != nullptr && ValidByte(offset) ? function->ReadByte(offset) : std::uint8_t{0xFF};
}

std::uint32_t EmulatedPciBus::ReadDword(PciAddress address, std::uint16_t offset) {
    EmulatedPciFunction* function = Count(address);
    return function != nullptr && ValidDword(offset) ? function->ReadDword(offset) : 0xFFFFFFFFu;
}

bool EmulatedPciBus::DoorbellPasses(PciAddress address, std::uint16_t offset, std::uint32_t value,
                                    std::uint16_t width) {
    // Only a write whose bytes include the doorbell is put to the hook; for a dword that is any of
    // the four starting at `offset`.
    if (!doorbellHook_ || mailbox::kDoorbell < offset || mailbox::kDoorbell >= offset + width) return true;
    // Picks the doorbell's byte out of the value: if it lies two bytes after `offset`, the shift
    // is 16.
    const auto doorbell = static_cast<std::uint8_t>(value >> (8 * (mailbox::kDoorbell - offset)));
    // Any nonzero value submits (it is the command's tag); 0 is ignored.
    return doorbell == 0 || doorbellHook_(address);
}

void EmulatedPciBus::WriteByte(PciAddress address, std::uint16_t offset, std::uint8_t value) {
    EmulatedPciFunction* function = Count(address);
    // The doorbell is asked last, so the hook counts only commands that have a function and a
    // valid offset to go to.
    if (function != nullptr && ValidByte(offset) && DoorbellPasses(address, offset, value, 1))
        function->WriteByte(offset, value);
}

void EmulatedPciBus::WriteDword(PciAddress address, std::uint16_t offset, std::uint32_t value) {
    EmulatedPciFunction* function = Count(address);
    // A refused doorbell drops all four bytes, including those for neighbouring registers.
    if (function != nullptr && ValidDword(offset) && DoorbellPasses(address, offset, value, 4))
        function->WriteDword(offset, value);
}

std::uint64_t EmulatedPciBus::AccessCount(PciAddress address) const {
    std::lock_guard lock(mutex_);
    auto found = accesses_.find(AddressKey(address));
    return found == accesses_.end() ? 0 : found->second;
}

std::uint64_t EmulatedPciBus::TotalAccessCount() const {
    std::lock_guard lock(mutex_);
    return totalAccesses_;
}

// The count of opens is kept; only the access tallies start again.
void EmulatedPciBus::ResetAccessCounts() {
    std::lock_guard lock(mutex_);
    accesses_.clear();
    totalAccesses_ = 0;
}

}  // namespace vlm::emulator
