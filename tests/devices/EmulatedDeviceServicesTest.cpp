/*
 * Drives an emulated board through the instance, USB, driver, restart and SMBIOS functions and
 * checks what it reports afterwards. A board starts as a JSON scenario: the parser turns it into a
 * DeviceServicesScenario or refuses it with an error that names the place, and
 * EmulatedDeviceServices answers from the result. The board keeps state, so the order of calls
 * matters: a disabled controller loses its interface and its USB tree, and the counts of disables,
 * enables, binds and rescans grow with the calls. The last tests give the parser documents it must
 * refuse.
 */
#include "platform/emulated/EmulatedDeviceServices.h"

#include <gtest/gtest.h>

#include "Fakes.h"
#include "devices/ProgramInstances.h"
#include "devices/UsbPortCheck.h"
#include "devices/XhciDeviceState.h"
#include "devices/XhciInterfaces.h"

namespace vlm {
namespace {

using nlohmann::json;

// The example of docs/device-services.md.
const char* kExampleScenario = R"({
  "controllers": [
    { "bus": 3, "device": 0, "function": 0,
      "description": "Velmont XHCI Controller",
      "usb": [
        { "ports": 4, "devices": [
            { "port": 1, "name": "keyboard" },
            { "port": 2, "hub": true, "ports": 4, "devices": [
                { "port": 3, "hub": true, "ports": 2, "devices": [ { "port": 1, "name": "stick" } ] } ] },
            { "port": 3, "name": "camera", "configured": false } ] },
        { "ports": 2 } ] },
    { "bus": 4, "device": 0, "function": 0 }
  ],
  "functions": [
    { "bus": 0, "device": 20, "function": 0, "vendor_id": "8086", "device_id": "1e31",
      "description": "USB xHCI Compliant Host Controller", "usb": [ { "ports": 4 } ] }
  ],
  "smbios": { "major": 3, "minor": 2,
              "system": { "manufacturer": "Velmont", "product_name": "Test Rig" },
              "baseboard": { "manufacturer": "Velmont Boards", "product": "VB-318 Pro" } },
  "instances": [ { "pid": 4100, "name": "VLM318FWUpdate", "writing": false }, { "self": true } ],
  "restart_privilege": true
})";

// The check is an EXPECT because ASSERT returns without a value, which a function with a result
// cannot do. After a refused document the board is still built, but the test is already marked as
// failed. The ownPid given here yields to a "pid" in the scenario's "self" entry.
std::unique_ptr<EmulatedDeviceServices> Load(const json& document, ProcessId ownPid = 5000) {
    DeviceServicesScenario scenario;
    std::string error;
    EXPECT_TRUE(ParseDeviceServicesScenario(document, scenario, error)) << error;
    return std::make_unique<EmulatedDeviceServices>(scenario, ownPid);
}

// One board goes through all the steps in order, and the counts read near the end add up what the
// steps before them did. Instance 4100 is listed ahead of the "self" entry and is not writing, so
// it is ended and this process goes on.
TEST(EmulatedDeviceServices, ExampleScenarioServesTheWholeRun) {
    auto board = Load(json::parse(kExampleScenario));
    EXPECT_EQ(KeepSingleInstance(*board).action, SingleInstanceAction::EndedOther);
    CUtility utility;
    utility.ucHostCount = 2;
    utility.Hosts[0].ucBus = 3;
    utility.Hosts[1].ucBus = 4;
    test::RecordingMessageBoxes boxes;
    FindXhciInterfaces(utility, *board, boxes);
    EXPECT_EQ(utility.Hosts[0].strInterfacePath, "emulated:0000:03:00.0");
    EXPECT_EQ(utility.Hosts[0].strDeviceDesc, "Velmont XHCI Controller");
    EXPECT_EQ(utility.Hosts[1].strInterfacePath, "");  // no description, no interface

    // Has to come before the disabling below, after which the controller on bus 3 has no USB tree
    // to look through.
    CheckUsbDevicesOnHosts(utility, *board);
    EXPECT_EQ(utility.UsbDevicePresent.load(), 1);

    ManualClock clock;
    XhciDeviceStateService states(*board, clock);
    // A full address reaches one controller only: the one on bus 4 still reports zero disables
    // further down.
    states.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    // A disabled controller shows no interface and no USB tree.
    EXPECT_EQ(board->ListHostControllerInterfaces().size(), 1u);
    EXPECT_FALSE(board->RootHubs("emulated:0000:03:00.0").has_value());
    // With zeros for the address both controllers are enabled: bus 4 reports one enable although
    // it was never disabled. The entry under "functions" is not touched and stays at zero.
    states.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
    EXPECT_TRUE(RescanDevices(*board));
    EXPECT_TRUE(RestartComputer(*board));

    EXPECT_EQ(board->ControllerStateReport({3, 0, 0}),
              json::parse(R"({"device_enabled": true, "device_disables": 1, "device_enables": 1, "driver_binds": 0})"));
    EXPECT_EQ(board->ControllerStateReport({4, 0, 0}),
              json::parse(R"({"device_enabled": true, "device_disables": 0, "device_enables": 1, "driver_binds": 0})"));
    // An address that the scenario does not have gives an empty object, not an error.
    EXPECT_EQ(board->ControllerStateReport({9, 0, 0}), json::object());
    json top = board->TopLevelStateReport();
    EXPECT_EQ(top["restart_requested"], true);
    EXPECT_EQ(top["device_rescans"], 1);
    EXPECT_EQ(top["ended_instances"], json::array({4100}));
    // The key is written in hexadecimal, so device 20 of the scenario appears as 14.
    EXPECT_EQ(top["functions"]["00:14.0"]["device_enables"], 0);
    EXPECT_EQ(board->StateReport()["controllers"]["03:00.0"]["device_disables"], 1);

    auto raw = board->ReadRawSmbiosTable();
    // The header takes eight bytes, so a larger size means that structures follow it. This is an
    // ASSERT because the next lines index into raw.
    ASSERT_GT(raw.size(), 8u);
    EXPECT_EQ(raw[1], 3);
    EXPECT_EQ(raw[2], 2);
    std::string text(raw.begin(), raw.end());
    // The length is given because the text contains zero bytes: 14 characters and a zero, then 10
    // characters and a zero, make 26. Without it the search text would stop after "Velmont Boards"
    // and the product would go unchecked.
    EXPECT_NE(text.find(std::string("Velmont Boards\0VB-318 Pro\0", 26)), std::string::npos);
}

// The driver faults of a function: the binding read back after each step.
TEST(EmulatedDeviceServices, DriverFaultsActOnTheBindingReadBack) {
    // Each row takes one controller through disable, enable and bind. With "unbind_refused" the
    // driver stays bound through the disable. With "probe_fails" the enable leaves it unbound, and
    // the explicit bind attaches it. "bind_fails" alone changes nothing, because the enable has
    // already bound the driver and no bind is made.
    struct Case {
        const char* key;  // nullptr: no fault
        bool boundAfterDisable, boundAfterEnable, boundAfterBind;
        unsigned binds;
    };
    const Case cases[] = {
        {nullptr, false, true, true, 0},
        {"unbind_refused", true, true, true, 0},
        {"probe_fails", false, false, true, 1},
        {"bind_fails", false, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "none");
        json controller{{"bus", 3}, {"description", "Velmont XHCI Controller"}};
        // A fault is a key set to true in the controller's own entry; the first row adds none and
        // shows the behaviour without faults.
        if (c.key) controller[c.key] = true;
        auto board = Load(json{{"controllers", {controller}}});
        ManualClock clock;
        XhciDeviceStateService states(*board, clock);
        EXPECT_EQ(states.XhciDriverBound(3, 0, 0), true);
        states.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
        EXPECT_EQ(states.XhciDriverBound(3, 0, 0), c.boundAfterDisable);
        states.SetXhciDeviceState(DeviceStateAction::Enable, 3, 0, 0);
        EXPECT_EQ(states.XhciDriverBound(3, 0, 0), c.boundAfterEnable);
        // A bound function takes no bind.
        EXPECT_EQ(states.RebindXhciDriver(3, 0, 0), !c.boundAfterEnable);
        EXPECT_EQ(states.XhciDriverBound(3, 0, 0), c.boundAfterBind);
        EXPECT_EQ(board->ControllerStateReport({3, 0, 0})["driver_binds"], c.binds);
    }
    // Both faults together reach a case that the table does not: the enable leaves the driver
    // unbound, and the explicit bind then fails as well.
    json controller{{"bus", 3}, {"probe_fails", true}, {"bind_fails", true}};
    auto board = Load(json{{"controllers", {controller}}});
    ManualClock clock;
    XhciDeviceStateService states(*board, clock);
    states.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    states.SetXhciDeviceState(DeviceStateAction::Enable, 3, 0, 0);
    EXPECT_FALSE(states.RebindXhciDriver(3, 0, 0));
    EXPECT_EQ(states.XhciDriverBound(3, 0, 0), false);
    // The failed bind is counted although the driver is still unbound, so the number stands for
    // attempts on an unbound function, not for successes.
    EXPECT_EQ(board->ControllerStateReport({3, 0, 0})["driver_binds"], 1);
    DeviceServicesScenario scenario;
    std::string error;
    // The number 1 is not taken for true, and the error gives the entry's index in its list.
    EXPECT_FALSE(ParseDeviceServicesScenario(json{{"controllers", {{{"probe_fails", 1}}}}}, scenario, error));
    EXPECT_EQ(error, "controllers[0]: \"probe_fails\" must be true or false");
}

TEST(EmulatedDeviceServices, RestartWithoutPrivilegeIsNotRequested) {
    auto board = Load(json{{"restart_privilege", false}});
    // Without the privilege the call must fail and also leave no request behind on the board.
    EXPECT_FALSE(RestartComputer(*board));
    EXPECT_EQ(board->TopLevelStateReport()["restart_requested"], false);
}

TEST(EmulatedDeviceServices, NoSmbiosKeyMeansNoTable) {
    EXPECT_TRUE(Load(json::object())->ReadRawSmbiosTable().empty());
    auto raw = Load(json{{"smbios", {{"structures_hex", "02 04 00 00 41 00"}}}})->ReadRawSmbiosTable();
    // The eight-byte header comes first: version 3.0 at offsets 1 and 2, used here as the scenario
    // gives none, then the length 6 in four bytes, lowest first. The six bytes of the hex text
    // follow unchanged.
    EXPECT_EQ(raw, (std::vector<std::uint8_t>{0, 3, 0, 0, 6, 0, 0, 0, 2, 4, 0, 0, 0x41, 0}));
}

// An entry without a "name" counts as an instance of the program, while a name that differs only
// in case does not. Order and writing decide the rest: an idle instance ahead of this one is
// ended, but this one ends itself when it is listed first or when the other is writing.
TEST(EmulatedDeviceServices, InstancesAreThoseOfTheBoard) {
    struct Case {
        const char* name;
        const char* instances;
        SingleInstanceAction action;
        json ended;
    };
    const Case cases[] = {
        {"alone", R"([])", SingleInstanceAction::Continue, json::array()},
        {"other first", R"([{"pid": 10}, {"self": true}])", SingleInstanceAction::EndedOther, json::array({10})},
        {"self first", R"([{"self": true, "pid": 7}, {"pid": 10}])", SingleInstanceAction::EndSelf, json::array()},
        {"writer first", R"([{"pid": 10, "writing": true}, {"self": true}])", SingleInstanceAction::EndSelf,
         json::array()},
        {"other name", R"([{"pid": 10, "name": "vlm318fwupdate"}])", SingleInstanceAction::Continue, json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto board = Load(json{{"instances", json::parse(c.instances)}});
        EXPECT_EQ(KeepSingleInstance(*board).action, c.action);
        EXPECT_EQ(board->TopLevelStateReport()["ended_instances"], c.ended);
    }
}

TEST(EmulatedDeviceServices, OwnWritesMarkThisInstance) {
    // The "self" entry sets this process's id to 7 in place of the 5000 that Load passes by
    // default.
    auto board = Load(json{{"instances", json::parse(R"([{"self": true, "pid": 7}, {"pid": 10}])")}});
    {
        // The mark lasts as long as this object, so the inner block ends it before the last check.
        // While it lasts, process 7 counts as writing and cannot be ended.
        FlashWriterMark mark(*board);
        EXPECT_TRUE(board->IsWritingFlash(7));
        EXPECT_FALSE(EndProcessById(*board, 7));
    }
    EXPECT_FALSE(board->IsWritingFlash(7));
}

// The documents are well-formed JSON, so it is the scenario parser that has to refuse them.
// Numbers lie just past their bounds: bus 256 where 255 is the highest, function 8 where 7 is,
// port 3 on a hub with 2 ports.
TEST(DeviceServicesScenario, RejectsWrongKeysWithTheirPlace) {
    struct Case {
        const char* document;
        const char* error;
    };
    const Case cases[] = {
        {R"([])", "the scenario must be an object"},
        {R"({"controllers": {}})", "controllers: \"controllers\" must be a list"},
        {R"({"controllers": [{"bus": 256}]})", "controllers[0]: \"bus\" must be a number from 0 to 255"},
        {R"({"controllers": [{"function": 8}]})", "controllers[0]: \"function\" must be a number from 0 to 7"},
        {R"({"controllers": [{"vendor_id": "7E4DX"}]})", "controllers[0]: \"vendor_id\" must be a 16-bit identifier"},
        {R"({"controllers": [{"description": 5}]})", "controllers[0]: \"description\" must be a text"},
        {R"({"controllers": [{"usb": [{"ports": 2, "devices": [{"port": 3}]}]}]})",
         "controllers[0].usb[0].devices[0]: \"port\" must be from 1 to the hub's 2 ports"},
        {R"({"controllers": [{"usb": [{"devices": [{"port": 1}, {"port": 1}]}]}]})",
         "controllers[0].usb[0].devices[1]: two devices on one port"},
        {R"({"controllers": [{"usb": [{"devices": [{"port": 1, "status": "tired"}]}]}]})",
         "controllers[0].usb[0].devices[0]: unknown \"status\" \"tired\""},
        {R"({"controllers": [{"usb": [{"devices": [{"port": 1, "devices": []}]}]}]})",
         "controllers[0].usb[0].devices[0]: only a hub"},
        {R"({"smbios": {"structures_hex": "020"}})", "smbios.structures_hex: a hex text needs two digits per byte"},
        {R"({"smbios": {"baseboard": {"product": 1}}})", "smbios.baseboard: \"product\" must be a text"},
        {R"({"instances": [{"pid": 4}, {"pid": 4}]})", "instances[1]: \"pid\" is listed twice"},
        {R"({"instances": [{"self": true}, {"self": true}]})", "instances[1]: only one entry is \"self\""},
        {R"({"instances": [{"name": "VLM318FWUpdate"}]})", "instances[0]: \"pid\" must be a number above 0"},
        {R"({"restart_privilege": "yes"})", "restart_privilege: \"restart_privilege\" must be true or false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        DeviceServicesScenario scenario;
        std::string error;
        EXPECT_FALSE(ParseDeviceServicesScenario(json::parse(c.document), scenario, error));
        // Only the beginning is compared, so a message may go on after the place and the rule
        // given in the table.
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        // A refusal must leave no functions in the result, so a caller cannot go on with a partly
        // read list.
        EXPECT_TRUE(scenario.functions.empty());
    }
}

TEST(DeviceServicesScenario, RejectsHubsNestedWithoutEnd) {
    json device = {{"port", 1}};
    // Builds the chain from the inside out: each round puts what exists so far on port 1 of a new
    // hub. Counting from 0 to below the limit plus 2 gives two hubs more than
    // kMaxEmulatedHubDepth.
    for (int depth = 0; depth < kMaxEmulatedHubDepth + 2; ++depth) {
        device = {{"port", 1}, {"hub", true}, {"devices", json::array({device})}};
    }
    // Puts the chain below one controller with one root hub, in the form that a scenario file
    // would have.
    json document = {{"controllers", json::array({{{"usb", json::array({{{"devices", json::array({device})}}})}}})}};
    DeviceServicesScenario scenario;
    std::string error;
    EXPECT_FALSE(ParseDeviceServicesScenario(document, scenario, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

}  // namespace
}  // namespace vlm
