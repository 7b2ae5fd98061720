// How received and typed text is made visible in one line, exactly.

#include "transcript.h"

#include <QTest>

#include <string>

// Lets Qt's meta-type system hold a std::string, which addColumn and QFETCH need for the "bytes"
// column. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

// Takes the length explicitly because building a std::string from a bare literal stops at the
// first NUL: "a\0b" would arrive as one byte instead of three.
std::string Bytes(const char *AData, std::size_t ASize)
{
    return std::string(AData, ASize);
}

} // namespace

class TestTranscriptText : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with receivedBytes() by the _data suffix and runs that test once per row.
    // Values in a row must follow the column order and types declared here.
    void receivedBytes_data()
    {
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<QString>("shown");

        QTest::newRow("empty") << std::string() << QString();
        QTest::newRow("ascii") << std::string("abc 123 ~!") << QStringLiteral("abc 123 ~!");
        QTest::newRow("tab kept") << std::string("a\tb") << QStringLiteral("a\tb");
        // The literal is split before "e" because a hex escape swallows all hex digits that
        // follow, so \x9Fe would be read as one escape. The right-to-left override row splits
        // before "abc" for the same reason.
        QTest::newRow("utf-8") << std::string("gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80")
                               << QStringLiteral("grüße € ") + QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("NUL inside") << Bytes("a\0b", 3) << QStringLiteral("a\\0b");
        QTest::newRow("NUL only") << Bytes("\0\0", 2) << QStringLiteral("\\0\\0");
        QTest::newRow("ESC sequence") << std::string("\x1B[31mred") << QStringLiteral("\\x1B[31mred");
        QTest::newRow("DEL") << std::string("x\x7F") << QStringLiteral("x\\x7F");
        QTest::newRow("CR LF in a chunk") << std::string("a\r\nb") << QStringLiteral("a\\r\\nb");
        QTest::newRow("bell backspace") << std::string("\x07\x08") << QStringLiteral("\\x07\\x08");
        QTest::newRow("unit separator") << std::string("\x1F") << QStringLiteral("\\x1F");
        QTest::newRow("invalid byte") << std::string("a\xFFz") << QStringLiteral("a\\xFFz");
        // E9 opens a three-byte UTF-8 sequence, but nothing follows, so the byte itself is shown
        // rather than U+00E9.
        QTest::newRow("Latin-1 e acute") << std::string("caf\xE9") << QStringLiteral("caf\\xE9");
        // Each byte of a sequence cut short counts as one invalid byte.
        QTest::newRow("cut sequence at end") << std::string("ab\xE2\x82") << QStringLiteral("ab\\xE2\\x82");
        QTest::newRow("lone continuation") << std::string("\x80x") << QStringLiteral("\\x80x");
        QTest::newRow("paragraph separator") << std::string("a\xE2\x80\xA9z") << QStringLiteral("a\\u2029z");
        QTest::newRow("line separator") << std::string("a\xE2\x80\xA8z") << QStringLiteral("a\\u2028z");
        QTest::newRow("NEL") << std::string("a\xC2\x85z") << QStringLiteral("a\\u0085z");
        QTest::newRow("C1 control") << std::string("a\xC2\x9Bz") << QStringLiteral("a\\u009Bz");
        QTest::newRow("frame marks") << std::string("\xEF\xB7\x90\xEF\xB7\x91") << QStringLiteral("\\uFDD0\\uFDD1");
        // Invisible characters that could make a line look unlike its bytes.
        QTest::newRow("zero-width space") << std::string("a\xE2\x80\x8Bz") << QStringLiteral("a\\u200Bz");
        QTest::newRow("right-to-left override") << std::string("\xE2\x80\xAE" "abc") << QStringLiteral("\\u202Eabc");
        QTest::newRow("left-to-right isolate") << std::string("\xE2\x81\xA6x") << QStringLiteral("\\u2066x");
        QTest::newRow("no-break space kept") << std::string("a\xC2\xA0z") << QStringLiteral("a\u00A0z");
    }
    void receivedBytes()
    {
        QFETCH(std::string, bytes);
        QFETCH(QString, shown);
        QCOMPARE(TranscriptText(bytes), shown);
    }

    void nothingIsDropped()
    {
        // Every one of the 256 byte values shows as at least one character,
        // and none of them can start a new transcript line.
        for (int b = 0; b < 256; ++b) {
            // The count constructor makes a one-byte string even for 0. Values from 128 up are
            // incomplete or invalid UTF-8 on their own.
            const std::string bytes(1, static_cast<char>(b));
            const QString shown = TranscriptText(bytes);
            QVERIFY2(!shown.isEmpty(), qPrintable(QString::number(b)));
            for (const QChar c : shown) {
                QVERIFY(c != QLatin1Char('\n') && c != QLatin1Char('\r'));
                QVERIFY(c != QChar::ParagraphSeparator && c != QChar::LineSeparator);
            }
        }
    }

    void typedText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");

        QTest::newRow("plain") << QStringLiteral("hello") << QStringLiteral("hello");
        QTest::newRow("accents") << QStringLiteral("grüße") << QStringLiteral("grüße");
        QTest::newRow("pasted line break") << QStringLiteral("a\nb") << QStringLiteral("a\\nb");
        QTest::newRow("paragraph separator") << QStringLiteral("a\u2029b") << QStringLiteral("a\\u2029b");
    }
    void typedText()
    {
        // QFETCH finds the column by the variable's name, so both must be renamed together.
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(TranscriptText(text), shown);
    }
};

// Runs the tests without creating an application object. The moc include below is needed because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestTranscriptText)
#include "tst_transcripttext.moc"
