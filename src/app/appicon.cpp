/*
 * Paints the icon with QPainter on a 64-unit grid scaled to the requested pixel size: a gradient
 * globe with clipped land, then an envelope and stamp drawn over it. appIcon gathers separate
 * renderings at several sizes into one QIcon.
 */
#include "appicon.h"

#include <QPainter>
#include <QPainterPath>

QImage paintAppIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // At size 16, each grid unit is a quarter pixel.
    p.scale(size / 64.0, size / 64.0);

    // Globe: ocean with two land masses, upper left.
    const QRectF globe(2, 2, 44, 44);
    // The centre is moved 8 units up and left, to (16,16), so the light colour falls on the upper
    // left.
    QRadialGradient sea(globe.center() - QPointF(8, 8), 30);
    sea.setColorAt(0, QColor(110, 170, 255));
    sea.setColorAt(1, QColor(20, 70, 170));
    p.setPen(QPen(QColor(10, 40, 110), 1.5));
    p.setBrush(sea);
    p.drawEllipse(globe);
    QPainterPath clip;
    clip.addEllipse(globe);
    // save/restore keeps the clip to the land. Without restore, the envelope would be cut to the
    // globe's circle.
    p.save();
    p.setClipPath(clip);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 160, 60));
    QPainterPath land1;
    land1.moveTo(8, 12);
    land1.cubicTo(16, 4, 26, 8, 24, 16);
    land1.cubicTo(22, 24, 14, 22, 12, 30);
    land1.cubicTo(6, 28, 4, 18, 8, 12);
    p.drawPath(land1);
    QPainterPath land2;
    land2.moveTo(30, 20);
    land2.cubicTo(40, 16, 46, 26, 40, 34);
    land2.cubicTo(36, 40, 28, 36, 30, 28);
    land2.closeSubpath();
    p.drawPath(land2);
    p.restore();

    // Envelope, lower right, in front of the globe.
    const QRectF env(18, 26, 44, 30);
    p.setPen(QPen(QColor(120, 100, 60), 1.5));
    p.setBrush(QColor(250, 240, 205));
    p.drawRoundedRect(env, 2, 2);
    QPainterPath flap;
    flap.moveTo(env.topLeft() + QPointF(1, 1));
    // The flap's tip sits at the envelope's centre x, 17 units below its top.
    flap.lineTo(env.center().x(), env.top() + 17);
    flap.lineTo(env.topRight() + QPointF(-1, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);

    // Stamp, top right corner of the envelope.
    p.setPen(QPen(QColor(130, 0, 0), 1));
    p.setBrush(QColor(220, 30, 30));
    // The stamp is at x 50, y 29, 9 by 10 units, inside the envelope's top right corner.
    p.drawRect(QRectF(env.right() - 12, env.top() + 3, 9, 10));
    return image;
}

QIcon appIcon()
{
    QIcon icon;
    // Each size is painted anew, not scaled from one image.
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256 })
        icon.addPixmap(QPixmap::fromImage(paintAppIcon(size)));
    return icon;
}
