// The entry of libvlm318-window.so: the only name the part exports.

#include "ui/WindowModuleEntry.h"

#include "ui/qt/QtFrontEnd.h"

namespace {

vlm::UserInterface* MakeUserInterface(int& argc, char** argv) { return vlm::MakeQtUserInterface(argc, argv).release(); }

const vlm::WindowModuleEntry kEntry{VLM_WINDOW_MODULE_STAMP, &vlm::QtDisplayAvailable, &MakeUserInterface};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vlm::WindowModuleEntry* vlm318_window_module() {
    return &kEntry;
}
