#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

// Time shown beside every status message: a 24-hour clock whatever the
// locale's own preference, but with the locale's separator and its choice of
// a leading zero for the hour (9:05:09 in en_US, 09:05:09 in de_DE).
QString FormatStatusTime(const QTime &ATime, const QLocale &ALocale);
