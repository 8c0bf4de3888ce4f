// What saving the board image costs a run: the durable save (temporary file,
// fsync, rename, fsync of the folder) of a typical and of the largest image,
// and the look-up with all its checks that a run after an interruption does.
// The copies go to a folder in the current directory (a real disk, as
// /var/lib is), or to VLM318_BENCH_DIR when set.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/ImageBuilder.h"
#include "upgrade/SavedBoardImage.h"

namespace {

namespace fs = std::filesystem;

class BenchFolder {
public:
    BenchFolder() {
        const char* base = std::getenv("VLM318_BENCH_DIR");
        path_ = fs::path(base != nullptr && *base != '\0' ? base : ".") /
                ("vlm318-bench-saved-" + std::to_string(::getpid()));
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string Path() const { return path_.string(); }

private:
    fs::path path_;
};

std::vector<std::uint8_t> BoardImage(std::uint16_t codeSize) {
    std::vector<std::uint8_t> body(184, 0x5A);
    return vlm::ImageBuilder().HeaderLength(200).Body(body).CodeSize(codeSize).Build();
}

void BM_SaveBoardImage(benchmark::State& state) {
    BenchFolder folder;
    const vlm::SavedBoardImages saved(folder.Path());
    const auto image = BoardImage(static_cast<std::uint16_t>(state.range(0)));
    for (auto _ : state) {
        std::string problem = saved.Save({0, 3, 0, 0}, {}, image);
        if (!problem.empty()) state.SkipWithError(problem.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_SaveBoardImage)->Arg(12000)->Arg(65000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSavedBoardImage(benchmark::State& state) {
    BenchFolder folder;
    const vlm::SavedBoardImages saved(folder.Path());
    (void)saved.Save({0, 3, 0, 0}, {}, BoardImage(65000));
    for (auto _ : state) {
        vlm::SavedBoardImageLookup found = saved.Find({0, 3, 0, 0});
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindSavedBoardImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
