/*
 * Prints a box to standard error and answers it at once as closed; the bracketed caption leads
 * only the first line of a multi-line text.
 */
#include "ui/UserInterface.h"

#include "ui/UnattendedLines.h"

namespace vlm {

BoxAnswer StderrMessageBoxes::ShowBox(const BoxRequest& box) {
    WriteStandardErrorLines("[" + box.caption + "] " + box.text);
    switch (box.buttons) {
        case BoxButtons::OkCancel: return BoxAnswer::Cancel;
        case BoxButtons::AbortRetryIgnore: return BoxAnswer::Abort;
        case BoxButtons::Ok: break;
    }
    return BoxAnswer::Ok;
}

}  // namespace vlm
