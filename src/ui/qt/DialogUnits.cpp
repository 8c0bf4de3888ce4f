/*
 * Turns font-relative layout coordinates into pixels. A font is first reduced to an average
 * character width and a height, and each coordinate is then scaled by one of these. FitToText
 * works afterwards on the pixel rectangle, for text that outgrows its place.
 */
#include "ui/qt/DialogUnits.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>

namespace vlm {

namespace {

// units × base / divisor, rounded to the nearest pixel as the dialog manager does.
int Scale(int units, int base, int divisor) {
    const long long product = static_cast<long long>(units) * base;
    const long long half = divisor / 2;
    // Division truncates toward zero, so the half takes the sign of the product: 18 / 4 becomes 5
    // and -18 / 4 becomes -5.
    const long long rounded = product >= 0 ? (product + half) / divisor : (product - half) / divisor;
    return static_cast<int>(rounded);
}

}  // namespace

int DialogAverageCharWidth(const QFontMetrics& metrics) {
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters over 26 give twice the average, and adding 1 before halving rounds it: 390
    // gives 15, then 8 for an average of 7.5.
    return (letters / 26 + 1) / 2;
}

DialogUnits::DialogUnits(const QFontMetrics& metrics) : DialogUnits(DialogAverageCharWidth(metrics), metrics.height()) {}

// A base of at least 1 keeps positive sizes from all collapsing to zero with empty metrics.
DialogUnits::DialogUnits(int averageCharWidth, int charHeight)
    : averageCharWidth_(std::max(1, averageCharWidth)), charHeight_(std::max(1, charHeight)) {}

int DialogUnits::ToPixelsX(int units) const { return Scale(units, averageCharWidth_, 4); }
int DialogUnits::ToPixelsY(int units) const { return Scale(units, charHeight_, 8); }

QRect DialogUnits::ToPixels(const DialogRect& rect) const {
    return QRect(ToPixelsX(rect.x), ToPixelsY(rect.y), ToPixelsX(rect.width), ToPixelsY(rect.height));
}

QSize DialogUnits::ToPixels(int width, int height) const { return QSize(ToPixelsX(width), ToPixelsY(height)); }

void DialogUnits::Place(QWidget& widget, const DialogRect& rect) const { widget.setGeometry(ToPixels(rect)); }

DialogUnits ApplicationDialogUnits() { return DialogUnits(QFontMetrics(QApplication::font())); }

void FitToText(QWidget& widget, const QRect& place, int textWidth, bool centred) {
    QRect fitted = place;
    if (textWidth > place.width()) {
        fitted.setWidth(textWidth);
        // A place at x 50, 100 wide, with text 120 wide moves to x 40, so the centre stays where
        // it was.
        if (centred) fitted.moveLeft(place.x() - (textWidth - place.width()) / 2);
    }
    widget.setGeometry(fitted);
}

}  // namespace vlm
