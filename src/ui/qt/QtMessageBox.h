#pragma once

#include <QMessageBox>
#include <memory>

#include "ui/UserInterface.h"

namespace vlm {

// A message box for the request: its caption, its text with "\r\n" as line
// breaks (shown as plain text, never as markup), exactly its buttons (the
// first one default, as a Windows message box has it) and its icon.
std::unique_ptr<QMessageBox> MakeMessageBox(const BoxRequest& request, QWidget* parent);

// The answer of a finished box: the button pressed, or the closing answer
// when it ended without one.
BoxAnswer AnswerOf(const QMessageBox& box, BoxButtons buttons);

// "\r\n" (and a lone "\r") as "\n".
QString ToDisplayText(const std::string& text);

}  // namespace vlm
