#include "statustime.h"

#include <QRegularExpression>

namespace {

struct HourStyle {
    bool TwoDigits = true;
    QString Separator = QStringLiteral(":");
};

// Reads the hour style out of a locale's short time format such as
// "h:mm AP", "HH:mm" or "H.mm": the number of hour letters decides the
// leading zero, the first character after them is the separator.
HourStyle HourStyleOf(const QString &AFormat)
{
    HourStyle style;
    const qsizetype start = AFormat.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    if (start < 0)
        return style;
    qsizetype end = start;
    while (end < AFormat.size() && (AFormat[end] == u'h' || AFormat[end] == u'H'))
        ++end;
    style.TwoDigits = end - start >= 2;
    if (end < AFormat.size() && !AFormat[end].isLetterOrNumber() && AFormat[end] != u'\'')
        style.Separator = AFormat[end];
    return style;
}

QString TwoDigits(int AValue)
{
    return QStringLiteral("%1").arg(AValue, 2, 10, QLatin1Char('0'));
}

} // namespace

QString FormatStatusTime(const QTime &ATime, const QLocale &ALocale)
{
    const HourStyle style = HourStyleOf(ALocale.timeFormat(QLocale::ShortFormat));
    const QString hours = style.TwoDigits ? TwoDigits(ATime.hour()) : QString::number(ATime.hour());
    return hours + style.Separator + TwoDigits(ATime.minute()) + style.Separator + TwoDigits(ATime.second());
}
