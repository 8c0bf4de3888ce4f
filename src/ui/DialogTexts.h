#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlm {

// The texts of the main window's title and of the four dialogs, shared by
// every front end.

inline constexpr const char* kMainWindowTitleFormat = "velmont XHCI Firmware Upgrade Tool %s";
inline constexpr const char* kToolVersionText = "Ver 0.1.0.0";
inline constexpr const char* kMainWindowTitle = "velmont XHCI Firmware Upgrade Tool Ver 0.1.0.0";
inline constexpr const char* kAboutMenuText = "&About VLM318FWUpdate...";

// Licence agreement.
inline constexpr const char* kAgreementFileName = "License_Agreement.rtf";
inline constexpr const char* kAgreementCaption = "License Agreement";
inline constexpr const char* kAgreementIntro = "Please read the following license agreement";
inline constexpr const char* kAgreementAcceptButton = "Accept";
inline constexpr const char* kCancelButtonText = "Cancel";

// Caution before a downgrade.
inline constexpr const char* kCautionCaption = "Warning";
inline constexpr const char* kCautionHeading = "USB 3.0 Host Controller Firmware Update";
inline constexpr const char* kCautionLabel = "CAUTION!";
inline constexpr std::string_view kCautionFirstLine = "This Update firmware version is Older than Current one.\r\n";
inline constexpr std::string_view kCautionText =
    "This Update firmware version is Older than Current one.\r\n"
    "if you are sure to updte it, please click \"Update\" to continue.\r\n"
    "if Not, please click \"Cancel\" to exit\r\n";
inline constexpr const char* kCautionUpdateButton = "Update";
inline constexpr const char* kCautionFontFace = "Tahoma";
inline constexpr int kCautionFontHeightTwips = 196;
inline constexpr std::uint32_t kCautionFirstLineColorRef = 200;  // RGB(200, 0, 0)

// Restart prompt.
inline constexpr const char* kRestartCaption = "Restart Computer";
inline constexpr const char* kRestartHeadline = "Restart Computer";
inline constexpr const char* kRestartSucceededHeadline = "Firmware Upgrade Successful!!";
inline constexpr const char* kRestartYesText = "Yes. I want to restart my computer now.";
inline constexpr const char* kRestartNoText = "NO. I want to restart my computer later.";
inline constexpr const char* kRestartFinishButton = "Finish";

// About box.
inline constexpr const char* kAboutCaption = "About VLM318FWUpdate";
inline constexpr const char* kAboutVersionLine = "VLM318FWUpdate, Version 1.0";
inline constexpr const char* kAboutSecondLine = "VLM318x firmware update tool";

inline const char* RestartHeadline(bool bUpgradeSucceeded) {
    return bUpgradeSucceeded ? kRestartSucceededHeadline : kRestartHeadline;
}

// The two radio buttons of the restart prompt. Yes starts selected, so Finish
// without touching them means restart now.
class RestartChoice {
public:
    // Yes was clicked; yesNowSelected is its state after the click.
    void OnClickedYes(bool yesNowSelected) {
        yesSelected_ = yesNowSelected;
        if (yesNowSelected) noSelected_ = false;
        bRestartNow_ = yesNowSelected ? 1 : 0;
    }
    void OnClickedNo(bool noNowSelected) {
        noSelected_ = noNowSelected;
        if (noNowSelected) yesSelected_ = false;
        bRestartNow_ = noNowSelected ? 0 : 1;
    }
    bool YesSelected() const { return yesSelected_; }
    bool NoSelected() const { return noSelected_; }
    std::uint8_t RestartNow() const { return bRestartNow_; }

private:
    bool yesSelected_ = true;
    bool noSelected_ = false;
    std::uint8_t bRestartNow_ = 1;
};

// The question of a run that finds a USB device on a controller's ports
// (caption "Information", the information icon, Abort, Retry and Ignore).
inline constexpr const char* kUsbDeviceText =
    "To upgrade FW, please remove any USB device, which is connected on USB3.0 port";
inline constexpr const char* kUsbDeviceCaption = "Information";

}  // namespace vlm
