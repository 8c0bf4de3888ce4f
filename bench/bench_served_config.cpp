// Configuration accesses through the board served as sysfs (libpci -> kernel
// -> FUSE -> emulated controller) against the same controller on the
// in-process bus. The served side needs the board server mounted; run it
// through scripts/bench-rehearsal.sh, which mounts it in a private namespace
// and sets VLM318_BENCH_SERVED_SYSFS. Without it those cases are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/ControllerRegisters.h"
#include "controller/VlmIoLibrary.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatedFlashParts.h"
#include "platform/Clock.h"
#include "platform/linux/LibPciConfigSpace.h"

namespace {

constexpr vlm::PciAddress kController{3, 0, 0};

// The two ways to the controller at 03:00.0 of an EF3013 board.
class ConfigPath {
public:
    explicit ConfigPath(bool served) {
        if (!served) {
            vlm::emulator::EmulatedControllerConfig config;
            config.address = kController;
            config.part = vlm::emulator::FindEmulatedFlashPart({0xEF, 0x30, 0x13});
            board_.AddController(config);
            space_ = &board_.Bus();
        } else if (const char* mount = std::getenv("VLM318_BENCH_SERVED_SYSFS")) {
            libpci_ = std::make_unique<vlm::LibPciConfigSpace>(std::filesystem::path(mount) / "bus/pci");
            space_ = libpci_.get();
        }
        if (space_ != nullptr && !space_->Open()) problem_ = "cannot open: " + space_->LastError();
        if (space_ == nullptr) problem_ = "no served board (run scripts/bench-rehearsal.sh)";
    }
    ~ConfigPath() {
        if (space_ != nullptr) space_->Close();
    }
    // The way to the controller; null, with the benchmark skipped, when there is none.
    vlm::PciConfigSpace* SpaceOrSkip(benchmark::State& state) {
        if (!problem_.empty()) state.SkipWithError(problem_.c_str());
        return problem_.empty() ? space_ : nullptr;
    }

private:
    vlm::emulator::EmulatedBoard board_;
    std::unique_ptr<vlm::LibPciConfigSpace> libpci_;
    vlm::PciConfigSpace* space_ = nullptr;
    std::string problem_;
};

void BM_ConfigDwordRead(benchmark::State& state) {
    ConfigPath path(state.range(0) != 0);
    vlm::PciConfigSpace* space = path.SpaceOrSkip(state);
    if (space == nullptr) return;
    for (auto _ : state) benchmark::DoNotOptimize(space->ReadDword(kController, 0));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "served config file" : "in-process bus");
}
BENCHMARK(BM_ConfigDwordRead)->Arg(0)->Arg(1)->UseRealTime();

// The discovery's scan: dword 0 of every function of buses 0 to 59, all but
// one absent. On the served board an absent address is a failed open of its
// `config` file: one lookup the first time, none after (the kernel keeps the
// name as absent). One iteration: the first scan after the mount, as a
// rehearsal's.
void BM_FirstBusScan(benchmark::State& state) {
    ConfigPath path(state.range(0) != 0);
    vlm::PciConfigSpace* space = path.SpaceOrSkip(state);
    if (space == nullptr) return;
    for (auto _ : state) {
        for (std::uint32_t f = 0; f < vlm::vlm318::SCAN_FUNCTION_COUNT; ++f)
            for (std::uint32_t d = 0; d < vlm::vlm318::SCAN_DEVICE_COUNT; ++d)
                for (std::uint32_t b = 0; b < vlm::vlm318::SCAN_BUS_COUNT; ++b)
                    benchmark::DoNotOptimize(space->ReadDword(
                        {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(f)}, 0));
    }
    state.SetItemsProcessed(state.iterations() * vlm::vlm318::SCAN_FUNCTION_COUNT * vlm::vlm318::SCAN_DEVICE_COUNT *
                            vlm::vlm318::SCAN_BUS_COUNT);
    state.SetLabel(state.range(0) ? "served config file" : "in-process bus");
}
BENCHMARK(BM_FirstBusScan)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One 8-byte write command through the I/O library: the mailbox's writes,
// its doorbell and the status polls, as an update makes them.
void BM_EightByteWriteCommand(benchmark::State& state) {
    ConfigPath path(state.range(0) != 0);
    vlm::PciConfigSpace* space = path.SpaceOrSkip(state);
    if (space == nullptr) return;
    vlm::ManualClock clock;
    vlm::VlmIoLibrary io(*space, clock);
    namespace command = vlm::emulator::command;
    io.WriteCmdALL(3, 0, 0, command::kWriteBegin, command::kTargetSpi, 0, 0, 0, 0);
    io.Wait_Write_Ready(3, 0, 0);
    std::uint32_t address = 0;
    for (auto _ : state) {
        io.WriteCmdALL(3, 0, 0, command::kWriteData, command::kTargetSpi, 8, address, 0x01020304, 0x05060708);
        benchmark::DoNotOptimize(io.Wait_Write_Ready(3, 0, 0));
        address = (address + 8) % 0x10000;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "served config file" : "in-process bus");
}
BENCHMARK(BM_EightByteWriteCommand)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
