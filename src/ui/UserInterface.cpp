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
