#pragma once

#include <QString>
#include <QStringView>

#include <optional>

/// Reads a text as a number the way every reader of stored values does:
/// blanks skipped, an optional sign, digits with "." as the decimal point,
/// stopping at the first character that cannot continue the number. The
/// empty text, and a text that begins with no number, read as 0.
double ReadNumber(QStringView text);

/// Rounds to the nearest whole number, a half to the even neighbour.
/// Values beyond the 64-bit range are clamped.
qint64 RoundHalfEven(double value);

/// The whole text as a 16-bit whole number (blanks around it allowed, a
/// fraction rounded half to even); nothing when it is not such a number.
std::optional<qint16> ToInt16Whole(QStringView text);

/// Plain decimal text: digits with a minus sign in front when negative.
inline QString DecimalText(qint64 value)
{
    return QString::number(value);
}
