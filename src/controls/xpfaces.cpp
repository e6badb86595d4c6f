#include "xpfaces.h"

namespace XpFaces {
namespace {

constexpr int W = CellWidth;
constexpr int H = CellHeight;
// Inner rows and columns, inside the 1-pixel outer frame.
constexpr int firstInner = 1;
constexpr int lastInnerX = W - 2; // 16
constexpr int lastInnerY = H - 2; // 19

QColor mix(const QColor &a, const QColor &b, double t)
{
    const auto ch = [t](int x, int y) { return static_cast<int>(x + (y - x) * t + 0.5); };
    return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()));
}

/// A vertical shade: `from` on row `y0`, `to` on row `y1`.
QColor shade(const QColor &from, const QColor &to, int y, int y0, int y1)
{
    if (y1 <= y0)
        return from;
    return mix(from, to, static_cast<double>(y - y0) / (y1 - y0));
}

/// The fill of the resting face, also the centre of the hover and default faces.
QColor restingFill(int x, int y)
{
    QColor c;
    if (y == lastInnerY - 1)
        c = QColor(226, 223, 214);
    else if (y == lastInnerY)
        c = QColor(214, 208, 197);
    else
        c = shade(QColor(255, 255, 255), QColor(236, 235, 230), y, firstInner, lastInnerY - 2);
    if (x == lastInnerX) // a slightly darker right edge
        c = mix(c, QColor(214, 208, 197), 0.35);
    return c;
}

QColor pressedFill(int x, int y)
{
    if (y == 1)
        return QColor(209, 204, 193);
    if (y == 2)
        return QColor(220, 216, 207);
    if (y == lastInnerY - 1)
        return QColor(234, 233, 227);
    if (y == lastInnerY)
        return QColor(242, 241, 238);
    if (x == firstInner)
        return QColor(215, 212, 202);
    return QColor(226, 225, 217);
}

struct InnerFrame
{
    QColor row1, row2, upper, lower, row18, row19;
};

const InnerFrame hoverFrame { { 255, 240, 207 }, { 253, 216, 137 }, { 254, 223, 154 }, { 249, 180, 53 },
    { 248, 179, 48 }, { 229, 151, 0 } };
const InnerFrame defaultFrame { { 206, 231, 255 }, { 188, 212, 246 }, { 186, 211, 245 }, { 137, 173, 228 },
    { 137, 173, 228 }, { 105, 130, 238 } };

/// A 2-pixel inner frame shaded from top to bottom around the resting centre.
QColor framedFill(const InnerFrame &f, int x, int y)
{
    if (y == 1)
        return f.row1;
    if (y == 2)
        return f.row2;
    if (y == lastInnerY - 1)
        return f.row18;
    if (y == lastInnerY)
        return f.row19;
    if (x <= 2 || x >= lastInnerX - 1)
        return shade(f.upper, f.lower, y, 3, lastInnerY - 2);
    return restingFill(x, y);
}

QColor fill(int cell, int x, int y)
{
    switch (cell) {
    case Pressed:
        return pressedFill(x, y);
    case Disabled:
        return DisabledFill;
    case Hover:
        return framedFill(hoverFrame, x, y);
    case DefaultLook:
        return framedFill(defaultFrame, x, y);
    default:
        return restingFill(x, y);
    }
}

void drawCell(QImage &img, int cell)
{
    const int ox = cell * W;
    const bool disabled = cell == Disabled;
    const QColor frame = disabled ? DisabledFrame : Navy;
    const QColor outside = disabled ? QColor(255, 255, 255) : CornerBeige;

    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const bool onFrame = x == 0 || y == 0 || x == W - 1 || y == H - 1;
            img.setPixelColor(ox + x, y, onFrame ? frame : fill(cell, x, y));
        }
    }

    // Soften the corners: the outermost pixel shows the background, the two
    // beside it blend the frame into it, and the inner corner pixel blends
    // the frame into the fill.
    const int xs[2] = { 0, W - 1 };
    const int ys[2] = { 0, H - 1 };
    for (int cx : xs) {
        for (int cy : ys) {
            const int dx = cx == 0 ? 1 : -1;
            const int dy = cy == 0 ? 1 : -1;
            const QColor edge = mix(frame, outside, 0.5);
            img.setPixelColor(ox + cx, cy, outside);
            img.setPixelColor(ox + cx + dx, cy, edge);
            img.setPixelColor(ox + cx, cy + dy, edge);
            const QColor inner = img.pixelColor(ox + cx + dx, cy + dy);
            img.setPixelColor(ox + cx + dx, cy + dy, mix(inner, frame, disabled ? 0.3 : 0.45));
        }
    }
}

QImage build()
{
    QImage img(W * CellCount, H, QImage::Format_RGB32);
    for (int cell = 0; cell < CellCount; ++cell)
        drawCell(img, cell);
    return img;
}

} // namespace

QImage picture()
{
    static const QImage faces = build();
    return faces;
}

} // namespace XpFaces
