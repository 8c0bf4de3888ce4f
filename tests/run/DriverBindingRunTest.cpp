// What a run does when a controller's driver will not let go, or does not
// come back after the firmware restart: checked through the exit code, the
// lines a user gets, the event log and the board's state report.
#include <sstream>

#include "controller/CDazodudu.h"
#include "run/RunFixture.h"
#include "ui/UnattendedLines.h"

namespace vlm::test {
namespace {

using DriverBindingRun = RunFixture;

template <class Field>
std::vector<Field> PerController(const nlohmann::json& state, const char* key) {
    std::vector<Field> values;
    for (const auto& controller : state["controllers"]) values.push_back(controller[key].get<Field>());
    return values;
}

bool AnyEventHolds(const std::vector<std::string>& events, const std::string& text) {
    for (const std::string& event : events)
        if (event.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(DriverBindingRun, SilentRunSaysWhatBecameOfEachDriver) {
    struct Case {
        const char* name;
        std::size_t controller;
        std::vector<const char*> faults;
        std::vector<int> restarts;
        std::vector<bool> enabled;
        std::vector<int> binds;
        std::string line;  // empty: none about a driver
    };
    const Case cases[] = {
        {"unbind refused", 0, {"unbind_refused"}, {0, 1}, {true, true}, {0, 0}, RestartDeferredText("0000:03:00.0")},
        {"probe and bind fail", 1, {"probe_fails", "bind_fails"}, {1, 1}, {true, false}, {0, 1},
         NoDriverText("0000:04:00.0")},
        {"probe fails, the bind takes", 1, {"probe_fails"}, {1, 1}, {true, true}, {0, 1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("board/host0.bin", BoardImage(kOldVersion));
        WriteFile("board/host1.bin", BoardImage(kOldVersion));
        for (auto& controller : scenario["controllers"])
            for (const char* key : {"unbind_refused", "probe_fails", "bind_fails"}) controller.erase(key);
        for (const char* key : c.faults) scenario["controllers"][c.controller][key] = true;
        std::ostringstream errors;
        unattendedStream = &errors;

        EXPECT_EQ(RunTool("/S"), 0);
        const nlohmann::json state = State();
        EXPECT_EQ(PerController<int>(state, "restarts"), c.restarts);
        EXPECT_EQ(PerController<bool>(state, "device_enabled"), c.enabled);
        EXPECT_EQ(PerController<int>(state, "driver_binds"), c.binds);
        EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
        EXPECT_EQ(FlashVersion("host1.bin"), kNewVersion);
        const bool said = errors.str().find("driver") != std::string::npos;
        EXPECT_EQ(said, !c.line.empty()) << errors.str();
        if (c.line.empty()) continue;
        EXPECT_NE(errors.str().find(UnattendedLine(c.line) + "\n"), std::string::npos) << errors.str();
        EXPECT_TRUE(AnyEventHolds(Events(), c.line));
    }
}

// With someone watching, the line is a box, and the reboot that starts the
// new firmware is offered as after every successful update.
TEST_F(DriverBindingRun, AttendedRunShowsTheDeferredRestartAndOffersTheReboot) {
    scenario["controllers"][0]["unbind_refused"] = true;
    std::vector<std::pair<std::optional<bool>, bool>> facts;
    ui.ExpectBox(ApplicationBox(RestartDeferredText("0000:03:00.0")), BoxAnswer::Ok)
        .ExpectRestart({DialogResult::Ok, 0}, true, [&] {
            for (const HostInfo& host : runningApp.load()->Context().Hosts)
                facts.emplace_back(host.driverBoundAtEnd, host.firmwareRestartDeferred);
        });
    EXPECT_EQ(RunTool("/M"), 0);
    ASSERT_GE(facts.size(), 2u);
    EXPECT_EQ(facts[0], std::make_pair(std::optional<bool>(true), true));
    EXPECT_EQ(facts[1], std::make_pair(std::optional<bool>(true), false));
}

}  // namespace
}  // namespace vlm::test
