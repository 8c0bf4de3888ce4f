#pragma once

#include <string>

#include "ui/UserInterface.h"
#include "ui/rtf/RtfDocument.h"

namespace vlm {

// The licence agreement's text, read from its rich-text file.
struct AgreementText {
    bool opened = false;  // false: the file could not be opened; the text is empty
    RtfDocument document;
};

// Reads the file (bare names are relative to the current folder, which start-up
// makes the executable's folder). Only the first kMaxRtfInputBytes are read.
// The open never waits and never follows a link: a symbolic link, a FIFO, a
// device or a folder under the name counts as a file that cannot be opened.
AgreementText LoadAgreementText(const std::string& path);

// The box shown when the file cannot be opened; the dialog then opens with an
// empty text and Accept still counts.
BoxRequest AgreementOpenFailedBox(const std::string& path);

}  // namespace vlm
