#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QSize>

class QWidget;

namespace vlm {

// A place in dialog units: the resource coordinates of a dialog, which scale
// with the dialog's font so a layout drawn once fits every font size.
struct DialogRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Converts dialog units to pixels with a font's metrics: a horizontal unit is
// a quarter of the average character width, a vertical unit an eighth of the
// character height.
//
// The average character width is the dialog manager's: the width of the 52
// letters A-Z and a-z over 52, rounded. The font's own average (its OS/2
// table value) leans on lower-case letters and comes out narrow for the wide
// faces of Linux desktops, so labels laid out with it are clipped.
class DialogUnits {
public:
    explicit DialogUnits(const QFontMetrics& metrics);
    DialogUnits(int averageCharWidth, int charHeight);

    int ToPixelsX(int units) const;
    int ToPixelsY(int units) const;
    QRect ToPixels(const DialogRect& rect) const;
    QSize ToPixels(int width, int height) const;

    // Puts the widget at the place, converted.
    void Place(QWidget& widget, const DialogRect& rect) const;

    int AverageCharWidth() const { return averageCharWidth_; }
    int CharHeight() const { return charHeight_; }

private:
    int averageCharWidth_;
    int charHeight_;
};

// The units of the application's font, which every window of the tool uses.
DialogUnits ApplicationDialogUnits();

// The dialog manager's average character width of the font (see above).
int DialogAverageCharWidth(const QFontMetrics& metrics);

// Widens the widget to its text's natural width when the place given in
// dialog units is too narrow for it (wider faces than the dialog was drawn
// for); never narrower than the place. Centred texts grow on both sides.
void FitToText(QWidget& widget, const QRect& place, int textWidth, bool centred = false);

}  // namespace vlm
