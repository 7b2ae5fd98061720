#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

// Time shown beside every status message: a 24-hour clock whatever the
// locale's own preference, but with the locale's separator and its choice of
// a leading zero for the hour (9:05:09 in en_US, 09:05:09 in de_DE).
QString FormatStatusTime(const QTime &ATime, const QLocale &ALocale);

// The status time of this moment. A busy window reports thousands of
// messages a second and each shows the time; reading the local time (with
// its time-zone look-up) once a second is enough, since zones differ from
// UTC by whole minutes and so change their seconds together with it.
QString CurrentStatusTime(const QLocale &ALocale);
