#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/EmulatedPciBus.h"
#include "emulator/EmulatedVlmController.h"

namespace vlm::emulator {

// A scenario file that cannot be used. The message names the file and the
// problem, ready to be shown; the application ends with a nonzero exit code.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The emulated board of a scenario file (docs/emulator.md): the PCI bus with
// its VLM318x controllers and other functions, the scenario's JSON document
// for the other emulated services, the write-back of flash contents and the
// state report.
class EmulatedBoard {
public:
    // Called for each controller's entry of the state report, to add fields.
    using ControllerStateHook = std::function<void(PciAddress, nlohmann::json& entry)>;
    // Called with the whole state report, to add fields of its own.
    using BoardStateHook = std::function<void(nlohmann::json& report)>;

    // An empty board with no scenario file (tests build it in code).
    EmulatedBoard();
    EmulatedBoard(const EmulatedBoard&) = delete;
    EmulatedBoard& operator=(const EmulatedBoard&) = delete;
    // Throws ScenarioError.
    static std::unique_ptr<EmulatedBoard> Load(const std::filesystem::path& scenarioFile);

    EmulatedPciBus& Bus() { return bus_; }
    // Throws std::invalid_argument when the address is taken or the
    // configuration is incomplete. `flashFile` empty: the flash is not saved.
    // Otherwise the file follows the flash from here on (a shared mapping of
    // the part's size, holding the configuration's contents); a file that
    // cannot be mapped (std::runtime_error is caught) is written by Save only.
    EmulatedVlmController& AddController(EmulatedControllerConfig config, std::filesystem::path flashFile = {});
    // `header`: configuration bytes by offset (the scenario's `config`).
    void AddFunction(PciAddress address, const PciIdentity& identity,
                     const std::map<std::uint16_t, std::vector<std::uint8_t>>& header = {});

    std::vector<EmulatedVlmController*> Controllers() const;
    EmulatedVlmController* Controller(PciAddress address) const;

    // The scenario as parsed, for the other emulated services; unknown keys
    // are theirs to read. An empty object for a board built in code.
    const nlohmann::json& Document() const { return document_; }
    const std::filesystem::path& ScenarioFile() const { return scenarioFile_; }
    // "<scenario without .json>.state.json" beside the scenario file.
    std::filesystem::path StateReportPath() const;

    // The power of the board fails just before the mailbox command number
    // `afterCommands` + 1 (counted over all controllers from 1, in the order
    // they were submitted): that command and every later one never take
    // effect, and `cut` runs once. By default it ends the process at once with
    // SIGKILL, as a machine losing power would: nothing else is written.
    // With a filter only the commands it matches count, and the power fails
    // just before matching command `afterCommands` + 1: so a cut can be put
    // into one phase of one controller whatever the order of the controllers.
    struct PowerCutFilter {
        std::optional<PciAddress> controller;
        std::optional<std::uint8_t> command;  // command code
    };
    void SetPowerCut(std::uint64_t afterCommands, std::function<void()> cut = {}, PowerCutFilter filter = {});
    // What the armed cut does (a scenario's power_cut arms one that ends this
    // process), keeping its count and filter.
    void SetPowerCutAction(std::function<void()> cut);
    // Mailbox commands submitted to the controllers so far (since power-on).
    std::uint64_t SubmittedCommands() const;
    // Configuration accesses fail for a while, as when the kernel answers
    // EIO: once `afterCommands` commands that the filter matches were
    // submitted, the next `accesses` configuration accesses to a controller
    // (only the filter's controller, when it names one) fail. Counted in
    // accesses, not in time, so a run meets the window at the same place
    // however fast it goes. On the in-process bus a failed read answers all
    // ones and a failed write is dropped, as the libpci backend gives such an
    // access to the tool; a server of the board that answers with an error of
    // its own calls LeaveConfigIoErrorsToServer and asks TakeConfigIoError.
    struct ConfigIoErrorWindow {
        std::uint64_t afterCommands = 0;
        std::uint64_t accesses = 0;
        PowerCutFilter filter;
    };
    void SetConfigIoErrors(ConfigIoErrorWindow window);
    // Whether this access to `address` fails; a failing one is counted
    // against the window.
    bool TakeConfigIoError(PciAddress address);
    void LeaveConfigIoErrorsToServer();
    // Records the order of the submitted commands for the state report's
    // "command_trace": runs of one command code on one controller.
    void TraceCommands(bool on);

    void AddControllerStateHook(ControllerStateHook hook);
    void AddBoardStateHook(BoardStateHook hook);
    nlohmann::json StateReport() const;

    // Makes each controller's flash file hold the flash (a file that follows
    // the flash is flushed to the disk; one that does not, or that was
    // replaced meanwhile, is written through a temporary file and a rename)
    // and then writes the state report the same way, so a file is either the
    // old or the new one. Returns what could not be written, one line each;
    // empty when everything was. Without a scenario file only the flash files
    // are written.
    std::string Save() const;

private:
    struct ControllerSlot {
        std::shared_ptr<EmulatedVlmController> controller;
        std::filesystem::path flashFile;
        std::shared_ptr<FlashFileMapping> mapping;  // while the file follows the flash
    };
    struct PowerState {
        std::mutex mutex;
        std::uint64_t submitted = 0;
        std::optional<std::uint64_t> cutAfter;
        PowerCutFilter cutFilter;
        std::uint64_t matched = 0;  // commands that count towards the cut
        std::function<void()> cut;
        bool off = false;
        bool tracing = false;
        nlohmann::json trace = nlohmann::json::array();
        std::optional<ConfigIoErrorWindow> ioErrors;
        std::uint64_t ioErrorMatched = 0;  // commands that count towards the window
        std::uint64_t ioErrorsTaken = 0;
    };

    static void AddToTrace(PowerState& power, PciAddress address, std::uint8_t code);
    static bool Matches(const PowerCutFilter& filter, PciAddress address, std::optional<std::uint8_t> code);

    bool PowerOnForDoorbell(PciAddress address);

    std::filesystem::path scenarioFile_;
    nlohmann::json document_ = nlohmann::json::object();
    EmulatedPciBus bus_;
    std::vector<ControllerSlot> controllers_;
    std::vector<ControllerStateHook> controllerHooks_;
    std::vector<BoardStateHook> boardHooks_;
    std::unique_ptr<PowerState> power_ = std::make_unique<PowerState>();
    // Read on every access: only a board with a window takes the lock.
    std::atomic<bool> ioErrorsArmed_{false};
    std::atomic<bool> busFailsIoErrors_{true};
};

// Writes `bytes` to `path` through a temporary file in the same folder and a
// rename. Returns the problem, empty on success.
std::string WriteFileAtomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vlm::emulator
