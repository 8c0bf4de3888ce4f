#include "emulator/EmulatedBoard.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vlm::emulator {

EmulatedBoard::EmulatedBoard() = default;

EmulatedVlmController& EmulatedBoard::AddController(EmulatedControllerConfig config,
                                                    std::filesystem::path flashFile) {
    PciAddress address = config.address;
    auto controller = std::make_shared<EmulatedVlmController>(std::move(config));
    bus_.Attach(address, controller);
    controllers_.push_back(ControllerSlot{controller, std::move(flashFile)});
    return *controller;
}

void EmulatedBoard::AddFunction(PciAddress address, const PciIdentity& identity) {
    bus_.Attach(address, std::make_shared<ForeignPciFunction>(identity));
}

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
    nlohmann::json controllers = nlohmann::json::array();
    for (const auto& slot : controllers_) {
        nlohmann::json entry = slot.controller->StateReport();
        entry["config_accesses"] = bus_.AccessCount(slot.controller->Address());
        if (!slot.flashFile.empty()) entry["flash"]["file"] = slot.flashFile.string();
        for (const auto& hook : controllerHooks_) hook(slot.controller->Address(), entry);
        controllers.push_back(std::move(entry));
    }
    report["controllers"] = std::move(controllers);
    for (const auto& hook : boardHooks_) hook(report);
    return report;
}

std::string EmulatedBoard::Save() const {
    std::string problems;
    auto note = [&problems](const std::string& problem) {
        if (problem.empty()) return;
        if (!problems.empty()) problems += '\n';
        problems += problem;
    };
    for (const auto& slot : controllers_) {
        if (slot.flashFile.empty()) continue;
        auto flash = slot.controller->FlashContents();
        note(WriteFileAtomically(slot.flashFile, std::string(flash.begin(), flash.end())));
    }
    if (!scenarioFile_.empty()) note(WriteFileAtomically(StateReportPath(), StateReport().dump(2) + "\n"));
    return problems;
}

std::string WriteFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            int error = errno;
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return path.string() + ": cannot be written (" + std::strerror(error) + ")";
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return path.string() + ": cannot be replaced (" + error.message() + ")";
    }
    return {};
}

}  // namespace vlm::emulator
