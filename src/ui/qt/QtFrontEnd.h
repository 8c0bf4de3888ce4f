#pragma once

#include <memory>

#include "ui/UserInterface.h"

namespace vlm {

// Whether Qt can show windows here: the X or Wayland display named in the
// environment really opens (or QT_QPA_PLATFORM names a platform that needs no
// display). Call before any Qt object exists. When a display is named but
// cannot be opened, one line goes to stderr and the answer is false: the
// console front end is the one to use (making the Qt front end would end the
// process inside Qt). May set QT_QPA_PLATFORM to the platform that opens.
bool QtDisplayAvailable();

// The Qt front end: the main window, the dialogs and the message boxes. Makes
// the Qt application object unless one exists; call it on the thread that
// will run RunEventLoop, before any other Qt use. The arguments are copied
// (Qt takes its own options such as -platform from the copy), so argv stays
// as it was for the tool's own command line.
std::unique_ptr<UserInterface> MakeQtUserInterface(int& argc, char** argv);

}  // namespace vlm
