#include "statustime.h"

#include <QDateTime>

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
    qsizetype start = 0;
    while (start < AFormat.size() && AFormat[start] != u'h' && AFormat[start] != u'H')
        ++start;
    if (start == AFormat.size())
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

// Every status message asks for the time, so a busy window asks often: the
// style of the locale last seen is kept.
const HourStyle &CachedHourStyle(const QLocale &ALocale)
{
    thread_local QLocale cachedLocale(QLocale::c());
    thread_local HourStyle cachedStyle = HourStyleOf(cachedLocale.timeFormat(QLocale::ShortFormat));
    if (ALocale != cachedLocale) {
        cachedLocale = ALocale;
        cachedStyle = HourStyleOf(ALocale.timeFormat(QLocale::ShortFormat));
    }
    return cachedStyle;
}

} // namespace

QString FormatStatusTime(const QTime &ATime, const QLocale &ALocale)
{
    const HourStyle &style = CachedHourStyle(ALocale);
    const QString hours = style.TwoDigits ? TwoDigits(ATime.hour()) : QString::number(ATime.hour());
    return hours + style.Separator + TwoDigits(ATime.minute()) + style.Separator + TwoDigits(ATime.second());
}

QString CurrentStatusTime(const QLocale &ALocale)
{
    thread_local qint64 cachedSecond = -1;
    thread_local QLocale cachedLocale(QLocale::c());
    thread_local QString cachedText;
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (second != cachedSecond || ALocale != cachedLocale) {
        cachedText = FormatStatusTime(QTime::currentTime(), ALocale);
        cachedSecond = second;
        cachedLocale = ALocale;
    }
    return cachedText;
}
