// Cost of the controller layer over the emulated board, pauses excluded
// (ManualClock): a whole 64 KB update with its second slot, 8-byte write
// commands, and a scan of all buses with four controllers.
#include <benchmark/benchmark.h>

#include <numeric>

#include "common/RunContext.h"
#include "controller/CDazodudu.h"
#include "controller/ControllerRegisters.h"
#include "controller/VlmIoLibrary.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatedFlashParts.h"
#include "image/ImageBuilder.h"
#include "platform/Clock.h"
#include "platform/DeviceStateService.h"

namespace vlm {
namespace {

// Each benchmark builds its own Rig, puts emulated controllers on its board and drives the
// CDazodudu, whose commands go through the I/O library to the board's bus. The figures rest on two
// tallies of the emulation, commands per controller and accesses per bus, which are noted or reset
// after set-up so that only the measured work counts. A controller has to be on the board before
// it is identified, and the FlashPart from Identify_SPIRom is handed to the update and write
// calls. A failed call ends in SkipWithError.
class NoDeviceNodes final : public DeviceStateService {
public:
    // Does nothing, so a state change costs no time and reaches no device node of the machine.
    void SetXhciDeviceState(DeviceStateAction, std::uint8_t, std::uint8_t, std::uint8_t) override {}
};

// One board, the mailbox library over it and a CDazodudu, as main() wires them.
struct Rig {
    Rig() { io.LoadVlmIODriver(); }

    emulator::EmulatedVlmController& AddController(PciAddress at) {
        emulator::EmulatedControllerConfig config;
        config.address = at;
        config.idBytes = std::array<std::uint8_t, 3>{0xC2, 0x20, 0x13};  // MX25x4006E: 4 KB sectors, 512 KB
        // Looked up from the same id bytes the controller reports, so the identified part and the
        // emulated flash agree.
        config.part = emulator::FindEmulatedFlashPart(*config.idBytes);
        // The flash starts with a small image: header 64 + code 2000 + 20 = 2084 bytes.
        config.flash = ImageBuilder().CodeSize(2000).Build();
        return board.AddController(std::move(config));
    }
    static HostInfo Host(PciAddress at) {
        HostInfo host;
        host.ucBus = at.bus;
        host.ucDevice = at.device;
        host.ucFunction = at.function;
        return host;
    }
    static std::uint64_t Commands(const emulator::EmulatedVlmController& controller) {
        const auto counts = controller.CommandCounts();
        // The 64-bit start value makes the whole sum 64 bits wide; counts of 2 and 511 give 513.
        return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0},
                               [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
    }

    // Members are built in this order: io needs the board's bus and the clock, and dazodudu needs
    // io, clock, deviceNodes and context, so it stays last.
    emulator::EmulatedBoard board;
    ManualClock clock;
    VlmIoLibrary io{board.Bus(), clock};
    NoDeviceNodes deviceNodes;
    CUtility context;
    // The null stands where the application passes its event log, so no event writing is measured.
    CDazodudu dazodudu{io, clock, deviceNodes, nullptr, context};
};

// A 65536-byte image (header 64 + code 65452 + 20) in the 131072-byte buffer:
// the longest image that still gets the second slot.
std::vector<std::uint8_t> Image64K() {
    std::vector<std::uint8_t> buffer(kImageBufferSize, 0);
    const auto image = ImageBuilder().CodeSize(65452).Build();
    std::copy(image.begin(), image.end(), buffer.begin());
    return buffer;
}

void BM_UpdateFirmware64K(benchmark::State& state) {
    Rig rig;
    const PciAddress at{3, 0, 0};
    auto& controller = rig.AddController(at);
    const HostInfo host = Rig::Host(at);
    const auto buffer = Image64K();
    std::uint64_t commands = 0, accesses = 0;
    for (auto _ : state) {
        // Identification must precede each update but is not part of its cost, so it runs with the
        // timer stopped.
        state.PauseTiming();
        const FlashPart part = rig.dazodudu.Identify_SPIRom(host);  // as a worker does: unprotects
        // Noted after the identification, so its commands and accesses stay out of the sums.
        const std::uint64_t commandsBefore = Rig::Commands(controller);
        const std::uint64_t accessesBefore = rig.board.Bus().TotalAccessCount();
        state.ResumeTiming();

        if (rig.dazodudu.Update_Firmware(0, host, part, buffer, 0x10000) != 0) state.SkipWithError("update failed");

        state.PauseTiming();
        commands += Rig::Commands(controller) - commandsBefore;
        accesses += rig.board.Bus().TotalAccessCount() - accessesBefore;
        state.ResumeTiming();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["commands"] = static_cast<double>(commands) / iterations;
    // A ratio of the two totals, so it does not depend on the number of iterations.
    state.counters["accesses_per_command"] = static_cast<double>(accesses) / static_cast<double>(commands);
    // Rate and invert together give time divided by commands: 20000 commands in 0.1 s show as 5
    // microseconds.
    state.counters["s_per_command"] =
        benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateFirmware64K)->Unit(benchmark::kMillisecond);

// One write sequence of 4096 bytes: begin, 511 eight-byte writes, end.
void BM_WriteSection4K(benchmark::State& state) {
    Rig rig;
    const PciAddress at{3, 0, 0};
    auto& controller = rig.AddController(at);
    const HostInfo host = Rig::Host(at);
    // Done once, ahead of the loop: the iterations repeat the write sequence alone.
    const FlashPart part = rig.dazodudu.Identify_SPIRom(host);
    const auto buffer = Image64K();
    const std::uint64_t commandsBefore = Rig::Commands(controller);
    const std::uint64_t writesBefore = controller.CommandCount(static_cast<std::uint8_t>(vlm318::CMD_WRITE_DATA));
    // The bus tally restarts at zero here and can be used as it stands below, while the command
    // counts need their earlier values subtracted.
    rig.board.Bus().ResetAccessCounts();
    for (auto _ : state) {
        if (rig.dazodudu.Write_Section(host, part, buffer, 0, 4096) != 0) state.SkipWithError("write failed");
    }
    const auto commands = static_cast<double>(Rig::Commands(controller) - commandsBefore);
    state.counters["accesses_per_command"] = static_cast<double>(rig.board.Bus().TotalAccessCount()) / commands;
    // Averaged over the iterations, this shows the writes of one section, so a change in how the
    // data is split shows up.
    state.counters["write_data_commands"] = benchmark::Counter(
        static_cast<double>(controller.CommandCount(static_cast<std::uint8_t>(vlm318::CMD_WRITE_DATA)) - writesBefore),
        benchmark::Counter::kAvgIterations);
    state.counters["s_per_command"] = benchmark::Counter(commands, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriteSection4K)->Unit(benchmark::kMicrosecond);

// ScanAllBuses over 60 x 32 x 8 addresses with four controllers and two other
// functions, each controller's device information read and its control bit cleared.
void BM_ScanAllBuses(benchmark::State& state) {
    Rig rig;
    for (PciAddress at : {PciAddress{2, 0, 0}, PciAddress{3, 0, 0}, PciAddress{5, 1, 0}, PciAddress{40, 0, 1}}) {
        rig.AddController(at);
    }
    // These two functions are no controllers: the check in the loop wants a host count of 4, not
    // 6.
    rig.board.AddFunction({0, 0x14, 0}, {.vendorId = 0x8086, .deviceId = 0xA36D, .classCode = 0x0C0330});
    rig.board.AddFunction({1, 0, 0}, {.vendorId = 0x10DE, .deviceId = 0x1234, .classCode = 0x030000});
    rig.board.Bus().ResetAccessCounts();
    for (auto _ : state) {
        // Checked on every iteration, so a scan has to start the host count afresh; adding to the
        // old one would give 8 on the second.
        if (rig.dazodudu.ScanPciBus(ScanMode::ScanAllBuses, 0, 0, 0) != 0 || rig.context.ucHostCount != 4) {
            state.SkipWithError("scan did not find the four controllers");
        }
    }
    state.counters["accesses_per_scan"] = benchmark::Counter(static_cast<double>(rig.board.Bus().TotalAccessCount()),
                                                             benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScanAllBuses)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlm
