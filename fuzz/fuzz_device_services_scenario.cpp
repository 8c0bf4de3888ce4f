// The device-services keys of a scenario file, and the emulated services built
// from whatever they accept, driven through every operation.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "devices/ProgramInstances.h"
#include "devices/UsbPortCheck.h"
#include "devices/XhciDeviceState.h"
#include "devices/XhciInterfaces.h"
#include "platform/emulated/EmulatedDeviceServices.h"

namespace {

// Turns the input into a scenario, lists its functions as hosts and runs the device operations on
// the services built from it. No result is compared, so what it can find is a crash, a hang or a
// sanitizer report. NoBoxes answers at once, so no operation waits for a user.
class NoBoxes final : public vlm::MessageBoxes {
public:
    vlm::BoxAnswer ShowBox(const vlm::BoxRequest&) override { return vlm::BoxAnswer::Ok; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With exceptions off, malformed JSON gives a discarded value instead of a throw.
    nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    vlm::DeviceServicesScenario scenario;
    std::string error;
    if (!vlm::ParseDeviceServicesScenario(document, scenario, error)) return 0;
    vlm::CUtility utility;
    for (const auto& function : scenario.functions) {
        // A scenario may list more functions than Hosts can hold; the rest are left out.
        if (utility.ucHostCount == vlm::kMaxHosts) break;
        vlm::HostInfo& host = utility.Hosts[utility.ucHostCount++];
        host.ucBus = function.address.bus;
        host.ucDevice = function.address.device;
        host.ucFunction = function.address.function;
    }
    // The scenario is moved away here, so the hosts are filled in before.
    vlm::EmulatedDeviceServices board(std::move(scenario), 1);
    NoBoxes boxes;
    vlm::FindXhciInterfaces(utility, board, boxes);
    vlm::CheckUsbDevicesOnHosts(utility, board);
    vlm::ManualClock clock;
    vlm::XhciDeviceStateService states(board, clock);
    states.SetXhciDeviceState(vlm::DeviceStateAction::Disable, 3, 0, 0);
    states.SetXhciDeviceState(vlm::DeviceStateAction::Enable, 0, 0, 0);
    vlm::KeepSingleInstance(board);
    (void)board.ReadRawSmbiosTable();
    (void)board.StateReport().dump();
    return 0;
}
