// vlm318-crash-matrix: proves that an update interrupted at any moment is
// recovered by the next run, on boards of several kinds (two controllers
// with 4 KB sectors; four controllers with a 64 KB-sector part and a pacing
// SST part, and an image over 64 KB). For each board it runs one traced,
// uninterrupted update, and then, for cut points in every phase of every
// controller (a power cut after the k-th command of one code on one
// controller, counted by the run itself, so the point is hit whatever order
// the controllers are worked in), an update cut there; some recovery runs are
// cut once more; then a normal run. Kill -9 at random moments of runs with
// real (scaled) pauses is tried too. After the recovery every flash must
// hold the image that the carry-over rule of docs/reports-and-carry-over.md
// gives for the board's original image and the new image: computed here,
// independently of the tool's code. A run that starts with the first
// controller left without a valid image must say that it took the saved
// copy, and no copy may stay once the update is finished. Some points then
// update once more with a different image.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

constexpr const char* kToolName = "VLM318FWUpdate";
constexpr const char* kTookTheCopy = "an earlier update was interrupted; the board configuration is taken from the copy";

// ---- The carry-over rule, from docs/image-format.md and
// ---- docs/reports-and-carry-over.md alone (no code of the tool).
namespace rule {

constexpr std::size_t kPrefix = 16;
constexpr std::size_t kEntrySize = 8;
constexpr std::size_t kMaxEntries = 127;

std::uint32_t Crc32(const Bytes& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::size_t Le16(const Bytes& bytes, std::size_t at) { return bytes[at] | (std::size_t{bytes[at + 1]} << 8); }

std::uint8_t Sum8(Bytes::const_iterator first, Bytes::const_iterator last) {
    std::uint8_t sum = 0;
    for (; first != last; ++first) sum = static_cast<std::uint8_t>(sum + *first);
    return sum;
}

bool TextAt(const Bytes& bytes, std::size_t at, const std::string& text) {
    return at + text.size() <= bytes.size() && std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The length of the valid image at the start of the bytes; 0 when there is none.
std::size_t ValidImageLength(const Bytes& bytes) {
    if (bytes.size() < kPrefix || !TextAt(bytes, 6, "2318A_RCFG")) return 0;
    const std::size_t header = Le16(bytes, 4);
    if (header < kPrefix || header + 7 > bytes.size()) return 0;
    if (Sum8(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header)) != bytes[header]) return 0;
    const std::size_t code = Le16(bytes, header + 5);
    const std::size_t length = header + code + 20;
    if (length > bytes.size() || !TextAt(bytes, header + 7 + code, "2318A_FW")) return 0;
    const auto codeStart = bytes.begin() + static_cast<std::ptrdiff_t>(header + 7);
    if (Sum8(codeStart, codeStart + static_cast<std::ptrdiff_t>(code)) != bytes[header + 15 + code]) return 0;
    return length;
}

// The tagged entries of a configuration body, by a byte-by-byte scan.
Bytes Entries(const Bytes& body) {
    Bytes entries;
    std::size_t count = 0;
    for (std::size_t p = 0; p + kEntrySize <= body.size() && count < kMaxEntries; ++p) {
        if (body[p] != 0xCC || (body[p + 1] != 1 && body[p + 1] != 2 && body[p + 1] != 4)) continue;
        entries.insert(entries.end(), body.begin() + static_cast<std::ptrdiff_t>(p),
                       body.begin() + static_cast<std::ptrdiff_t>(p + kEntrySize));
        ++count;
    }
    return entries;
}

// What every controller is programmed with when the first controller's
// flash (or the saved copy of it) holds `board` and the new image is `fresh`.
Bytes Carry(const Bytes& board, const Bytes& fresh) {
    if (ValidImageLength(board) == 0) return fresh;
    const std::size_t boardHeader = Le16(board, 4);
    const std::size_t freshHeader = Le16(fresh, 4);
    const Bytes body(board.begin() + kPrefix, board.begin() + static_cast<std::ptrdiff_t>(boardHeader));
    Bytes entries = Entries(Bytes(fresh.begin() + kPrefix, fresh.begin() + static_cast<std::ptrdiff_t>(freshHeader)));
    // A header that already ends with all of them, in order, gets none again.
    if (entries.size() <= body.size() && std::equal(entries.begin(), entries.end(), body.end() - static_cast<std::ptrdiff_t>(entries.size())))
        entries.clear();
    Bytes image(board.begin(), board.begin() + kPrefix);
    image.insert(image.end(), body.begin(), body.end());
    image.insert(image.end(), entries.begin(), entries.end());
    const std::size_t header = image.size();
    image[4] = static_cast<std::uint8_t>(header);
    image[5] = static_cast<std::uint8_t>(header >> 8);
    const std::uint32_t crc = Crc32(image);
    image.push_back(Sum8(image.begin(), image.end()));
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    // The new image's code part: its length field through the trailer.
    image.insert(image.end(), fresh.begin() + static_cast<std::ptrdiff_t>(freshHeader + 5),
                 fresh.begin() + static_cast<std::ptrdiff_t>(ValidImageLength(fresh)));
    return image;
}

}  // namespace rule

// ---- Boards and images.

struct ControllerSetup {
    int bus;
    const char* jedec;
    std::uint32_t sectorSize;
    const char* deviceId;
};

struct BoardSetup {
    std::string name;
    std::vector<ControllerSetup> controllers;
    std::vector<Bytes> originals;  // each controller's flash before the update
    Bytes imageA;                  // the update
    Bytes imageB;                  // a later update with another image
    std::array<std::string, 2> versions;  // of the two images
    std::vector<Bytes> uninterrupted;     // the flash files after the uninterrupted update
};

// A board header of its own: settings bytes and tagged entries of the board.
Bytes BoardHeaderBody(std::size_t size, std::uint8_t seed) {
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(0x30 + (i * 7 + seed) % 0x60);
    const Bytes ownEntries = {0xCC, 2, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0xCC, 4, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66};
    std::copy(ownEntries.begin(), ownEntries.end(), body.begin() + 40);
    return body;
}

Bytes Image(const char* version, std::uint16_t codeSize, std::uint16_t headerLength, const Bytes& body,
            const std::vector<vlm::ConfigEntry>& entries) {
    vlm::ImageBuilder builder;
    builder.Version(version).CodeSize(codeSize).Entries(entries);
    if (!body.empty()) builder.HeaderLength(headerLength).Body(body);
    return builder.Build();
}

std::vector<BoardSetup> Boards() {
    const std::vector<vlm::ConfigEntry> entriesA = {{1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}},
                                                    {4, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}}};
    // Another image with the same entries: the board header, rebuilt by the
    // first update, already ends with them, so nothing may be appended again.
    const std::vector<vlm::ConfigEntry>& entriesB = entriesA;
    BoardSetup small{"two controllers, 4 KB sectors",
                    {{3, "EF3013", 4096, "3182"}, {5, "C22013", 4096, "3180"}},
                    {Image("120605_00_0A_00", 10000, 240, BoardHeaderBody(224, 1), {}),
                     Image("120605_00_09_00", 9000, 0, {}, {})},
                    Image("120605_00_0B_00", 12000, 0, {}, entriesA),
                    Image("120605_00_0C_00", 9500, 0, {}, entriesB),
                    {"120605_00_0B_00", "120605_00_0C_00"},
                    {}};
    // 64 KB sectors, a pacing SST part, and an image over 64 KB.
    BoardSetup large{"four controllers, 64 KB sectors, an SST part, an image over 64 KB",
                    {{2, "208012", 65536, "3182"}, {4, "BF49BF", 4096, "3182"}, {6, "EF3013", 4096, "3181"},
                     {8, "C22013", 4096, "3182"}},
                    {Image("120605_00_0A_00", 20000, 316, BoardHeaderBody(300, 2), {}),
                     Image("120605_00_0A_00", 20000, 0, {}, {}), Bytes{}, Image("120605_00_08_00", 4000, 0, {}, {})},
                    Image("120605_00_0B_00", 65500, 0, {}, entriesA),
                    Image("120605_00_0C_00", 30000, 0, {}, entriesB),
                    {"120605_00_0B_00", "120605_00_0C_00"},
                    {}};
    return {small, large};
}

// ---- Running the tool.

struct Options {
    fs::path tool;
    int cuts = 30;            // cut points over all boards
    int kills = 8;
    double killScale = 0.05;  // time scale of the runs that are killed
    unsigned seed = 1;
    fs::path work;
    int jobs = 4;  // trials at once
    bool keep = false;
    bool all = false;  // every cut point of every phase
};

void Usage() {
    std::fprintf(stderr,
                 "usage: vlm318-crash-matrix --tool <VLM318FWUpdate> [--cuts N | --all] [--kills M]\n"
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
        else if (arg == "--all") options.all = true;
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

std::string Describe(const Outcome& outcome) {
    return outcome.exited ? "exit code " + std::to_string(outcome.exitCode) : "signal " + std::to_string(outcome.signal);
}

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

// A cut of the board's power just before the command after the `after`-th
// command of one code on one controller (counted by the run).
struct CutPoint {
    std::string controller;  // "03:00.0"
    std::string code;        // "1E"
    std::uint64_t after = 0;
    std::string Name() const { return controller + " command " + code + " #" + std::to_string(after); }
};

// One tool folder with the image and the board.
class Trial {
public:
    Trial(const fs::path& folder, const fs::path& tool, const BoardSetup& board) : folder_(folder), board_(board) {
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "board");
        fs::create_hard_link(tool, folder_ / kToolName);
        UseImage(board_.imageA);
        for (std::size_t i = 0; i < board_.controllers.size(); ++i) WriteBytes(FlashPath(i), board_.originals[i]);
    }

    void UseImage(const Bytes& image) const { WriteBytes(folder_ / "fw.bin", image); }

    void WriteScenario(const std::optional<CutPoint>& cut, bool trace) const {
        Json controllers = Json::array();
        for (std::size_t i = 0; i < board_.controllers.size(); ++i) {
            const ControllerSetup& c = board_.controllers[i];
            controllers.push_back({{"bus", c.bus}, {"device", 0}, {"function", 0}, {"device_id", c.deviceId},
                                   {"flash", {{"jedec", c.jedec}, {"file", FlashPath(i).filename().string()}}}});
        }
        Json scenario = {{"controllers", controllers}};
        if (cut)
            scenario["faults"] = {{{"kind", "power_cut"}, {"controller", cut->controller}, {"command", cut->code},
                                   {"after_commands", cut->after}}};
        if (trace) scenario["trace_commands"] = true;
        std::ofstream(folder_ / "board" / "board.json") << scenario.dump(2);
    }

    Process Start(double timeScale, const std::string& logName) const {
        fs::remove(StatePath());
        char scale[32];
        std::snprintf(scale, sizeof scale, "%g", timeScale);
        return Process(folder_ / kToolName, folder_ / logName,
                       {"VLM318_EMULATE=" + (folder_ / "board" / "board.json").string(), "VLM318_UI=console",
                        std::string("VLM318_TIME_SCALE=") + scale});
    }
    Outcome Run(double timeScale, const std::string& logName) const { return Start(timeScale, logName).Wait(); }

    // The configuration image file an interrupted run left beside the tool
    // holds the board's header too; recovery must not lean on it: only the
    // saved copy may bring the configuration back.
    void RemoveConfigurationFiles() const {
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename().string().rfind("Config_", 0) == 0) fs::remove(entry.path());
        }
    }

    fs::path FlashPath(std::size_t index) const {
        return folder_ / "board" / ("host" + std::to_string(index) + ".bin");
    }
    Bytes Flash(std::size_t index) const { return ReadBytes(FlashPath(index)); }
    fs::path StatePath() const { return folder_ / "board" / "board.state.json"; }
    Json State() const {
        std::ifstream in(StatePath());
        return Json::parse(in, nullptr, false);
    }
    std::string Events() const {
        const Bytes bytes = ReadBytes(folder_ / "board" / "board.events.log");
        return std::string(bytes.begin(), bytes.end());
    }
    bool CopiesLeft() const {
        const fs::path copies = folder_ / "board" / "board.board-images";
        return fs::exists(copies) && !fs::is_empty(copies);
    }
    const fs::path& Folder() const { return folder_; }
    const BoardSetup& Board() const { return board_; }

private:
    fs::path folder_;
    const BoardSetup& board_;
};

// Why the board after a normal run is not what the rule gives for the first
// controller's original image and `image`, with every controller running
// `version` (the image's); empty when it is. With
// `uninterrupted`, every flash must also be byte for byte the file the
// uninterrupted update left (what lies after the image is the controller's
// own business, not the carry-over's).
std::string CheckUpdated(const Trial& trial, const Outcome& outcome, const Bytes& image, const std::string& version,
                         const std::string& run, const std::vector<Bytes>* uninterrupted = nullptr) {
    if (!outcome.exited || outcome.exitCode != 0) return run + " ended with " + Describe(outcome);
    const BoardSetup& board = trial.Board();
    const Bytes expected = rule::Carry(rule::Carry(board.originals[0], board.imageA), image);
    for (std::size_t i = 0; i < board.controllers.size(); ++i) {
        const Bytes flash = trial.Flash(i);
        const std::string controller = "controller " + std::to_string(i);
        if (flash.size() < expected.size() || !std::equal(expected.begin(), expected.end(), flash.begin()))
            return "after " + run + " " + controller + "'s image is not the one the carry-over rule gives";
        if (uninterrupted != nullptr && flash != (*uninterrupted)[i])
            return "after " + run + " " + controller + "'s flash differs from the uninterrupted update's";
    }
    const Json state = trial.State();
    if (state.is_discarded()) return "no state report after " + run;
    for (const auto& controller : state["controllers"]) {
        if (controller["block_protected"] != true) return "a flash is left unprotected after " + run;
        if (controller["running_version"] != version)
            return "a controller runs " + controller["running_version"].dump() + " after " + run;
    }
    if (trial.CopiesLeft()) return "a saved copy is left after " + run;
    return {};
}

// ---- The points and their trials.

struct Point {
    std::optional<CutPoint> cut;
    std::optional<CutPoint> secondCut;  // during the recovery run
    bool rerunWithImageB = false;
    double killAt = 0;  // seconds after the start, for a kill
    std::size_t board = 0;
    std::string name;
};

// Runs the tool normally and checks what the rule expects; a run that starts
// with the first controller left without a valid image must say it took the
// saved copy.
std::string RecoverAndCheck(const Trial& trial) {
    const bool firstInvalid = rule::ValidImageLength(trial.Flash(0)) == 0;
    const std::size_t eventsBefore = trial.Events().size();
    trial.RemoveConfigurationFiles();
    trial.WriteScenario(std::nullopt, false);
    const BoardSetup& board = trial.Board();
    if (std::string problem = CheckUpdated(trial, trial.Run(0, "recovery.log"), board.imageA, board.versions[0],
                                           "the recovery", &board.uninterrupted);
        !problem.empty())
        return problem;
    if (firstInvalid && trial.Events().find(kTookTheCopy, eventsBefore) == std::string::npos)
        return "the first controller held no valid image, and the recovery did not say it took the saved copy";
    return {};
}

std::string CutRun(const Trial& trial, const CutPoint& cut, const char* logName) {
    trial.RemoveConfigurationFiles();
    trial.WriteScenario(cut, false);
    const Outcome outcome = trial.Run(0, logName);
    if (outcome.signal != SIGKILL) return std::string("the run was not cut at ") + cut.Name() + " (" + Describe(outcome) + ")";
    return {};
}

std::string TryPoint(const Point& point, const fs::path& folder, const fs::path& tool, double killScale,
                     const std::vector<BoardSetup>& boards) {
    const Trial trial(folder, tool, boards[point.board]);
    if (point.cut) {
        if (std::string problem = CutRun(trial, *point.cut, "cut.log"); !problem.empty()) return problem;
    } else {
        trial.WriteScenario(std::nullopt, false);
        Process process = trial.Start(killScale, "killed.log");
        std::this_thread::sleep_for(std::chrono::duration<double>(point.killAt));
        process.Kill();
        process.Wait();
    }
    if (point.secondCut) {
        if (std::string problem = CutRun(trial, *point.secondCut, "second-cut.log"); !problem.empty()) return problem;
    }
    if (std::string problem = RecoverAndCheck(trial); !problem.empty()) return problem;
    if (!point.rerunWithImageB) return {};
    trial.UseImage(trial.Board().imageB);
    return CheckUpdated(trial, trial.Run(0, "image-b.log"), trial.Board().imageB, trial.Board().versions[1],
                        "the update with another image");
}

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

// Runs the points on `jobs` threads, each in a tool folder of its own.
void TryPoints(const std::vector<Point>& points, int jobs, const fs::path& work, const fs::path& tool,
               double killScale, const std::vector<BoardSetup>& boards, Tally& tally) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int job = 0; job < std::max(1, jobs); ++job) {
        threads.emplace_back([&, job] {
            const fs::path folder = work / ("trial-" + std::to_string(job));
            for (std::size_t i = next++; i < points.size(); i = next++)
                tally.Add(points[i].name, TryPoint(points[i], folder, tool, killScale, boards));
        });
    }
    for (auto& thread : threads) thread.join();
}

// Every phase of the traced run: for each run of one code on one controller,
// its first command and its middle, counted per controller and code.
std::vector<CutPoint> PhasePoints(const Json& trace) {
    std::map<std::pair<std::string, std::string>, std::uint64_t> counted;
    std::vector<CutPoint> points;
    for (const auto& run : trace) {
        const std::string controller = run["controller"].get<std::string>();
        std::string code = run["code"].get<std::string>();
        if (code.rfind("0x", 0) == 0) code = code.substr(2);
        const std::uint64_t count = run["count"].get<std::uint64_t>();
        std::uint64_t& seen = counted[{controller, code}];
        points.push_back({controller, code, seen});
        if (count > 2) points.push_back({controller, code, seen + count / 2});
        seen += count;
    }
    return points;
}

// A sample of `wanted` points: first the cut that leaves the first
// controller erased but not written (the saved copy's path), then one point
// of every phase kind (a code on a controller; spread evenly when there are
// more kinds than room), then the rest spread evenly over all points.
std::vector<CutPoint> Sample(const std::vector<CutPoint>& all, std::size_t wanted) {
    if (wanted >= all.size()) return all;
    std::vector<bool> taken(all.size(), false);
    std::size_t count = 0;
    auto take = [&](std::size_t i) {
        if (taken[i] || count >= wanted) return;
        taken[i] = true;
        ++count;
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].controller == all[0].controller && all[i].code == "1E" && all[i].after > 0) {
            take(i);
            break;
        }
    }
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<std::size_t> firstOfKind;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (seen.insert({all[i].controller, all[i].code}).second) firstOfKind.push_back(i);
    const std::size_t kinds = std::min(firstOfKind.size(), wanted - count);
    for (std::size_t k = 0; k < kinds; ++k) take(firstOfKind[k * firstOfKind.size() / kinds]);
    const std::size_t rest = wanted - count;
    for (std::size_t k = 0; k < rest; ++k) {
        std::size_t i = (2 * k + 1) * all.size() / (2 * rest);
        while (taken[i]) i = (i + 1) % all.size();
        take(i);
    }
    std::vector<CutPoint> sample;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (taken[i]) sample.push_back(all[i]);
    return sample;
}

double SecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The uninterrupted update of one board, traced; it must already give what
// the rule expects. Nothing when it does not (said on stderr).
std::optional<Json> TraceUninterruptedUpdate(const fs::path& work, const fs::path& tool, BoardSetup& board,
                                             std::size_t index) {
    const Trial trial(work / ("reference-" + std::to_string(index)), tool, board);
    trial.WriteScenario(std::nullopt, true);
    const Outcome outcome = trial.Run(0, "run.log");
    if (std::string problem = CheckUpdated(trial, outcome, board.imageA, board.versions[0], "the uninterrupted update");
        !problem.empty()) {
        std::fprintf(stderr, "%s: %s (see %s)\n", board.name.c_str(), problem.c_str(),
                     (trial.Folder() / "run.log").c_str());
        return std::nullopt;
    }
    for (std::size_t i = 0; i < board.controllers.size(); ++i) board.uninterrupted.push_back(trial.Flash(i));
    Json state = trial.State();
    std::printf("%s: uninterrupted update: %llu mailbox commands in %zu runs of one command, %.2f s\n",
                board.name.c_str(), static_cast<unsigned long long>(state["mailbox_commands"].get<std::uint64_t>()),
                state["command_trace"].size(), outcome.seconds);
    return state["command_trace"];
}

// Cut points of every board; every third recovery is cut once more (at a
// point of another phase), every third run after a recovery updates again
// with another image.
std::vector<Point> CutPoints(const std::vector<std::vector<CutPoint>>& perBoard, const Options& options) {
    std::vector<Point> points;
    for (std::size_t b = 0; b < perBoard.size(); ++b) {
        const std::vector<CutPoint>& all = perBoard[b];
        const std::size_t wanted = options.all ? all.size() : static_cast<std::size_t>(std::max(1, options.cuts)) / perBoard.size();
        const std::vector<CutPoint> sample = Sample(all, wanted);
        for (std::size_t i = 0; i < sample.size(); ++i) {
            Point point;
            point.cut = sample[i];
            point.board = b;
            point.name = "board " + std::to_string(b + 1) + ", power cut after " + sample[i].Name();
            if (i % 3 == 1) {
                point.secondCut = sample[(i + sample.size() / 2) % sample.size()];
                point.name += ", again after " + point.secondCut->Name();
            }
            point.rerunWithImageB = i % 3 == 2;
            if (point.rerunWithImageB) point.name += ", then another image";
            points.push_back(point);
        }
    }
    return points;
}

std::vector<Point> KillPoints(const fs::path& work, const fs::path& tool, const std::vector<BoardSetup>& boards,
                              const Options& options) {
    std::vector<Point> kills;
    std::mt19937 random(options.seed);
    for (std::size_t b = 0; b < boards.size(); ++b) {
        const Trial timing(work / "timing", tool, boards[b]);
        timing.WriteScenario(std::nullopt, false);
        const double runSeconds = timing.Run(options.killScale, "timing.log").seconds;
        std::uniform_real_distribution<double> moment(0.0, runSeconds);
        for (int k = static_cast<int>(b); k < options.kills; k += static_cast<int>(boards.size())) {
            const double at = moment(random);
            char name[96];
            std::snprintf(name, sizeof name, "board %zu, kill -9 at %.3f s of %.3f s", b + 1, at, runSeconds);
            Point point;
            point.killAt = at;
            point.board = b;
            point.name = name;
            kills.push_back(point);
        }
    }
    return kills;
}

int RunMatrix(const Options& options) {
    const fs::path work = options.work.empty()
                              ? fs::temp_directory_path() / ("vlm318-crash-matrix-" + std::to_string(::getpid()))
                              : options.work;
    fs::create_directories(work);
    const fs::path tool = work / kToolName;
    fs::copy_file(options.tool, tool, fs::copy_options::overwrite_existing);
    const auto started = SteadyClock::now();
    std::vector<BoardSetup> boards = Boards();

    std::vector<std::vector<CutPoint>> perBoard;
    for (std::size_t b = 0; b < boards.size(); ++b) {
        std::optional<Json> trace = TraceUninterruptedUpdate(work, tool, boards[b], b);
        if (!trace) return 2;
        perBoard.push_back(PhasePoints(*trace));
    }

    const std::vector<Point> cuts = CutPoints(perBoard, options);
    Tally tally;
    const auto cutsStarted = SteadyClock::now();
    TryPoints(cuts, options.jobs, work, tool, options.killScale, boards, tally);
    const double cutSeconds = SecondsSince(cutsStarted);
    if (options.kills > 0) TryPoints(KillPoints(work, tool, boards, options), options.jobs, work, tool, options.killScale, boards, tally);

    std::size_t phases = 0;
    for (const auto& all : perBoard) phases += all.size();
    std::printf("%zu cut points of %zu in %.1f s (%.1f per second, %d jobs), %d kills\n", cuts.size(), phases,
                cutSeconds, cutSeconds > 0 ? static_cast<double>(cuts.size()) / cutSeconds : 0.0, options.jobs,
                options.kills);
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
