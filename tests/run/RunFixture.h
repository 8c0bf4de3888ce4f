#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/Platform.h"
#include "diag/EventLog.h"
#include "image/ImageBuilder.h"
#include "platform/Clock.h"
#include "support/ScriptedUserInterface.h"
#include "support/TempDir.h"

namespace vlm::test {

inline constexpr const char* kOldVersion = "120605_00_0A_00";
inline constexpr const char* kNewVersion = "120605_00_0B_00";

// Polls every real millisecond until `done` holds: for a test thread that
// waits for a step of another thread. The two minutes only keep a fault from
// hanging the suite; a starved thread on a loaded machine is not one.
inline void PollUntil(const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A tool folder with an image, an emulated board of two controllers running
// older firmware with a board configuration, and the application over them
// with the scripted front end and a manual clock.
class RunFixture : public ::testing::Test {
protected:
    RunFixture();
    ~RunFixture() override;

    std::string Folder() const { return dir_.path().string(); }
    // The board lives in its own folder: its flash files must not pass for images.
    std::filesystem::path ScenarioPath() const { return dir_.path() / "board" / "board.json"; }

    // The board a run starts with; tests change it before RunTool.
    nlohmann::json scenario;

    static std::vector<std::uint8_t> BoardImage(const std::string& version);
    static std::vector<std::uint8_t> NewImage(const std::string& version = kNewVersion);
    void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    std::vector<std::uint8_t> ReadFile(const std::string& name) const;
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir_.path() / name); }

    // Runs the tool with the argument text; returns the process exit code.
    int RunTool(const std::string& arguments);
    // The same with the arguments as the process gets them (one may hold blanks).
    int RunTool(const std::vector<std::string>& arguments);

    nlohmann::json State() const;
    // The events of the last run.
    std::vector<std::string> Events() const { return eventTexts_; }
    std::vector<EventRecord> EventRecords() const { return eventRecords_; }
    // The version text of the image in a flash file of the board.
    std::string FlashVersion(const std::string& flashFile) const;

    ScriptedUserInterface ui;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // When set, the run uses this clock instead.
    std::shared_ptr<Clock> clockOverride;
    // When set, changes the platform of each run before the application is made.
    std::function<void(Platform&)> adjustPlatform;
    // When set, a silent run's lines go here instead of standard error.
    std::ostream* unattendedStream = nullptr;
    // The application while RunTool runs it (null otherwise), for tests that
    // act on it from a scripted step.
    std::atomic<Application*> runningApp{nullptr};

private:
    TempDir dir_;
    std::filesystem::path previousDirectory_;
    std::vector<std::string> eventTexts_;
    std::vector<EventRecord> eventRecords_;
};

}  // namespace vlm::test
