#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vlm {

// Identifier of one control of the main window (dialog 102).
using ControlId = int;

namespace control {

inline constexpr ControlId kOkButton = 1;
inline constexpr ControlId kCancelButton = 2;

inline constexpr ControlId kOverallBar = 1000;
inline constexpr ControlId kTargetVersion = 1008;  // the image's version
inline constexpr ControlId kUpdateToLabel = 1010;  // "Update to:"
// One line of what the run has to say besides the rows (beside the buttons).
inline constexpr ControlId kStatusText = 1045;

// The controls of one host row; rows 1 to 4 are indexes 0 to 3.
struct HostRow {
    ControlId busLabel;
    ControlId busValue;
    ControlId deviceLabel;
    ControlId deviceValue;
    ControlId functionLabel;
    ControlId functionValue;
    ControlId hostLabel;    // "Host:" or "Host 1:" .. "Host 4:"
    ControlId versionText;  // the version the controller runs
    ControlId hostBar;      // the row's progress bar
};

inline constexpr std::array<HostRow, 4> kHostRows{{
    {1011, 1012, 1013, 1014, 1015, 1016, 1009, 1007, 1033},
    {1017, 1018, 1019, 1020, 1021, 1022, 1024, 1023, 1034},
    {1027, 1030, 1028, 1031, 1029, 1032, 1026, 1025, 1035},
    {1039, 1042, 1040, 1043, 1041, 1044, 1037, 1036, 1038},
}};

inline constexpr std::array<ControlId, 4> kHostBars{1033, 1034, 1035, 1038};

}  // namespace control

// A bar colour. COLORREF layout is 0x00BBGGRR.
struct BarColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    constexpr std::uint32_t ToColorRef() const {
        return static_cast<std::uint32_t>(red) | (static_cast<std::uint32_t>(green) << 8) |
               (static_cast<std::uint32_t>(blue) << 16);
    }
    static constexpr BarColor FromColorRef(std::uint32_t colorRef) {
        return BarColor{static_cast<std::uint8_t>(colorRef & 0xFF), static_cast<std::uint8_t>((colorRef >> 8) & 0xFF),
                        static_cast<std::uint8_t>((colorRef >> 16) & 0xFF)};
    }
    friend constexpr bool operator==(const BarColor&, const BarColor&) = default;
};

inline constexpr BarColor kBarGreen{0, 150, 75};   // every bar at the start
inline constexpr BarColor kBarRed{255, 50, 50};    // failure
inline constexpr BarColor kBarBlue{50, 50, 255};   // one host succeeded
static_assert(kBarGreen.ToColorRef() == 0x004B9600);
static_assert(kBarRed.ToColorRef() == 0x003232FF);
static_assert(kBarBlue.ToColorRef() == 0x00FF3232);

// "green", "red", "blue", or "RGB(r,g,b)" for any other colour.
std::string DescribeBarColor(BarColor color);

// The main window as a set of controls. Every front end (the Qt window, the
// console, the scripted test window) implements only this; what the window
// shows is decided once, in MainWindow, over these operations.
//
// Every operation may be called from any thread and is synchronous: it has
// taken effect when it returns. A front end whose controls belong to one
// thread runs the call there (a blocking hand-over from other threads, a
// direct call on that thread). Unknown identifiers are ignored.
class MainWindowControls {
public:
    virtual ~MainWindowControls() = default;

    virtual void SetControlText(ControlId id, const std::string& text) = 0;
    virtual void EnableControl(ControlId id, bool enable) = 0;
    virtual void ShowControl(ControlId id, bool show) = 0;

    virtual void SetBarRange(ControlId id, int low, int high) = 0;
    virtual void SetBarStep(ControlId id, int step) = 0;
    virtual void SetBarPosition(ControlId id, int position) = 0;
    virtual int GetBarPosition(ControlId id) = 0;
    virtual void SetBarColor(ControlId id, BarColor color) = 0;

    // Takes the window out of the topmost band and hides it, without moving,
    // sizing or activating it.
    virtual void HideMainWindow() = 0;
    // Shows the window again; in silent mode the window never shows.
    virtual void ShowMainWindow() = 0;
    virtual void SetWindowTitle(const std::string& title) = 0;

    // Names the programming step running for host row 0..3 ("erase",
    // "write 40 %", "compare", "protect", "restart"), or its outcome ("OK",
    // "failed"); empty when none. Not a control of the dialog: the Qt window
    // writes it on the row's bar, the console after the row's percentage.
    virtual void SetHostStep(std::size_t row, const std::string& step) {
        (void)row;
        (void)step;
    }

    // Marks a group of changes that belong together (one display operation),
    // so a front end may show them as one change. Pairs nest; the default
    // does nothing.
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}
};

// BeginUpdate for the lifetime of the object.
class ControlsUpdate {
public:
    explicit ControlsUpdate(MainWindowControls& controls) : controls_(controls) { controls_.BeginUpdate(); }
    ~ControlsUpdate() { controls_.EndUpdate(); }
    ControlsUpdate(const ControlsUpdate&) = delete;
    ControlsUpdate& operator=(const ControlsUpdate&) = delete;

private:
    MainWindowControls& controls_;
};

}  // namespace vlm
