/*
 * Paints the icon as vector shapes in a fixed 32-unit space that the painter scales to the
 * requested pixel size. The shapes are layered, so the order of the calls matters: pins first,
 * then the chip body over their inner ends, then the arrow on top.
 */
#include "ui/qt/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace vlm {

namespace {

// Everything is drawn on a 32-unit square and scaled.
constexpr double kGrid = 32.0;

void DrawPins(QPainter& painter) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(150, 150, 160));
    for (int i = 0; i < 4; ++i) {
        // The offsets are 9, 13.5, 18 and 22.5, so the last pin ends at 24.5, still within the
        // chip's side, which ends at 25.5.
        const double offset = 9.0 + 4.5 * i;
        painter.drawRect(QRectF(offset, 3.0, 2.0, 4.0));    // top
        painter.drawRect(QRectF(offset, 25.0, 2.0, 4.0));   // bottom
        painter.drawRect(QRectF(3.0, offset, 4.0, 2.0));    // left
        painter.drawRect(QRectF(25.0, offset, 4.0, 2.0));   // right
    }
}

void DrawChip(QPainter& painter) {
    painter.setPen(QPen(QColor(20, 30, 60), 1.0));
    painter.setBrush(QColor(40, 60, 110));
    // The body starts at 6.5 while the left and top pins reach 7, so the overlap leaves no gap
    // between them.
    painter.drawRoundedRect(QRectF(6.5, 6.5, 19.0, 19.0), 2.5, 2.5);
}

// A downward arrow in the bar's green: new firmware going into the chip.
void DrawArrow(QPainter& painter) {
    const QPolygonF arrow{{QPointF(13.5, 8.5), QPointF(18.5, 8.5), QPointF(18.5, 15.5), QPointF(22.5, 15.5),
                           QPointF(16.0, 23.5), QPointF(9.5, 15.5), QPointF(13.5, 15.5)}};
    painter.setPen(QPen(QColor(255, 255, 255), 1.0));
    painter.setBrush(QColor(0, 150, 75));
    painter.drawPolygon(arrow);
}

}  // namespace

QPixmap DrawAppIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // At 64 pixels the factor is 2, and a pin 2 units wide becomes 4 pixels.
    painter.scale(size / kGrid, size / kGrid);
    DrawPins(painter);
    DrawChip(painter);
    DrawArrow(painter);
    return pixmap;
}

QIcon MakeAppIcon() {
    QIcon icon;
    // Each size is painted afresh, which keeps edges sharper than shrinking one bitmap.
    for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(DrawAppIcon(size));
    return icon;
}

}  // namespace vlm
