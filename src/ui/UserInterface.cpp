#include "ui/UserInterface.h"

#include <cstdio>

namespace vlm {

BoxAnswer StderrMessageBoxes::ShowBox(const BoxRequest& box) {
    std::fprintf(stderr, "[%s] %s\n", box.caption.c_str(), box.text.c_str());
    switch (box.buttons) {
        case BoxButtons::OkCancel: return BoxAnswer::Cancel;
        case BoxButtons::AbortRetryIgnore: return BoxAnswer::Abort;
        case BoxButtons::Ok: break;
    }
    return BoxAnswer::Ok;
}

}  // namespace vlm

namespace vlm {

const char* CloseSourceName(CloseSource source) {
    switch (source) {
        case CloseSource::CloseBox: return "CloseBox";
        case CloseSource::CancelButton: return "CancelButton";
        case CloseSource::OkButton: return "OkButton";
        case CloseSource::Interrupt: return "Interrupt";
        case CloseSource::Terminate: return "Terminate";
    }
    return "?";
}

}  // namespace vlm
