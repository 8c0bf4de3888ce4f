/*
 * Prints a message box to a stdio stream and answers at once from its button set, without reading
 * any input.
 */
#include "ui/console/ConsoleBoxes.h"

#include <string>

namespace vlm {

std::string FormatConsoleBox(const BoxRequest& box) {
    std::string text = "[" + box.caption + "] ";
    for (std::size_t i = 0; i < box.text.size(); ++i) {
        // Only a "\r" directly before "\n" is dropped: "a\r\nb" prints as "a\nb", while a lone
        // "\r" stays.
        if (box.text[i] == '\r' && i + 1 < box.text.size() && box.text[i + 1] == '\n') continue;
        text += box.text[i];
    }
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

BoxAnswer ConsoleBoxes::ShowBox(const BoxRequest& box) {
    const std::string text = FormatConsoleBox(box);
    std::fputs(text.c_str(), out_);
    // Flushed so that the box doesn't wait in the stream's buffer.
    std::fflush(out_);
    switch (box.buttons) {
        case BoxButtons::OkCancel: return BoxAnswer::Cancel;
        case BoxButtons::AbortRetryIgnore: return BoxAnswer::Abort;
        case BoxButtons::Ok: break;
    }
    return BoxAnswer::Ok;
}

}  // namespace vlm
