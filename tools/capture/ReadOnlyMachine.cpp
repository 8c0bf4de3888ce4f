/*
 * Reads a controller's configuration space directly and its memories through the mailbox, 8 bytes
 * at a time. ReadInto splits a range into calls of Read, which repeats ReadOnce until one attempt
 * answers. A failed attempt travels up as nullopt, and as false from ReadInto.
 */
#include "ReadOnlyMachine.h"

#include <algorithm>

#include "controller/ControllerRegisters.h"

namespace vlm::capture {

namespace {

constexpr int kReadAttempts = 3;
constexpr std::uint32_t kReadLength = 8;
// Bytes 12..19 of the command record hold an 8-byte answer.
constexpr std::size_t kAnswerOffset = 12;

}  // namespace

std::uint8_t ReadOnlyControllers::ConfigByte(PciAddress address, std::uint16_t offset) {
    return io_.PCI_Read_BYTE(address.bus, address.device, address.function, offset);
}

std::uint32_t ReadOnlyControllers::ConfigDword(PciAddress address, std::uint16_t offset) {
    return io_.PCI_Read_DWORD(address.bus, address.device, address.function, offset);
}

std::optional<std::array<std::uint8_t, 8>> ReadOnlyControllers::ReadOnce(PciAddress address, std::uint32_t target,
                                                                         std::uint32_t memoryAddress,
                                                                         std::uint32_t opcode) {
    // Counted before sending, so refused and unanswered attempts count too: a Read that fails
    // three times adds 3.
    ++readCommands_;
    // The one command this class sends: the read.
    if (io_.WriteCmdALL(address.bus, address.device, address.function, vlm318::CMD_READ, target, kReadLength,
                        memoryAddress, opcode, 0) < 0)
        return std::nullopt;
    if (io_.Wait_Read_Ready(address.bus, address.device, address.function) < 0) return std::nullopt;
    ControllerIo::ReadRecord record{};
    io_.ReadCMD(address.bus, address.device, address.function, record);
    std::array<std::uint8_t, 8> answer{};
    std::copy_n(record.begin() + kAnswerOffset, answer.size(), answer.begin());
    return answer;
}

std::optional<std::array<std::uint8_t, 8>> ReadOnlyControllers::Read(PciAddress address, std::uint32_t target,
                                                                     std::uint32_t memoryAddress,
                                                                     std::uint32_t opcode) {
    // Each attempt sends the whole command again rather than waiting longer for the earlier one.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (auto answer = ReadOnce(address, target, memoryAddress, opcode)) return answer;
    }
    return std::nullopt;
}

bool ReadOnlyControllers::ReadInto(PciAddress address, std::uint32_t target, std::uint32_t memoryAddress,
                                   std::span<std::uint8_t> output) {
    // For 20 bytes the reads start at +0, +8 and +16, and the last one copies 4 bytes of its 8, so
    // the controller is asked for up to 7 bytes past the range. An empty output sends nothing and
    // succeeds. On failure the bytes already copied stay in the output.
    for (std::size_t done = 0; done < output.size(); done += kReadLength) {
        auto answer = Read(address, target, memoryAddress + static_cast<std::uint32_t>(done));
        if (!answer) return false;
        const std::size_t count = std::min<std::size_t>(kReadLength, output.size() - done);
        std::copy_n(answer->begin(), count, output.begin() + static_cast<std::ptrdiff_t>(done));
    }
    return true;
}

}  // namespace vlm::capture
