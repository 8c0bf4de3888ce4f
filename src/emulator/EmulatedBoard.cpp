/*
 * Joins the emulated PCI bus, its controllers and their flash files into one board. On an open bus
 * each configuration access asks the board whether it fails, and a nonzero doorbell write then
 * asks whether the command may take effect. The answers come from counters in one PowerState, kept
 * under its mutex, so a command moves the power cut, the error window and the trace forward
 * together. StateReport gathers the figures as JSON, and Save writes the flash files before that
 * report.
 */
#include "emulator/EmulatedBoard.h"

#include "controller/MailboxRegisters.h"
#include "platform/OwnFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vlm::emulator {

namespace {

void KillThisProcess() {
    // The flash files are shared mappings: what the flash held is already in
    // them. Nothing else may be written, as at a real power loss.
    ::kill(::getpid(), SIGKILL);
    // Never returns, so the command being submitted cannot go on to change the flash while the
    // signal takes effect.
    for (;;) ::pause();
}

}  // namespace

EmulatedBoard::EmulatedBoard() {
    // Both hooks capture `this`; that holds because the board owns the bus and can be neither
    // copied nor moved.
    bus_.SetDoorbellHook([this](PciAddress address) { return PowerOnForDoorbell(address); });
    // The flag is tested first because TakeConfigIoError uses up one access of the window. If a
    // server asks for itself, calling it here too would count the same access twice.
    bus_.SetAccessFailureHook(
        [this](PciAddress address) { return busFailsIoErrors_.load() && TakeConfigIoError(address); });
}

EmulatedVlmController& EmulatedBoard::AddController(EmulatedControllerConfig config,
                                                    std::filesystem::path flashFile) {
    // Copied out now, because `config` is moved from before the address is needed again for
    // Attach.
    PciAddress address = config.address;
    // Attach would refuse a duplicate too, but only after the flash file had been opened; checking
    // here leaves the file alone.
    if (bus_.Function(address) != nullptr)
        throw std::invalid_argument("PCI address " + FormatPciAddress(address) + " is already used");
    std::shared_ptr<FlashFileMapping> mapping;
    if (!flashFile.empty() && config.part != nullptr) {
        try {
            mapping = FlashFileMapping::Open(flashFile, config.part->Size());
        } catch (const std::runtime_error&) {
            // Save reports the file; the flash works in memory meanwhile.
        }
    }
    // The controller and the slot share the mapping: one keeps the flash in it, the other lets
    // Save flush it.
    config.flashFile = mapping;
    auto controller = std::make_shared<EmulatedVlmController>(std::move(config));
    bus_.Attach(address, controller);
    // Reached only when Attach did not throw, so each slot belongs to a controller on the bus. The
    // returned reference survives growth of the vector, which moves the shared pointers and not
    // the controllers.
    controllers_.push_back(ControllerSlot{controller, std::move(flashFile), std::move(mapping)});
    return *controller;
}

// Counting starts afresh here: matching commands submitted before this call do not bring the cut
// nearer. A board whose power is already off stays off.
void EmulatedBoard::SetPowerCut(std::uint64_t afterCommands, std::function<void()> cut, PowerCutFilter filter) {
    std::lock_guard lock(power_->mutex);
    power_->cutAfter = afterCommands;
    power_->cutFilter = filter;
    power_->matched = 0;
    power_->cut = cut ? std::move(cut) : std::function<void()>(KillThisProcess);
}

// Unlike SetPowerCut this puts in no default, so `cut` must hold a function.
void EmulatedBoard::SetPowerCutAction(std::function<void()> cut) {
    std::lock_guard lock(power_->mutex);
    power_->cut = std::move(cut);
}

std::uint64_t EmulatedBoard::SubmittedCommands() const {
    std::lock_guard lock(power_->mutex);
    return power_->submitted;
}

// An unset filter field matches everything. `code` is dereferenced only when the filter names a
// command, so the caller must have read the code in that case.
bool EmulatedBoard::Matches(const PowerCutFilter& filter, PciAddress address, std::optional<std::uint8_t> code) {
    return (!filter.controller || *filter.controller == address) && (!filter.command || *filter.command == *code);
}

// Runs before the doorbell write reaches the controller; false makes the bus drop that write. The
// cut is tested before counting: with `cutAfter` 2, matching commands one and two see `matched` 0
// and 1 and pass, and the third sees 2 and is refused.
bool EmulatedBoard::PowerOnForDoorbell(PciAddress address) {
    if (Controller(address) == nullptr) return true;  // only controllers take commands
    std::lock_guard lock(power_->mutex);
    if (power_->off) return false;
    const PowerCutFilter& filter = power_->cutFilter;
    const bool ioFilterWantsCode = power_->ioErrors && power_->ioErrors->filter.command;
    // Reading the command register is an access of its own: only when needed.
    std::optional<std::uint8_t> code;
    // Goes to the function directly. A read through the bus would be tallied as an access and
    // would ask TakeConfigIoError, which locks the mutex already held here.
    if (filter.command || power_->tracing || ioFilterWantsCode)
        code = mailbox::CommandCode(bus_.Function(address)->ReadDword(mailbox::kCommand));
    const bool counts = Matches(filter, address, code);
    if (power_->cutAfter && counts && power_->matched >= *power_->cutAfter) {
        // Set before the action runs, so that when `cut` returns, as a test's may, later doorbells
        // are still refused.
        power_->off = true;
        // Called with the power mutex held: the action must not call SubmittedCommands,
        // StateReport or anything else here that takes that lock.
        power_->cut();
        return false;
    }
    ++power_->submitted;
    if (counts) ++power_->matched;
    // The doorbell's own access was checked before this count, so the window can open with the
    // next access at the earliest.
    if (power_->ioErrors && Matches(power_->ioErrors->filter, address, code)) ++power_->ioErrorMatched;
    if (power_->tracing) AddToTrace(*power_, address, *code);
    return true;
}

// Replaces an earlier window and restarts both of its counters, so commands submitted before this
// call do not count.
void EmulatedBoard::SetConfigIoErrors(ConfigIoErrorWindow window) {
    std::lock_guard lock(power_->mutex);
    power_->ioErrors = window;
    power_->ioErrorMatched = 0;
    power_->ioErrorsTaken = 0;
    ioErrorsArmed_ = true;
}

// With `afterCommands` 3 and `accesses` 2, nothing fails until the third matching command; the
// next two accesses to a controller fail, and `ioErrorsTaken` then closes the window. Accesses to
// functions that are not controllers never fail here.
bool EmulatedBoard::TakeConfigIoError(PciAddress address) {
    if (!ioErrorsArmed_.load()) return false;
    if (Controller(address) == nullptr) return false;
    std::lock_guard lock(power_->mutex);
    const std::optional<ConfigIoErrorWindow>& window = power_->ioErrors;
    if (!window || power_->ioErrorMatched < window->afterCommands || power_->ioErrorsTaken >= window->accesses)
        return false;
    // Tested before counting, so other controllers do not use up the window. The filter's command
    // code plays no part here: it only selects which commands open the window.
    if (window->filter.controller && *window->filter.controller != address) return false;
    ++power_->ioErrorsTaken;
    return true;
}

void EmulatedBoard::LeaveConfigIoErrorsToServer() { busFailsIoErrors_ = false; }

// Switching off keeps the recorded runs, but StateReport lists them only while tracing is on.
void EmulatedBoard::TraceCommands(bool on) {
    std::lock_guard lock(power_->mutex);
    power_->tracing = on;
}

// Extends the last run or starts a new one; the caller holds the power mutex and has already
// counted the command. Codes A, A, B, A on one controller, traced from the start, give three
// entries with `first` 1, 3, 4 and `count` 2, 1, 1. A command to another controller in between
// also ends a run.
void EmulatedBoard::AddToTrace(PowerState& power, PciAddress address, std::uint8_t code) {
    const std::string controller = FormatPciAddress(address);
    const std::string codeText = FormatCommandCode(code);
    if (!power.trace.empty()) {
        nlohmann::json& last = power.trace.back();
        if (last["controller"] == controller && last["code"] == codeText) {
            last["count"] = last["count"].get<std::uint64_t>() + 1;
            return;
        }
    }
    // "first" is the command's number, counted from 1 over all controllers.
    power.trace.push_back({{"controller", controller}, {"code", codeText}, {"first", power.submitted}, {"count", 1}});
}

void EmulatedBoard::AddFunction(PciAddress address, const PciIdentity& identity,
                                const std::map<std::uint16_t, std::vector<std::uint8_t>>& header) {
    bus_.Attach(address, std::make_shared<ForeignPciFunction>(identity, header));
}

// The pointers are borrowed; the board keeps ownership.
std::vector<EmulatedVlmController*> EmulatedBoard::Controllers() const {
    std::vector<EmulatedVlmController*> result;
    for (const auto& slot : controllers_) result.push_back(slot.controller.get());
    return result;
}

EmulatedVlmController* EmulatedBoard::Controller(PciAddress address) const {
    for (const auto& slot : controllers_) {
        if (slot.controller->Address() == address) return slot.controller.get();
    }
    return nullptr;
}

std::filesystem::path EmulatedBoard::StateReportPath() const {
    if (scenarioFile_.empty()) return {};
    std::filesystem::path path = scenarioFile_;
    // Only the last extension is replaced: "a.b.json" becomes "a.b.state.json".
    return path.replace_extension(".state.json");
}

void EmulatedBoard::AddControllerStateHook(ControllerStateHook hook) { controllerHooks_.push_back(std::move(hook)); }

void EmulatedBoard::AddBoardStateHook(BoardStateHook hook) { boardHooks_.push_back(std::move(hook)); }

nlohmann::json EmulatedBoard::StateReport() const {
    nlohmann::json report;
    report["scenario"] = scenarioFile_.string();
    report["driver_loaded"] = bus_.IsOpen();
    report["driver_loads"] = bus_.OpenCount();
    report["config_accesses"] = bus_.TotalAccessCount();
    {
        // The lock covers only the power figures and is released before the hooks run, so a hook
        // may call SubmittedCommands.
        std::lock_guard lock(power_->mutex);
        report["mailbox_commands"] = power_->submitted;
        if (power_->tracing) report["command_trace"] = power_->trace;
        if (power_->ioErrors) report["config_io_errors"] = power_->ioErrorsTaken;
    }
    nlohmann::json controllers = nlohmann::json::array();
    for (const auto& slot : controllers_) {
        nlohmann::json entry = slot.controller->StateReport();
        entry["config_accesses"] = bus_.AccessCount(slot.controller->Address());
        if (!slot.flashFile.empty()) entry["flash"]["file"] = slot.flashFile.string();
        // Hooks run after the standard fields are in, so they can read or replace them.
        for (const auto& hook : controllerHooks_) hook(slot.controller->Address(), entry);
        controllers.push_back(std::move(entry));
    }
    report["controllers"] = std::move(controllers);
    for (const auto& hook : boardHooks_) hook(report);
    return report;
}

// A failure is noted and the loop goes on, so one unwritable file does not keep the others from
// being saved.
std::string EmulatedBoard::Save() const {
    std::string problems;
    auto note = [&problems](const std::string& problem) {
        if (problem.empty()) return;
        if (!problems.empty()) problems += '\n';
        problems += problem;
    };
    for (const auto& slot : controllers_) {
        if (slot.flashFile.empty()) continue;
        // If the path now names another file, a flush would reach only the old one, so the
        // contents are written out in full below.
        if (slot.mapping && slot.mapping->PathStillNamesTheFile()) {
            note(slot.mapping->Flush());
            continue;
        }
        auto flash = slot.controller->FlashContents();
        note(WriteFileAtomically(slot.flashFile, std::string(flash.begin(), flash.end())));
    }
    if (!scenarioFile_.empty()) note(WriteFileAtomically(StateReportPath(), StateReport().dump(2) + "\n"));
    return problems;
}

std::string WriteFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary sits beside the target because a rename cannot cross file systems, and the
    // process number keeps two processes from sharing one name.
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    // Whatever someone left under the temporary name (a link, a FIFO) goes;
    // the file is then made anew and never followed.
    (void)::unlink(temporary.c_str());
    std::string problem;
    const int fd = OpenRegularFile(temporary.string(), O_WRONLY | O_CREAT | O_EXCL, 0644, problem);
    if (fd < 0) return path.string() + ": cannot be written (" + problem + ")";
    const bool written = WriteAllBytes(fd, bytes);
    // Saved at once, since close and unlink may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    if (!written) {
        (void)::unlink(temporary.c_str());
        return path.string() + ": cannot be written (" + std::strerror(error) + ")";
    }
    std::error_code renameError;
    // Until this succeeds the old file at `path` is untouched; every failure path removes the
    // temporary instead.
    std::filesystem::rename(temporary, path, renameError);
    if (renameError) {
        (void)::unlink(temporary.c_str());
        return path.string() + ": cannot be replaced (" + renameError.message() + ")";
    }
    return {};
}

}  // namespace vlm::emulator
