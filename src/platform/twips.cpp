/*
 * Turns layouts given in twips into pixels at the primary screen's logical DPI, and builds QFonts
 * for Windows font names with open fallback families. logicalDpi() falls back to 96 when there is
 * no GUI application or no screen. The conversions and windowsFont() both go through it or through
 * the fixed-pitch test.
 */
#include "twips.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace {
constexpr double kTwipsPerInch = 1440.0;
constexpr double kFallbackDpi = 96.0;

// Only these two names count as fixed-pitch, in any case. The result chooses both the mono
// fallbacks and the TypeWriter hint.
bool isFixedPitchFamily(const QString &family)
{
    return family.compare(QLatin1String("Courier New"), Qt::CaseInsensitive) == 0
        || family.compare(QLatin1String("Courier"), Qt::CaseInsensitive) == 0;
}
} // namespace

double logicalDpi()
{
    // primaryScreen() needs a QGuiApplication, so a console-only application gets 96.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return kFallbackDpi;
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return kFallbackDpi;
    const double dpi = screen->logicalDotsPerInch();
    return dpi > 0 ? dpi : kFallbackDpi;
}

int twipsToPixels(double twips, double dpi)
{
    // 1440 twips at 96 DPI give 96 pixels, and 100 twips at 144 DPI give 10. lround takes halves
    // away from zero, so 7.5 becomes 8.
    return static_cast<int>(std::lround(twips * dpi / kTwipsPerInch));
}

int twipsToPixels(double twips)
{
    return twipsToPixels(twips, logicalDpi());
}

QRect twipsRect(double left, double top, double width, double height)
{
    // DPI is read once, so all four values use the same scale.
    const double dpi = logicalDpi();
    return QRect(twipsToPixels(left, dpi), twipsToPixels(top, dpi), twipsToPixels(width, dpi),
        twipsToPixels(height, dpi));
}

QStringList windowsFontFamilies(const QString &family)
{
    QStringList families { family };
    const auto is = [&family](const char *name) {
        return family.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    // Liberation Sans has Arial's metrics and comes closest to the Windows
    // sans-serif faces in width, so texts keep fitting their labels.
    if (is("Tahoma") || is("Verdana") || is("Arial") || is("MS Sans Serif") || is("Microsoft Sans Serif")
        || is("Small Fonts"))
        families << QStringLiteral("Liberation Sans") << QStringLiteral("DejaVu Sans");
    else if (is("Times New Roman"))
        families << QStringLiteral("Liberation Serif") << QStringLiteral("DejaVu Serif");
    else if (isFixedPitchFamily(family))
        families << QStringLiteral("Liberation Mono") << QStringLiteral("DejaVu Sans Mono");

    // systemFont() also needs a GUI application; without one, Courier gets only its Liberation and
    // DejaVu fallbacks.
    if (isFixedPitchFamily(family) && qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        const QString systemFixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
        if (!systemFixed.isEmpty() && !families.contains(systemFixed))
            families << systemFixed;
    }
    families.removeDuplicates();
    return families;
}

QFont windowsFont(const QString &family, double points, bool bold)
{
    QFont font(family);
    font.setFamilies(windowsFontFamilies(family));
    // A size of zero or less keeps QFont's default size.
    if (points > 0)
        font.setPointSizeF(points);
    font.setBold(bold);
    if (isFixedPitchFamily(family)) {
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
    } else {
        font.setStyleHint(QFont::SansSerif);
    }
    return font;
}
