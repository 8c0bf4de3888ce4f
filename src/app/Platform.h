#pragma once

#include <functional>
#include <memory>
#include <string>

#include "controller/ControllerIo.h"
#include "diag/EventLog.h"
#include "platform/Clock.h"
#include "platform/DeviceManager.h"
#include "platform/FirmwareTables.h"
#include "platform/PciConfigSpace.h"
#include "platform/SystemServices.h"
#include "platform/UsbTopology.h"

namespace vlm {

// What the machine offers the tool: the real Linux facilities, or the emulated
// board of a scenario file. main() picks one; nothing else knows which.
struct Platform {
    std::unique_ptr<PciConfigSpace> pci;
    std::unique_ptr<ControllerIo> io;  // the controller I/O library over `pci`
    std::unique_ptr<Clock> clock;
    std::unique_ptr<DeviceManager> devices;
    std::unique_ptr<UsbTopology> usb;
    std::unique_ptr<SystemServices> system;
    std::unique_ptr<FirmwareTables> firmwareTables;
    std::unique_ptr<EventSink> eventSink;
    // Run once when the process ends in an orderly way (the emulated board
    // writes its flash files and state report here).
    std::function<void()> onProcessEnd;
};

}  // namespace vlm
