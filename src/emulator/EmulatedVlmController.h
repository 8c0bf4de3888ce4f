#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/EmulatedFaults.h"
#include "emulator/EmulatedPciBus.h"
#include "emulator/EmulatedSpiFlash.h"

namespace vlm::emulator {

// Command codes and targets the controller's firmware carries out
// (docs/mailbox.md).
namespace command {
inline constexpr std::uint8_t kRead = 0x40;
inline constexpr std::uint8_t kWrite = 0x23;
inline constexpr std::uint8_t kSpiSetting = 0x1B;
inline constexpr std::uint8_t kSpiOpcode = 0x19;
inline constexpr std::uint8_t kSpiOpcodeData = 0x1C;
inline constexpr std::uint8_t kSpiErase = 0x30;
inline constexpr std::uint8_t kWriteBegin = 0x11;
inline constexpr std::uint8_t kWriteBeginPaced = 0x1D;
inline constexpr std::uint8_t kWriteData = 0x1E;
inline constexpr std::uint8_t kEnd = 0x1F;

inline constexpr std::uint8_t kTargetXdata = 0x04;
inline constexpr std::uint8_t kTargetCode = 0x08;
inline constexpr std::uint8_t kTargetSpi = 0x10;
inline constexpr std::uint8_t kTargetSpiId = 0x20;
}  // namespace command

// 8051 data-memory registers the tool reads or writes.
namespace xdata {
inline constexpr std::uint16_t kRestartMode = 0xF340;
inline constexpr std::uint16_t kSpiPace = 0xF341;
inline constexpr std::uint16_t kRestartGo = 0xF342;
inline constexpr std::uint16_t kSsc = 0xF380;
inline constexpr std::uint16_t kSmi = 0xF387;
inline constexpr std::uint16_t kChipType = 0xF38C;
inline constexpr std::uint16_t kSvid = 0xF390;
inline constexpr std::uint16_t kSsid = 0xF392;
inline constexpr std::uint16_t kFwCtrl = 0xF3B4;
inline constexpr std::uint16_t kBatteryCharge = 0xF3D0;
inline constexpr std::uint16_t kSsEmpCurAdjustPortA = 0xF400;
inline constexpr std::uint16_t kSsEmpCurEnablePortA = 0xF401;
inline constexpr std::uint16_t kSsEmpCurAdjustPortB = 0xF410;
inline constexpr std::uint16_t kSsEmpCurEnablePortB = 0xF411;
inline constexpr std::uint16_t kHsrfd = 0xF830;

inline constexpr std::uint8_t kRestartModeValue = 2;
inline constexpr std::uint8_t kRestartGoValue = 1;
inline constexpr std::uint8_t kDefaultChipType = 0x30;
inline constexpr std::uint8_t kControlBit = 0x04;
}  // namespace xdata

inline constexpr std::uint16_t kVelmontVendorId = 0x7E4D;
inline constexpr std::uint32_t kXhciClassCode = 0x0C0330;
inline constexpr std::uint16_t kVersionAddress = 0x80;
inline constexpr std::size_t kVersionSize = 6;

// How long a real controller would take, for predicting a run's time: the
// emulator does not wait for it, it adds it up (state report
// `modelled_time_ms`). Erase times by the part's sector size.
struct EmulatedTimeModel {
    double configAccessUs = 2.0;   // one configuration read or write through the driver
    double pageProgramUs = 800.0;  // programming 256 bytes
    double eraseMs4K = 60.0;
    double eraseMs32K = 150.0;
    double eraseMs64K = 250.0;

    double EraseMs(std::size_t sectorSize) const {
        if (sectorSize <= 4096) return eraseMs4K;
        return sectorSize <= 32768 ? eraseMs32K : eraseMs64K;
    }
};

// Subsystem vendor ID and subsystem ID; unset where nothing gives them.
struct SubsystemIds {
    std::optional<std::uint16_t> vendor;
    std::optional<std::uint16_t> subsystem;
};

struct EmulatedControllerConfig {
    PciAddress address;
    std::uint16_t deviceId = 0x3182;
    std::uint8_t revision = 0;
    std::optional<std::uint16_t> subsystemVendorId;  // default: the vendor identifier
    std::optional<std::uint16_t> subsystemId;        // default: the device identifier
    const EmulatedFlashPart* part = nullptr;          // required
    std::optional<std::array<std::uint8_t, 3>> idBytes;  // default: the part's own (an "any" row needs one)
    std::vector<std::uint8_t> flash;                  // shorter than the part: rest erased
    // When given (of the part's size), the flash lives in this file mapping.
    std::shared_ptr<FlashFileMapping> flashFile;
    std::uint8_t flashStatus = 0;
    // Data-memory bytes placed from an address upward, over the defaults.
    std::map<std::uint16_t, std::vector<std::uint8_t>> xdata;
    std::vector<EmulatedFault> faults;
    // Status reads that still show BUSY after each command.
    std::uint32_t busyPolls = 0;
    std::optional<EmulatedTimeModel> timeModel;  // none: no time is modelled
};

// The VLM318x controller, driven only through its configuration space: the
// identity header, the command mailbox, the 8051's data and program memory
// and the SPI flash behind it. Thread-safe.
class EmulatedVlmController final : public EmulatedPciFunction {
public:
    // Throws std::invalid_argument when the configuration lacks a part or a
    // data-memory range runs past 0xFFFF.
    explicit EmulatedVlmController(EmulatedControllerConfig config);

    std::uint8_t ReadByte(std::uint16_t offset) override;
    std::uint32_t ReadDword(std::uint16_t offset) override;
    void WriteByte(std::uint16_t offset, std::uint8_t value) override;
    void WriteDword(std::uint16_t offset, std::uint32_t value) override;

    // Inspection, for tests and the state report.
    PciAddress Address() const { return address_; }
    std::uint16_t DeviceId() const { return deviceId_; }
    std::vector<std::uint8_t> FlashContents() const;
    std::uint8_t FlashStatus() const;
    std::array<std::uint8_t, 3> FlashIdBytes() const;
    const EmulatedFlashPart& FlashPart() const;
    std::uint8_t Xdata(std::uint16_t address) const;
    std::array<std::uint8_t, kVersionSize> RunningVersion() const;
    std::uint32_t Restarts() const;
    std::uint64_t CommandCount(std::uint8_t code) const;
    std::map<std::uint8_t, std::uint64_t> CommandCounts() const;
    std::vector<std::uint8_t> SpiSettings() const;
    std::vector<std::uint32_t> WritePacings() const;
    // The eight descriptor bytes of the last erase command as sent (data low, data high).
    std::optional<std::array<std::uint8_t, 8>> LastEraseDescriptor() const;
    bool IsStopped() const;
    std::vector<EmulatedFault> Faults() const;
    // Order stamps of the first and last command that programmed this
    // controller's flash (erase or write sequence), from one counter shared by
    // every controller of the process: two controllers were programmed at
    // once exactly when their stamp ranges overlap.
    struct ProgrammingStamps {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    std::optional<ProgrammingStamps> Programming() const;

    // New flash contents (padded with 0xFF to the part's size), for tests.
    void SetFlashContents(std::vector<std::uint8_t> contents);

    // This controller's fields of the state report (its address included,
    // configuration accesses excluded: the bus counts those).
    nlohmann::json StateReport() const;

private:
    enum class Outcome { kDone, kAnswered, kRefused };
    struct Command {
        std::uint8_t code;
        std::uint8_t target;
        std::uint16_t length;
        std::uint32_t address;
        std::array<std::uint8_t, 8> data;
    };

    std::uint8_t ReadByteLocked(std::uint16_t offset);
    void WriteByteLocked(std::uint16_t offset, std::uint8_t value);
    void Submit(std::uint8_t tag);
    bool DoorbellLost(std::uint8_t code);
    Command PendingCommand() const;
    Outcome Execute(const Command& command);
    Outcome ExecuteRead(const Command& command);
    Outcome ExecuteWrite(const Command& command);
    Outcome ExecuteErase(const Command& command);
    Outcome ExecuteSequence(const Command& command);
    bool CommandFaultFires(const Command& command);
    void CorruptAnswer(const Command& command, std::vector<std::uint8_t>& answer);
    void PlaceAnswer(const std::vector<std::uint8_t>& answer);
    void LoadProgramFromFlash();
    void ApplyBoardConfiguration();
    void PutXdata16(std::uint16_t address, std::uint16_t value);
    std::uint16_t XdataLe16(std::uint16_t address) const;
    void RestartFirmware();
    void SetStatus(std::uint8_t status);
    void StampProgramming(std::uint8_t code);

    mutable std::mutex mutex_;
    PciAddress address_;
    std::uint16_t deviceId_;
    ConfigBytes config_;
    EmulatedSpiFlash flash_;
    std::array<std::uint8_t, 3> idBytes_{};  // the part's identification before any fault
    std::vector<std::uint8_t> xdata_;
    std::vector<std::uint8_t> code_;
    SubsystemIds siliconIds_;       // configuration space while the flash names none
    SubsystemIds siliconXdataIds_;  // data memory 0xF390 and 0xF392 meanwhile
    std::vector<EmulatedFault> faults_;
    std::uint32_t busyPolls_;
    std::uint32_t busyPollsLeft_ = 0;
    std::uint8_t status_ = 0;
    std::uint8_t tag_ = 0;  // of the last command taken
    bool stopped_ = false;
    bool sequenceOpen_ = false;
    std::uint32_t sequenceNext_ = 0;
    std::uint32_t restarts_ = 0;
    std::map<std::uint8_t, std::uint64_t> commandCounts_;
    std::vector<std::uint8_t> spiSettings_;
    std::vector<std::uint32_t> writePacings_;
    std::optional<std::array<std::uint8_t, 8>> lastEraseDescriptor_;
    bool restartPending_ = false;
    std::optional<ProgrammingStamps> programming_;
    std::optional<EmulatedTimeModel> timeModel_;
    struct ModelledTime {
        double accessUs = 0;
        double eraseUs = 0;
        double programUs = 0;
    } modelled_;
    void CountAccess() {
        if (timeModel_) modelled_.accessUs += timeModel_->configAccessUs;
    }
};

// The code the controller's boot loader starts from this flash: only a whole
// image whose signatures and both sums are right (docs/image-format.md).
// Nothing for a blank, cut-off or damaged image: the controller then runs no
// firmware, and only its mailbox answers.
std::optional<std::span<const std::uint8_t>> BootableCode(std::span<const std::uint8_t> flash);

// The subsystem IDs a flash's configuration header sets (docs/emulator.md):
// none for a blank, erased or damaged header, or one that names none.
SubsystemIds BoardSubsystemIds(std::span<const std::uint8_t> flash);

std::string FormatVersion(const std::array<std::uint8_t, kVersionSize>& version);  // "120605_00_0A_FF"
std::string FormatCommandCode(std::uint8_t code);                                   // "0x1E"

}  // namespace vlm::emulator
