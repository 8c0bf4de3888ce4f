// vlm318-crash-matrix: proves that an update interrupted at any moment is
// recovered by the next run. It updates two emulated controllers once and
// counts the mailbox commands, then repeats the update with a power cut after
// command N for cut points spread over every phase of both controllers, and
// with kill -9 at random moments of runs with real (scaled) pauses. After each
// interruption it runs the tool again normally and checks that both flashes
// hold exactly what the uninterrupted run programmed (the new firmware with
// the board's original configuration header and the new entries), protected.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kNewVersion = "120605_00_0B_00";
constexpr const char* kToolName = "VLM318FWUpdate";

struct Options {
    fs::path tool;
    int cuts = 30;          // cut points sampled over the phases
    std::uint64_t every = 0;  // instead: every k-th command
    int kills = 8;
    double killScale = 0.05;  // time scale of the runs that are killed
    unsigned seed = 1;
    fs::path work;
    int jobs = 4;  // trials at once (a run mostly waits for its window's timer)
    bool keep = false;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: vlm318-crash-matrix --tool <VLM318FWUpdate> [--cuts N | --every K] [--kills M]\n"
                 "                           [--kill-scale X] [--seed S] [--jobs J] [--work <folder>] [--keep]\n");
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--tool") options.tool = value();
        else if (arg == "--cuts") options.cuts = std::stoi(value());
        else if (arg == "--every") options.every = std::stoull(value());
        else if (arg == "--kills") options.kills = std::stoi(value());
        else if (arg == "--kill-scale") options.killScale = std::stod(value());
        else if (arg == "--seed") options.seed = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--work") options.work = value();
        else if (arg == "--jobs") options.jobs = std::stoi(value());
        else if (arg == "--keep") options.keep = true;
        else throw std::invalid_argument("unknown argument " + arg);
    }
    if (options.tool.empty()) return std::nullopt;
    return options;
}

Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// How a run of the tool ended.
struct Outcome {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    double seconds = 0;
};

class Process {
public:
    Process(const fs::path& program, const fs::path& logFile, const std::vector<std::string>& environment) {
        std::vector<std::string> env = environment;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        std::string silent = "/S";
        char* argv[] = {path.data(), silent.data(), nullptr};
        // posix_spawn, not fork: this program runs several trials on threads.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        start_ = SteadyClock::now();
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    void Kill() { ::kill(pid_, SIGKILL); }
    Outcome Wait() {
        int status = 0;
        Outcome outcome;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
            outcome.exited = WIFEXITED(status);
            if (outcome.exited) outcome.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
        }
        outcome.seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
        return outcome;
    }

private:
    pid_t pid_ = -1;
    SteadyClock::time_point start_;
};

// One tool folder with the image and a board of two controllers.
class Trial {
public:
    Trial(const fs::path& folder, const fs::path& tool) : folder_(folder) {
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "board");
        fs::create_hard_link(tool, folder_ / kToolName);
        WriteBytes(folder_ / "fw.bin", vlm::ImageBuilder()
                                           .Version(kNewVersion)
                                           .CodeSize(12000)
                                           .Entry({1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}})
                                           .Entry({4, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}})
                                           .Build());
        // The board's own configuration: a long header with settings of its own.
        Bytes body(200);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0x30 + i * 7);
        WriteBytes(folder_ / "board" / "host0.bin",
                   vlm::ImageBuilder().Version("120605_00_0A_00").HeaderLength(240).Body(body).CodeSize(10000).Build());
        WriteBytes(folder_ / "board" / "host1.bin",
                   vlm::ImageBuilder().Version("120605_00_09_00").CodeSize(9000).Build());
    }

    void WriteScenario(std::optional<std::uint64_t> cutAfter, bool trace) {
        Json scenario = {{"controllers",
                          {{{"bus", 3}, {"device", 0}, {"function", 0}, {"flash", {{"jedec", "EF3013"}, {"file", "host0.bin"}}}},
                           {{"bus", 5}, {"device", 0}, {"function", 0}, {"device_id", "3180"},
                            {"flash", {{"jedec", "C22013"}, {"file", "host1.bin"}, {"status", "1C"}}}}}}};
        if (cutAfter) scenario["faults"] = {{{"kind", "power_cut"}, {"after_commands", *cutAfter}}};
        if (trace) scenario["trace_commands"] = true;
        std::ofstream(folder_ / "board" / "board.json") << scenario.dump(2);
    }

    Process Start(double timeScale, const std::string& logName) {
        fs::remove(StatePath());
        char scale[32];
        std::snprintf(scale, sizeof scale, "%g", timeScale);
        return Process(folder_ / kToolName, folder_ / logName,
                       {"VLM318_EMULATE=" + (folder_ / "board" / "board.json").string(), "VLM318_UI=console",
                        std::string("VLM318_TIME_SCALE=") + scale});
    }
    Outcome Run(double timeScale, const std::string& logName) { return Start(timeScale, logName).Wait(); }

    void RemoveConfigurationFiles() const {
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename().string().rfind("Config_", 0) == 0) fs::remove(entry.path());
        }
    }

    fs::path StatePath() const { return folder_ / "board" / "board.state.json"; }
    Json State() const {
        std::ifstream in(StatePath());
        return Json::parse(in, nullptr, false);
    }
    Bytes Flash(int host) const { return ReadBytes(folder_ / "board" / ("host" + std::to_string(host) + ".bin")); }
    const fs::path& Folder() const { return folder_; }

private:
    fs::path folder_;
};

struct Reference {
    Bytes flash[2];
    std::uint64_t commands = 0;
    Json trace;
};

// Why the board after a run is not the reference; empty when it is.
std::string Compare(const Trial& trial, const Outcome& outcome, const Reference& reference) {
    if (!outcome.exited || outcome.exitCode != 0)
        return "the run after the interruption ended with " +
               (outcome.exited ? "exit code " + std::to_string(outcome.exitCode)
                               : "signal " + std::to_string(outcome.signal));
    for (int host = 0; host < 2; ++host) {
        if (trial.Flash(host) != reference.flash[host])
            return "controller " + std::to_string(host) + "'s flash differs from the uninterrupted run's";
    }
    Json state = trial.State();
    if (state.is_discarded()) return "no state report";
    for (const auto& controller : state["controllers"]) {
        if (controller["block_protected"] != true) return "a flash is left unprotected";
        if (controller["running_version"] != kNewVersion) return "a controller runs " + controller["running_version"].dump();
    }
    return {};
}

// Cut points that reach every phase and every stretch of the update: half of
// them from the starts and middles of the runs of one command on one
// controller (so short phases such as unprotect, erase, protection and the
// restart are hit), spread evenly over that list; the other half spread
// evenly over all commands (so long write and compare passes get their share).
std::vector<std::uint64_t> SampleCutPoints(const Reference& reference, int count) {
    std::set<std::uint64_t> boundaries{0, reference.commands - 1};
    for (const auto& run : reference.trace) {
        const std::uint64_t first = run["first"].get<std::uint64_t>();
        const std::uint64_t length = run["count"].get<std::uint64_t>();
        boundaries.insert(first - 1);
        boundaries.insert(first - 1 + length / 2);
    }
    const std::vector<std::uint64_t> all(boundaries.begin(), boundaries.end());
    const std::size_t wanted = static_cast<std::size_t>(std::max(count, 2));
    const std::size_t fromBoundaries = std::min(all.size(), wanted / 2);
    std::set<std::uint64_t> picked;
    for (std::size_t i = 0; i < fromBoundaries; ++i) picked.insert(all[i * (all.size() - 1) / (fromBoundaries - 1)]);
    const std::size_t spread = wanted - fromBoundaries;
    for (std::size_t i = 0; i < spread; ++i) picked.insert((2 * i + 1) * reference.commands / (2 * spread));
    return {picked.begin(), picked.end()};
}

// One interruption to try: a power cut after a command, or a kill at a moment.
struct Point {
    std::optional<std::uint64_t> cutAfter;
    double killAt = 0;  // seconds after the start, for a kill
    std::string name;
};

class Tally {
public:
    void Add(const std::string& point, const std::string& problem) {
        std::lock_guard lock(mutex_);
        ++points_;
        if (problem.empty()) {
            ++recovered_;
            return;
        }
        failures_.push_back(point + ": " + problem);
        std::printf("FAILED %s: %s\n", point.c_str(), problem.c_str());
        std::fflush(stdout);
    }
    int Recovered() const { return recovered_; }
    int Points() const { return points_; }
    const std::vector<std::string>& Failures() const { return failures_; }

private:
    std::mutex mutex_;
    int recovered_ = 0;
    int points_ = 0;
    std::vector<std::string> failures_;
};

// Interrupts one update as the point says, runs the tool again normally and
// says what is wrong with the board then (empty: recovered).
std::string TryPoint(const Point& point, const fs::path& folder, const fs::path& tool, double killScale,
                     const Reference& reference) {
    Trial trial(folder, tool);
    if (point.cutAfter) {
        trial.WriteScenario(point.cutAfter, false);
        Outcome interrupted = trial.Run(0, "cut.log");
        if (interrupted.signal != SIGKILL)
            return "the run was not cut (it ended with exit code " + std::to_string(interrupted.exitCode) + ")";
    } else {
        trial.WriteScenario(std::nullopt, false);
        Process process = trial.Start(killScale, "killed.log");
        std::this_thread::sleep_for(std::chrono::duration<double>(point.killAt));
        process.Kill();
        process.Wait();
    }
    // The configuration image file the interrupted run left beside the tool
    // holds the board's header too; the tool's image search does not take it
    // as firmware, and recovery must not lean on it: only the saved copy may
    // bring the configuration back.
    trial.RemoveConfigurationFiles();
    trial.WriteScenario(std::nullopt, false);
    return Compare(trial, trial.Run(0, "recovery.log"), reference);
}

// Runs the points on `jobs` threads, each in a tool folder of its own.
void TryPoints(const std::vector<Point>& points, int jobs, const fs::path& work, const fs::path& tool,
               double killScale, const Reference& reference, Tally& tally) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int job = 0; job < std::max(1, jobs); ++job) {
        threads.emplace_back([&, job] {
            const fs::path folder = work / ("trial-" + std::to_string(job));
            for (std::size_t i = next++; i < points.size(); i = next++)
                tally.Add(points[i].name, TryPoint(points[i], folder, tool, killScale, reference));
        });
    }
    for (auto& thread : threads) thread.join();
}

double SecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

int RunMatrix(const Options& options) {
    const fs::path work = options.work.empty()
                              ? fs::temp_directory_path() / ("vlm318-crash-matrix-" + std::to_string(::getpid()))
                              : options.work;
    fs::create_directories(work);
    const fs::path tool = work / kToolName;
    fs::copy_file(options.tool, tool, fs::copy_options::overwrite_existing);
    const auto started = SteadyClock::now();

    Reference reference;
    {
        Trial trial(work / "reference", tool);
        trial.WriteScenario(std::nullopt, true);
        Outcome outcome = trial.Run(0, "run.log");
        Json state = trial.State();
        if (!outcome.exited || outcome.exitCode != 0 || state.is_discarded()) {
            std::fprintf(stderr, "the uninterrupted update failed (see %s)\n", (trial.Folder() / "run.log").c_str());
            return 2;
        }
        reference.commands = state["mailbox_commands"].get<std::uint64_t>();
        reference.trace = state["command_trace"];
        reference.flash[0] = trial.Flash(0);
        reference.flash[1] = trial.Flash(1);
    }
    std::printf("uninterrupted update: %llu mailbox commands in %zu runs of one command\n",
                static_cast<unsigned long long>(reference.commands), reference.trace.size());

    std::vector<std::uint64_t> cuts;
    if (options.every > 0) {
        for (std::uint64_t n = 0; n < reference.commands; n += options.every) cuts.push_back(n);
    } else {
        cuts = SampleCutPoints(reference, options.cuts);
    }
    std::vector<Point> points;
    for (std::uint64_t cut : cuts) points.push_back({cut, 0, "power cut after command " + std::to_string(cut)});

    Tally tally;
    const auto cutsStarted = SteadyClock::now();
    TryPoints(points, options.jobs, work, tool, options.killScale, reference, tally);
    const double cutSeconds = SecondsSince(cutsStarted);

    if (options.kills > 0) {
        Trial timing(work / "timing", tool);
        timing.WriteScenario(std::nullopt, false);
        const double runSeconds = timing.Run(options.killScale, "timing.log").seconds;
        std::mt19937 random(options.seed);
        std::uniform_real_distribution<double> moment(0.0, runSeconds);
        std::vector<Point> kills;
        for (int k = 0; k < options.kills; ++k) {
            const double at = moment(random);
            char name[64];
            std::snprintf(name, sizeof name, "kill -9 at %.3f s of %.3f s", at, runSeconds);
            kills.push_back({std::nullopt, at, name});
        }
        TryPoints(kills, options.jobs, work, tool, options.killScale, reference, tally);
    }

    std::printf("%zu cut points in %.1f s (%.1f per second, %d jobs), %d kills\n", cuts.size(), cutSeconds,
                cutSeconds > 0 ? static_cast<double>(cuts.size()) / cutSeconds : 0.0, options.jobs, options.kills);
    std::printf("recovered %d of %d in %.1f s\n", tally.Recovered(), tally.Points(), SecondsSince(started));
    for (const auto& failure : tally.Failures()) std::printf("  not recovered: %s\n", failure.c_str());
    if (!options.keep) fs::remove_all(work);
    return tally.Recovered() == tally.Points() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::optional<Options> options = ParseOptions(argc, argv);
        if (!options) {
            Usage();
            return 2;
        }
        return RunMatrix(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vlm318-crash-matrix: %s\n", error.what());
        Usage();
        return 2;
    }
}
