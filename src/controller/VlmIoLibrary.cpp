#include "controller/VlmIoLibrary.h"

#include <optional>

#include "controller/MailboxRegisters.h"

namespace vlm {

namespace {

constexpr int kFailure = -1;
constexpr std::uint32_t kMaxOffset = 0xFFF;
// The erase command; its wait limit grows with its sector count.
constexpr std::uint8_t kEraseCode = 0x30;

// Arguments arrive as 32-bit values; anything outside a PCI address reaches
// no function at all.
std::optional<PciAddress> ToPciAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    if (bus > 0xFF || device > 0x1F || function > 0x07) return std::nullopt;
    return PciAddress{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                      static_cast<std::uint8_t>(function)};
}

std::uint32_t Key(PciAddress address) {
    return (std::uint32_t{address.bus} << 8) | (std::uint32_t{address.device} << 3) | address.function;
}

// The controller keeps its last tag across processes (and firmware
// restarts): the first command of this process follows the stored tag, later
// ones the tag this process used last. Starting at 1 instead would let a lost
// first doorbell take the previous process's last completion (tag 1) for its own.
std::uint8_t FreshTag(std::uint8_t lastUsed, std::uint8_t stored) {
    return mailbox::NextTag(lastUsed != 0 ? lastUsed : stored);
}

void PutDword(ControllerIo::ReadRecord& record, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) record[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

VlmIoLibrary::VlmIoLibrary(PciConfigSpace& configSpace, Clock& clock, VlmIoTiming timing)
    : configSpace_(configSpace), clock_(clock), timing_(timing) {}

int VlmIoLibrary::LoadVlmIODriver() {
    bool ready = configSpace_.Open();
    std::lock_guard lock(mutex_);
    driverError_ = ready ? std::string() : configSpace_.LastError();
    if (!ready && driverError_.empty()) driverError_ = "configuration space cannot be read and written";
    return ready ? 1 : 0;
}

void VlmIoLibrary::UnloadVlmIODriver() { configSpace_.Close(); }

std::string VlmIoLibrary::DriverError() const {
    std::lock_guard lock(mutex_);
    return driverError_;
}

std::uint8_t VlmIoLibrary::PCI_Read_BYTE(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                         std::uint32_t offset) {
    auto address = ToPciAddress(bus, device, function);
    if (!address || offset > kMaxOffset) return 0xFF;
    return configSpace_.ReadByte(*address, static_cast<std::uint16_t>(offset));
}

std::uint32_t VlmIoLibrary::PCI_Read_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                           std::uint32_t offset) {
    auto address = ToPciAddress(bus, device, function);
    if (!address || offset > kMaxOffset) return 0xFFFFFFFFu;
    return configSpace_.ReadDword(*address, static_cast<std::uint16_t>(offset));
}

void VlmIoLibrary::PCI_Write_Byte(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                  std::uint32_t offset, std::uint32_t value) {
    auto address = ToPciAddress(bus, device, function);
    if (!address || offset > kMaxOffset) return;
    configSpace_.WriteByte(*address, static_cast<std::uint16_t>(offset), static_cast<std::uint8_t>(value));
}

void VlmIoLibrary::PCI_Write_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                   std::uint32_t offset, std::uint32_t value) {
    auto address = ToPciAddress(bus, device, function);
    if (!address || offset > kMaxOffset) return;
    configSpace_.WriteDword(*address, static_cast<std::uint16_t>(offset), value);
}

int VlmIoLibrary::WriteCmdALL(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                              std::uint32_t command, std::uint32_t target, std::uint32_t length,
                              std::uint32_t address, std::uint32_t dataLow, std::uint32_t dataHigh) {
    auto pci = ToPciAddress(bus, device, function);
    if (!pci) return kFailure;
    // Fields that do not fit the command register would be cut silently.
    if (command > mailbox::kMaxCode || target > mailbox::kMaxTarget || length > mailbox::kMaxLength) return kFailure;

    // Status and the controller's stored tag in one read.
    const std::uint32_t statusWord = configSpace_.ReadDword(*pci, mailbox::kStatus);
    const std::uint8_t status = mailbox::StatusOf(statusWord);
    if (status == mailbox::kStatusNoController || (status & mailbox::kStatusBusy) != 0) return kFailure;

    std::uint32_t packed = mailbox::PackCommand(command, target, length);
    configSpace_.WriteDword(*pci, mailbox::kCommand, packed);
    configSpace_.WriteDword(*pci, mailbox::kAddress, address);
    configSpace_.WriteDword(*pci, mailbox::kDataLow, dataLow);
    configSpace_.WriteDword(*pci, mailbox::kDataHigh, dataHigh);
    // A fresh tag, so the previous command's completion is never taken for
    // this one's when the doorbell write gets lost.
    const std::uint8_t tag = FreshTag(LastSubmitted(*pci).tag, mailbox::TagOf(statusWord));
    Remember(*pci, Submitted{packed, address, tag});
    configSpace_.WriteByte(*pci, mailbox::kDoorbell, tag);
    return 0;
}

int VlmIoLibrary::Wait_Write_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    auto pci = ToPciAddress(bus, device, function);
    if (!pci) return kFailure;
    return WaitUntilDone(*pci, mailbox::kStatusWriteDone);
}

int VlmIoLibrary::Wait_Read_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    auto pci = ToPciAddress(bus, device, function);
    if (!pci) return kFailure;
    return WaitUntilDone(*pci, mailbox::kStatusReadReady);
}

void VlmIoLibrary::ReadCMD(std::uint32_t bus, std::uint32_t device, std::uint32_t function, ReadRecord& record) {
    auto pci = ToPciAddress(bus, device, function);
    if (!pci) return;
    Submitted submitted = LastSubmitted(*pci);
    PutDword(record, 0, submitted.command);
    PutDword(record, 4, submitted.address);
    PutDword(record, 8, configSpace_.ReadByte(*pci, mailbox::kStatus));
    PutDword(record, 12, configSpace_.ReadDword(*pci, mailbox::kAnswerLow));
    PutDword(record, 16, configSpace_.ReadDword(*pci, mailbox::kAnswerHigh));
    for (std::size_t i = 20; i < record.size(); ++i) record[i] = 0;
}

int VlmIoLibrary::WaitUntilDone(PciAddress address, std::uint8_t doneBit) {
    const Milliseconds limit = LimitFor(address);
    const std::uint8_t tag = LastSubmitted(address).tag;
    const Milliseconds start = clock_.Now();
    // Two bounds: the clock's time, and the number of pauses, so a clock
    // whose time does not move still cannot hold a wait for ever.
    const auto pauseMs = timing_.pollPause.count() > 0 ? timing_.pollPause.count() : 1;
    const auto maxPauses = limit.count() / pauseMs;
    std::int64_t pauses = 0;
    for (std::uint32_t polls = 0;; ++polls) {
        const std::uint32_t word = configSpace_.ReadDword(address, mailbox::kStatus);
        const std::uint8_t status = mailbox::StatusOf(word);
        if (status == mailbox::kStatusNoController) return kFailure;
        // Another tag: the controller has not taken the command (yet), and
        // the status it shows is an older command's.
        if (mailbox::TagOf(word) == tag && (status & mailbox::kStatusBusy) == 0) {
            if ((status & mailbox::kStatusError) != 0) return kFailure;
            return (status & doneBit) != 0 ? 0 : kFailure;
        }
        if (polls < timing_.pollsBeforePausing) continue;
        if (clock_.Now() - start >= limit || pauses >= maxPauses) return kFailure;
        clock_.Pause(timing_.pollPause);
        ++pauses;
    }
}

Milliseconds VlmIoLibrary::LimitFor(PciAddress address) const {
    Submitted last = LastSubmitted(address);
    if (mailbox::CommandCode(last.command) != kEraseCode) return timing_.commandLimit;
    return timing_.commandLimit + timing_.eraseLimitPerSector * mailbox::CommandLength(last.command);
}

void VlmIoLibrary::Remember(PciAddress address, Submitted submitted) {
    std::lock_guard lock(mutex_);
    submitted_[Key(address)] = submitted;
}

VlmIoLibrary::Submitted VlmIoLibrary::LastSubmitted(PciAddress address) const {
    std::lock_guard lock(mutex_);
    auto found = submitted_.find(Key(address));
    return found == submitted_.end() ? Submitted{} : found->second;
}

}  // namespace vlm
