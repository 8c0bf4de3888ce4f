#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vlm::test {

// Answers modal dialogs and boxes the way a user would: each action runs once
// on the next modal widget that comes up (after its readiness condition, if
// any, holds), on the UI thread, from inside that widget's own loop.
class ModalDriver {
public:
    using Action = std::function<void(QWidget& modal)>;

    ModalDriver();
    ~ModalDriver();
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    ModalDriver& Then(Action action, std::function<bool()> ready = {});
    std::size_t Remaining() const { return steps_.size(); }
    std::size_t Handled() const { return handled_; }

private:
    void Poll();
    struct Step {
        Action action;
        std::function<bool()> ready;
    };
    QTimer timer_;
    std::deque<Step> steps_;
    QPointer<QWidget> last_;
    std::size_t handled_ = 0;
};

// The button of the widget whose text (without mnemonic marks) is the text;
// nullptr when there is none or more than one.
QAbstractButton* FindButton(QWidget& parent, const QString& text);
// Clicks it with the mouse; fails the test when it is missing.
void ClickButton(QWidget& parent, const QString& text);
// The texts of the widget's visible labels, in creation order.
std::vector<QString> LabelTexts(QWidget& parent);

// Qt's warnings and errors, collected from the start of the program (the
// offscreen platform's notices about what it cannot do left out).
void InstallQtMessageCollector();
std::vector<std::string> TakeQtWarnings();

}  // namespace vlm::test
