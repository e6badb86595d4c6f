#include "appicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap paintIcon(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);

    // Globe: blue sea with two green land masses, upper left.
    const QRectF globe(2, 2, 44, 44);
    p.setPen(QPen(QColor(20, 60, 140), 1.5));
    p.setBrush(QColor(40, 110, 210));
    p.drawEllipse(globe);
    QPainterPath clip;
    clip.addEllipse(globe);
    p.save();
    p.setClipPath(clip);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 170, 70));
    p.drawEllipse(QRectF(6, 8, 18, 14));
    p.drawEllipse(QRectF(24, 24, 20, 16));
    p.restore();

    // Envelope: cream body with its flap, lower right.
    const QRectF envelope(18, 28, 44, 30);
    p.setPen(QPen(QColor(120, 100, 60), 1.5));
    p.setBrush(QColor(250, 240, 205));
    p.drawRect(envelope);
    QPainterPath flap;
    flap.moveTo(envelope.topLeft());
    flap.lineTo(envelope.center().x(), envelope.top() + 16);
    flap.lineTo(envelope.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);

    // Stamp in the corner.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 30, 30));
    p.drawRect(QRectF(50, 31, 9, 10));
    return pixmap;
}

} // namespace

QIcon mailvaneIcon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(paintIcon(size));
    return icon;
}
