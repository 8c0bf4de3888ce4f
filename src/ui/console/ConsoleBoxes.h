#pragma once

#include <cstdio>

#include "ui/UserInterface.h"

namespace vlm {

// Message boxes printed as "[caption] text" lines, for runs without a window.
// Line ends "\r\n" print as "\n". Nobody can answer, so a box with a choice
// gets its cautious answer (Cancel, Abort).
class ConsoleBoxes final : public MessageBoxes {
public:
    explicit ConsoleBoxes(std::FILE* out = stdout) : out_(out) {}
    BoxAnswer ShowBox(const BoxRequest& box) override;

private:
    std::FILE* out_;
};

// "[caption] text" with "\r\n" turned into "\n" and one final line end.
std::string FormatConsoleBox(const BoxRequest& box);

}  // namespace vlm
