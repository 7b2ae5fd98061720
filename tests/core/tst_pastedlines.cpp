// A paste taken line by line: the same lines SplitPastedLines() gives, and
// after each line taken, the rest of the text exactly as it was.

#include "escapes.h"
#include "pastedlines.h"

#include <QTest>

// Steps through short texts with Next() and Take() and checks the lines, the rest after each one
// and the offset into the text together. The table supplies the rests, while the expected lines
// come from SplitPastedLines(), so both ways of splitting have to agree.
class TestPastedLines : public QObject {
    Q_OBJECT

private slots:
    void linesAndRests_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("endLast");
        // One entry for each line taken, so its length also fixes how many lines there are.
        QTest::addColumn<QStringList>("rests");

        QTest::newRow("empty") << QString() << true << QStringList{};
        QTest::newRow("no break, unfinished") << "abc" << false << QStringList{};
        QTest::newRow("no break, ended by Enter") << "abc" << true << QStringList{""};
        QTest::newRow("LF at the end") << "a\n" << false << QStringList{""};
        QTest::newRow("LF at the end, Enter adds no empty line") << "a\n" << true << QStringList{""};
        QTest::newRow("every break, unfinished last") << "a\rb\r\nc\nd" << false
                                                      << QStringList{"b\r\nc\nd", "c\nd", "d"};
        QTest::newRow("every break, Enter") << "a\rb\r\nc\nd" << true << QStringList{"b\r\nc\nd", "c\nd", "d", ""};
        // Only CR LF counts as one break. Here "a" and an empty line are taken, and "b" stays as
        // the rest.
        QTest::newRow("LF CR is two breaks") << "a\n\rb" << false << QStringList{"\rb", "b"};
        QTest::newRow("empty lines") << "\n\n\r\n" << false << QStringList{"\n\r\n", "\r\n", ""};
        QTest::newRow("a CR at the end") << "x\r" << false << QStringList{""};
    }
    void linesAndRests()
    {
        QFETCH(QString, text);
        QFETCH(bool, endLast);
        QFETCH(QStringList, rests);

        TPastedLines pasted(text, endLast);
        QCOMPARE(pasted.Rest(), text);
        QStringList lines;
        QStringList seen;
        QStringView line;
        // The bound ends the loop should Next() never return false.
        for (int i = 0; i < 100 && pasted.Next(line); ++i) {
            lines << line.toString();
            pasted.Take();
            seen << pasted.Rest();
            QCOMPARE(pasted.Rest(), text.mid(pasted.Offset()));
        }
        QCOMPARE(seen, rests);
        QStringList expected = SplitPastedLines(text);
        // Without a break at its end, the last line counts only if endLast is set: "abc" is
        // expected as a line with it, and as no line without it.
        const bool unfinished = !text.isEmpty() && !text.endsWith(u'\n') && !text.endsWith(u'\r');
        if (unfinished && !endLast)
            expected.removeLast();
        QCOMPARE(lines, expected);
        // Nothing more, however often asked.
        QVERIFY(!pasted.Next(line));
        // With no line at hand Take() must change nothing, so an unfinished "abc" is still there
        // whole.
        pasted.Take();
        QCOMPARE(pasted.Rest(), rests.isEmpty() ? text : rests.last());
    }
};

QTEST_APPLESS_MAIN(TestPastedLines)
#include "tst_pastedlines.moc"
