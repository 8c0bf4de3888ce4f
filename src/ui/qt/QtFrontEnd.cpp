#include "ui/qt/QtFrontEnd.h"

#include <cstdlib>

#include "ui/qt/QtUserInterface.h"

namespace vlm {

namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool QtDisplayAvailable() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }

std::unique_ptr<UserInterface> MakeQtUserInterface(int& argc, char** argv) {
    return std::make_unique<QtUserInterface>(argc, argv);
}

}  // namespace vlm
