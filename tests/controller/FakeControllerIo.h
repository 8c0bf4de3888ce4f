#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "controller/ControllerIo.h"
#include "platform/Clock.h"
#include "platform/DeviceStateService.h"
#include "platform/PciConfigSpace.h"

namespace vlm::test {

// One command as WriteCmdALL received it.
struct MailboxCommand {
    PciAddress at;
    std::uint32_t code = 0, target = 0, length = 0, address = 0, dataLow = 0, dataHigh = 0;
    friend bool operator==(const MailboxCommand&, const MailboxCommand&) = default;
};
std::ostream& operator<<(std::ostream& out, const MailboxCommand& command);

std::string AddressText(PciAddress at);

// What happened, in order: I/O calls, pauses and device-node changes, one line each.
struct Trace {
    std::vector<std::string> lines;
    void Add(std::string line) { lines.push_back(std::move(line)); }
};

// A small model of one controller: configuration space, 8051 data and program
// memory, an SPI flash with NOR semantics and the identification answers.
struct SimController {
    std::array<std::uint8_t, 256> config{};
    std::map<std::uint32_t, std::uint8_t> xdata;  // absent addresses read 0
    std::vector<std::uint8_t> code = std::vector<std::uint8_t>(0x100, 0);
    std::vector<std::uint8_t> flash;              // 0xFF when erased
    // (ID opcode, extra bytes) -> answer; other pairs answer FF FF FF.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::array<std::uint8_t, 3>> idAnswers;
    std::array<std::uint8_t, 8> lastAnswer{};
    // The flash status register: a status write needs the write-enable latch
    // (0x02, set by opcode 0x06) and clears it; block-protect bits (0x1C)
    // stop erase and program, as on the emulated board.
    std::uint8_t statusRegister = 0x1C;
    bool writeSequenceOpen = false;
    int restarts = 0;

    void SetXdata(std::uint32_t address, std::vector<std::uint8_t> bytes);
    void SetVersion(std::array<std::uint8_t, 6> version);
};

enum class FailAt { WriteCmd, WaitReady };

// Recording fake of the controller I/O library: every call goes into the
// trace, commands also into Commands(); answers come from SimController
// models; chosen commands fail or get altered answers.
class FakeControllerIo final : public ControllerIo {
public:
    using Match = std::function<bool(const MailboxCommand&)>;

    explicit FakeControllerIo(Trace& trace) : trace_(trace) {}

    SimController& AddController(PciAddress at, std::uint32_t idDword = 0x31807E4D, std::size_t flashSize = 0x20000);
    SimController& Controller(PciAddress at) { return controllers_.at(Key(at)); }
    // Configuration byte of any function (root ports, other vendors' devices).
    void SetConfigDword(PciAddress at, std::uint32_t offset, std::uint32_t value);
    void SetConfigByte(PciAddress at, std::uint32_t offset, std::uint8_t value);

    // The next `times` matching commands (-1: all) fail with `result`.
    void Fail(FailAt stage, Match match, int result, int times = -1);
    // The answers of the next `times` matching read commands are changed.
    void Alter(Match match, std::function<void(std::array<std::uint8_t, 8>&)> alter, int times = -1);
    // Called on every configuration dword read (may throw, to inject a fault).
    std::function<void(PciAddress, std::uint32_t)> onReadDword;

    const std::vector<MailboxCommand>& Commands() const { return commands_; }
    std::vector<MailboxCommand> CommandsWithCode(std::uint32_t code) const;

    int LoadVlmIODriver() override { return 1; }
    void UnloadVlmIODriver() override {}
    std::uint8_t PCI_Read_BYTE(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                               std::uint32_t offset) override;
    std::uint32_t PCI_Read_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                 std::uint32_t offset) override;
    void PCI_Write_Byte(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                        std::uint32_t value) override;
    void PCI_Write_DWORD(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                         std::uint32_t value) override;
    int WriteCmdALL(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t command,
                    std::uint32_t target, std::uint32_t length, std::uint32_t address, std::uint32_t dataLow,
                    std::uint32_t dataHigh) override;
    int Wait_Write_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) override;
    int Wait_Read_Ready(std::uint32_t bus, std::uint32_t device, std::uint32_t function) override;
    void ReadCMD(std::uint32_t bus, std::uint32_t device, std::uint32_t function, ReadRecord& record) override;

private:
    struct FailRule {
        FailAt stage;
        Match match;
        int result;
        int times;
    };
    struct AlterRule {
        Match match;
        std::function<void(std::array<std::uint8_t, 8>&)> alter;
        int times;
    };
    using AddressKey = std::uint32_t;
    static AddressKey Key(PciAddress at) { return (std::uint32_t{at.bus} << 16) | (std::uint32_t{at.device} << 8) | at.function; }
    static PciAddress At(std::uint32_t bus, std::uint32_t device, std::uint32_t function);
    std::array<std::uint8_t, 256>* ConfigOf(PciAddress at);
    void Carry(SimController& controller, const MailboxCommand& command);
    void Answer(SimController& controller, const MailboxCommand& command);
    void Line(PciAddress at, const std::string& text);

    Trace& trace_;
    std::map<AddressKey, SimController> controllers_;
    std::map<AddressKey, std::array<std::uint8_t, 256>> otherFunctions_;
    std::vector<FailRule> failRules_;
    std::vector<AlterRule> alterRules_;
    std::vector<MailboxCommand> commands_;
    std::map<AddressKey, int> pendingWaitFailure_;
};

// ManualClock that also writes each pause into the trace.
class TracingClock final : public Clock {
public:
    explicit TracingClock(Trace& trace) : trace_(trace) {}
    Milliseconds Now() override { return manual.Now(); }
    void Pause(Milliseconds duration) override;
    ManualClock manual;

private:
    Trace& trace_;
};

// Records the state changes; with `driverBound` set it also keeps a driver
// binding that the changes and the faults below act on (without it, nobody
// can tell whether a driver is bound).
class RecordingDeviceStates final : public DeviceStateService {
public:
    explicit RecordingDeviceStates(Trace& trace) : trace_(trace) {}
    void SetXhciDeviceState(DeviceStateAction action, std::uint8_t bus, std::uint8_t device,
                            std::uint8_t function) override;
    std::optional<bool> XhciDriverBound(std::uint8_t, std::uint8_t, std::uint8_t) override { return driverBound; }
    // Traced as "Rebind bb:dd.f".
    bool RebindXhciDriver(std::uint8_t bus, std::uint8_t device, std::uint8_t function) override;

    std::optional<bool> driverBound;
    bool unbindRefused = false;
    bool probeFails = false;
    bool bindFails = false;

private:
    Trace& trace_;
};

}  // namespace vlm::test
