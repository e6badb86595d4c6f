#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

/// Places and sizes of the windows are laid out in twips (1/1440 inch).
/// These helpers turn them into pixels at the screen's logical DPI, so a
/// layout keeps its proportions to the text at any DPI setting.

/// Logical DPI of the primary screen; 96 when there is no screen (no GUI
/// application, or no screen attached).
double logicalDpi();

/// `twips` in pixels at `dpi`, rounded to the nearest pixel.
int twipsToPixels(double twips, double dpi);
/// `twips` in pixels at logicalDpi(): 15 twips are one pixel at 96 DPI.
int twipsToPixels(double twips);

/// A rectangle given as left, top, width, height in twips, in pixels.
QRect twipsRect(double left, double top, double width, double height);

/// The named Windows font ("Tahoma", "Arial", "MS Sans Serif", "Small Fonts",
/// "Courier New", ...) at `points`, asked for by its own name first. Where the
/// machine lacks it, metric-compatible or similar families follow in the
/// family list (Liberation, DejaVu); "Courier New" ends with the system's
/// fixed font and is marked fixed-pitch, so that columns stay aligned.
QFont windowsFont(const QString &family, double points, bool bold = false);

/// The families windowsFont() asks for, in order, for `family`.
QStringList windowsFontFamilies(const QString &family);
