// Reads dword 0 of every function a whole-bus scan looks at (60 buses x 32
// devices x 8 functions) through the libpci backend, on this machine's bus,
// read only. Beside it the same scan on the emulated bus, and the cost of one
// 8-byte write command through the I/O library on the emulated controller.
#include <benchmark/benchmark.h>

#include "controller/VlmIoLibrary.h"
#include "emulator/EmulatedBoard.h"
#include "platform/linux/LibPciConfigSpace.h"

namespace {

constexpr int kBuses = 60;
constexpr int kReadsPerScan = kBuses * 32 * 8;

int ScanDwordZero(vlm::PciConfigSpace& space) {
    int present = 0;
    for (int function = 0; function < 8; ++function)
        for (int device = 0; device < 32; ++device)
            for (int bus = 0; bus < kBuses; ++bus) {
                vlm::PciAddress address{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                                        static_cast<std::uint8_t>(function)};
                present += space.ReadDword(address, 0) != 0xFFFFFFFFu;
            }
    return present;
}

void ReportPerRead(benchmark::State& state, int present) {
    state.counters["per_read"] =
        benchmark::Counter(kReadsPerScan, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["present"] = present;
}

void BM_LibPciScan(benchmark::State& state) {
    vlm::LibPciConfigSpace space;
    space.Open();  // reads work even when writing would not
    if (space.MethodName().empty()) {
        state.SkipWithError(("no PCI access: " + space.LastError()).c_str());
        return;
    }
    int present = 0;
    for (auto _ : state) present = ScanDwordZero(space);
    ReportPerRead(state, present);
    state.SetLabel(space.MethodName());
}
BENCHMARK(BM_LibPciScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmulatedScan(benchmark::State& state) {
    vlm::emulator::EmulatedBoard board;
    vlm::emulator::EmulatedControllerConfig config;
    config.address = vlm::PciAddress{3, 0, 0};
    config.part = vlm::emulator::FindEmulatedFlashPart({0xEF, 0x30, 0x13});
    board.AddController(config);
    int present = 0;
    for (auto _ : state) present = ScanDwordZero(board.Bus());
    ReportPerRead(state, present);
}
BENCHMARK(BM_EmulatedScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmulatedEightByteWrite(benchmark::State& state) {
    vlm::emulator::EmulatedBoard board;
    vlm::emulator::EmulatedControllerConfig config;
    config.address = vlm::PciAddress{3, 0, 0};
    config.part = vlm::emulator::FindEmulatedFlashPart({0xEF, 0x30, 0x13});
    board.AddController(config);
    vlm::ManualClock clock;
    vlm::VlmIoLibrary io(board.Bus(), clock);
    namespace command = vlm::emulator::command;
    io.WriteCmdALL(3, 0, 0, command::kWriteBegin, command::kTargetSpi, 0, 0, 0, 0);
    io.Wait_Write_Ready(3, 0, 0);
    std::uint32_t address = 0;
    for (auto _ : state) {
        io.WriteCmdALL(3, 0, 0, command::kWriteData, command::kTargetSpi, 8, address, 0x01020304, 0x05060708);
        benchmark::DoNotOptimize(io.Wait_Write_Ready(3, 0, 0));
        address += 8;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmulatedEightByteWrite);

}  // namespace
