// The transcript without a window: how a line is shown with each switch,
// the cap on the lines kept, and the send history of a window.

#include "sendhistory.h"
#include "transcript.h"

#include <QDateTime>
#include <QTest>

Q_DECLARE_METATYPE(TLineKind)

namespace {

// A moment in local time, as the transcript keeps it.
qint64 LocalMs(int AHour, int AMinute, int ASecond, int AMs)
{
    return QDateTime(QDate(2026, 3, 14), QTime(AHour, AMinute, ASecond, AMs)).toMSecsSinceEpoch();
}

QByteArray Raw(const char *AData, qsizetype ASize)
{
    return QByteArray(AData, ASize);
}

// Up and Down as keys on a field: what the field shows after each.
QStringList Walk(TSendHistory &AHistory, QString AField, const QString &AKeys)
{
    QStringList shown;
    for (const QChar key : AKeys) {
        const std::optional<QString> recalled = key == u'U' ? AHistory.Older(AField) : AHistory.Newer(AField);
        if (recalled)
            AField = *recalled;
        shown << AField;
    }
    return shown;
}

} // namespace

class TestTranscript : public QObject {
    Q_OBJECT
private slots:
    void renderLine_data()
    {
        QTest::addColumn<TLineKind>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("times");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("shown");

        const QByteArray hello("hello");
        const QByteArray odd = Raw("\xFF\x00\x1B[m", 5);
        QTest::newRow("received line") << TLineKind::ReceivedLine << hello << false << false << " >hello";
        QTest::newRow("received piece") << TLineKind::ReceivedRaw << hello << false << false << "]>hello";
        QTest::newRow("sent line") << TLineKind::SentLine << hello << false << false << " <hello";
        QTest::newRow("sent raw") << TLineKind::SentRaw << hello << false << false << "]<hello";
        QTest::newRow("bytes not UTF-8") << TLineKind::ReceivedLine << odd << false << false
                                         << QStringLiteral(" >\uFFFD\u2400\u241B[m");
        QTest::newRow("empty line") << TLineKind::ReceivedLine << QByteArray() << false << false << " >";
        QTest::newRow("times") << TLineKind::ReceivedLine << hello << true << false << "13:04:05.067  >hello";
        QTest::newRow("hex") << TLineKind::ReceivedLine << odd << false << true << " >FF 00 1B 5B 6D";
        QTest::newRow("hex of UTF-8") << TLineKind::SentLine << QByteArray("\xC3\xA9") << false << true << " <C3 A9";
        QTest::newRow("hex of nothing") << TLineKind::ReceivedLine << QByteArray() << false << true << " >";
        QTest::newRow("times and hex") << TLineKind::SentRaw << QByteArray("ok") << true << true
                                       << "13:04:05.067 ]<6F 6B";
        QTest::newRow("note ignores the switches") << TLineKind::Note << QByteArray("Messages:") << true << true
                                                   << "Messages:";
    }
    void renderLine()
    {
        QFETCH(TLineKind, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, times);
        QFETCH(bool, hex);
        QFETCH(QString, shown);
        const TTranscriptLine line{kind, LocalMs(13, 4, 5, 67), bytes};
        QCOMPARE(RenderLine(line, {times, hex}), shown);
    }

    void timesToTheMillisecond_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("shown");
        QTest::newRow("midnight") << LocalMs(0, 0, 0, 0) << "00:00:00.000";
        QTest::newRow("last millisecond") << LocalMs(23, 59, 59, 999) << "23:59:59.999";
        QTest::newRow("same second, other ms") << LocalMs(23, 59, 59, 5) << "23:59:59.005";
        QTest::newRow("afternoon") << LocalMs(14, 30, 0, 250) << "14:30:00.250";
    }
    void timesToTheMillisecond()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, shown);
        const TTranscriptLine line{TLineKind::ReceivedLine, ms, QByteArray("x")};
        QCOMPARE(RenderLine(line, {true, false}), shown + QStringLiteral("  >x"));
    }

    void capDropsTheOldest()
    {
        TTranscript transcript(3);
        transcript.Append({TLineKind::Note, 0, "head"});
        for (const char *text : {"a", "b", "c"})
            transcript.Append({TLineKind::ReceivedLine, 0, text});
        QCOMPARE(transcript.Size(), 3);
        QCOMPARE(transcript.At(0).Bytes, QByteArray("a"));
        QCOMPARE(transcript.Render({}), QStringLiteral(" >a\n >b\n >c"));
        QCOMPARE(transcript.Render({false, true}), QStringLiteral(" >61\n >62\n >63"));

        transcript.Clear();
        QCOMPARE(transcript.Size(), 0);
        QCOMPARE(transcript.Render({}), QString());
        transcript.Append({TLineKind::SentLine, 0, "d"});
        QCOMPARE(transcript.Render({}), QStringLiteral(" <d"));
    }

    void unbrokenLinesAreCounted()
    {
        const QByteArray longest(TTranscript::MaxUnbrokenBytes, 'x');
        TTranscript transcript(3);
        transcript.Append({TLineKind::ReceivedLine, 0, longest});
        transcript.Append({TLineKind::ReceivedLine, 0, longest + " " + longest});
        QCOMPARE(transcript.UnbrokenLines(), 0);
        transcript.Append({TLineKind::ReceivedRaw, 0, "a " + longest + "x"});
        QCOMPARE(transcript.UnbrokenLines(), 1);
        transcript.Append({TLineKind::ReceivedLine, 0, longest + "\tx"});
        QCOMPARE(transcript.UnbrokenLines(), 1);
        // Gone past the cap, or cleared.
        for (int i = 0; i < 3; ++i)
            transcript.Append({TLineKind::ReceivedLine, 0, "short"});
        QCOMPARE(transcript.UnbrokenLines(), 0);
        transcript.Append({TLineKind::SentRaw, 0, longest + "x"});
        QCOMPARE(transcript.UnbrokenLines(), 1);
        transcript.Clear();
        QCOMPARE(transcript.UnbrokenLines(), 0);
    }

    void historyWalk_data()
    {
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("shown");

        const QStringList three{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
        QTest::newRow("up walks back") << three << QString() << "UUU" << QStringList{"three", "two", "one"};
        QTest::newRow("up stops at the oldest") << three << QString() << "UUUU"
                                                << QStringList{"three", "two", "one", "one"};
        QTest::newRow("down past the newest empties") << three << QString() << "UDD"
                                                      << QStringList{"three", "", ""};
        QTest::newRow("down without a walk keeps the field") << three << QStringLiteral("typed") << "D"
                                                             << QStringList{"typed"};
        QTest::newRow("down past the newest gives back the typed text")
            << three << QStringLiteral("draft") << "UUDD" << QStringList{"three", "two", "three", "draft"};
        QTest::newRow("nothing sent") << QStringList() << QStringLiteral("x") << "UD" << QStringList{"x", "x"};
        QTest::newRow("empty sends and repeats are not kept")
            << QStringList{"a", "", "a", "b", "b"} << QString() << "UUU" << QStringList{"b", "a", "a"};
        QTest::newRow("the same line again later is kept")
            << QStringList{"a", "b", "a"} << QString() << "UUU" << QStringList{"a", "b", "a"};
    }
    void historyWalk()
    {
        QFETCH(QStringList, sent);
        QFETCH(QString, field);
        QFETCH(QString, keys);
        QFETCH(QStringList, shown);
        TSendHistory history;
        for (const QString &text : sent)
            history.Add(text);
        QCOMPARE(Walk(history, field, keys), shown);
    }

    void historyKeepsChangesDuringAWalk()
    {
        TSendHistory history;
        history.Add(QStringLiteral("one"));
        history.Add(QStringLiteral("two"));
        QCOMPARE(history.Older(QString()), QStringLiteral("two"));
        // The recalled line is changed, then the walk goes on and comes back.
        QCOMPARE(history.Older(QStringLiteral("two!")), QStringLiteral("one"));
        QCOMPARE(history.Newer(QStringLiteral("one")), QStringLiteral("two!"));
        // A send ends the walk; what is kept is what went out.
        history.Add(QStringLiteral("two!"));
        QCOMPARE(history.Entries(), (QStringList{"one", "two", "two!"}));
        QCOMPARE(history.Older(QString()), QStringLiteral("two!"));
        QCOMPARE(history.Older(QString()), QStringLiteral("two"));
    }

    void historyIsCapped()
    {
        TSendHistory history;
        for (int i = 0; i < TSendHistory::MaxEntries + 5; ++i)
            history.Add(QString::number(i));
        QCOMPARE(history.Entries().size(), TSendHistory::MaxEntries);
        QCOMPARE(history.Entries().first(), QStringLiteral("5"));
        QCOMPARE(history.Entries().last(), QString::number(TSendHistory::MaxEntries + 4));
    }
};

QTEST_APPLESS_MAIN(TestTranscript)
#include "tst_transcript.moc"
