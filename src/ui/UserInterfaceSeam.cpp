/*
 * Picks the answer for a box from its button set alone, and gives each close source a fixed name;
 * a value outside the listed cases falls through the switch to Ok or "?".
 */
#include "ui/UserInterface.h"

namespace vlm {

BoxAnswer ClosingAnswer(BoxButtons buttons) {
    switch (buttons) {
        case BoxButtons::OkCancel: return BoxAnswer::Cancel;
        case BoxButtons::AbortRetryIgnore: return BoxAnswer::Abort;
        case BoxButtons::Ok: break;
    }
    return BoxAnswer::Ok;
}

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
