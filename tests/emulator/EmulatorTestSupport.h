/*
 * Sends mailbox commands as plain configuration-space accesses and builds the flash images and
 * controller settings that emulator tests start from. RawMailbox commands end in Send, which fills
 * the registers, rings the doorbell and reads the status once; the other methods shape its
 * arguments, and Read also polls and collects the answer. RawMailbox keeps no state between
 * commands, so several may address one controller. The bus must be open before commands reach a
 * controller. FlashWithVersion gives an image the emulated boot loader accepts, and
 * ControllerConfig gives a controller with a chosen flash part.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/MailboxRegisters.h"
#include "emulator/EmulatedBoard.h"

namespace vlm::emulator::test {

// Drives one controller's mailbox with raw configuration-space accesses, so
// the model is tested apart from the host library.
class RawMailbox {
public:
    RawMailbox(PciConfigSpace& bus, PciAddress address) : bus_(bus), address_(address) {}

    // Submits and returns the status seen right after the doorbell.
    std::uint8_t Send(std::uint8_t code, std::uint8_t target, std::uint16_t length, std::uint32_t address,
                      std::uint32_t dataLow = 0, std::uint32_t dataHigh = 0) {
        bus_.WriteDword(address_, mailbox::kCommand, mailbox::PackCommand(code, target, length));
        bus_.WriteDword(address_, mailbox::kAddress, address);
        bus_.WriteDword(address_, mailbox::kDataLow, dataLow);
        bus_.WriteDword(address_, mailbox::kDataHigh, dataHigh);
        // The doorbell comes last because it submits what the other registers hold at that moment.
        bus_.WriteByte(address_, mailbox::kDoorbell, mailbox::kDoorbellSubmit);
        return Status();
    }
    std::uint8_t SendBytes(std::uint8_t code, std::uint8_t target, std::uint32_t address,
                           const std::vector<std::uint8_t>& bytes) {
        std::uint32_t low = 0, high = 0;
        // Bytes go in lowest first, four to a register: {1, 2, 3, 4, 5} gives low 0x04030201 and
        // high 0x00000005. The length sent is the full size of the list, so callers must keep to 8
        // bytes.
        for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
            (i < 4 ? low : high) |= std::uint32_t{bytes[i]} << (8 * (i % 4));
        }
        return Send(code, target, static_cast<std::uint16_t>(bytes.size()), address, low, high);
    }
    std::uint8_t Status() { return bus_.ReadByte(address_, mailbox::kStatus); }

    // A read command's answer from MBX_DATA, polling a while for it; empty
    // when it did not answer.
    std::vector<std::uint8_t> Read(std::uint8_t target, std::uint16_t length, std::uint32_t address,
                                   std::uint32_t dataLow = 0) {
        std::uint8_t status = Send(command::kRead, target, length, address, dataLow);
        // A controller may report busy for some polls before its answer is ready. The limit keeps
        // a stopped controller from hanging the test.
        for (int polls = 0; status == mailbox::kStatusBusy && polls < 100; ++polls) status = Status();
        // An error and a controller still busy after the last poll both give an empty result, so
        // comparing with expected bytes fails.
        if (status != mailbox::kStatusReadReady) return {};
        std::vector<std::uint8_t> bytes;
        for (std::uint16_t i = 0; i < length; ++i)
            bytes.push_back(bus_.ReadByte(address_, static_cast<std::uint16_t>(mailbox::kData + i)));
        return bytes;
    }
    std::vector<std::uint8_t> ReadFlash(std::uint32_t address, std::uint16_t length = 8) {
        return Read(command::kTargetSpi, length, address);
    }
    // For this target the address field carries `extraBytes` and the low data register the opcode.
    // Three bytes are read back.
    std::vector<std::uint8_t> Identify(std::uint8_t opcode, std::uint8_t extraBytes) {
        return Read(command::kTargetSpiId, 3, extraBytes, opcode);
    }
    std::uint8_t WriteXdata(std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
        return SendBytes(command::kWrite, command::kTargetXdata, address, bytes);
    }
    std::uint8_t SpiOpcode(std::uint8_t opcode) { return Send(command::kSpiOpcode, command::kTargetSpi, 1, 0, opcode); }
    // The opcode 0x01 travels as the first data byte and the value as the second. Serial flash
    // takes a status write only after write enable, so send SpiOpcode(0x06) first.
    std::uint8_t WriteStatusRegister(std::uint8_t value) {
        return SendBytes(command::kSpiOpcodeData, command::kTargetSpi, 0, {0x01, value});
    }
    // Sector erase with a descriptor whose sector units are `sectorUnits`.
    std::uint8_t Erase(std::uint32_t address, std::uint16_t sectors, std::uint8_t sectorUnits) {
        // The descriptor's first four bytes are packed lowest first, so sectorUnits 1 gives
        // 0x0160009F. The number of sectors travels in the length field.
        std::uint32_t low = 0x9Fu | (0x00u << 8) | (0x60u << 16) | (std::uint32_t{sectorUnits} << 24);
        return Send(command::kSpiErase, command::kTargetSpi, sectors, address, low, 0xEF162080u);
    }
    // One write sequence: begin, 8-byte writes, end with the rest.
    std::uint8_t Program(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        std::uint8_t status = Send(command::kWriteBegin, command::kTargetSpi, 0, address);
        if (status != mailbox::kStatusWriteDone) return status;
        std::size_t done = 0;
        // The test is "more than 8", so a final full group goes with the end command: 8 bytes need
        // no separate write, and 9 bytes take one write of 8 and an end with 1 at address + 8. An
        // empty list sends begin and an end of length 0.
        while (bytes.size() - done > 8) {
            status = SendBytes(command::kWriteData, command::kTargetSpi, static_cast<std::uint32_t>(address + done),
                               std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(done),
                                                         bytes.begin() + static_cast<std::ptrdiff_t>(done + 8)));
            if (status != mailbox::kStatusWriteDone) return status;
            done += 8;
        }
        return SendBytes(command::kEnd, command::kTargetSpi, static_cast<std::uint32_t>(address + done),
                         std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end()));
    }
    std::uint8_t Restart() {
        // The mode goes in before the go value. Its status is dropped, and the caller sees only
        // that of the go write.
        WriteXdata(xdata::kRestartMode, {xdata::kRestartModeValue});
        return WriteXdata(xdata::kRestartGo, {xdata::kRestartGoValue});
    }

private:
    // Not owned: the bus must outlive this object.
    PciConfigSpace& bus_;
    PciAddress address_;
};

// The bytes of a flash holding firmware with `version`: header length L at
// offset 4, code length at L + 5, code from L + 7 with the version at 0x80.
// A whole image (signatures and sums right) whose code holds the version at
// program address 0x80.
inline std::vector<std::uint8_t> FlashWithVersion(const std::array<std::uint8_t, 6>& version,
                                                  std::size_t headerLength = 0x40, std::size_t codeLength = 0x200) {
    // Seven bytes lie between header and code, and 20 follow the code. The defaults give 64 + 7 +
    // 512 + 20 = 603 bytes, and those not set below stay zero.
    std::vector<std::uint8_t> flash(headerLength + 7 + codeLength + 20, 0x00);
    // An 8-bit sum that wraps at 256.
    auto sum = [&flash](std::size_t from, std::size_t count) {
        std::uint8_t total = 0;
        for (std::size_t i = from; i < from + count; ++i) total = static_cast<std::uint8_t>(total + flash[i]);
        return total;
    };
    flash[4] = static_cast<std::uint8_t>(headerLength);
    flash[5] = static_cast<std::uint8_t>(headerLength >> 8);
    const std::string headerSignature = "2318A_RCFG";
    std::copy(headerSignature.begin(), headerSignature.end(), flash.begin() + 6);
    // Taken after the length and signature are in place, since it covers them. The signature ends
    // at offset 15, so headerLength must be at least 16.
    flash[headerLength] = sum(0, headerLength);
    flash[headerLength + 5] = static_cast<std::uint8_t>(codeLength);
    flash[headerLength + 6] = static_cast<std::uint8_t>(codeLength >> 8);
    const std::size_t code = headerLength + 7;
    for (std::size_t i = 0; i < 6; ++i) flash[code + 0x80 + i] = version[i];
    const std::string imageSignature = "2318A_FW";
    std::copy(imageSignature.begin(), imageSignature.end(), flash.begin() + static_cast<std::ptrdiff_t>(code + codeLength));
    // The code sum sits behind the 8-byte signature and is taken after the version is written. The
    // version ends at code offset 0x85, so codeLength must be at least 0x86 to keep it inside the
    // code.
    flash[code + codeLength + 8] = sum(code, codeLength);
    return flash;
}

// `jedec` needs six hex digits, read in pairs: "EF3013" gives 0xEF, 0x30, 0x13. A shorter text
// would be read past its end.
inline EmulatedControllerConfig ControllerConfig(PciAddress address, const char* jedec = "EF3013") {
    EmulatedControllerConfig config;
    config.address = address;
    auto id = std::array<std::uint8_t, 3>{};
    for (std::size_t i = 0; i < 3; ++i) id[i] = static_cast<std::uint8_t>(std::stoul(std::string(jedec + 2 * i, 2), nullptr, 16));
    config.part = FindEmulatedFlashPart(id);
    config.idBytes = id;
    return config;
}

}  // namespace vlm::emulator::test
