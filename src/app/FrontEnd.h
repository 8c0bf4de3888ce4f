#pragma once

#include <memory>

#include "platform/Clock.h"
#include "ui/UserInterface.h"

namespace vlm {

// The front end the tool runs with, and what it needs to live.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual UserInterface& Ui() = 0;
};

// The terminal front end on standard input and output, with SIGINT, SIGTERM,
// SIGHUP and SIGQUIT as close requests; its timer ticks by the clock.
std::unique_ptr<FrontEnd> MakeConsoleFrontEnd(Clock& clock);

}  // namespace vlm
