#include "ui/qt/QtFrontEnd.h"

#include <cstdlib>

#include "ui/qt/DisplayProbe.h"
#include "ui/qt/QtUserInterface.h"
#include "ui/UnattendedLines.h"

namespace vlm {

bool QtDisplayAvailable() {
    const DisplayChoice choice = ChooseDisplay(ProbeDisplays());
    WriteStandardErrorLines(choice.warning);
    // Read by Qt when the application object is made, which happens later.
    if (choice.useWindow && !choice.platform.empty()) ::setenv("QT_QPA_PLATFORM", choice.platform.c_str(), 1);
    return choice.useWindow;
}

std::unique_ptr<UserInterface> MakeQtUserInterface(int& argc, char** argv) {
    return std::make_unique<QtUserInterface>(argc, argv);
}

}  // namespace vlm
