// The pure parts of the connection window: how received bytes are made
// visible.

#include "unit2.h"

#include <QTest>

#include <string>

// Lets std::string be a column type for addColumn and QFETCH. The macro specializes a Qt template,
// so it stands outside any namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

// Takes the size because a std::string made from a bare char pointer ends at the first NUL: "a\0b"
// would become just "a".
std::string Bytes(const char *AData, std::size_t ASize)
{
    return std::string(AData, ASize);
}

} // namespace

class TestForm2Text : public QObject {
    Q_OBJECT
private slots:
    void receivedBytes_data()
    {
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<QString>("shown");

        QTest::newRow("empty") << std::string() << QString();
        QTest::newRow("ascii") << std::string("abc 123 ~!") << QStringLiteral("abc 123 ~!");
        QTest::newRow("tab kept") << std::string("a\tb") << QStringLiteral("a\tb");
        // The literal is split after \x9F because a hex escape takes every hex digit that follows,
        // and the "e" would be read as part of it.
        QTest::newRow("utf-8") << std::string("gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80")
                               << QStringLiteral("grüße € ") + QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("NUL inside") << Bytes("a\0b", 3) << QStringLiteral("a\u2400b");
        QTest::newRow("NUL only") << Bytes("\0\0", 2) << QStringLiteral("\u2400\u2400");
        // A control byte shows as the symbol at U+2400 plus its value, so 0x1B gives U+241B. The
        // rest of the sequence stays as plain text.
        QTest::newRow("ESC sequence") << std::string("\x1B[31mred") << QStringLiteral("\u241B[31mred");
        // DEL does not follow that sum: 0x7F has its own symbol at U+2421.
        QTest::newRow("DEL") << std::string("x\x7F") << QStringLiteral("x\u2421");
        QTest::newRow("CR LF in a chunk") << std::string("a\r\nb") << QStringLiteral("a\u240D\u240Ab");
        QTest::newRow("bell backspace") << std::string("\x07\x08") << QStringLiteral("\u2407\u2408");
        QTest::newRow("unit separator") << std::string("\x1F") << QStringLiteral("\u241F");
        QTest::newRow("invalid byte") << std::string("a\xFFz") << QStringLiteral("a\uFFFDz");
        QTest::newRow("Latin-1 e acute") << std::string("caf\xE9") << QStringLiteral("caf\uFFFD");
        // Each byte of a sequence cut short counts as one invalid byte.
        QTest::newRow("cut sequence at end") << std::string("ab\xE2\x82") << QStringLiteral("ab\uFFFD\uFFFD");
        QTest::newRow("lone continuation") << std::string("\x80x") << QStringLiteral("\uFFFDx");
        // Valid UTF-8, but a text view would break the line at it. This, U+2028 and U+0085 all
        // show as the one newline symbol, U+2424.
        QTest::newRow("paragraph separator") << std::string("a\xE2\x80\xA9z") << QStringLiteral("a\u2424z");
        QTest::newRow("line separator") << std::string("a\xE2\x80\xA8z") << QStringLiteral("a\u2424z");
        QTest::newRow("NEL") << std::string("a\xC2\x85z") << QStringLiteral("a\u2424z");
        // C2 9B is a valid sequence for U+009B, so it gives one replacement character for its two
        // bytes, unlike a broken sequence, which gives one for each byte.
        QTest::newRow("C1 control") << std::string("a\xC2\x9Bz") << QStringLiteral("a\uFFFDz");
        // These decode to U+FDD0 and U+FDD1, code points Unicode reserves as noncharacters. Each
        // three-byte sequence shows as one replacement character.
        QTest::newRow("frame marks") << std::string("\xEF\xB7\x90\xEF\xB7\x91") << QStringLiteral("\uFFFD\uFFFD");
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
            // Each value is tried alone, so those from 0x80 up are invalid UTF-8 here and must
            // still show as something.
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
        // Typed text arrives as a QString with no bytes to decode, yet follows the same rule for
        // control characters: 0x0A shows as U+240A.
        QTest::newRow("pasted line break") << QStringLiteral("a\nb") << QStringLiteral("a\u240Ab");
        QTest::newRow("paragraph separator") << QStringLiteral("a\u2029b") << QStringLiteral("a\u2424b");
    }
    void typedText()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(TranscriptText(text), shown);
    }
};

// No application object is created, so what is tested here must work without one.
QTEST_APPLESS_MAIN(TestForm2Text)
#include "tst_form2_text.moc"
