/*
 * Checks the status clock's text for a table of locales and times, comparing it exactly. The hours
 * must stay on the 24-hour clock, while the locale decides whether a single-digit hour is padded
 * and which separator is used.
 */
#include "statustime.h"

#include <QTest>

class TestStatusTime : public QObject {
    Q_OBJECT
private slots:
    void format_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("expected");

        // A locale with a 12-hour clock still gets 24 hours, and keeps its
        // own choice of a single-digit hour.
        QTest::newRow("en_US morning") << "en_US" << QTime(9, 5, 9) << "9:05:09";
        QTest::newRow("en_US afternoon") << "en_US" << QTime(14, 5, 9) << "14:05:09";
        // A 12-hour clock would show 12 here.
        QTest::newRow("en_US midnight") << "en_US" << QTime(0, 0, 0) << "0:00:00";
        QTest::newRow("de_DE zero-padded") << "de_DE" << QTime(9, 5, 9) << "09:05:09";
        QTest::newRow("C") << "C" << QTime(23, 59, 58) << "23:59:58";
        // The dots must come from the locale itself.
        QTest::newRow("fi_FI dot separator") << "fi_FI" << QTime(9, 5, 9) << "9.05.09";
    }
    void format()
    {
        QFETCH(QString, locale);
        QFETCH(QTime, time);
        QFETCH(QString, expected);
        QCOMPARE(FormatStatusTime(time, QLocale(locale)), expected);
    }
};

QTEST_GUILESS_MAIN(TestStatusTime)
#include "tst_statustime.moc"
