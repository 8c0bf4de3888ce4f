#pragma once

#include <memory>

#include "ui/UserInterface.h"

namespace vlm {

// Whether a desktop session can show windows: DISPLAY or WAYLAND_DISPLAY is
// set. Without one, the console front end is the one to use (making the Qt
// front end would end the process inside Qt).
bool QtDisplayAvailable();

// The Qt front end: the main window, the dialogs and the message boxes. Makes
// the Qt application object unless one exists; call it on the thread that
// will run RunEventLoop, before any other Qt use. The arguments are copied
// (Qt takes its own options such as -platform from the copy), so argv stays
// as it was for the tool's own command line.
std::unique_ptr<UserInterface> MakeQtUserInterface(int& argc, char** argv);

}  // namespace vlm
