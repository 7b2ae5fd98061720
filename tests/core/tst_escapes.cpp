// The send field in bytes: escapes, malformed ones refused with their column,
// the line ends a window can send, a paste of several lines; and that what
// the transcript shows of any bytes reads back as those bytes.

#include "escapes.h"
#include "transcript.h"

#include <QTest>

#include <random>

// Checks ParseEscapes, TranscriptText, the SendLineEnds table and SplitPastedLines by comparing
// exact results. Qt Test runs each private slot, and a slot whose name ends in _data fills a table
// of rows for the slot it is named after, which then runs once per row. The parse and malformed
// pairs cover text that is accepted and text that is refused, both through the Bytes, Error and
// ErrorColumn of one TParsedSend. The round trip chains TranscriptText into ParseEscapes, so a
// change to either one's notation must be matched in the other. The slots share no state.
class TestEscapes : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        // QFETCH looks a column up by this name and type, so a rename here must be made in parse()
        // as well.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");

        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("plain") << QStringLiteral("hello") << QByteArray("hello");
        // The expected literal is split before the e because a C++ \x escape takes every hex digit
        // that follows: \x9Fe would be read as a single number.
        QTest::newRow("UTF-8") << QStringLiteral("grüße €") + QString::fromUtf8("\xF0\x9F\x98\x80")
                               << QByteArray("gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xF0\x9F\x98\x80");
        QTest::newRow("CR LF") << QStringLiteral("a\\r\\nb") << QByteArray("a\r\nb");
        QTest::newRow("tab") << QStringLiteral("\\t") << QByteArray("\t");
        // The length is spelled out because QByteArray would otherwise end the literal at its
        // first NUL, leaving just "a".
        QTest::newRow("NUL") << QStringLiteral("a\\0b") << QByteArray("a\0b", 3);
        QTest::newRow("backslash") << QStringLiteral("C:\\\\dir") << QByteArray("C:\\dir");
        // Escapes are taken from left to right: the two backslashes pair up to one, and x41 is
        // then ordinary text. Reading \x41 first would give a backslash and an A.
        QTest::newRow("escaped backslash before x") << QStringLiteral("\\\\x41") << QByteArray("\\x41");
        QTest::newRow("hex upper") << QStringLiteral("\\xFF\\x1B") << QByteArray("\xFF\x1B");
        QTest::newRow("hex lower") << QStringLiteral("\\xff\\x0a") << QByteArray("\xFF\n");
        QTest::newRow("hex NUL") << QStringLiteral("\\x00") << QByteArray("\0", 1);
        // \x takes exactly two digits, unlike in C++: \x41 gives A, and the 42 after it stays
        // text.
        QTest::newRow("hex then digits") << QStringLiteral("\\x4142") << QByteArray("A42");
        QTest::newRow("character") << QStringLiteral("caf\\u00e9") << QByteArray("caf\xC3\xA9");
        QTest::newRow("invisible character") << QStringLiteral("\\u200B") << QByteArray("\xE2\x80\x8B");
        QTest::newRow("C1 control as a character") << QStringLiteral("\\u0085") << QByteArray("\xC2\x85");
        QTest::newRow("U+0000") << QStringLiteral("\\u0000") << QByteArray("\0", 1);
        QTest::newRow("U+FFFF") << QStringLiteral("\\uFFFF") << QByteArray("\xEF\xBF\xBF");
        QTest::newRow("everything at once") << QStringLiteral("GET / HTTP/1.0\\r\\nX: \\xC3\\xA9\\u00E9\\t\\\\\\0")
                                            << QByteArray("GET / HTTP/1.0\r\nX: \xC3\xA9\xC3\xA9\t\\\0", 26);
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        const TParsedSend parsed = ParseEscapes(text);
        QVERIFY2(parsed.Ok(), qPrintable(parsed.Error));
        // Columns count from 1, so 0 is free to mean that there was no error.
        QCOMPARE(parsed.ErrorColumn, 0);
        QCOMPARE(parsed.Bytes, bytes);
    }

    void malformed_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("message");

        // The tail shared by the messages for an unknown or unfinished backslash. Messages are
        // compared whole, so a new escape listed in the parser's text has to be added here too.
        const QString use = QStringLiteral("use \\r \\n \\t \\0 \\\\ \\xHH or \\uHHHH");
        QTest::newRow("unknown letter") << QStringLiteral("abcd\\q") << 5
                                        << QStringLiteral("Malformed escape \\q at column 5: ") + use;
        QTest::newRow("upper-case U") << QStringLiteral("\\U0041") << 1
                                      << QStringLiteral("Malformed escape \\U at column 1: ") + use;
        QTest::newRow("space after backslash") << QStringLiteral("a\\ b") << 2
                                               << QStringLiteral("Malformed escape \\  at column 2: ") + use;
        // The character takes two UTF-16 units in a QString. The message must quote both, since
        // half of the pair would not be readable text.
        QTest::newRow("letter beyond the basic plane")
            << QStringLiteral("\\") + QString::fromUtf8("\xF0\x9F\x98\x80") << 1
            << QStringLiteral("Malformed escape \\") + QString::fromUtf8("\xF0\x9F\x98\x80")
                   + QStringLiteral(" at column 1: ") + use;
        QTest::newRow("lone trailing backslash")
            << QStringLiteral("abc\\") << 4
            << QStringLiteral("Malformed escape \\ at column 4: a backslash at the end starts no escape; "
                              "write \\\\ for a backslash, or ")
                   + use;
        QTest::newRow("x without digits") << QStringLiteral("\\x") << 1
                                          << QStringLiteral("Malformed escape \\x at column 1: \\x needs two hex "
                                                            "digits, as in \\x0A");
        // The message quotes what was there of the escape, and the column is that of its
        // backslash: in ab\x4 that is 3, not the place where a digit is wanting.
        QTest::newRow("x with one digit") << QStringLiteral("ab\\x4") << 3
                                          << QStringLiteral("Malformed escape \\x4 at column 3: \\x needs two hex "
                                                            "digits, as in \\x0A");
        // The quote stops at the first character that is no hex digit, so the 1 after G is left
        // out.
        QTest::newRow("x with a non-digit") << QStringLiteral("\\xG1") << 1
                                            << QStringLiteral("Malformed escape \\xG at column 1: \\x needs two hex "
                                                              "digits, as in \\x0A");
        QTest::newRow("x with a digit and a letter") << QStringLiteral("\\x4z") << 1
                                                     << QStringLiteral("Malformed escape \\x4z at column 1: \\x needs "
                                                                       "two hex digits, as in \\x0A");
        QTest::newRow("u with three digits") << QStringLiteral("\\u123") << 1
                                             << QStringLiteral("Malformed escape \\u123 at column 1: \\u needs four "
                                                               "hex digits, as in \\u00E9");
        QTest::newRow("u with a non-digit") << QStringLiteral("x\\u12G4") << 2
                                            << QStringLiteral("Malformed escape \\u12G at column 2: \\u needs four hex "
                                                              "digits, as in \\u00E9");
        QTest::newRow("high surrogate") << QStringLiteral("\\uD83D\\uDE00") << 1
                                        << QStringLiteral("Malformed escape \\uD83D at column 1: U+D800 to U+DFFF are "
                                                          "halves of characters, not characters; send the bytes "
                                                          "with \\xHH instead");
        QTest::newRow("low surrogate") << QStringLiteral("ok \\udfff") << 4
                                       << QStringLiteral("Malformed escape \\udfff at column 4: U+D800 to U+DFFF are "
                                                         "halves of characters, not characters; send the bytes "
                                                         "with \\xHH instead");
        // The first fault is the one told, after good escapes before it.
        QTest::newRow("first of two") << QStringLiteral("\\r\\n\\q\\z") << 5
                                      << QStringLiteral("Malformed escape \\q at column 5: ") + use;
        // No escape is involved here: the text itself holds a surrogate without its partner, which
        // UTF-8 cannot encode. The message therefore names the code instead of quoting the
        // character.
        QTest::newRow("lone surrogate typed") << QStringLiteral("ab") + QChar(0xDC00) << 3
                                              << QStringLiteral("Half a character (a lone surrogate, U+DC00) at "
                                                                "column 3: it has no bytes to send");
    }
    void malformed()
    {
        QFETCH(QString, text);
        QFETCH(int, column);
        QFETCH(QString, message);
        const TParsedSend parsed = ParseEscapes(text);
        QVERIFY(!parsed.Ok());
        QCOMPARE(parsed.Error, message);
        QCOMPARE(parsed.ErrorColumn, column);
        // Nothing of a refused line is sent.
        QVERIFY(parsed.Bytes.isEmpty());
    }

    // What the transcript shows of any bytes, pasted into the send field,
    // sends those bytes again: random bytes of every kind, with a fixed
    // seed. A backslash the peer sent is text in the transcript, so the
    // bytes here have none.
    void shownTextReadsBackAsTheBytes()
    {
        // The standard fixes the sequence mt19937 gives for a seed, so a failing round comes back
        // on the next run.
        std::mt19937 random(77);
        // Whole characters, control bytes and broken UTF-8 are mixed so that neighbours can
        // combine: E2 82 followed by 80 makes one complete character, and followed by "a" stays a
        // broken start.
        const QList<QByteArray> pieces{"a", " ", "\t", "\r", "\n", QByteArray("\0", 1), "\x1B", "\x7F", "\xFF",
                                       "\xC3\xA9", "\xC2\x85", "\xE2\x80\x8B", "\xE2\x80\xAE", "\xEF\xBB\xBF",
                                       "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\x80", "\xE2\x82", "\x80",
                                       "\xEF\xB7\x90", "\xF4\x90\x80\x80"};
        for (int round = 0; round < 2000; ++round) {
            QByteArray bytes;
            // From 0 to 23 pieces, so a round may consist of the loose bytes below alone.
            const int count = static_cast<int>(random() % 24);
            for (int i = 0; i < count; ++i)
                bytes += pieces[static_cast<qsizetype>(random() % pieces.size())];
            // Byte values at random too, but no backslash.
            for (int i = 0; i < 4; ++i) {
                // The cast keeps the bit pattern, so values above 127 arrive as bytes even where
                // char is signed.
                const char b = static_cast<char>(random() % 256);
                if (b != '\\')
                    bytes += b;
            }
            // The size is passed along because the bytes may hold NULs, at which a view made from
            // the pointer alone would end.
            const QString shown = TranscriptText(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            const TParsedSend parsed = ParseEscapes(shown);
            QVERIFY2(parsed.Ok(), qPrintable(parsed.Error));
            QCOMPARE(parsed.Bytes, bytes);
        }
    }

    void lineEnds()
    {
        // Checked before the loop: the two lists below have four items each and are indexed in
        // step with SendLineEnds, so a fifth line end would read past them.
        QCOMPARE(std::size(SendLineEnds), std::size_t{4});
        QCOMPARE(SendLineEnds[0], DefaultSendLineEnd);
        QCOMPARE(DefaultSendLineEnd, TLineEnd::CRLF);
        const QList<QByteArray> bytes{"\r\n", "\n", "\r", ""};
        const QStringList names{"CR LF", "LF", "CR", "None"};
        for (std::size_t i = 0; i < std::size(SendLineEnds); ++i) {
            QCOMPARE(SendLineEndBytes(SendLineEnds[i]), bytes[static_cast<qsizetype>(i)]);
            QCOMPARE(LineEndName(SendLineEnds[i]), names[static_cast<qsizetype>(i)]);
        }
    }

    void splitPaste_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        // Empty text gives no line at all, while a lone line end, further down, gives one empty
        // line.
        QTest::newRow("nothing") << QString() << QStringList();
        QTest::newRow("one line") << QStringLiteral("abc") << QStringList{"abc"};
        QTest::newRow("final LF adds no line") << QStringLiteral("abc\n") << QStringList{"abc"};
        QTest::newRow("final CR LF adds no line") << QStringLiteral("a\r\nb\r\n") << QStringList{"a", "b"};
        QTest::newRow("final CR adds no line") << QStringLiteral("a\r") << QStringList{"a"};
        QTest::newRow("CR LF") << QStringLiteral("a\r\nb") << QStringList{"a", "b"};
        QTest::newRow("LF") << QStringLiteral("a\nb\nc") << QStringList{"a", "b", "c"};
        QTest::newRow("CR") << QStringLiteral("a\rb") << QStringList{"a", "b"};
        // Just CR followed by LF counts as a single end. In the reverse order each ends a line,
        // which leaves an empty one between a and b.
        QTest::newRow("LF CR is two ends") << QStringLiteral("a\n\rb") << QStringList{"a", "", "b"};
        QTest::newRow("empty lines kept") << QStringLiteral("a\r\n\r\nb") << QStringList{"a", "", "b"};
        QTest::newRow("only a line end") << QStringLiteral("\n") << QStringList{""};
        // CR LF ends the first empty line and LF the second; nothing follows, so there is no
        // third.
        QTest::newRow("two line ends") << QStringLiteral("\r\n\n") << QStringList{"", ""};
        // U+2028 is a line separator in Unicode, yet the text is cut at CR and LF alone, and the
        // character stays in its line.
        QTest::newRow("other separators stay") << QStringLiteral("a\u2028b\tc") << QStringList{"a\u2028b\tc"};
    }
    void splitPaste()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QCOMPARE(SplitPastedLines(text), lines);
    }
};

// Runs the slots without creating an application object, so a test added here cannot rely on an
// event loop.
QTEST_APPLESS_MAIN(TestEscapes)
#include "tst_escapes.moc"
