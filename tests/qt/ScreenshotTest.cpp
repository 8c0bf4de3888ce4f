// Renders the main window and every dialog on the offscreen platform and saves
// them as PNG files, for review and for the documentation:
//   VLM_SCREENSHOT_DIR=docs/screenshots build/tests/test_qt --gtest_filter='Screenshots.*'
// Without VLM_SCREENSHOT_DIR the pictures go to a temporary folder and are
// only checked for being drawn.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

#include "QtTestSupport.h"
#include "common/RunContext.h"
#include "support/ExampleFiles.h"
#include "support/TempDir.h"
#include "ui/DialogTexts.h"
#include "ui/MainWindow.h"
#include "ui/qt/AppIcon.h"
#include "ui/qt/QtUserInterface.h"

namespace vlm {
namespace {

using test::ClickButton;
using test::ModalDriver;

// The offscreen platform draws no window frame; a plain title strip with the
// icon and the caption stands in for the window manager's.
QImage Framed(QWidget& window) {
    const QPixmap content = window.grab();
    const QFontMetrics metrics(QApplication::font());
    const int titleHeight = metrics.height() + 10;
    constexpr int kBorder = 1;
    QImage image(content.width() + 2 * kBorder, content.height() + titleHeight + kBorder, QImage::Format_RGB32);
    image.fill(QColor(70, 76, 88));
    QPainter painter(&image);
    const int iconSize = titleHeight - 8;
    painter.drawPixmap(6, 4, DrawAppIcon(iconSize));
    painter.setPen(Qt::white);
    painter.drawText(QRect(12 + iconSize, 0, image.width() - 40 - iconSize, titleHeight),
                     Qt::AlignVCenter | Qt::AlignLeft, window.windowTitle());
    painter.drawText(QRect(image.width() - 28, 0, 22, titleHeight), Qt::AlignCenter, QStringLiteral("\u2715"));
    painter.drawPixmap(kBorder, titleHeight, content);
    return image;
}

class Screenshots : public ::testing::Test {
protected:
    Screenshots() {
        if (const char* dir = std::getenv("VLM_SCREENSHOT_DIR"); dir != nullptr && *dir != '\0') {
            folder_ = dir;
        } else {
            temp_.emplace();
            folder_ = temp_->path();
        }
        std::filesystem::create_directories(folder_);
    }

    void Save(QWidget& window, const char* name) {
        const QImage image = Framed(window);
        ASSERT_FALSE(image.isNull());
        const std::filesystem::path path = folder_ / name;
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG", 0)) << path;
    }

    // The dialog that the call brings up is saved, then answered with the button.
    void SaveModal(const char* name, const char* button, const std::function<void()>& call) {
        ModalDriver driver;
        driver.Then([&](QWidget& modal) {
            Save(modal, name);
            ClickButton(modal, QString::fromUtf8(button));
        });
        call();
        EXPECT_EQ(driver.Handled(), 1u) << name;
    }

    std::optional<test::TempDir> temp_;
    std::filesystem::path folder_;
    QtUserInterface ui;
};

void FillHosts(CUtility& utility) {
    const std::uint8_t buses[2] = {3, 4};
    for (std::size_t i = 0; i < 2; ++i) {
        utility.Hosts[i].ucBus = buses[i];
        utility.Hosts[i].strVersion = "120603_00_0A_" + std::string(i == 0 ? "00" : "01");
    }
    utility.ucHostCount = 2;
    utility.firmwareImage.versionText = "120605_00_0B_00";
}

TEST_F(Screenshots, MainWindowDuringAndAfterARun) {
    CUtility utility;
    FillHosts(utility);
    MainWindow display(ui.WindowControls(), utility);
    display.SetTitle(kMainWindowTitle);
    display.ClearHostRows();
    Save(ui.Window(), "main-window-start.png");

    display.ShowHostRows(2);
    display.SetOverallBarPosition(37);
    display.SetHostBarPosition(0, 100);
    display.SetHostBarColor(0, kBarBlue);
    display.SetHostBarPosition(1, 45);
    display.SetHostStep(1, "write 40 %");
    Save(ui.Window(), "main-window-updating.png");

    display.MarkHostBarFailed(1);
    display.MarkOverallBarFailed();
    Save(ui.Window(), "main-window-failed.png");
}

TEST_F(Screenshots, Dialogs) {
    SaveModal("licence-agreement.png", "Accept", [&] { ui.RunAgreementDialog(test::ExampleAgreementPath()); });
    SaveModal("caution.png", "Cancel", [&] { ui.RunCautionDialog(); });
    SaveModal("restart-succeeded.png", "Finish", [&] { ui.RunRestartDialog(true); });
    SaveModal("restart-failed.png", "Finish", [&] { ui.RunRestartDialog(false); });
    SaveModal("about.png", "OK", [&] { ui.RunAboutDialog(); });
    // The question a run asks when a USB device hangs on a controller.
    SaveModal("message-box.png", "Abort", [&] {
        ui.ShowBox(WindowBox(kUsbDeviceText, kUsbDeviceCaption, BoxButtons::AbortRetryIgnore, BoxIcon::Information));
    });
}

}  // namespace
}  // namespace vlm
