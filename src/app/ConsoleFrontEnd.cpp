#include "app/FrontEnd.h"
#include "platform/Clock.h"
#include "ui/console/ConsoleUserInterface.h"

namespace vlm {

namespace {

class ConsoleFrontEnd final : public FrontEnd {
public:
    ConsoleFrontEnd() : ui_(ConsoleUserInterface::ForStandardStreams(clock_)) { ui_->EnableCloseSignals(); }
    UserInterface& Ui() override { return *ui_; }

private:
    // The window's timer runs in real time whatever the platform's clock does.
    RealClock clock_;
    std::unique_ptr<ConsoleUserInterface> ui_;
};

}  // namespace

std::unique_ptr<FrontEnd> MakeConsoleFrontEnd() { return std::make_unique<ConsoleFrontEnd>(); }

}  // namespace vlm
