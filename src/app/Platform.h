#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/ControllerIo.h"
#include "diag/EventLog.h"
#include "platform/Clock.h"
#include "platform/DeviceManager.h"
#include "platform/FirmwareTables.h"
#include "platform/PciConfigSpace.h"
#include "platform/ShutdownInhibitor.h"
#include "platform/SystemServices.h"
#include "platform/UsbTopology.h"
#include "upgrade/SavedBoardImage.h"

namespace vlm {

// What the machine offers the tool: the real Linux facilities, or the emulated
// board of a scenario file. main() picks one; nothing else knows which.
struct Platform {
    PciConfigSpace* pci = nullptr;
    ControllerIo* io = nullptr;  // the controller I/O library over `pci`
    Clock* clock = nullptr;
    DeviceManager* devices = nullptr;
    UsbTopology* usb = nullptr;
    SystemServices* system = nullptr;
    FirmwareTables* firmwareTables = nullptr;
    // Held while a flash is written; none: the machine is not kept up.
    ShutdownInhibitor* inhibitor = nullptr;
    // Where the board image is saved before a flash is erased: a folder of
    // the machine's own, or one beside the scenario file.
    SavedBoardImages* savedBoardImages = nullptr;
    std::unique_ptr<EventSink> eventSink;
    // Run once when the process ends in an orderly way (the emulated board
    // writes its flash files and state report here).
    std::function<void()> onProcessEnd;
    // Whether pauses of this platform may be scaled (emulated board only).
    bool emulated = false;

    // Keeps an object alive as long as the platform; one object may serve
    // several of the pointers above.
    template <class T>
    T* Own(std::shared_ptr<T> object) {
        T* raw = object.get();
        owned_.push_back(std::move(object));
        return raw;
    }

private:
    std::vector<std::shared_ptr<void>> owned_;
};

// The real machine: libpci, sysfs, /proc, the journal, systemd.
std::unique_ptr<Platform> MakeLinuxPlatform();
// The emulated board of a scenario file. Throws std::runtime_error with a
// message naming the file and the problem when the scenario cannot be used.
// Without a clock, pauses are scaled by VLM318_TIME_SCALE; events go to
// "<scenario>.events.log" unless a sink is given.
// The folder of the saved board images of an emulated board:
// "<scenario without .json>.board-images" beside the scenario file.
std::string EmulatedSavedImageFolder(const std::string& scenarioPath);
std::unique_ptr<Platform> MakeEmulatedPlatform(const std::string& scenarioPath, std::shared_ptr<Clock> clock = nullptr,
                                               std::unique_ptr<EventSink> eventSink = nullptr);

}  // namespace vlm
