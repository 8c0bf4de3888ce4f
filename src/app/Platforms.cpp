/*
 * Builds the Platform a run works with, either over the machine's own facilities or over an
 * emulated board read from a scenario file. Both builders hand their objects to Own and fill the
 * plain pointers from it; an object built on a reference to another needs that other one to be
 * owned as well. In the emulated case one services object stands behind several pointers, and the
 * run's files take names derived from the scenario path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/Platform.h"
#include "controller/VlmIoLibrary.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/TimeScale.h"
#include "platform/OwnFiles.h"
#include "platform/emulated/BoardRunJournal.h"
#include "platform/emulated/DeviceServicesScenario.h"
#include "platform/emulated/EmulatedDeviceServices.h"
#include "platform/linux/JournalEventSink.h"
#include "platform/linux/LibPciConfigSpace.h"
#include "platform/linux/LinuxSystemServices.h"
#include "platform/linux/LogindInhibitor.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SysfsDeviceManager.h"
#include "platform/linux/SysfsFirmwareTables.h"
#include "platform/linux/SysfsUsbTopology.h"
#include "ui/UnattendedLines.h"

namespace vlm {

namespace {

// Events of an emulated run go to a file beside the scenario, so a demo or an
// end-to-end test can read them without a journal.
class FileEventSink final : public EventSink {
public:
    explicit FileEventSink(std::string path) : path_(std::move(path)) {}
    ~FileEventSink() override { CloseFile(); }
    // The argument is ignored, since the path was fixed at construction. Opening again first
    // closes the earlier file, and appending keeps the events already in it.
    bool Open(const std::string&) override {
        std::lock_guard lock(mutex_);
        CloseFile();
        std::string problem;
        fd_ = OpenRegularFile(path_, O_WRONLY | O_CREAT | O_APPEND, 0644, problem);
        return fd_ >= 0;
    }
    void Close() override {
        std::lock_guard lock(mutex_);
        CloseFile();
    }
    bool Write(const EventRecord& record) override {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return false;
        const std::string line = LineOf(record);
        // The line goes out in one write on an appending descriptor, so processes sharing the file
        // do not overwrite each other's lines; a partial write counts as a failure.
        return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

private:
    // A structured record is one JSON object on its line, as the journal
    // would give it (journalctl -o json).
    static std::string LineOf(const EventRecord& record) {
        if (record.fields.empty()) return record.text + '\n';
        nlohmann::json object = {{"MESSAGE", record.text}, {"MESSAGE_ID", record.messageId}};
        for (const auto& [name, value] : record.fields) object[name] = value;
        // The indent of -1 keeps the object on one line, and the replace handler substitutes
        // invalid UTF-8 where the default handler would throw.
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    }

    // Takes no lock itself: Open and Close call it with mutex_ already held, and std::mutex must
    // not be locked twice by one thread. The reset to -1 makes a repeated call harmless.
    void CloseFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string path_;
    std::mutex mutex_;
    int fd_ = -1;
};

// For "/tmp/board.json", 15 characters long, the comparison starts at position 10 and "/tmp/board"
// is returned. Case matters, and a path that is just ".json" comes back whole.
std::string WithoutJsonSuffix(const std::string& path) {
    const std::string suffix = ".json";
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return path.substr(0, path.size() - suffix.size());
    return path;
}

}  // namespace

std::string EmulatedSavedImageFolder(const std::string& scenarioPath) {
    return WithoutJsonSuffix(scenarioPath) + ".board-images";
}

std::unique_ptr<Platform> MakeLinuxPlatform() {
    auto platform = std::make_unique<Platform>();
    Platform& p = *platform;
    p.clock = p.Own(std::make_shared<RealClock>());
    p.pci = p.Own(std::make_shared<LibPciConfigSpace>());
    p.io = p.Own(std::make_shared<VlmIoLibrary>(*p.pci, *p.clock));
    p.devices = p.Own(std::make_shared<SysfsDeviceManager>());
    p.usb = p.Own(std::make_shared<SysfsUsbTopology>());
    CommandRunner* runner = p.Own(std::make_shared<PosixCommandRunner>());
    SystemServices* system = p.system = p.Own(std::make_shared<LinuxSystemServices>(*runner));
    p.firmwareTables = p.Own(std::make_shared<SysfsFirmwareTables>());
    p.savedBoardImages = p.Own(std::make_shared<SavedBoardImages>(kSavedBoardImageFolder));
    p.eventSink = std::make_unique<JournalEventSink>();
    p.inhibitor = p.Own(std::make_shared<LogindInhibitor>());
    // Captures a bare pointer, so it has to run while the platform still exists.
    p.onProcessEnd = [system] { system->RemoveOwnMarks(); };
    return platform;
}

std::unique_ptr<Platform> MakeEmulatedPlatform(const std::string& scenarioPath, std::shared_ptr<Clock> clock,
                                               std::unique_ptr<EventSink> eventSink) {
    std::shared_ptr<emulator::EmulatedBoard> board = emulator::EmulatedBoard::Load(scenarioPath);
    DeviceServicesScenario scenario;
    std::string error;
    if (!ParseDeviceServicesScenario(board->Document(), scenario, error))
        throw std::runtime_error(scenarioPath + ": " + error);
    // Demos and tests never keep the developer's machine up, unless asked to.
    const bool inhibitShutdown = scenario.inhibitShutdown;
    // The runs of this board on this machine register beside the scenario
    // file, and its controller lock is a lock on the scenario file itself.
    auto runner = std::make_shared<PosixCommandRunner>();
    // The scenario path is made absolute, so it names the same file even if the working directory
    // changes later.
    auto runs = std::make_shared<LinuxSystemServices>(
        *runner, "/", WithoutJsonSuffix(scenarioPath) + ".run",
        InstanceScope{true, std::filesystem::absolute(scenarioPath)});
    // The scenario is moved away here, which is why inhibitShutdown was copied out of it before.
    auto services =
        std::make_shared<EmulatedDeviceServices>(std::move(scenario), static_cast<ProcessId>(getpid()), runs);
    // The device services and the PCI access built further down share this one journal.
    auto journal = std::make_shared<const BoardRunJournal>(WithoutJsonSuffix(scenarioPath) + ".runs.log");
    services->SetRunJournal(journal);
    // The hook holds a shared pointer, so the services live as long as the board can call it. The
    // update replaces keys the entry already has.
    board->AddControllerStateHook([services](PciAddress address, nlohmann::json& entry) {
        entry.update(services->ControllerStateReport(address));
    });
    board->AddBoardStateHook([services](nlohmann::json& report) { report.update(services->TopLevelStateReport()); });

    auto platform = std::make_unique<Platform>();
    Platform& p = *platform;
    p.emulated = true;
    if (!clock) {
        emulator::TimeScaleSetting scale = emulator::TimeScaleFromEnvironment();
        WriteStandardErrorLines(scale.warning);
        clock = std::make_shared<ScaledClock>(scale.scale);
    }
    p.clock = p.Own(std::move(clock));
    // The board and the runner fill no pointer of the platform, but the PCI access uses the
    // board's bus and runs was built on the runner.
    p.Own(board);
    p.Own(runner);
    p.pci = p.Own(std::make_shared<JournalingPciConfigSpace>(board->Bus(), journal));
    p.io = p.Own(std::make_shared<VlmIoLibrary>(*p.pci, *p.clock));
    EmulatedDeviceServices* s = p.Own(services);
    p.devices = s;
    p.usb = s;
    p.system = s;
    p.firmwareTables = s;
    if (inhibitShutdown) p.inhibitor = p.Own(std::make_shared<LogindInhibitor>());
    p.savedBoardImages = p.Own(std::make_shared<SavedBoardImages>(EmulatedSavedImageFolder(scenarioPath)));
    p.eventSink = eventSink ? std::move(eventSink)
                            : std::make_unique<FileEventSink>(WithoutJsonSuffix(scenarioPath) + ".events.log");
    // Saving comes before the marks are removed, so this run's marks are still there while its
    // files are written.
    p.onProcessEnd = [board, services] {
        std::string problems = board->Save();
        WriteStandardErrorLines(problems);
        services->RemoveOwnMarks();
    };
    return platform;
}

}  // namespace vlm
