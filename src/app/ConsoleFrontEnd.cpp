#include "app/FrontEnd.h"
#include "platform/Clock.h"
#include "ui/console/ConsoleUserInterface.h"

namespace vlm {

namespace {

class ConsoleFrontEnd final : public FrontEnd {
public:
    // The window's timer runs on the platform's clock, as every other wait
    // of the run: at a scaled time its ticks come as often as the run's
    // pauses are short.
    explicit ConsoleFrontEnd(Clock& clock) : ui_(ConsoleUserInterface::ForStandardStreams(clock)) {
        ui_->EnableCloseSignals();
    }
    UserInterface& Ui() override { return *ui_; }

private:
    std::unique_ptr<ConsoleUserInterface> ui_;
};

}  // namespace

std::unique_ptr<FrontEnd> MakeConsoleFrontEnd(Clock& clock) { return std::make_unique<ConsoleFrontEnd>(clock); }

}  // namespace vlm
