#include "ui/qt/QtUserInterface.h"

#include <QScreen>
#include <QSocketNotifier>
#include <algorithm>
#include <csignal>
#include <limits>
#include <mutex>

#include "ui/Agreement.h"
#include "ui/qt/AppIcon.h"
#include "ui/qt/QtDialogs.h"
#include "ui/qt/QtMessageBox.h"

namespace vlm {

namespace {

std::unique_ptr<QApplication> MakeApplicationUnlessOneExists(QtArguments& arguments) {
    if (QCoreApplication::instance() != nullptr) return nullptr;
    return std::make_unique<QApplication>(arguments.Count(), arguments.Values());
}

int TimerInterval(Milliseconds period) {
    const auto count = std::clamp<Milliseconds::rep>(period.count(), 0, std::numeric_limits<int>::max());
    return static_cast<int>(count);
}

}  // namespace

QtArguments::QtArguments(int argc, char** argv) {
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) values_.emplace_back(argv[i]);
    for (std::string& value : values_) pointers_.push_back(value.data());
    count_ = static_cast<int>(values_.size());
    pointers_.push_back(nullptr);
}

QtUserInterface::QtUserInterface(int argc, char** argv)
    : arguments_(std::make_unique<QtArguments>(argc, argv)),
      application_(MakeApplicationUnlessOneExists(*arguments_)) {
    Initialise();
}

QtUserInterface::QtUserInterface() { Initialise(); }

QtUserInterface::~QtUserInterface() {
    timer_.stop();
    calls_.Refuse();
}

void QtUserInterface::Initialise() {
    // The tool's windows never end the application by closing: only
    // RequestQuit ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(MakeAppIcon());
    if (QCoreApplication::applicationName().isEmpty()) QCoreApplication::setApplicationName(kApplicationTitle);

    window_ = std::make_unique<QtMainWindow>();
    controls_ = std::make_unique<QtWindowControls>(*window_, calls_);
    window_->SetCloseRequestHandler([this](CloseSource source) { OnCloseRequest(source); });
    window_->SetAboutHandler([this] { RunAboutDialog(); });

    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // A tick that opened a box must not be entered again from the box's
        // own loop.
        if (ticking_ || QuitRequested()) return;
        auto onTick = onTick_;
        if (!onTick) return;
        ticking_ = true;
        onTick();
        ticking_ = false;
    });
    WatchSignals();
}

void QtUserInterface::WatchSignals() {
    if (!signals_.IsActive()) return;
    signalNotifier_ = std::make_unique<QSocketNotifier>(signals_.ReadFd(), QSocketNotifier::Read);
    // Signals wait in the pipe until a close handler exists.
    signalNotifier_->setEnabled(false);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this] {
        for (int signal : signals_.TakeSignals())
            OnCloseRequest(signal == SIGINT ? CloseSource::Interrupt : CloseSource::Terminate);
    });
}

bool QtUserInterface::QuitRequested() const {
    std::lock_guard lock(quitMutex_);
    return exitCode_.has_value();
}

template <typename Result>
Result QtUserInterface::OnUiThread(const std::function<Result()>& work, Result closing) {
    if (QuitRequested()) return closing;
    Result result = closing;
    if (!calls_.Invoke([&] { result = work(); })) return closing;
    return result;
}

std::optional<int> QtUserInterface::RunModal(QDialog& dialog) {
    if (QuitRequested()) return std::nullopt;
    openDialogs_.emplace_back(&dialog);
    const int result = dialog.exec();
    std::erase_if(openDialogs_, [&](const QPointer<QDialog>& open) { return open.isNull() || open == &dialog; });
    return result;
}

std::optional<int> QtUserInterface::RunClosableModal(QDialog& dialog) {
    QPointer<QDialog> previous = closableDialog_;
    closableDialog_ = &dialog;
    std::optional<int> result = RunModal(dialog);
    closableDialog_ = previous;
    return result;
}

QWidget* QtUserInterface::DialogParent() const {
    // A hidden (silent) window would take its dialogs off the screen with it.
    return window_->isVisible() ? window_.get() : nullptr;
}

void QtUserInterface::SetSilentMode(bool silent) {
    calls_.Invoke([&] { window_->SetSilent(silent); });
}

namespace {

// A box over the visible main window goes where it leaves the host rows in
// sight (a close request during programming must not hide the progress):
// below the window, above it, beside it, or else over the window's lower part.
void PlaceClearOfHostRows(QMessageBox& box, const QtMainWindow& window) {
    box.ensurePolished();
    box.adjustSize();
    const QSize size = box.size();
    const QRect frame = window.frameGeometry();
    const QRect rows = window.HostRowsOnScreen();
    const QScreen* screen = window.screen();
    const QRect room = screen != nullptr ? screen->availableGeometry() : QRect(frame.topLeft(), frame.size() * 3);
    const int centredX = frame.center().x() - size.width() / 2;
    const int middleY = frame.center().y() - size.height() / 2;
    const QPoint candidates[] = {
        {centredX, frame.bottom() + 1}, {centredX, frame.top() - size.height()},
        {frame.right() + 1, middleY},   {frame.left() - size.width(), middleY},
    };
    for (const QPoint& place : candidates) {
        if (room.contains(QRect(place, size))) {
            box.move(place);
            return;
        }
    }
    box.move(centredX, std::min(rows.bottom() + 1, room.bottom() - size.height()));
}

}  // namespace

BoxAnswer QtUserInterface::ShowBox(const BoxRequest& request) {
    const BoxAnswer closing = ClosingAnswer(request.buttons);
    return OnUiThread<BoxAnswer>(
        [&] {
            QWidget* parent = request.owner == BoxOwner::Window ? DialogParent() : nullptr;
            auto box = MakeMessageBox(request, parent);
            if (parent != nullptr) PlaceClearOfHostRows(*box, *window_);
            if (!RunModal(*box) || QuitRequested()) return closing;
            return AnswerOf(*box, request.buttons);
        },
        closing);
}

DialogResult QtUserInterface::RunAgreementDialog(const std::string& rtfPath) {
    return OnUiThread<DialogResult>(
        [&] {
            const AgreementText agreement = LoadAgreementText(rtfPath);
            if (!agreement.opened) ShowBox(AgreementOpenFailedBox(rtfPath));
            AgreementDialog dialog(DialogParent());
            if (agreement.opened) dialog.SetAgreement(agreement.document);
            if (!RunClosableModal(dialog)) return DialogResult::Cancel;
            return dialog.Result();
        },
        DialogResult::Cancel);
}

DialogResult QtUserInterface::RunCautionDialog() {
    return OnUiThread<DialogResult>(
        [&] {
            CautionDialog dialog(DialogParent());
            if (!RunModal(dialog)) return DialogResult::Cancel;
            return dialog.Result();
        },
        DialogResult::Cancel);
}

RestartDialogResult QtUserInterface::RunRestartDialog(bool bUpgradeSucceeded) {
    const RestartDialogResult closing{DialogResult::Cancel, 0};
    return OnUiThread<RestartDialogResult>(
        [&] {
            RestartDialog dialog(DialogParent(), bUpgradeSucceeded);
            if (!RunClosableModal(dialog)) return closing;
            return dialog.Outcome();
        },
        closing);
}

void QtUserInterface::RunAboutDialog() {
    OnUiThread<int>(
        [&] {
            AboutDialog dialog(DialogParent());
            RunModal(dialog);
            return 0;
        },
        0);
}

void QtUserInterface::ShowRunSummary(const std::vector<std::string>& lines) {
    QStringList texts;
    for (const std::string& line : lines) texts << QString::fromStdString(line);
    calls_.Invoke([&] { window_->ShowRunSummary(texts.join(QLatin1Char('\n'))); });
}

// Only a window on the screen is held: a hidden one could never be closed.
void QtUserInterface::HoldRunSummary() {
    bool shown = false;
    if (!calls_.Invoke([&] { shown = window_->isVisible(); }) || !shown) return;
    std::unique_lock lock(holdMutex_);
    holding_ = true;
    holdReleased_ = false;
    holdEnded_.wait(lock, [this] { return holdReleased_ || QuitRequested(); });
    holding_ = false;
}

bool QtUserInterface::SummaryHeld() {
    std::lock_guard lock(holdMutex_);
    return holding_;
}

bool QtUserInterface::ReleaseHeldSummary() {
    {
        std::lock_guard lock(holdMutex_);
        if (!holding_) return false;
        holdReleased_ = true;
    }
    holdEnded_.notify_all();
    return true;
}

void QtUserInterface::StartTimer(Milliseconds period, std::function<void()> onTick) {
    calls_.Invoke([&] {
        onTick_ = std::move(onTick);
        timer_.start(TimerInterval(period));
    });
}

void QtUserInterface::StopTimer() {
    calls_.Invoke([&] { timer_.stop(); });
}

void QtUserInterface::SetCloseRequestHandler(std::function<void(CloseSource)> onClose) {
    calls_.Invoke([&] {
        onClose_ = std::move(onClose);
        if (signalNotifier_) signalNotifier_->setEnabled(static_cast<bool>(onClose_));
    });
}

void QtUserInterface::OnCloseRequest(CloseSource source) {
    if (QuitRequested() || ReleaseHeldSummary()) return;
    if (!closableDialog_.isNull() && closableDialog_->isVisible()) {
        closableDialog_->reject();
        return;
    }
    auto onClose = onClose_;
    if (onClose) onClose(source);
}

// The window shows (unless silent) with the wait as its title, so its close
// box can leave the wait.
void QtUserInterface::ShowStartUpWait(const std::string& line) {
    window_->setWindowTitle(QString::fromStdString(line));
    window_->ShowMainWindow();
    QCoreApplication::processEvents();
}

// Signals reach the close handler through their notifier, the close box
// through the window.
void QtUserInterface::DeliverPendingCloseRequests() { QCoreApplication::processEvents(); }

int QtUserInterface::RunEventLoop() {
    if (!QuitRequested()) {
        window_->ShowMainWindow();
        loop_.exec();
    }
    timer_.stop();
    calls_.Refuse();
    window_->hide();
    std::lock_guard lock(quitMutex_);
    // Qt itself may end every loop (the session ends); the window then
    // counts as closed.
    if (!exitCode_) exitCode_ = 1;
    return *exitCode_;
}

void QtUserInterface::RequestQuit(int exitCode) {
    {
        std::lock_guard lock(quitMutex_);
        if (exitCode_) return;
        exitCode_ = exitCode;
    }
    // Workers waiting for work that has not started are released now; work
    // already running (an open box) ends when EndLoop closes it.
    calls_.Refuse();
    {
        // A held summary's wait looks at the quit under its own lock.
        std::lock_guard hold(holdMutex_);
    }
    holdEnded_.notify_all();
    calls_.Post([this] { EndLoop(); });
}

void QtUserInterface::EndLoop() {
    timer_.stop();
    // Newest first, so a box opened over a dialog closes before it.
    for (auto it = openDialogs_.rbegin(); it != openDialogs_.rend(); ++it) {
        if (!it->isNull()) (*it)->reject();
    }
    loop_.exit(0);
}

}  // namespace vlm
