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

}  // namespace vlm
