// What a status message and a log entry say about a line of any length: the
// line as the transcript shows it plainly, cut after MaxStatusChars.

#include "statustext.h"

#include <QTest>

#include <algorithm>
#include <string>

// Holds the text shown for a transcript line, or for typed text, to one rule: it equals the full
// rendering cut at MaxStatusChars, with StatusEllipsis after it when something was cut. Qt Test
// runs each slot once per row of its _data twin. The boundedText rows spell out the cut literally;
// lineText and typedText then use BoundedText over the full rendering as their yardstick, so they
// rely on it. The declarations here let columns of these types travel through QVariant to QFETCH.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(TLineKind)
Q_DECLARE_METATYPE(TLineEnd)

namespace {

// The result is exactly ABytes long, so the last copy may stop inside a character. APiece must not
// be empty, or the loop would never end.
std::string Repeated(const std::string &APiece, std::size_t ABytes)
{
    std::string bytes;
    while (bytes.size() < ABytes)
        bytes += APiece;
    bytes.resize(ABytes);
    return bytes;
}

} // namespace

class TestStatusText : public QObject {
    Q_OBJECT
private slots:
    void boundedText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("bounded");
        const QString full(MaxStatusChars, QLatin1Char('a'));
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("short") << QStringLiteral("Incomming message:  >hello") << QStringLiteral("Incomming message:  >hello");
        // A text exactly at the bound stays whole and gets no ellipsis; one unit more brings it
        // on.
        QTest::newRow("just fits") << full << full;
        QTest::newRow("one more") << full + QLatin1Char('b') << full + StatusEllipsis;
        QTest::newRow("far more") << QString(5'000'000, QLatin1Char('x')) << QString(MaxStatusChars, QLatin1Char('x')) + StatusEllipsis;
        // Half a surrogate pair is no character: the pair goes whole.
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        // The text is one unit over the bound, which falls between the two halves of the pair. The
        // result keeps one unit less than the bound before the ellipsis.
        QTest::newRow("pair across the cut") << QString(MaxStatusChars - 1, QLatin1Char('a')) + emoji
                                             << QString(MaxStatusChars - 1, QLatin1Char('a')) + StatusEllipsis;
        // Here the first pair ends exactly at the bound and stays; only the second is dropped.
        QTest::newRow("pair before the cut") << QString(MaxStatusChars - 2, QLatin1Char('a')) + emoji + emoji
                                             << QString(MaxStatusChars - 2, QLatin1Char('a')) + emoji + StatusEllipsis;
    }
    void boundedText()
    {
        QFETCH(QString, text);
        QFETCH(QString, bounded);
        QCOMPARE(BoundedText(text), bounded);
    }

    // However much of a line is rendered, the status says what the whole
    // line rendered and then bounded says.
    void lineText_data()
    {
        QTest::addColumn<TLineKind>("kind");
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<TLineEnd>("end");
        QTest::newRow("short line") << TLineKind::Received << std::string("hello") << TLineEnd::CRLF;
        QTest::newRow("piece") << TLineKind::Received << std::string("part") << TLineEnd::None;
        QTest::newRow("closed") << TLineKind::Closed << std::string() << TLineEnd::None;
        QTest::newRow("64 KiB of ASCII") << TLineKind::Received << std::string(65536, 'x') << TLineEnd::CRLF;
        QTest::newRow("5 MB sent") << TLineKind::Sent << Repeated("word ", 5'000'000) << TLineEnd::CRLF;
        QTest::newRow("sent with LF, just short")
            << TLineKind::Sent << std::string(std::size_t(MaxStatusChars) - 4, 's') << TLineEnd::LF;
        // 65536 is 21845 times 3 plus 1, so the line ends in a lone lead byte, which is not valid
        // UTF-8.
        QTest::newRow("three bytes a character") << TLineKind::Received << Repeated("\xE2\x82\xAC", 65536)
                                                 << TLineEnd::CRLF;
        QTest::newRow("four bytes, two units") << TLineKind::Received << Repeated("\xF0\x9F\x98\x80", 65536)
                                               << TLineEnd::CRLF;
        // The single letter in front moves each pair to an odd offset, so a cut that falls between
        // pairs in the row above falls inside one here.
        QTest::newRow("four bytes, odd start") << TLineKind::Received << "a" + Repeated("\xF0\x9F\x98\x80", 65535)
                                               << TLineEnd::None;
        // The carriage returns here are bytes within the line; its own end is given separately.
        QTest::newRow("escapes") << TLineKind::Received << Repeated("\xFF\x01\r", 65536) << TLineEnd::CRLF;
        QTest::newRow("escapes and text") << TLineKind::Received << Repeated("ab\xC3\xA9\x1B[0m\xE2\x80\x8B", 30000)
                                          << TLineEnd::LF;
        // Where printable ASCII ends, and where the bound cuts it.
        QTest::newRow("space to tilde") << TLineKind::Received << std::string(" !09AZaz{|}~") << TLineEnd::CRLF;
        // The last four bytes are a real backslash and the text x41, which only looks like an
        // escape.
        QTest::newRow("tab, DEL, backslash") << TLineKind::Received << std::string("a\tb\x7F\\x41") << TLineEnd::CRLF;
        QTest::newRow("control below space") << TLineKind::Received << std::string("a\x1F") << TLineEnd::LF;
        QTest::newRow("ASCII just fits") << TLineKind::Received << std::string(std::size_t(MaxStatusChars) - 2, 'f')
                                         << TLineEnd::CRLF;
        QTest::newRow("ASCII one too many") << TLineKind::Received << std::string(std::size_t(MaxStatusChars) - 1, 'f')
                                            << TLineEnd::CRLF;
        QTest::newRow("raw piece of ASCII") << TLineKind::Received << std::string("raw") << TLineEnd::None;
        QTest::newRow("sent ASCII") << TLineKind::Sent << std::string("typed") << TLineEnd::LF;
    }
    void lineText()
    {
        QFETCH(TLineKind, kind);
        QFETCH(std::string, bytes);
        QFETCH(TLineEnd, end);
        // The view owns nothing: bytes must outlive line, and a change to bytes shows through it.
        const TTranscriptLine line{kind, 0, QByteArrayView(bytes.data(), qsizetype(bytes.size())), end};
        const QString whole = RenderLine(line);
        const QString status = StatusLineText(line);
        QCOMPARE(status, BoundedText(whole));
        QVERIFY(status.size() <= MaxStatusChars + StatusEllipsis.size());
        // This holds in both directions only while no row's own rendering ends in the ellipsis.
        QCOMPARE(status.endsWith(StatusEllipsis), whole.size() > MaxStatusChars);

        // In UTF-8 for the log, after what is there already.
        QByteArray utf8("before ");
        AppendStatusLineUtf8(utf8, line);
        QCOMPARE(utf8, "before " + status.toUtf8());
        // With a head, at once or kept for later: the kept status needs
        // nothing of the line it was given.
        const QString told = QStringLiteral("Incomming message: ") + status;
        // The head does not count against the bound, so the told text may be longer than a status
        // by the head's length.
        QCOMPARE(StatusText({"Incomming message: ", line}), told);
        TKeptLineStatus kept;
        // An earlier line is kept first, so that anything left of it after the second Keep would
        // show in the text.
        kept.Keep({"Sent ", {TLineKind::Sent, 0, "other", TLineEnd::CRLF}});
        kept.Keep({"Incomming message: ", line});
        // Overwrites the storage the line still points to; a kept status that read the line only
        // in Text would now show question marks.
        std::fill(bytes.begin(), bytes.end(), '?');
        QCOMPARE(kept.Text(), told);
    }

    void typedText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        QTest::newRow("short") << QStringLiteral("hi") << QStringLiteral("hi");
        QTest::newRow("escaped") << QStringLiteral("a\tb\x1B") << QStringLiteral("a\tb\\x1B");
        QTest::newRow("long") << QString(5'000'000, QLatin1Char('p')) << QString(MaxStatusChars, QLatin1Char('p')) + StatusEllipsis;
        // Each control shows as four characters: the bound is reached early.
        QTest::newRow("controls") << QString(2000, QChar(0x01)) << BoundedText(QStringLiteral("\\x01").repeated(2000));
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        // 3000 pairs are 6000 units. The integer division gives the whole pairs that fit, even if
        // the bound were odd.
        QTest::newRow("pairs") << emoji.repeated(3000) << emoji.repeated(MaxStatusChars / 2) + StatusEllipsis;
    }
    void typedText()
    {
        QFETCH(QString, text);
        QFETCH(QString, status);
        QCOMPARE(StatusTypedText(text), status);
        // Ties the result to the full rendering as well, so that the two cannot drift apart.
        QCOMPARE(StatusTypedText(text), BoundedText(TranscriptText(text)));
    }
};

QTEST_GUILESS_MAIN(TestStatusText)
#include "tst_statustext.moc"
