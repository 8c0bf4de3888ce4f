/*
 * Plays the controllers behind the ControllerIo interface in memory, so a test can check both what
 * was asked and what changed. WriteCmdALL records a command, lets the first live fail rule decide
 * its fate, and otherwise hands it to Carry, which changes the addressed model or has Answer
 * prepare eight bytes. Those bytes stay in the model for ReadCMD or a configuration read to fetch.
 * A late failure is parked per address until the next wait call. The clock and the device-state
 * recorder also write to a trace, so sharing one Trace gives a single ordered story.
 */
#include "FakeControllerIo.h"

#include <algorithm>
#include <cstdio>

#include "controller/ControllerRegisters.h"
#include "diag/EventLog.h"

namespace vlm::test {

using namespace vlm318;

namespace {

// Byte i of the eight data bytes, lowest byte of dataLow first; i must be 0 to 7. With dataLow
// 0x0160009F, byte 0 is 0x9F and byte 3 is 0x01, while byte 5 comes from bits 8 to 15 of dataHigh.
std::uint8_t DataByte(const MailboxCommand& command, std::uint32_t i) {
    const std::uint32_t word = i < 4 ? command.dataLow : command.dataHigh;
    return static_cast<std::uint8_t>(word >> (8 * (i % 4)));
}

// The flash's own rules, as the emulated board keeps them: bits 0 and 1
// (write in progress, write-enable latch) cannot be written, a status write
// needs the latch and clears it, and while a block-protect bit is set erase
// and program change nothing.
constexpr std::uint8_t kStatusLatch = 0x02;
constexpr std::uint8_t kStatusBlockProtect = 0x1C;
// Masking with this also drops the latch, so one assignment stores the new bits and ends the write
// permission: writing 0x1F stores 0x1C.
constexpr std::uint8_t kWritableStatusBits = 0xFC;

bool IsProtected(const SimController& controller) { return (controller.statusRegister & kStatusBlockProtect) != 0; }

// The AND can turn 1 bits into 0 but not back, so 0xF0 over 0x3C leaves 0x30 and an erase is
// needed to restore 0xFF. At most eight bytes are taken, as a command carries no more, and bytes
// past the end of the flash are dropped.
void Program(SimController& controller, std::uint32_t address, const MailboxCommand& command, std::uint32_t count) {
    if (IsProtected(controller)) return;
    for (std::uint32_t i = 0; i < count && i < 8; ++i) {
        if (address + i < controller.flash.size()) controller.flash[address + i] &= DataByte(command, i);
    }
}

}  // namespace

std::string AddressText(PciAddress at) { return FormatEventText("%02X:%02X.%X", at.bus, at.device, at.function); }

// GoogleTest prints a command through this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const MailboxCommand& c) {
    return out << AddressText(c.at)
               << FormatEventText(" cmd %02X target %02X length %u address %X data %08X %08X", c.code, c.target, c.length,
                         c.address, c.dataLow, c.dataHigh);
}

void SimController::SetXdata(std::uint32_t address, std::vector<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) xdata[address + static_cast<std::uint32_t>(i)] = bytes[i];
}

// Puts the version where a TARGET_CODE read finds it. The code vector must already reach six bytes
// past FW_VERSION_ADDR, because the copy does not grow it.
void SimController::SetVersion(std::array<std::uint8_t, 6> version) {
    std::copy(version.begin(), version.end(), code.begin() + FW_VERSION_ADDR);
}

// A second call for the same address keeps that model's xdata, status and ID answers and resets
// just its four ID bytes and its flash. The ID goes in low byte first, 0x31807E4D as 4D 7E 80 31.
// The reference stays valid when more controllers are added, since map nodes do not move.
SimController& FakeControllerIo::AddController(PciAddress at, std::uint32_t idDword, std::size_t flashSize) {
    SimController& controller = controllers_[Key(at)];
    for (std::uint32_t i = 0; i < 4; ++i) controller.config[i] = static_cast<std::uint8_t>(idDword >> (8 * i));
    controller.flash.assign(flashSize, 0xFF);
    return controller;
}

void FakeControllerIo::SetConfigDword(PciAddress at, std::uint32_t offset, std::uint32_t value) {
    for (std::uint32_t i = 0; i < 4; ++i) SetConfigByte(at, offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

void FakeControllerIo::SetConfigByte(PciAddress at, std::uint32_t offset, std::uint8_t value) {
    auto* config = ConfigOf(at);
    // The first byte set at an unknown address brings a function into being there: its other bytes
    // then read 0 instead of the 0xFF of an absent one.
    if (config == nullptr) {
        config = &otherFunctions_[Key(at)];
        config->fill(0);
    }
    (*config)[offset & 0xFF] = value;
}

// Rules are tried in the order they were added, and the first live match wins, so a narrow rule
// must be added before a broad one.
void FakeControllerIo::Fail(FailAt stage, Match match, int result, int times) {
    failRules_.push_back({stage, std::move(match), result, times});
}

void FakeControllerIo::Alter(Match match, std::function<void(std::array<std::uint8_t, 8>&)> alter, int times) {
    alterRules_.push_back({std::move(match), std::move(alter), times});
}

// Copies in the order of issue, including commands that a rule made fail.
std::vector<MailboxCommand> FakeControllerIo::CommandsWithCode(std::uint32_t code) const {
    std::vector<MailboxCommand> found;
    std::copy_if(commands_.begin(), commands_.end(), std::back_inserter(found),
                 [code](const MailboxCommand& c) { return c.code == code; });
    return found;
}

PciAddress FakeControllerIo::At(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    return PciAddress{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                      static_cast<std::uint8_t>(function)};
}

// Models are looked up first, so a controller hides a plain function set up earlier at the same
// address. Null means nothing is present there.
std::array<std::uint8_t, 256>* FakeControllerIo::ConfigOf(PciAddress at) {
    if (auto it = controllers_.find(Key(at)); it != controllers_.end()) return &it->second.config;
    if (auto it = otherFunctions_.find(Key(at)); it != otherFunctions_.end()) return &it->second;
    return nullptr;
}

void FakeControllerIo::Line(PciAddress at, const std::string& text) { trace_.Add(AddressText(at) + " " + text); }

std::uint8_t FakeControllerIo::PCI_Read_BYTE(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                             std::uint32_t offset) {
    const PciAddress at = At(bus, device, function);
    Line(at, FormatEventText("PCI_Read_BYTE %X", offset));
    const auto* config = ConfigOf(at);
    return config != nullptr ? (*config)[offset & 0xFF] : 0xFF;
}

std::uint32_t FakeControllerIo::PCI_Read_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                               std::uint32_t offset) {
    const PciAddress at = At(bus, device, function);
    Line(at, FormatEventText("PCI_Read_DWORD %X", offset));
    // Runs after the trace line and before the lookup: a throwing hook still leaves its read in
    // the trace, and a hook that changes the configuration affects this very read.
    if (onReadDword) onReadDword(at, offset);
    const auto* config = ConfigOf(at);
    if (config == nullptr) return 0xFFFFFFFFu;  // absent function
    std::uint32_t value = 0;
    // Each byte's offset wraps within the 256 bytes, so a read at 0xFE takes FE, FF, 00 and 01.
    for (std::uint32_t i = 0; i < 4; ++i) value |= std::uint32_t{(*config)[(offset + i) & 0xFF]} << (8 * i);
    return value;
}

void FakeControllerIo::PCI_Write_Byte(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                      std::uint32_t offset, std::uint32_t value) {
    const PciAddress at = At(bus, device, function);
    Line(at, FormatEventText("PCI_Write_Byte %X %X", offset, value));
    if (auto* config = ConfigOf(at)) (*config)[offset & 0xFF] = static_cast<std::uint8_t>(value);
}

void FakeControllerIo::PCI_Write_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                       std::uint32_t offset, std::uint32_t value) {
    const PciAddress at = At(bus, device, function);
    Line(at, FormatEventText("PCI_Write_DWORD %X %X", offset, value));
    if (auto* config = ConfigOf(at)) {
        for (std::uint32_t i = 0; i < 4; ++i) (*config)[(offset + i) & 0xFF] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

int FakeControllerIo::WriteCmdALL(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                  std::uint32_t command, std::uint32_t target, std::uint32_t length,
                                  std::uint32_t address, std::uint32_t dataLow, std::uint32_t dataHigh) {
    const PciAddress at = At(bus, device, function);
    const MailboxCommand recorded{at, command, target, length, address, dataLow, dataHigh};
    Line(at, FormatEventText("WriteCmdALL %02X %02X %u %X %08X %08X", command, target, length, address, dataLow, dataHigh));
    // Recorded before the rules run, so a failed command still shows up in Commands().
    commands_.push_back(recorded);

    for (auto& rule : failRules_) {
        if (rule.times == 0 || !rule.match(recorded)) continue;
        if (rule.times > 0) --rule.times;
        // The command is refused at once and the model stays untouched.
        if (rule.stage == FailAt::WriteCmd) return rule.result;
        // The command seems accepted, but the model does not carry it out; the caller learns of it
        // from the next wait. There is one slot per address, so a newer failure replaces one not
        // yet fetched.
        pendingWaitFailure_[Key(at)] = rule.result;
        return 0;
    }
    auto it = controllers_.find(Key(at));
    if (it == controllers_.end()) {
        pendingWaitFailure_[Key(at)] = -1;  // nobody answers
        return 0;
    }
    Carry(it->second, recorded);
    return 0;
}

int FakeControllerIo::Wait_Write_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    const PciAddress at = At(bus, device, function);
    Line(at, "Wait_Write_Ready");
    auto it = pendingWaitFailure_.find(Key(at));
    if (it == pendingWaitFailure_.end()) return 0;
    const int result = it->second;
    // Reported once, then forgotten. Both wait calls draw on the same slot, so whichever comes
    // first takes the failure.
    pendingWaitFailure_.erase(it);
    return result;
}

int FakeControllerIo::Wait_Read_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    const PciAddress at = At(bus, device, function);
    Line(at, "Wait_Read_Ready");
    auto it = pendingWaitFailure_.find(Key(at));
    if (it == pendingWaitFailure_.end()) return 0;
    const int result = it->second;
    pendingWaitFailure_.erase(it);
    return result;
}

void FakeControllerIo::ReadCMD(std::uint32_t bus, std::uint32_t device, std::uint32_t function, ReadRecord& record) {
    const PciAddress at = At(bus, device, function);
    Line(at, "ReadCMD");
    auto it = controllers_.find(Key(at));
    if (it == controllers_.end()) return;
    // The answer fills bytes 12 to 19 of the record; the rest keeps what the caller had there. For
    // an absent controller the whole record stays as it was.
    std::copy(it->second.lastAnswer.begin(), it->second.lastAnswer.end(), record.begin() + 12);
}

void FakeControllerIo::Carry(SimController& controller, const MailboxCommand& command) {
    switch (command.code) {
    case CMD_READ:
        Answer(controller, command);
        break;
    case CMD_WRITE:
        for (std::uint32_t i = 0; i < command.length && i < 8; ++i) {
            controller.xdata[command.address + i] = DataByte(command, i);
            if (command.address + i == RESTART_GO_ADDR && DataByte(command, i) == RESTART_GO_VALUE) ++controller.restarts;
        }
        break;
    case CMD_SPI_OPCODE:
        if (DataByte(command, 0) == SPI_WRITE_ENABLE) controller.statusRegister |= kStatusLatch;
        if (DataByte(command, 0) == SPI_WRITE_DISABLE) controller.statusRegister &= static_cast<std::uint8_t>(~kStatusLatch);
        break;
    case CMD_SPI_OPCODE_DATA:
        // Byte 0 is the opcode and byte 1 the new status. Without the latch the write is ignored
        // silently, as the command itself still succeeds.
        if (DataByte(command, 0) == SPI_WRITE_STATUS && (controller.statusRegister & kStatusLatch) != 0)
            controller.statusRegister = static_cast<std::uint8_t>(DataByte(command, 1) & kWritableStatusBits);
        break;
    case CMD_SPI_ERASE: {
        if (IsProtected(controller)) break;
        // The sector size comes from the top byte of dataLow, in 4 KiB units, not from the model.
        // With 0x0160009F, address 0x1000 and length 2, the bytes from 0x1000 up to but not
        // including 0x3000 become 0xFF.
        const std::uint32_t sectorBytes = ((command.dataLow >> 24) & 0xFF) * 4096u;
        const std::size_t end = std::min<std::size_t>(command.address + std::size_t{command.length} * sectorBytes,
                                                      controller.flash.size());
        for (std::size_t a = command.address; a < end; ++a) controller.flash[a] = 0xFF;
        break;
    }
    case CMD_WRITE_BEGIN:
    case CMD_WRITE_BEGIN_PACED:
        controller.writeSequenceOpen = true;
        break;
    case CMD_WRITE_DATA:
        Program(controller, command.address, command, 8);
        break;
    case CMD_END:
        // The closing command carries the tail of the data, so its length counts here, while
        // CMD_WRITE_DATA programs a full eight bytes.
        Program(controller, command.address, command, command.length);
        controller.writeSequenceOpen = false;
        break;
    default:
        break;
    }
}

// Bytes beyond the requested length, and those of a target not handled here, stay 0.
void FakeControllerIo::Answer(SimController& controller, const MailboxCommand& command) {
    std::array<std::uint8_t, 8> answer{};
    for (std::uint32_t i = 0; i < command.length && i < 8; ++i) {
        const std::uint32_t a = command.address + i;
        switch (command.target) {
        case TARGET_XDATA: {
            auto it = controller.xdata.find(a);
            answer[i] = it == controller.xdata.end() ? 0 : it->second;
            break;
        }
        case TARGET_CODE:
            answer[i] = a < controller.code.size() ? controller.code[a] : 0;
            break;
        case TARGET_SPI:
            answer[i] = a < controller.flash.size() ? controller.flash[a] : 0xFF;
            break;
        default:
            break;
        }
    }
    if (command.target == TARGET_SPI_ID) {
        // For an ID read the address field holds the extra bytes, so it forms the key together
        // with the opcode in dataLow. Three bytes are answered whatever the length says.
        auto it = controller.idAnswers.find({command.dataLow, command.address});
        const std::array<std::uint8_t, 3> id = it == controller.idAnswers.end() ? std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}
                                                                                : it->second;
        std::copy(id.begin(), id.end(), answer.begin());
    }
    // Unlike fail rules, every live match applies, each working on what the one before it left.
    for (auto& rule : alterRules_) {
        if (rule.times == 0 || !rule.match(command)) continue;
        if (rule.times > 0) --rule.times;
        rule.alter(answer);
    }
    controller.lastAnswer = answer;
    // The answer also appears in configuration space, so code that reads the data registers
    // directly sees the same bytes as ReadCMD.
    std::copy(answer.begin(), answer.end(), controller.config.begin() + MBX_DATA);
}

void TracingClock::Pause(Milliseconds duration) {
    manual.Pause(duration);
    trace_.Add("Pause " + std::to_string(duration.count()));
}

void RecordingDeviceStates::SetXhciDeviceState(DeviceStateAction action, std::uint8_t bus, std::uint8_t device,
                                               std::uint8_t function) {
    trace_.Add(std::string(action == DeviceStateAction::Disable ? "Disable " : "Enable ") +
               AddressText(PciAddress{bus, device, function}));
    // An empty optional means the binding is unknown, so the request is just traced. A held false
    // passes this test, which lets Enable bind the driver again.
    if (!driverBound) return;
    if (action == DeviceStateAction::Disable && !unbindRefused) driverBound = false;
    if (action == DeviceStateAction::Enable && !probeFails) driverBound = true;
}

bool RecordingDeviceStates::RebindXhciDriver(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    trace_.Add("Rebind " + AddressText(PciAddress{bus, device, function}));
    // Here too the test is for an empty optional, not for false: an unbound driver can be rebound,
    // an unknown binding cannot.
    if (bindFails || !driverBound) return false;
    driverBound = true;
    return true;
}

}  // namespace vlm::test
