/*
 * Collects Qt's warnings and drives modal dialogs for the tests. The message handler appends to a
 * list shared under a mutex, which TakeQtWarnings empties. ModalDriver polls from a timer, so its
 * queued steps run inside whichever event loop is spinning, including a dialog's own.
 */
#include "QtTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>
#include <mutex>

namespace vlm::test {

namespace {

std::mutex g_warningsMutex;
std::vector<std::string> g_warnings;

// Notices of the offscreen platform about what it cannot do, and of the
// session's environment; not faults of the front end.
bool IsPlatformNotice(const QString& message) {
    return message.contains(QStringLiteral("This plugin does not support")) ||
           message.contains(QStringLiteral("XDG_RUNTIME_DIR"));
}

void CollectMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg || IsPlatformNotice(message)) return;
    // Qt calls the handler on the thread that logs, which may be a worker.
    std::lock_guard lock(g_warningsMutex);
    g_warnings.push_back(message.toStdString());
}

}  // namespace

void InstallQtMessageCollector() { qInstallMessageHandler(CollectMessages); }

std::vector<std::string> TakeQtWarnings() {
    std::lock_guard lock(g_warningsMutex);
    // Leaves the list empty, so the next call returns only later messages.
    return std::exchange(g_warnings, {});
}

ModalDriver::ModalDriver() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
}

ModalDriver::~ModalDriver() { timer_.stop(); }

ModalDriver& ModalDriver::Then(Action action, std::function<bool()> ready) {
    steps_.push_back(Step{std::move(action), std::move(ready)});
    return *this;
}

void ModalDriver::Poll() {
    if (steps_.empty()) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == last_ || !modal->isVisible()) return;
    // last_ is still unset here, so the same widget is tried again on the next tick.
    if (steps_.front().ready && !steps_.front().ready()) return;
    last_ = modal;
    // Dequeued before it runs, so Remaining() and Handled() already count this step inside its
    // action.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    ++handled_;
    step.action(*modal);
}

QAbstractButton* FindButton(QWidget& parent, const QString& text) {
    QAbstractButton* found = nullptr;
    for (QAbstractButton* button : parent.findChildren<QAbstractButton*>()) {
        QString label = button->text();
        // A button labelled "&Finish" is found as "Finish".
        label.remove(QLatin1Char('&'));
        if (label != text) continue;
        if (found != nullptr) return nullptr;
        found = button;
    }
    return found;
}

void ClickButton(QWidget& parent, const QString& text) {
    QAbstractButton* button = FindButton(parent, text);
    // A failed assertion leaves only this function; the caller carries on.
    ASSERT_NE(button, nullptr) << "no single button " << text.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
}

std::vector<QString> LabelTexts(QWidget& parent) {
    std::vector<QString> texts;
    for (QLabel* label : parent.findChildren<QLabel*>()) {
        // Judged relative to the parent, so labels count even while the parent itself is hidden.
        if (label->isVisibleTo(&parent) && !label->text().isEmpty()) texts.push_back(label->text());
    }
    return texts;
}

}  // namespace vlm::test
