/*
 * Emulates a PCI function whose firmware takes commands through a mailbox in configuration space.
 * The host fills the command, address and data registers, then writes a non-zero tag to the
 * doorbell. Submit carries the command out at once against data memory, code memory or the SPI
 * flash, and the status may read busy for some polls before showing the outcome. Configured faults
 * can lose, refuse, hang or corrupt along the way. New flash contents reach code memory and the
 * subsystem IDs only on a reload, at construction or restart. The private helpers expect the mutex
 * to be held once the object is shared.
 */
#include "emulator/EmulatedVlmController.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "controller/MailboxRegisters.h"
#include "image/FirmwareFile.h"

namespace vlm::emulator {

namespace {

constexpr std::size_t kMemorySize = 0x10000;
constexpr std::size_t kMaxTransfer = 8;
constexpr std::uint8_t kMaxIdExtraBytes = 4;
constexpr std::uint8_t kSettingWide = 0x80;
constexpr std::uint8_t kSettingExtra = 0x20;
constexpr std::uint16_t kSubsystemVendorOffset = 0x2C;
constexpr std::uint16_t kSubsystemOffset = 0x2E;

// Shared by every controller: orders commands across controllers.
std::atomic<std::uint64_t> g_commandStamp{0};

// Erase and write-sequence commands; a status write (protection) is not
// programming and also happens while the carry-over reads a flash.
bool ProgramsFlash(std::uint8_t code) {
    using namespace command;
    return code == kSpiErase || code == kWriteBegin || code == kWriteBeginPaced || code == kWriteData || code == kEnd;
}

// The address is checked first so that the subtraction cannot wrap, and nothing is added that
// could overflow. At 0xFFFC a length of 4 fits and 5 does not.
bool InMemory(std::uint32_t address, std::size_t length) {
    return std::size_t{address} <= kMemorySize && length <= kMemorySize - address;
}

// Ranges are half-open and the sums are 64 bits wide. Eight bytes at 0 and eight bytes at 8 touch
// but do not overlap.
bool Overlaps(std::uint32_t aStart, std::size_t aLength, std::uint32_t bStart, std::size_t bLength) {
    return std::uint64_t{aStart} < std::uint64_t{bStart} + bLength && std::uint64_t{bStart} < std::uint64_t{aStart} + aLength;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, "%02X", bytes[i]);
        text += part;
    }
    return text;
}

}  // namespace

// An ID the flash does not name stays empty, which lets ApplyBoardConfiguration fall back to the
// silicon's value.
SubsystemIds BoardSubsystemIds(std::span<const std::uint8_t> flash) {
    SubsystemIds ids;
    const auto header = ReadConfigurationHeader(flash);
    if (!header) return ids;
    // Entries of width 2 or 4 set configuration space: the offset, then the
    // value. A later entry wins, as the firmware applies them in order.
    for (const auto entry : WholeTaggedEntries(header->subspan(image::kPrefixSize))) {
        // Byte 1 is the width, bytes 2 and 3 the offset, and the value follows, low word first. A
        // width 4 entry at 0x2C sets both IDs, vendor from the low word and subsystem from the
        // high word; width 2 there sets the vendor alone.
        const std::uint8_t kind = entry[1];
        if (kind != 2 && kind != 4) continue;
        const std::uint16_t offset = ReadLe16(entry, 2);
        const std::uint16_t low = ReadLe16(entry, 4);
        const std::uint16_t high = ReadLe16(entry, 6);
        if (offset == kSubsystemVendorOffset) ids.vendor = low;
        if (offset == kSubsystemOffset && kind == 2) ids.subsystem = low;
        if (offset == kSubsystemVendorOffset && kind == 4) ids.subsystem = high;
    }
    return ids;
}

// The result is a view into the caller's flash bytes, not a copy, so it must be used before they
// change or go away. It is empty when no image layout can be read.
std::optional<std::span<const std::uint8_t>> BootableCode(std::span<const std::uint8_t> flash) {
    const std::optional<ImageLayout> layout = ReadBoardImageLayout(flash, nullptr);
    if (!layout) return std::nullopt;
    return flash.subspan(image::CodeOffset(layout->headerLength), layout->codeLength);
}

// Bytes 01 02 03 04 05 06 become "010203_04_05_06".
std::string FormatVersion(const std::array<std::uint8_t, kVersionSize>& version) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X%02X%02X_%02X_%02X_%02X", version[0], version[1], version[2], version[3],
                  version[4], version[5]);
    return text;
}

std::string FormatCommandCode(std::uint8_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

// A missing part throws inside the initialiser list, before the null pointer could be
// dereferenced.
EmulatedVlmController::EmulatedVlmController(EmulatedControllerConfig config)
    : address_(config.address),
      deviceId_(config.deviceId),
      flash_(config.part != nullptr ? *config.part : throw std::invalid_argument("a controller needs a flash part"),
             std::move(config.flash), config.flashStatus, std::move(config.flashFile)),
      xdata_(kMemorySize, 0),
      code_(kMemorySize, 0xFF),
      faults_(std::move(config.faults)),
      busyPolls_(config.busyPolls),
      timeModel_(config.timeModel) {
    PciIdentity identity;
    identity.vendorId = kVelmontVendorId;
    identity.deviceId = config.deviceId;
    identity.classCode = kXhciClassCode;
    identity.revision = config.revision;
    // Subsystem IDs left out of the configuration default to the function's own vendor and device
    // IDs.
    identity.subsystemVendorId = config.subsystemVendorId.value_or(kVelmontVendorId);
    identity.subsystemId = config.subsystemId.value_or(config.deviceId);
    WriteIdentity(config_, identity);

    if (config.idBytes) flash_.SetIdAnswer(*config.idBytes);
    // Taken before an unknown-ID fault replaces the flash's answer below, so StateReport still
    // shows the configured identification.
    idBytes_ = flash_.IdAnswer();

    xdata_[xdata::kChipType] = xdata::kDefaultChipType;
    PutXdata16(xdata::kSvid, identity.subsystemVendorId);
    PutXdata16(xdata::kSsid, identity.subsystemId);
    // Applied after the defaults above, so configured bytes override the chip type and IDs. The
    // range check comes before the copy, which would otherwise write past the vector.
    for (const auto& [address, bytes] : config.xdata) {
        if (!InMemory(address, bytes.size())) throw std::invalid_argument("data-memory bytes run past 0xFFFF");
        std::copy(bytes.begin(), bytes.end(), xdata_.begin() + address);
    }
    // What the silicon shows while the flash's configuration names none.
    siliconIds_ = {identity.subsystemVendorId, identity.subsystemId};
    // Read back from data memory rather than taken from identity, because the configured bytes may
    // have changed them. Every reload without board IDs returns to these values.
    siliconXdataIds_ = {XdataLe16(xdata::kSvid), XdataLe16(xdata::kSsid)};

    // These two kinds are set up once in the flash instead of firing per command. Stuck bits are
    // added after the contents are loaded, so the initial bytes are kept as given.
    for (const auto& fault : faults_) {
        if (fault.kind == EmulatedFault::Kind::kStuckBits) flash_.AddStuckBits(fault.address, fault.length, fault.mask);
        if (fault.kind == EmulatedFault::Kind::kUnknownId) flash_.SetIdAnswer(fault.answer);
    }
    // Comes last because it needs the flash contents, the silicon's fallback IDs and the faults.
    LoadProgramFromFlash();
}

std::uint8_t EmulatedVlmController::ReadByte(std::uint16_t offset) {
    std::lock_guard lock(mutex_);
    CountAccess();
    return ReadByteLocked(offset);
}

// Counts as one access and puts the byte at the lowest offset in the low bits. A dword that covers
// the status register uses up one busy poll, as a byte read does.
std::uint32_t EmulatedVlmController::ReadDword(std::uint16_t offset) {
    std::lock_guard lock(mutex_);
    CountAccess();
    std::uint32_t value = 0;
    for (std::uint16_t i = 0; i < 4; ++i) value |= std::uint32_t{ReadByteLocked(static_cast<std::uint16_t>(offset + i))} << (8 * i);
    return value;
}

void EmulatedVlmController::WriteByte(std::uint16_t offset, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    CountAccess();
    WriteByteLocked(offset, value);
}

void EmulatedVlmController::WriteDword(std::uint16_t offset, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    CountAccess();
    // Bytes go out in ascending offset order. If the dword covers the doorbell, bytes below it are
    // stored before the command runs and bytes above it afterwards.
    for (std::uint16_t i = 0; i < 4; ++i)
        WriteByteLocked(static_cast<std::uint16_t>(offset + i), static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint8_t EmulatedVlmController::ReadByteLocked(std::uint16_t offset) {
    if (offset == mailbox::kStatus) {
        // After a stop the status stays busy however often it is polled.
        if (stopped_) return mailbox::kStatusBusy;
        // Each status read uses up one poll: with two left, two reads answer busy and the third
        // shows the outcome.
        if (busyPollsLeft_ > 0) {
            --busyPollsLeft_;
            return mailbox::kStatusBusy;
        }
        return status_;
    }
    if (offset == mailbox::kDoorbell) return 0;
    if (offset == mailbox::kTag) return tag_;
    return config_.Get8(offset);
}

void EmulatedVlmController::WriteByteLocked(std::uint16_t offset, std::uint8_t value) {
    if (IsReadOnlyHeaderByte(offset)) return;
    if (offset == mailbox::kDoorbell) {
        // A zero written to the doorbell submits nothing, and the value is not stored in either
        // case.
        if (value != 0) Submit(value);
        return;
    }
    // Status and answer registers belong to the firmware.
    if (offset >= mailbox::kStatus && offset < mailbox::kAck) return;
    config_.Put8(offset, value);
    // The acknowledgement clears only the read-ready bit. The other status bits and the answer
    // bytes stay as they are.
    if (offset == mailbox::kAck && value == mailbox::kAckTaken)
        status_ = static_cast<std::uint8_t>(status_ & ~mailbox::kStatusReadReady);
}

// Reads the registers as they stand when the doorbell arrives, so the host must have written them
// before it.
EmulatedVlmController::Command EmulatedVlmController::PendingCommand() const {
    std::uint32_t packed = config_.Get32(mailbox::kCommand);
    Command command{mailbox::CommandCode(packed), mailbox::CommandTarget(packed), mailbox::CommandLength(packed),
                    config_.Get32(mailbox::kAddress), {}};
    std::uint32_t low = config_.Get32(mailbox::kDataLow);
    std::uint32_t high = config_.Get32(mailbox::kDataHigh);
    // Both data registers are little-endian: a low register of 0x44332211 gives data[0] = 0x11 and
    // data[3] = 0x44, and the high register fills data[4] to data[7].
    for (std::size_t i = 0; i < 4; ++i) {
        command.data[i] = static_cast<std::uint8_t>(low >> (8 * i));
        command.data[i + 4] = static_cast<std::uint8_t>(high >> (8 * i));
    }
    return command;
}

// A fault that names no command matches every code. The loop does not stop at the first hit, so
// each matching fault gets its Fires call.
bool EmulatedVlmController::DoorbellLost(std::uint8_t code) {
    bool lost = false;
    for (auto& fault : faults_) {
        if (fault.kind != EmulatedFault::Kind::kDoorbellLost) continue;
        if (fault.command && *fault.command != code) continue;
        if (fault.Fires()) lost = true;
    }
    return lost;
}

// The loss check comes before the busy check, so a doorbell that would have been ignored anyway
// can still make a fault fire.
void EmulatedVlmController::Submit(std::uint8_t tag) {
    // A lost doorbell never reaches the firmware: nothing changes.
    if (DoorbellLost(mailbox::CommandCode(config_.Get32(mailbox::kCommand)))) return;
    // A doorbell while a command is still being carried out is ignored.
    if (stopped_ || busyPollsLeft_ > 0 || (status_ & mailbox::kStatusBusy) != 0) return;
    // The tag changes only for an accepted command. After a lost or ignored doorbell the host
    // still reads the previous tag.
    tag_ = tag;
    Command command = PendingCommand();
    // Counted and stamped before any outcome is known, so refused commands and the one that hangs
    // are included.
    ++commandCounts_[command.code];
    StampProgramming(command.code);
    status_ = mailbox::kStatusBusy;

    for (auto& fault : faults_) {
        if (fault.kind != EmulatedFault::Kind::kStopsAnswering) continue;
        if (fault.command && *fault.command != command.code) continue;
        // The command is not carried out. The status stays busy and later doorbells are ignored
        // because stopped_ is set.
        if (fault.Fires()) {
            stopped_ = true;
            return;
        }
    }
    // A firing command fault skips Execute, so the refused command leaves memory and flash
    // unchanged.
    Outcome outcome = CommandFaultFires(command) ? Outcome::kRefused : Execute(command);
    switch (outcome) {
        case Outcome::kDone: status_ = mailbox::kStatusWriteDone; break;
        case Outcome::kAnswered: status_ = mailbox::kStatusReadReady; break;
        case Outcome::kRefused: status_ = mailbox::kStatusError; break;
    }
    // The command's effects are already in place here; the polls only delay when the host sees the
    // outcome.
    busyPollsLeft_ = busyPolls_;
    // The restart runs after the status is set and does not touch status or tag, so the host still
    // sees the triggering write complete.
    if (restartPending_) {
        restartPending_ = false;
        RestartFirmware();
    }
}

// The first stamp is set once and the last one moves with each programming command: stamps 5 and
// then 9 give {5, 9}. The shared counter makes stamps of different controllers comparable.
void EmulatedVlmController::StampProgramming(std::uint8_t code) {
    if (!ProgramsFlash(code)) return;
    const std::uint64_t stamp = ++g_commandStamp;
    if (!programming_) programming_ = ProgrammingStamps{stamp, stamp};
    programming_->last = stamp;
}

bool EmulatedVlmController::CommandFaultFires(const Command& command) {
    bool fires = false;
    for (auto& fault : faults_) {
        // Unlike the doorbell and stop faults, a fault without a command code never matches here,
        // since an empty optional differs from every code. A missing target matches all targets.
        if (fault.kind != EmulatedFault::Kind::kCommandFails || fault.command != command.code) continue;
        if (fault.target && *fault.target != command.target) continue;
        if (fault.Fires()) fires = true;
    }
    return fires;
}

EmulatedVlmController::Outcome EmulatedVlmController::Execute(const Command& command) {
    using namespace command;
    // These commands check their target themselves. The ones in the second switch are accepted for
    // the SPI target only, and an unknown code is refused either way.
    switch (command.code) {
        case kRead: return ExecuteRead(command);
        case kWrite: return ExecuteWrite(command);
        case kSpiErase: return ExecuteErase(command);
        case kWriteBegin:
        case kWriteBeginPaced:
        case kWriteData:
        case kEnd: return ExecuteSequence(command);
        default: break;
    }
    if (command.target != kTargetSpi) return Outcome::kRefused;
    switch (command.code) {
        case kSpiSetting:
            if (command.length != 1 || (command.data[0] != kSettingWide && command.data[0] != kSettingExtra))
                return Outcome::kRefused;
            // A setting is only recorded for the reports; it does not change how the flash is read
            // or programmed.
            spiSettings_.push_back(command.data[0]);
            return Outcome::kDone;
        case kSpiOpcode:
            if (command.length != 1) return Outcome::kRefused;
            // An opcode the flash does not act on still completes as done, because the flash
            // returns no result.
            flash_.Opcode(command.data[0]);
            return Outcome::kDone;
        case kSpiOpcodeData:
            if (command.length != 2) return Outcome::kRefused;
            flash_.OpcodeWithData(command.data[0], command.data[1]);
            return Outcome::kDone;
        default: return Outcome::kRefused;
    }
}

EmulatedVlmController::Outcome EmulatedVlmController::ExecuteRead(const Command& command) {
    using namespace command;
    if (command.length < 1 || command.length > kMaxTransfer) return Outcome::kRefused;
    std::vector<std::uint8_t> answer(command.length, 0xFF);
    switch (command.target) {
        case kTargetXdata:
        case kTargetCode: {
            // Memory reads past 0xFFFF are refused, while flash reads past the part's end answer
            // 0xFF.
            if (!InMemory(command.address, command.length)) return Outcome::kRefused;
            const auto& memory = command.target == kTargetXdata ? xdata_ : code_;
            std::copy_n(memory.begin() + command.address, command.length, answer.begin());
            break;
        }
        case kTargetSpi:
            for (std::size_t i = 0; i < answer.size(); ++i)
                answer[i] = flash_.Read(static_cast<std::uint32_t>(command.address + i));
            break;
        case kTargetSpiId:
            // For this target the address register holds the number of dummy bytes and data[0] the
            // opcode.
            if (command.address > kMaxIdExtraBytes) return Outcome::kRefused;
            answer = flash_.Identify(command.data[0], static_cast<std::uint8_t>(command.address), command.length);
            break;
        default: return Outcome::kRefused;
    }
    // Corruption must come before the answer is placed, since PlaceAnswer copies the bytes into
    // the registers.
    CorruptAnswer(command, answer);
    PlaceAnswer(answer);
    return Outcome::kAnswered;
}

void EmulatedVlmController::CorruptAnswer(const Command& command, std::vector<std::uint8_t>& answer) {
    for (auto& fault : faults_) {
        if (fault.kind != EmulatedFault::Kind::kReadCorrupt) continue;
        // A corruption fault without a target applies to flash reads. The overlap test precedes
        // Fires, so reads elsewhere do not trigger the fault.
        if (fault.target.value_or(command::kTargetSpi) != command.target) continue;
        if (!Overlaps(fault.address, fault.length, command.address, answer.size())) continue;
        if (!fault.Fires()) continue;
        for (std::size_t i = 0; i < answer.size(); ++i) {
            std::uint64_t at = std::uint64_t{command.address} + i;
            // XOR flips the mask's bits inside the fault's range only. A fault at 0x100 of length
            // 2 hits answer[4] and answer[5] of an 8-byte read at 0xFC.
            if (at >= fault.address && at < std::uint64_t{fault.address} + fault.length) answer[i] ^= fault.mask;
        }
    }
}

// The answer goes to the answer registers and the data registers alike. Unused bytes become zero
// so that a short answer shows nothing of an earlier one, and the acknowledgement is cleared for
// the next exchange. Writes go straight to config_, because WriteByteLocked keeps the host out of
// the answer registers.
void EmulatedVlmController::PlaceAnswer(const std::vector<std::uint8_t>& answer) {
    for (std::uint16_t i = 0; i < kMaxTransfer; ++i)
        config_.Put8(static_cast<std::uint16_t>(mailbox::kAnswerLow + i), i < answer.size() ? answer[i] : std::uint8_t{0});
    for (std::uint16_t i = 0; i < mailbox::kDataSize; ++i)
        config_.Put8(static_cast<std::uint16_t>(mailbox::kData + i), i < answer.size() ? answer[i] : std::uint8_t{0});
    config_.Put8(mailbox::kAck, 0);
}

// Only data memory can be written this way; flash bytes go through the write sequence.
EmulatedVlmController::Outcome EmulatedVlmController::ExecuteWrite(const Command& command) {
    if (command.target != command::kTargetXdata || command.length < 1 || command.length > kMaxTransfer ||
        !InMemory(command.address, command.length))
        return Outcome::kRefused;
    std::copy_n(command.data.begin(), command.length, xdata_.begin() + command.address);
    // The restart needs a write that covers the go byte while the mode byte already holds its
    // value. The bytes are copied first, so one write may set both, but writing the mode after the
    // go byte triggers nothing.
    bool wroteGo = Overlaps(command.address, command.length, xdata::kRestartGo, 1);
    if (wroteGo && xdata_[xdata::kRestartGo] == xdata::kRestartGoValue &&
        xdata_[xdata::kRestartMode] == xdata::kRestartModeValue)
        restartPending_ = true;
    return Outcome::kDone;
}

// The firmware sends the descriptor's sector-erase opcode once per sector it
// counts; the flash erases by its own geometry. A descriptor that does not fit
// the part therefore erases too little (or nothing, with an opcode the part
// does not know), and the tool's compare has to find it.
EmulatedVlmController::Outcome EmulatedVlmController::ExecuteErase(const Command& command) {
    // Byte 3 gives the sector size in units of kFlashUnit. Zero is refused because the size is a
    // divisor below.
    const std::uint8_t sectorUnits = command.data[3];
    const std::uint8_t sectorEraseOpcode = command.data[5];
    if (command.target != command::kTargetSpi || sectorUnits == 0) return Outcome::kRefused;
    // Recorded before the opcode is compared, so a descriptor that erases nothing can still be
    // inspected.
    lastEraseDescriptor_ = command.data;
    const std::size_t descriptorSector = std::size_t{sectorUnits} * kFlashUnit;
    const EmulatedFlashPart& part = flash_.Part();
    if (sectorEraseOpcode != part.sectorEraseOpcode) return Outcome::kDone;
    // Each sector command lands at the address the firmware counts to, and
    // erases the part's own sector holding it.
    for (std::uint32_t i = 0; i < command.length; ++i) {
        // Here the length counts sectors, not bytes. With 0x10000-byte descriptor sectors, address
        // 0x12000 and length 2, the commands land at 0x10000 and 0x20000. A part with 0x1000-byte
        // sectors then erases only 0x1000 bytes at each.
        const std::uint64_t at = std::uint64_t{command.address / descriptorSector * descriptorSector} +
                                 std::uint64_t{i} * descriptorSector;
        if (at >= flash_.Size()) break;
        flash_.Erase(static_cast<std::uint32_t>(at), part.SectorSize(), 1);
        // Time is added for each sector command sent, whether or not protection kept the flash
        // from erasing.
        if (timeModel_) modelled_.eraseUs += timeModel_->EraseMs(part.SectorSize()) * 1000.0;
    }
    return Outcome::kDone;
}

// A sequence is a begin, then data commands of exactly 8 bytes, then an end carrying 0 to 8 bytes.
// A begin at 0x1000, two data commands and an end of 4 bytes at 0x1010 program 20 bytes, 0x1000 to
// 0x1013.
EmulatedVlmController::Outcome EmulatedVlmController::ExecuteSequence(const Command& command) {
    using namespace command;
    if (command.target != kTargetSpi) return Outcome::kRefused;
    if (command.code == kWriteBegin || command.code == kWriteBeginPaced) {
        if (command.length != 0) return Outcome::kRefused;
        // A paced begin carries a 32-bit little-endian value in data[0] to data[3]. It is only
        // recorded for the reports.
        if (command.code == kWriteBeginPaced) {
            writePacings_.push_back(std::uint32_t{command.data[0]} | (std::uint32_t{command.data[1]} << 8) |
                                    (std::uint32_t{command.data[2]} << 16) | (std::uint32_t{command.data[3]} << 24));
        }
        // A begin while a sequence is open starts over at the new address.
        sequenceOpen_ = true;
        sequenceNext_ = command.address;
        return Outcome::kDone;
    }
    const bool isEnd = command.code == kEnd;
    if (isEnd ? command.length > kMaxTransfer : command.length != kMaxTransfer) return Outcome::kRefused;
    // Each command must continue exactly where the last one ended. A refused one leaves the
    // sequence open and the expected address unchanged, so the host can retry.
    if (!sequenceOpen_ || command.address != sequenceNext_) return Outcome::kRefused;
    flash_.Program(command.address, std::span<const std::uint8_t>(command.data.data(), command.length));
    // A page's time is shared out by bytes: 8 of 256 bytes cost 1/32 of pageProgramUs.
    if (timeModel_) modelled_.programUs += timeModel_->pageProgramUs * command.length / 256.0;
    sequenceNext_ += command.length;
    if (isEnd) sequenceOpen_ = false;
    return Outcome::kDone;
}

void EmulatedVlmController::PutXdata16(std::uint16_t address, std::uint16_t value) {
    xdata_[address] = static_cast<std::uint8_t>(value);
    xdata_[address + 1u] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t EmulatedVlmController::XdataLe16(std::uint16_t address) const {
    return static_cast<std::uint16_t>(xdata_[address] | (xdata_[address + 1u] << 8));
}

// The subsystem IDs are board configuration: the firmware sets them from the
// flash's configuration header, in configuration space and in data memory.
void EmulatedVlmController::ApplyBoardConfiguration() {
    const SubsystemIds board = BoardSubsystemIds(flash_.Contents());
    // Each ID is chosen on its own: the board's value, else the silicon's, else zero. Put16 is
    // used directly because WriteByteLocked ignores writes to the subsystem IDs.
    config_.Put16(kSubsystemVendorOffset, board.vendor.value_or(siliconIds_.vendor.value_or(0)));
    config_.Put16(kSubsystemOffset, board.subsystem.value_or(siliconIds_.subsystem.value_or(0)));
    PutXdata16(xdata::kSvid, board.vendor.value_or(siliconXdataIds_.vendor.value_or(0)));
    PutXdata16(xdata::kSsid, board.subsystem.value_or(siliconXdataIds_.subsystem.value_or(0)));
}

void EmulatedVlmController::LoadProgramFromFlash() {
    ApplyBoardConfiguration();
    // Cleared first so that a shorter image, or a flash without a bootable one, leaves nothing of
    // the previous program behind.
    std::fill(code_.begin(), code_.end(), std::uint8_t{0xFF});
    if (auto code = BootableCode(flash_.Contents())) {
        std::copy_n(code->begin(), std::min(code->size(), kMemorySize), code_.begin());
    }
    for (const auto& fault : faults_) {
        // Applied after the image is copied, so the override wins on every reload, restarts
        // included.
        if (fault.kind == EmulatedFault::Kind::kVersionOverride)
            std::copy(fault.version.begin(), fault.version.end(), code_.begin() + kVersionAddress);
    }
}

// Data memory survives a restart apart from the subsystem IDs and the two restart bytes. Flash
// status, recorded settings and counters other than restarts_ are left alone too.
void EmulatedVlmController::RestartFirmware() {
    LoadProgramFromFlash();
    ++restarts_;
    for (std::uint16_t i = 0; i < mailbox::kDataSize; ++i) config_.Put8(static_cast<std::uint16_t>(mailbox::kData + i), 0);
    config_.Put8(mailbox::kAck, 0);
    // Both bytes are cleared so that a later write of the go byte alone does not restart the
    // firmware again.
    xdata_[xdata::kRestartMode] = 0;
    xdata_[xdata::kRestartGo] = 0;
    // A sequence open before the restart cannot be continued; the host must send a new begin.
    sequenceOpen_ = false;
}

std::vector<std::uint8_t> EmulatedVlmController::FlashContents() const {
    std::lock_guard lock(mutex_);
    // Contents is a view of the live bytes, so they are copied while the lock is held.
    auto contents = flash_.Contents();
    return {contents.begin(), contents.end()};
}

std::uint8_t EmulatedVlmController::FlashStatus() const {
    std::lock_guard lock(mutex_);
    return flash_.Status();
}

std::array<std::uint8_t, 3> EmulatedVlmController::FlashIdBytes() const {
    std::lock_guard lock(mutex_);
    return flash_.IdAnswer();
}

// Needs no lock, since the part is chosen at construction and not replaced.
const EmulatedFlashPart& EmulatedVlmController::FlashPart() const { return flash_.Part(); }

std::uint8_t EmulatedVlmController::Xdata(std::uint16_t address) const {
    std::lock_guard lock(mutex_);
    return xdata_[address];
}

// Reads code memory, not the flash, so newly programmed firmware shows its version only after a
// restart.
std::array<std::uint8_t, kVersionSize> EmulatedVlmController::RunningVersion() const {
    std::lock_guard lock(mutex_);
    std::array<std::uint8_t, kVersionSize> version{};
    std::copy_n(code_.begin() + kVersionAddress, kVersionSize, version.begin());
    return version;
}

std::uint32_t EmulatedVlmController::Restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

std::uint64_t EmulatedVlmController::CommandCount(std::uint8_t code) const {
    std::lock_guard lock(mutex_);
    // Uses find so that asking about a code that was never submitted adds no entry to the map.
    auto found = commandCounts_.find(code);
    return found == commandCounts_.end() ? 0 : found->second;
}

std::map<std::uint8_t, std::uint64_t> EmulatedVlmController::CommandCounts() const {
    std::lock_guard lock(mutex_);
    return commandCounts_;
}

std::vector<std::uint8_t> EmulatedVlmController::SpiSettings() const {
    std::lock_guard lock(mutex_);
    return spiSettings_;
}

std::vector<std::uint32_t> EmulatedVlmController::WritePacings() const {
    std::lock_guard lock(mutex_);
    return writePacings_;
}

std::optional<std::array<std::uint8_t, 8>> EmulatedVlmController::LastEraseDescriptor() const {
    std::lock_guard lock(mutex_);
    return lastEraseDescriptor_;
}

std::optional<EmulatedVlmController::ProgrammingStamps> EmulatedVlmController::Programming() const {
    std::lock_guard lock(mutex_);
    return programming_;
}

bool EmulatedVlmController::IsStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::vector<EmulatedFault> EmulatedVlmController::Faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Code memory and the subsystem IDs keep their old values until the next restart reloads them.
void EmulatedVlmController::SetFlashContents(std::vector<std::uint8_t> contents) {
    std::lock_guard lock(mutex_);
    flash_.SetContents(std::move(contents));
}

// Holds the lock throughout, so the report is one consistent snapshot. It reads the members
// directly instead of calling the public getters, which would lock again.
nlohmann::json EmulatedVlmController::StateReport() const {
    std::lock_guard lock(mutex_);
    nlohmann::json report;
    report["bus"] = address_.bus;
    report["device"] = address_.device;
    report["function"] = address_.function;
    char id[8];
    std::snprintf(id, sizeof id, "%04X", deviceId_);
    report["device_id"] = id;
    // Taken from configuration space, so the report shows the IDs that the last reload applied.
    std::snprintf(id, sizeof id, "%04X", config_.Get16(kSubsystemVendorOffset));
    report["subsystem_vendor_id"] = id;
    std::snprintf(id, sizeof id, "%04X", config_.Get16(kSubsystemOffset));
    report["subsystem_id"] = id;
    report["status_register"] = flash_.Status();
    report["write_enable_latch"] = (flash_.Status() & EmulatedSpiFlash::kStatusWriteEnable) != 0;
    report["block_protected"] = flash_.IsProtected();
    report["restarts"] = restarts_;
    nlohmann::json commands = nlohmann::json::object();
    for (const auto& [code, count] : commandCounts_) commands[FormatCommandCode(code)] = count;
    report["commands"] = commands;
    std::array<std::uint8_t, kVersionSize> version{};
    std::copy_n(code_.begin() + kVersionAddress, kVersionSize, version.begin());
    report["running_version"] = FormatVersion(version);
    report["control_bit"] = (xdata_[xdata::kFwCtrl] & xdata::kControlBit) != 0;
    report["stopped"] = stopped_;
    // Times are kept in microseconds and reported in milliseconds. The key is left out when there
    // is no time model.
    if (timeModel_) {
        report["modelled_time_ms"] = {{"config_accesses", modelled_.accessUs / 1000.0},
                                      {"erase", modelled_.eraseUs / 1000.0},
                                      {"program", modelled_.programUs / 1000.0},
                                      {"total", (modelled_.accessUs + modelled_.eraseUs + modelled_.programUs) / 1000.0}};
    }
    // Null until a first erase or write-sequence command has been accepted.
    report["programming"] = programming_ ? nlohmann::json{{"first", programming_->first}, {"last", programming_->last}}
                                            : nlohmann::json(nullptr);
    nlohmann::json settings = nlohmann::json::array();
    for (auto setting : spiSettings_) settings.push_back(FormatCommandCode(setting));
    report["spi_settings"] = settings;
    report["write_pacings"] = writePacings_;
    report["last_erase_descriptor"] =
        lastEraseDescriptor_ ? nlohmann::json(HexBytes(lastEraseDescriptor_->data(), 8)) : nlohmann::json(nullptr);
    // Uses the configured identification, not the flash's current answer, which an unknown-ID
    // fault may have replaced.
    report["flash"] = {{"jedec", HexBytes(idBytes_.data(), 3)},
                       {"part", std::string(flash_.Part().name)},
                       {"size", flash_.Size()}};
    nlohmann::json faults = nlohmann::json::array();
    for (const auto& fault : faults_) faults.push_back({{"kind", FaultKindName(fault.kind)}, {"fired", fault.fired}});
    report["faults"] = faults;
    return report;
}

}  // namespace vlm::emulator
