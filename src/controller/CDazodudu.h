#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "common/HostInfo.h"
#include "controller/FlashPart.h"
#include "controller/PciIdentity.h"
#include "controller/ScanMode.h"

namespace vlm {

class Clock;
class ControllerIo;
class CUtility;
class DeviceStateService;
class EventLogChannel;

// What a run must tell about a controller's driver after its firmware
// restart: nothing, that the restart waits for the next reboot because the
// driver did not let go, or that the controller was left without a driver.
enum class DriverNote : std::uint8_t { None, RestartDeferred, NoDriver };

// The one line of each note, naming the controller ("0000:03:00.0").
std::string RestartDeferredText(const std::string& controller);
std::string NoDriverText(const std::string& controller);

// The process-wide controller access object. Every operation on a controller
// goes through it and takes the controller's host record (its bus, device and
// function select the controller for every I/O call). Results are 0 for
// success, a negative result code, or a negative value of the I/O library
// passed up unchanged. docs/controller.md describes the operations.
class CDazodudu {
public:
    CDazodudu(ControllerIo& io, Clock& clock, DeviceStateService& deviceStates, EventLogChannel* log,
              CUtility& context);
    virtual ~CDazodudu();
    CDazodudu(const CDazodudu&) = delete;
    CDazodudu& operator=(const CDazodudu&) = delete;

    // ---- Command channel and memory access (CommandChannel.cpp) ----

    // WriteCmdALL with the six fields, then Wait_Write_Ready.
    int Send_Command(const HostInfo& host, std::uint32_t command, std::uint32_t target, std::uint32_t length,
                     std::uint32_t address, std::uint32_t dataLow, std::uint32_t dataHigh);
    // One CMD_READ of 1 to 8 bytes into output[0 .. length-1]; -10 for a length
    // outside 1..8 or an output shorter than the length.
    int Read_Memory(const HostInfo& host, std::uint32_t target, std::uint32_t length, std::uint32_t address,
                    std::uint32_t dataLow, std::span<std::uint8_t> output);
    // One CMD_WRITE of 1 to 8 bytes to 8051 data memory; -10 for another count.
    int Write_Memory(const HostInfo& host, std::uint32_t address, std::span<const std::uint8_t> bytes);
    // Any size, in reads of at most 8 bytes; -10 when output is shorter than size.
    int Read_8051_Memory(const HostInfo& host, std::uint32_t target, std::uint32_t address, std::uint32_t size,
                         std::span<std::uint8_t> output);
    int Write_8051_Byte(const HostInfo& host, std::uint32_t address, std::uint8_t value);
    // The running firmware's six version bytes (program memory 0x80..0x85).
    int GetFirmwareVersion(const HostInfo& host, std::array<std::uint8_t, 6>& version);
    // Sets (on) or clears bit 2 of FWCTRL_ADDR.
    int Set_Control_Bit(const HostInfo& host, bool on);
    // Restarts the controller's firmware with its device node disabled
    // meanwhile. A driver that is still bound after the disable keeps the
    // firmware from being restarted (it runs after the next reboot); a
    // function left without its driver after the enable is bound to it once
    // more. Either is logged, noted (NoteOf) and recorded in the host
    // table's entry of the controller.
    int Restart_8051(const HostInfo& host);
    // The note of the controller's last firmware restart.
    DriverNote NoteOf(const HostInfo& host) const;

    // ---- SPI flash programming (SpiFlash.cpp) ----

    // The matching FlashPartTable row with the flash left unprotected, or
    // FlashPart::Unknown().
    FlashPart Identify_SPIRom(const HostInfo& host);
    int Protect_SPIRom(const HostInfo& host, bool protect);
    // Erases the sectors that an image of `length` bytes needs.
    int Erase_SPIRom(const HostInfo& host, const FlashPart& part, std::uint32_t length, std::uint32_t attempt);
    // Programs image[offset .. offset+length-1] at the same flash addresses.
    int Write_Section(const HostInfo& host, const FlashPart& part, std::span<const std::uint8_t> image,
                      std::uint32_t offset, std::uint32_t length);
    // Compares flash and image from offset for length bytes: 0, -6 or a read failure.
    int Compare_Section(const HostInfo& host, std::span<const std::uint8_t> image, std::uint32_t offset,
                        std::uint32_t length);
    // Reads flash addresses 0 .. length-1 into output (resized to length); on
    // failure output is left as it was.
    int Read_SPIRom(const HostInfo& host, std::uint32_t length, std::vector<std::uint8_t>& output);
    // Names the step Update_Firmware is in: "erase", "write 40 %", "compare",
    // "protect", "restart"; called on the updating thread.
    using FlashStepReport = std::function<void(const std::string& step)>;

    // Erase, program and compare, up to three attempts; then protect and restart.
    // `image` is the whole image buffer (131072 bytes), `length` the image length.
    // Calls to it must not overlap (the run's update lock sees to it).
    int Update_Firmware(std::uint8_t targetNumber, const HostInfo& host, const FlashPart& part,
                        std::span<const std::uint8_t> image, std::uint32_t length,
                        const FlashStepReport& report = {});
    int Verify_Firmware(const HostInfo& host, const FlashPart& part, std::span<const std::uint8_t> image,
                        std::uint32_t length);

    // ---- Discovery and device information (Discovery.cpp) ----

    // Rebuilds the host table: 0 when at least one controller was recorded, else -2.
    int ScanPciBus(ScanMode mode, std::uint8_t bus, std::uint8_t device, std::uint8_t function);
    // The controllers the last scan found beyond the table's four, by name
    // ("0000:07:00.0"), in the order found.
    std::vector<std::string> ControllersLeftAlone() const;
    // Reads the device information of host `hostIndex` of the table.
    int UpdateDeviceInfo(std::uint8_t hostIndex);
    // chipType becomes 0 or 0xFF on success and is left alone on failure.
    int GetChipType(const HostInfo& host, std::uint8_t& chipType);
    // Vendor, device, revision and subsystem identifiers from the
    // controller's configuration space.
    PciIdentity ReadPciIdentity(const HostInfo& host);

    // attempt x 128, stored by Update_Firmware at the start of each attempt.
    std::uint32_t WritePacing() const { return dwWritePacing.load(); }

private:
    // After the enable: the driver read back, bound once more when the
    // function had one before and lost it; logged when it stays without.
    void CheckDriverAfterRestart(const HostInfo& host, std::optional<bool> boundBefore, bool tryBind);
    void RecordDriverFacts(const HostInfo& host, std::optional<bool> bound, bool deferred, DriverNote note);
    int ProgramAndCompare(std::uint8_t targetNumber, std::uint32_t attempt, const HostInfo& host,
                          const FlashPart& part, std::span<const std::uint8_t> image, std::uint32_t offset,
                          std::uint32_t length);
    int OpenWriteSequence(const HostInfo& host, const FlashPart& part, std::uint32_t offset);
    int ReadChunkWithRetries(const char* operation, const HostInfo& host, std::uint32_t address,
                             std::uint32_t length, std::span<std::uint8_t> output);
    int ReadDeviceInfoRegisters(HostInfo& host);
    void RecordController(std::uint8_t position, std::uint8_t bus, std::uint8_t device, std::uint8_t function);
    bool RecordIfKnown(std::uint8_t bus, std::uint8_t device, std::uint8_t function);
    int ScanUnderLock(ScanMode mode, std::uint8_t bus, std::uint8_t device, std::uint8_t function);

    ControllerIo& io_;
    Clock& clock_;
    DeviceStateService& deviceStates_;
    EventLogChannel* log_;
    CUtility& context_;

    // Serialises discovery, and guards notes_.
    mutable std::mutex lock_;
    std::map<std::uint32_t, DriverNote> notes_;  // by bus, device and function
    std::vector<std::string> leftAlone_;
    // What Update_Firmware reports while Write_Section runs for it: the
    // image length and the last whole percentage reported.
    struct WriteProgress {
        const FlashStepReport* report = nullptr;
        std::uint32_t length = 0;
        int lastPercent = -1;
    };
    void ReportWritten(std::uint32_t position);
    WriteProgress writeProgress_;

    // attempt x 128; read by Write_Section for the pacing of SST parts.
    std::atomic<std::uint32_t> dwWritePacing{0};
};

}  // namespace vlm
