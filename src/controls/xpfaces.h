#pragma once

#include <QColor>
#include <QImage>

/// The face picture of the flat button: one row of five 18 by 21 pixel cells,
/// 0 resting, 1 pressed, 2 disabled, 3 hover, 4 default look. Each cell keeps
/// its frame and rounded corners within the outer 3 pixels, so the 12 by 15
/// centre can be stretched freely.
namespace XpFaces {
constexpr int CellWidth = 18;
constexpr int CellHeight = 21;
constexpr int CellCount = 5;

enum Cell : int { Resting = 0, Pressed = 1, Disabled = 2, Hover = 3, DefaultLook = 4 };

// Colours that give each face its look.
inline const QColor Navy { 0, 60, 116 };
inline const QColor CornerBeige { 221, 215, 197 };
inline const QColor DisabledFrame { 201, 199, 186 };
inline const QColor DisabledFill { 245, 244, 234 };

/// The 90 by 21 picture, drawn in code (built once, then shared).
QImage picture();
} // namespace XpFaces
