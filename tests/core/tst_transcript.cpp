// The transcript without a window: what it keeps of each line, how a line is
// shown with each switch, the cap on the lines kept, the received bytes it
// gives back, and the send history of a window.

#include "ring.h"
#include "sendhistory.h"
#include "transcript.h"

#include <QBuffer>
#include <QDateTime>
#include <QTest>

#include <deque>

// QTest keeps table values by their meta-type, so addColumn and QFETCH need these declarations for
// the enums. The macro specializes a Qt template and has to stand outside the unnamed namespace,
// before the first use.
Q_DECLARE_METATYPE(TLineKind)
Q_DECLARE_METATYPE(TLineEnd)
Q_DECLARE_METATYPE(TLineRole)

namespace {

// A moment in local time, as the transcript keeps it.
qint64 LocalMs(int AHour, int AMinute, int ASecond, int AMs)
{
    // A QDateTime made without a time zone is local time. The renderer shows local time too, so an
    // expected text such as "13:04:05.067" holds in whatever zone the machine is set to. The date
    // never shows.
    return QDateTime(QDate(2026, 3, 14), QTime(AHour, AMinute, ASecond, AMs)).toMSecsSinceEpoch();
}

// Takes the size explicitly, since a QByteArray made from a bare pointer ends at the first NUL:
// "a\0b" would arrive as the single byte "a".
QByteArray Raw(const char *AData, qsizetype ASize)
{
    return QByteArray(AData, ASize);
}

QByteArray EndBytes(TLineEnd AEnd)
{
    // Gives an empty array for None, which lets the tests write "bytes + EndBytes(end)" for ended
    // lines and pieces alike.
    const std::string_view end = LineEndBytes(AEnd);
    return QByteArray(end.data(), static_cast<qsizetype>(end.size()));
}

// The text of each token, in order.
QStringList TokensOf(const TLineLook &ALook)
{
    // Spans count from the start of the whole text, marker included. In " >a\0b", where the NUL is
    // written out as two characters, the token starts at 3 and has length 2.
    QStringList tokens;
    for (const TLineSpan &span : ALook.Tokens)
        tokens << ALook.Text.mid(span.Start, span.Length);
    return tokens;
}

// Tokens lie inside the text, in order, without overlapping, each one a
// whole escape.
bool TokensWellFormed(const TLineLook &ALook)
{
    // Holds where the previous token ended. A token may start exactly there: for two NULs after a
    // marker the spans are 2 to 4 and 4 to 6, so only a start before the end is an overlap.
    int end = 0;
    for (const TLineSpan &span : ALook.Tokens) {
        // The shortest escapes, such as \0 and \n, take two characters. The range is checked
        // before the text is read at the start of the span, so a bad span gives false and not an
        // access past the end.
        if (span.Start < end || span.Length < 2 || span.Start + span.Length > ALook.Text.size())
            return false;
        if (ALook.Text.at(span.Start) != QLatin1Char('\\'))
            return false;
        end = span.Start + span.Length;
    }
    return true;
}

// Looks for the characters a text view may take as a line break: besides LF and CR the two Unicode
// separators and NEL (U+0085). It is meant for text looks only, as a hex dump joins its rows with
// LF.
bool OneLine(const QString &AText)
{
    for (const QChar c : AText) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator || c == QChar(0x85))
            return false;
    }
    return true;
}

// Reads a dump back into bytes, checking every row's layout against
// `hexdump -C`: offset, two groups of eight pairs, the text column between
// bars at a fixed place, spaces elsewhere. APrefix is what the first row
// starts with; later rows start with as many spaces. AFault tells the first
// row that is not so.
QByteArray ReadDump(const QString &AText, const QString &APrefix, QString &AFault)
{
    // On a fault the bytes read so far are thrown away and an empty array comes back. AFault is
    // written only then and never cleared, so the caller has to pass it in empty for an empty text
    // to mean success.
    QByteArray bytes;
    const QStringList rows = AText.split(QLatin1Char('\n'));
    for (qsizetype r = 0; r < rows.size(); ++r) {
        // With the prefix " > " the second row must start with three spaces, which keeps the
        // offsets of all rows in one column.
        const QString lead = r == 0 ? APrefix : QString(APrefix.size(), QLatin1Char(' '));
        const auto fault = [&](const char *AWhat) {
            AFault = QStringLiteral("row %1, %2: \"%3\"").arg(r).arg(QLatin1String(AWhat), rows[r]);
            return QByteArray();
        };
        if (!rows[r].startsWith(lead))
            return fault("prefix");
        const QString row = rows[r].mid(lead.size());
        // A row without its text is 62 characters: 60 columns before the first bar and the two
        // bars. What is left is one character per byte, so a row for "ab" is 64 long and gives 2.
        // Only the last row may hold fewer than 16.
        const qsizetype count = row.size() - 62;
        if (count < 1 || count > 16 || (r + 1 < rows.size() && count != 16))
            return fault("length");
        // The offset is eight lower-case hex digits with leading zeros: row 1 starts with 00000010
        // and row 4096 with 00010000.
        if (row.left(8) != QStringLiteral("%1").arg(r * 16, 8, 16, QLatin1Char('0')))
            return fault("offset");
        if (row.at(60) != QLatin1Char('|') || row.back() != QLatin1Char('|'))
            return fault("bars");
        // Everything that has been checked is blanked out in this copy. Whatever remains at the
        // end must be spaces, which catches stray characters between the pairs as well as pairs
        // beyond the row's byte count.
        QString gaps = row.left(60);
        gaps.replace(0, 8, QString(8, QLatin1Char(' ')));
        for (qsizetype j = 0; j < count; ++j) {
            // Offset and gap take ten columns, each pair three, and the second group sits one
            // further right. Byte 0 is at 10, byte 7 at 31, byte 8 at 35 and byte 15 at 56, which
            // leaves two blanks before the bar at 60.
            const qsizetype at = 10 + 3 * j + (j >= 8 ? 1 : 0);
            const QString pair = row.mid(at, 2);
            bool ok = false;
            const int value = pair.toInt(&ok, 16);
            // toInt reads upper-case digits as well, so the case of the pair has to be compared
            // separately.
            if (!ok || pair != pair.toLower())
                return fault("hex pair");
            // Printable means ASCII from space to tilde. DEL and each byte from 0x80 up count as a
            // dot, so the two UTF-8 bytes of one accented letter give two dots.
            const bool printable = value >= 0x20 && value < 0x7F;
            if (row.at(61 + j) != (printable ? QChar(value) : QLatin1Char('.')))
                return fault("text column");
            bytes += static_cast<char>(value);
            gaps.replace(at, 2, QStringLiteral("  "));
        }
        if (gaps != QString(60, QLatin1Char(' ')))
            return fault("spacing");
    }
    return bytes;
}

// The text every byte value shows as on its own, where it cannot be part
// of a longer UTF-8 sequence.
QString ShownAlone(unsigned char AByte)
{
    // The named cases come before the range check below because they are control characters too:
    // without them a tab would be expected as \x09, though it has to pass through unchanged.
    switch (AByte) {
    case 0x00: return QStringLiteral("\\0");
    case 0x0A: return QStringLiteral("\\n");
    case 0x0D: return QStringLiteral("\\r");
    case 0x09: return QStringLiteral("\t");
    default: break;
    }
    // The digits are upper case and padded to two, so 0x07 gives \x07 and 0xE9 gives \xE9. A high
    // byte belongs here only while no neighbour completes a sequence with it.
    if (AByte < 0x20 || AByte >= 0x7F)
        return QStringLiteral("\\x") + QString::number(AByte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    return QString(QLatin1Char(char(AByte)));
}

// Up and Down as keys on a field: what the field shows after each.
QStringList Walk(TSendHistory &AHistory, QString AField, const QString &AKeys)
{
    // Each call hands over what the field holds at that moment, as the history needs it to give a
    // draft back later. Without a recalled text the field stays as it is but is still recorded, so
    // the result has one entry per key: "UD" on an empty history with "x" in the field gives x, x.
    QStringList shown;
    for (const QChar key : AKeys) {
        const std::optional<QString> recalled = key == u'U' ? AHistory.Older(AField) : AHistory.Newer(AField);
        if (recalled)
            AField = *recalled;
        shown << AField;
    }
    return shown;
}

QByteArray ReceivedStream(const TTranscript &ATranscript)
{
    // The sink returns true to ask for more. Should the walk report a stop all the same, the
    // result is a text that matches none of the expected streams, so the comparison fails instead
    // of passing on partial data.
    QByteArray all;
    const bool walked = ATranscript.ForEachReceived([&all](QByteArrayView ABytes) {
        all += ABytes;
        return true;
    });
    return walked ? all : QByteArray("(walk stopped)");
}

} // namespace

// Every test makes its own transcript, ring or history, so they share no state and can run singly
// or in any order. Expected texts are spelled out in full where possible; longer data is checked
// against bytes or a simple model built alongside.
class TestTranscript : public QObject {
    Q_OBJECT
private slots:
    // ---- Bytes through the model and both renderings -------------------

    void bytes_data()
    {
        // One row serves several checks in bytes(): the stored bytes, the received and the sent
        // look, and both hex dumps. The text column therefore leaves out the marker and the line
        // end, and the tokens column lists every escape within that text.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TLineEnd>("end");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("tokens");

        const TLineEnd crlf = TLineEnd::CRLF;
        QTest::newRow("plain") << QByteArray("hello world") << crlf << "hello world" << QStringList();
        QTest::newRow("empty line") << QByteArray() << crlf << "" << QStringList();
        QTest::newRow("end LF") << QByteArray("ab") << TLineEnd::LF << "ab" << QStringList();
        QTest::newRow("end CR") << QByteArray("ab") << TLineEnd::CR << "ab" << QStringList();
        QTest::newRow("end LF CR") << QByteArray("ab") << TLineEnd::LFCR << "ab" << QStringList();
        QTest::newRow("no end") << QByteArray("ab") << TLineEnd::None << "ab" << QStringList();
        QTest::newRow("tab") << QByteArray("a\tb") << crlf << "a\tb" << QStringList();
        // The bytes hold real backslashes, and these are shown unchanged. A received backslash and
        // "n" thus look the same as an escaped line feed; only the empty token list tells them
        // apart.
        QTest::newRow("backslash as it is") << QByteArray("C:\\x41\\n") << crlf << "C:\\x41\\n" << QStringList();
        QTest::newRow("NUL") << Raw("a\0b", 3) << crlf << "a\\0b" << QStringList{"\\0"};
        QTest::newRow("NULs") << Raw("\0\0", 2) << TLineEnd::None << "\\0\\0" << QStringList{"\\0", "\\0"};
        QTest::newRow("ESC sequence") << QByteArray("\x1B[31mred") << crlf << "\\x1B[31mred" << QStringList{"\\x1B"};
        QTest::newRow("DEL") << QByteArray("x\x7F") << crlf << "x\\x7F" << QStringList{"\\x7F"};
        QTest::newRow("bell, backspace, unit separator")
            << QByteArray("\x07\x08\x1F") << crlf << "\\x07\\x08\\x1F" << QStringList{"\\x07", "\\x08", "\\x1F"};
        // The piece itself has no end, so CR and LF are ordinary content here and show as two
        // tokens. The same two bytes given as the line's end would not show at all in a received
        // line.
        QTest::newRow("CR LF inside a piece") << QByteArray("a\r\nb") << TLineEnd::None << "a\\r\\nb"
                                              << QStringList{"\\r", "\\n"};
        // The literal is split before "e", which would otherwise be taken as a further digit of
        // \x9F. The emoji is beyond U+FFFF and so fills two QChars, yet it must come through
        // without a token.
        QTest::newRow("UTF-8") << QByteArray("gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80") << crlf
                               << QStringLiteral("grüße € ") + QString::fromUtf8("\xF0\x9F\x98\x80") << QStringList();
        QTest::newRow("no-break space") << QByteArray("a\xC2\xA0z") << crlf << QStringLiteral("a\u00A0z")
                                        << QStringList();
        // The replacement character is valid when the peer sends it. A renderer that decoded first
        // and then took each U+FFFD for a bad byte would fail this row.
        QTest::newRow("U+FFFD as sent") << QByteArray("\xEF\xBF\xBD") << crlf << QStringLiteral("\uFFFD")
                                        << QStringList();
        QTest::newRow("U+10FFFF") << QByteArray("\xF4\x8F\xBF\xBF") << crlf << QString::fromUcs4(U"\U0010FFFF", 1)
                                  << QStringList();
        // Not UTF-8: one token per byte, values kept.
        QTest::newRow("invalid byte") << QByteArray("a\xFFz") << crlf << "a\\xFFz" << QStringList{"\\xFF"};
        // 0xE9 announces a three-byte sequence, but the data ends there, so the byte is shown by
        // its value and not waited for.
        QTest::newRow("Latin-1") << QByteArray("caf\xE9") << crlf << "caf\\xE9" << QStringList{"\\xE9"};
        QTest::newRow("lone continuation") << QByteArray("\x80x") << crlf << "\\x80x" << QStringList{"\\x80"};
        QTest::newRow("sequence cut short at the end") << QByteArray("ab\xE2\x82") << crlf << "ab\\xE2\\x82"
                                                       << QStringList{"\\xE2", "\\x82"};
        // The broken sequence must not swallow what follows: the "A" stays a letter. It stands in
        // a literal of its own because A is a hex digit and would extend \x82.
        QTest::newRow("sequence cut short by ASCII") << QByteArray("\xE2\x82" "A") << crlf << "\\xE2\\x82A"
                                                     << QStringList{"\\xE2", "\\x82"};
        // By bit arithmetic C0 80 would decode to NUL, but UTF-8 allows only the shortest form.
        // Both bytes are shown as they came, so this stays distinct from a real NUL, which shows
        // as \0.
        QTest::newRow("overlong NUL") << QByteArray("\xC0\x80") << crlf << "\\xC0\\x80"
                                      << QStringList{"\\xC0", "\\x80"};
        QTest::newRow("overlong slash, 2 bytes") << QByteArray("\xC1\xBF") << crlf << "\\xC1\\xBF"
                                                 << QStringList{"\\xC1", "\\xBF"};
        // The payload bits give 0x2F, a slash, spread over three bytes where one is enough. It has
        // to show as three byte tokens and never as "/".
        QTest::newRow("overlong slash, 3 bytes") << QByteArray("\xE0\x80\xAF") << crlf << "\\xE0\\x80\\xAF"
                                                 << QStringList{"\\xE0", "\\x80", "\\xAF"};
        QTest::newRow("overlong, 4 bytes") << QByteArray("\xF0\x80\x80\xAF") << crlf << "\\xF0\\x80\\x80\\xAF"
                                           << QStringList{"\\xF0", "\\x80", "\\x80", "\\xAF"};
        // The bits spell U+D800, which is half of a UTF-16 pair and has no valid UTF-8 form. All
        // three bytes are kept by value.
        QTest::newRow("surrogate D800 in UTF-8") << QByteArray("\xED\xA0\x80") << crlf << "\\xED\\xA0\\x80"
                                                 << QStringList{"\\xED", "\\xA0", "\\x80"};
        // D83D and DE00, each encoded on its own, would make U+1F600 if they were joined as
        // UTF-16. They must not be joined: six bytes give six tokens.
        QTest::newRow("surrogate pair in UTF-8") << QByteArray("\xED\xA0\xBD\xED\xB8\x80") << crlf
                                                 << "\\xED\\xA0\\xBD\\xED\\xB8\\x80"
                                                 << QStringList{"\\xED", "\\xA0", "\\xBD", "\\xED", "\\xB8", "\\x80"};
        // Decodes to 0x110000, one past the last code point. The "U+10FFFF" row above is the
        // largest value that is still shown as a character.
        QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << crlf << "\\xF4\\x90\\x80\\x80"
                                       << QStringList{"\\xF4", "\\x90", "\\x80", "\\x80"};
        QTest::newRow("F5 and FE") << QByteArray("\xF5\xFE") << crlf << "\\xF5\\xFE" << QStringList{"\\xF5", "\\xFE"};
        // Valid, but invisible or breaking the line.
        QTest::newRow("C1 first") << QByteArray("a\xC2\x80z") << crlf << "a\\u0080z" << QStringList{"\\u0080"};
        QTest::newRow("NEL") << QByteArray("a\xC2\x85z") << crlf << "a\\u0085z" << QStringList{"\\u0085"};
        QTest::newRow("C1 CSI") << QByteArray("\xC2\x9B") << crlf << "\\u009B" << QStringList{"\\u009B"};
        QTest::newRow("C1 last") << QByteArray("\xC2\x9F") << crlf << "\\u009F" << QStringList{"\\u009F"};
        QTest::newRow("zero-width space") << QByteArray("pay\xE2\x80\x8Bpal") << crlf << "pay\\u200Bpal"
                                          << QStringList{"\\u200B"};
        QTest::newRow("RLM") << QByteArray("\xE2\x80\x8F") << crlf << "\\u200F" << QStringList{"\\u200F"};
        QTest::newRow("line separator") << QByteArray("a\xE2\x80\xA8z") << crlf << "a\\u2028z"
                                        << QStringList{"\\u2028"};
        QTest::newRow("paragraph separator") << QByteArray("a\xE2\x80\xA9z") << crlf << "a\\u2029z"
                                             << QStringList{"\\u2029"};
        QTest::newRow("LRE and RLO") << QByteArray("\xE2\x80\xAA\xE2\x80\xAE") << crlf << "\\u202A\\u202E"
                                     << QStringList{"\\u202A", "\\u202E"};
        // The visible characters stay in the order in which they were received, with the three
        // direction controls written out between them, so the text cannot be rearranged on screen.
        QTest::newRow("Trojan Source") << QByteArray("if (a\xE2\x80\xAE } \xE2\x81\xA6x\xE2\x81\xA9") << crlf
                                       << "if (a\\u202E } \\u2066x\\u2069" << QStringList{"\\u202E", "\\u2066", "\\u2069"};
        QTest::newRow("word joiner, invisible plus") << QByteArray("\xE2\x81\xA0\xE2\x81\xA4") << crlf
                                                     << "\\u2060\\u2064" << QStringList{"\\u2060", "\\u2064"};
        QTest::newRow("isolates") << QByteArray("\xE2\x81\xA6\xE2\x81\xA9") << crlf << "\\u2066\\u2069"
                                  << QStringList{"\\u2066", "\\u2069"};
        // Some decoders swallow this mark at the start of their input. Here it must show, since
        // the three bytes did arrive.
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBFhi") << crlf << "\\uFEFFhi"
                                         << QStringList{"\\uFEFF"};
        // These are the two ends of a range. The last row checks U+FDCF and U+FDF0, just outside
        // it, which must stay unescaped.
        QTest::newRow("non-characters FDD0, FDEF") << QByteArray("\xEF\xB7\x90\xEF\xB7\xAF") << crlf
                                                   << "\\uFDD0\\uFDEF" << QStringList{"\\uFDD0", "\\uFDEF"};
        QTest::newRow("annotation marks") << QByteArray("\xEF\xBF\xB9\xEF\xBF\xBB") << crlf << "\\uFFF9\\uFFFB"
                                          << QStringList{"\\uFFF9", "\\uFFFB"};
        // Their neighbours are ordinary characters.
        QTest::newRow("neighbours stay") << QByteArray("\xC2\xA0\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\xA5\xEF\xB7\x8F"
                                                       "\xEF\xB7\xB0\xEF\xBF\xBC")
                                         << crlf << QStringLiteral("\u00A0\u200A\u202F\u2065\uFDCF\uFDF0\uFFFC")
                                         << QStringList();
    }
    void bytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(TLineEnd, end);
        QFETCH(QString, text);
        QFETCH(QStringList, tokens);

        // Kept as they came.
        TTranscript transcript(10);
        // The clock time is of no matter here, as each rendering below leaves the time switch off.
        transcript.Append(TLineKind::Received, LocalMs(9, 0, 0, 0), bytes, end);
        const TTranscriptLine kept = transcript.At(0);
        QCOMPARE(kept.Bytes.toByteArray(), bytes);
        QCOMPARE(kept.End, end);
        QCOMPARE(ReceivedStream(transcript), bytes + EndBytes(end));

        // As text: the marker tells whether it ended.
        const TLineLook look = RenderLook(kept);
        const QString marker = end == TLineEnd::None ? QStringLiteral("]>") : QStringLiteral(" >");
        QCOMPARE(look.Text, marker + text);
        QVERIFY(TokensWellFormed(look));
        QCOMPARE(TokensOf(look), tokens);
        QVERIFY(OneLine(look.Text));
        QCOMPARE(look.Role, TLineRole::Received);
        // The plain text function has to agree with the look, only without the marker, so other
        // windows can use it on bytes of their own.
        QCOMPARE(TranscriptText(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))), text);

        // As hex: every byte, the line end included.
        const TLineLook hex = RenderLook(kept, {false, true});
        QVERIFY(hex.Tokens.isEmpty());
        QString fault;
        // Nothing to dump means no row at all, just the marker, and ReadDump would fault on that.
        // An empty line that ended is different: its end bytes alone make a row.
        if (bytes.isEmpty() && end == TLineEnd::None)
            QCOMPARE(hex.Text, marker);
        else
            QCOMPARE(ReadDump(hex.Text, marker + QLatin1Char(' '), fault), bytes + EndBytes(end));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));

        // Sent, the same bytes show the same; an end other than CR LF shows.
        const TLineLook sent = RenderLook({TLineKind::Sent, 0, bytes, end});
        const QString sentMarker = end == TLineEnd::None ? QStringLiteral("]<") : QStringLiteral(" <");
        // Builds the end a sent line shows: nothing for CR LF, and for None the bytes are empty
        // anyway. LF CR becomes \n\r written out. The order of the two replacements does not
        // matter, since neither escape contains a control character.
        const QString sentEnd = end == TLineEnd::CRLF ? QString()
                                                       : QString::fromLatin1(EndBytes(end))
                                                             .replace(QLatin1Char('\r'), QStringLiteral("\\r"))
                                                             .replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        QCOMPARE(sent.Text, sentMarker + text + sentEnd);
        QCOMPARE(sent.Role, TLineRole::Sent);
        const QString sentHex = RenderLine({TLineKind::Sent, 0, bytes, end}, {false, true});
        // The dump shows the CR LF that the text form of a sent line leaves out, so here every end
        // is compared.
        if (bytes.isEmpty() && end == TLineEnd::None)
            QCOMPARE(sentHex, sentMarker);
        else
            QCOMPARE(ReadDump(sentHex, sentMarker + QLatin1Char(' '), fault), bytes + EndBytes(end));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    // Every byte value where it cannot join a sequence: 256 rounds of all
    // 256 values, a line of 64 KiB, shown byte for byte and dumped in 4096
    // rows.
    void lineOf64KiB()
    {
        QByteArray bytes;
        QString text;
        QStringList tokens;
        // Counting upwards keeps each byte alone: a lead byte such as 0xC3 is followed by 0xC4,
        // which is no continuation byte, 0xBF by 0xC0, and 0xFF by the 0x00 of the next round.
        // That is what makes ShownAlone valid for the whole line.
        for (int round = 0; round < 256; ++round) {
            for (int b = 0; b < 256; ++b) {
                bytes += static_cast<char>(b);
                const QString shown = ShownAlone(static_cast<unsigned char>(b));
                text += shown;
                // Whatever shows as more than one character is an escape. Printable characters and
                // the tab show as themselves and must not be listed as tokens.
                if (shown.size() > 1)
                    tokens << shown;
            }
        }
        QCOMPARE(bytes.size(), 65536);
        TTranscript transcript(10);
        transcript.Append(TLineKind::Received, 0, bytes, TLineEnd::CRLF);
        const TLineLook look = RenderLook(transcript.At(0));
        QCOMPARE(look.Text, QStringLiteral(" >") + text);
        QCOMPARE(TokensOf(look), tokens);
        QVERIFY(TokensWellFormed(look));
        QVERIFY(OneLine(look.Text));

        const TLineLook hex = RenderLook(transcript.At(0), {true, true});
        // The time, a space, the marker, a space.
        const QString prefix = RenderLine(transcript.At(0), {true, false}).left(15) + QLatin1Char(' ');
        QCOMPARE(hex.Text.count(QLatin1Char('\n')), 4096); // 65538 bytes: 4096 full rows and one of 2
        QString fault;
        QCOMPARE(ReadDump(hex.Text, prefix, fault), bytes + "\r\n");
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        // Looks at the place where the offset passes 0xFFFF. The line end falls into a row of its
        // own there, because 65536 content bytes fill their rows exactly.
        QVERIFY(hex.Text.contains(QStringLiteral("\n                0000fff0  f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb "
                                                 "fc fd fe ff  |................|\n                00010000  0d 0a")));
        QCOMPARE(ReceivedStream(transcript), bytes + "\r\n");
    }

    // ---- Markers, times, roles ------------------------------------------

    void renderLine_data()
    {
        QTest::addColumn<TLineKind>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TLineEnd>("end");
        QTest::addColumn<bool>("times");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<TLineRole>("role");

        const QByteArray hello("hello");
        // Holds a NUL in the middle, so it needs the explicit size of 5. The bytes mix invalid
        // UTF-8, a NUL and an ESC sequence.
        const QByteArray odd = Raw("\xFF\x00\x1B[m", 5);
        const TLineEnd crlf = TLineEnd::CRLF;
        const TLineEnd none = TLineEnd::None;
        const TLineRole in = TLineRole::Received;
        const TLineRole out = TLineRole::Sent;
        QTest::newRow("received line") << TLineKind::Received << hello << crlf << false << false << " >hello" << in;
        QTest::newRow("received with LF") << TLineKind::Received << hello << TLineEnd::LF << false << false
                                          << " >hello" << in;
        QTest::newRow("received piece") << TLineKind::Received << hello << none << false << false << "]>hello" << in;
        QTest::newRow("sent line") << TLineKind::Sent << hello << crlf << false << false << " <hello" << out;
        QTest::newRow("sent raw") << TLineKind::Sent << hello << none << false << false << "]<hello" << out;
        QTest::newRow("sent with LF") << TLineKind::Sent << hello << TLineEnd::LF << false << false << " <hello\\n"
                                      << out;
        QTest::newRow("sent with CR") << TLineKind::Sent << hello << TLineEnd::CR << false << false << " <hello\\r"
                                      << out;
        QTest::newRow("bytes not UTF-8") << TLineKind::Received << odd << crlf << false << false
                                         << " >\\xFF\\0\\x1B[m" << in;
        QTest::newRow("empty line") << TLineKind::Received << QByteArray() << crlf << false << false << " >" << in;
        // The close has no line end, yet it gets the marker of an ended line, " >" and not "]>".
        // Nothing is pending after it.
        QTest::newRow("peer closed") << TLineKind::Closed << QByteArray() << none << false << false << " >" << in;
        // The two spaces before ">" are the separator after the time and the first character of
        // the marker.
        QTest::newRow("times") << TLineKind::Received << hello << crlf << true << false << "13:04:05.067  >hello"
                               << in;
        // Five content bytes and CR LF make seven in the dump. In the text column the visible "[m"
        // stays and the other five bytes are dots.
        QTest::newRow("hex") << TLineKind::Received << odd << crlf << false << true
                             << " > 00000000  ff 00 1b 5b 6d 0d 0a                              |...[m..|" << in;
        QTest::newRow("hex of UTF-8") << TLineKind::Sent << QByteArray("\xC3\xA9") << crlf << false << true
                                      << " < 00000000  c3 a9 0d 0a                                       |....|" << out;
        QTest::newRow("hex of a piece") << TLineKind::Received << QByteArray("ab") << none << false << true
                                        << "]> 00000000  61 62                                             |ab|" << in;
        QTest::newRow("hex of an empty line") << TLineKind::Received << QByteArray() << crlf << false << true
                                              << " > 00000000  0d 0a                                             |..|" << in;
        QTest::newRow("hex of nothing") << TLineKind::Received << QByteArray() << none << false << true << "]>" << in;
        // The time is still shown, but with neither bytes nor an end there is no dump even with
        // the hex switch on.
        QTest::newRow("hex of the close") << TLineKind::Closed << QByteArray() << none << true << true
                                          << "13:04:05.067  >" << in;
        QTest::newRow("times and hex") << TLineKind::Sent << QByteArray("ok") << none << true << true
                                       << "13:04:05.067 ]< 00000000  6f 6b                                             |ok|" << out;
        // 16 content bytes fill the first row and push the LF into a second one, which is indented
        // by three: the marker and a space.
        QTest::newRow("hex, two rows") << TLineKind::Received << QByteArray("0123456789abcdef") << TLineEnd::LF
                                       << false << true
                                       << " > 00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
                                          "   00000010  0a                                                |.|"
                                       << in;
        // With 15 content bytes the CR LF is split: CR ends the first row and LF starts the
        // second. The indent is 16, as the time counts towards the prefix.
        QTest::newRow("hex, rows under times") << TLineKind::Received << QByteArray("0123456789abcde") << crlf
                                               << true << true
                                               << "13:04:05.067  > 00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 0d  |0123456789abcde.|\n"
                                                  "                00000010  0a                                                |.|"
                                               << in;
        // Notes and errors are the program's own words, so they carry no time, no marker and no
        // dump even with both switches on.
        QTest::newRow("note ignores the switches") << TLineKind::Note << QByteArray("Messages:") << none << true
                                                   << true << "Messages:" << TLineRole::Note;
        QTest::newRow("error ignores the switches") << TLineKind::Error << QByteArray("E10061: refused") << none
                                                    << true << true << "E10061: refused" << TLineRole::Error;
    }
    void renderLine()
    {
        QFETCH(TLineKind, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(TLineEnd, end);
        QFETCH(bool, times);
        QFETCH(bool, hex);
        QFETCH(QString, shown);
        QFETCH(TLineRole, role);
        const TTranscriptLine line{kind, LocalMs(13, 4, 5, 67), bytes, end};
        const TLineLook look = RenderLook(line, {times, hex});
        QCOMPARE(look.Text, shown);
        QCOMPARE(look.Role, role);
        // RenderLine and the text of RenderLook have to agree for every kind and switch, since
        // other tests use one in place of the other.
        QCOMPARE(RenderLine(line, {times, hex}), shown);
    }

    void sentEndsAreTokens_data()
    {
        QTest::addColumn<TLineEnd>("end");
        QTest::addColumn<QStringList>("tokens");
        QTest::newRow("CR LF shows nothing") << TLineEnd::CRLF << QStringList();
        QTest::newRow("none shows nothing") << TLineEnd::None << QStringList();
        QTest::newRow("LF") << TLineEnd::LF << QStringList{"\\n"};
        QTest::newRow("CR") << TLineEnd::CR << QStringList{"\\r"};
        QTest::newRow("LF CR") << TLineEnd::LFCR << QStringList{"\\n", "\\r"};
    }
    void sentEndsAreTokens()
    {
        QFETCH(TLineEnd, end);
        QFETCH(QStringList, tokens);
        // Sends the four characters a, backslash, n, b. With an LF end the text is " <a\nb\n" with
        // both escapes written out alike, and only the second one may be a token.
        const TLineLook look = RenderLook({TLineKind::Sent, 0, QByteArrayView("a\\nb"), end});
        // The typed backslash is text; only the end is a token, at the end.
        QCOMPARE(TokensOf(look), tokens);
        // Skips the two characters of the marker. The typed part must be the same whatever the end
        // is.
        QCOMPARE(look.Text.mid(2, 4), QStringLiteral("a\\nb"));
        if (!tokens.isEmpty())
            QCOMPARE(look.Tokens.last().Start + look.Tokens.last().Length, look.Text.size());
    }

    void timesToTheMillisecond_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("shown");
        QTest::newRow("midnight") << LocalMs(0, 0, 0, 0) << "00:00:00.000";
        QTest::newRow("last millisecond") << LocalMs(23, 59, 59, 999) << "23:59:59.999";
        // The milliseconds are padded to three digits: 5 reads .005, not .5, which would look like
        // 500.
        QTest::newRow("same second, other ms") << LocalMs(23, 59, 59, 5) << "23:59:59.005";
        QTest::newRow("afternoon") << LocalMs(14, 30, 0, 250) << "14:30:00.250";
    }
    void timesToTheMillisecond()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, shown);
        const TTranscriptLine line{TLineKind::Received, ms, "x", TLineEnd::CRLF};
        QCOMPARE(RenderLine(line, {true, false}), shown + QStringLiteral("  >x"));
    }

    void typedText_data()
    {
        // Covers the functions that take a QString. Their input is UTF-16, so there are no invalid
        // bytes, but there can be lone surrogates.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("tokens");
        QTest::newRow("plain") << QStringLiteral("hello") << QStringLiteral("hello") << QStringList();
        QTest::newRow("accents and emoji") << QStringLiteral("grüße ") + QString::fromUtf8("\xF0\x9F\x98\x80")
                                           << QStringLiteral("grüße ") + QString::fromUtf8("\xF0\x9F\x98\x80")
                                           << QStringList();
        QTest::newRow("pasted line break") << QStringLiteral("a\nb\r") << QStringLiteral("a\\nb\\r")
                                           << QStringList{"\\n", "\\r"};
        // The size of 3 is needed because the string starts with a NUL and would otherwise be
        // empty.
        QTest::newRow("NUL, ESC, DEL") << QString::fromLatin1("\0\x1B\x7F", 3) << QStringLiteral("\\0\\x1B\\x7F")
                                       << QStringList{"\\0", "\\x1B", "\\x7F"};
        QTest::newRow("invisible") << QStringLiteral("a\u200Bb\u2029") << QStringLiteral("a\\u200Bb\\u2029")
                                   << QStringList{"\\u200B", "\\u2029"};
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + QLatin1Char('x') << QStringLiteral("\\uD800x")
                                        << QStringList{"\\uD800"};
        QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a\tb") << QStringList();
    }
    void typedText()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QFETCH(QStringList, tokens);
        QCOMPARE(TranscriptText(text), shown);
        QCOMPARE(TokensOf(TextLook(text)), tokens);
        // Typed text that is valid shows as its bytes show.
        if (!text.contains(QChar(0xD800))) {
            // Runs the same text through the overload for bytes, which must give the same result.
            // The lone surrogate is left out, because it has no UTF-8 form and would not survive
            // toUtf8.
            const QByteArray utf8 = text.toUtf8();
            QCOMPARE(TranscriptText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))),
                     shown);
        }
    }

    // ---- The model -------------------------------------------------------

    // The lines' index: in order as its block wraps round and grows, at the
    // bound and past it, with room for no more than it held at once (up to
    // the bound; a large block is made for the bound) and none once
    // cleared.
    void ringKeepsOrder_data()
    {
        // "most" is the bound given to the ring, "keep" the number of items left after each push,
        // and "capacity" the block size expected at the end.
        QTest::addColumn<int>("most");
        QTest::addColumn<int>("pushes");
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("capacity");
        QTest::newRow("a few") << 101 << 3 << 100 << 4;
        // All 77 values are held at once. The block may end at its bound of 101 even though that
        // is not a power of two.
        QTest::newRow("grown to its bound, nothing dropped") << 101 << 77 << 100 << 101;
        QTest::newRow("at its bound, wrapping round") << 11 << 1000 << 10 << 11;
        // Although 500 values pass through, no more than 38 are held at once, so a block of 64 is
        // enough and the bound of 101 is not reached.
        QTest::newRow("dropping as it grows") << 101 << 500 << 37 << 64;
        // The bound is not a limit on what can be stored: up to 51 values are held with a bound of
        // 4, and none may be lost.
        QTest::newRow("past a bound too small") << 4 << 300 << 50 << 64;
        QTest::newRow("a large block made for the bound at once") << 100001 << 10000 << 100000 << 100001;
    }
    void ringKeepsOrder()
    {
        QFETCH(int, most);
        QFETCH(int, pushes);
        QFETCH(int, keep);
        QFETCH(int, capacity);
        TRing<qint64> ring(static_cast<std::size_t>(most));
        // A plain deque gets the same pushes and pops and serves as the model for order and
        // content.
        std::deque<qint64> expected;
        for (qint64 i = 0; i < pushes; ++i) {
            ring.push_back(i * 7);
            expected.push_back(i * 7);
            // The push comes before the pop, so for a moment the ring holds one more than "keep".
            // That is why most rows give a bound of keep + 1.
            while (expected.size() > static_cast<std::size_t>(keep)) {
                QCOMPARE(ring.front(), expected.front());
                ring.pop_front();
                expected.pop_front();
            }
            QCOMPARE(ring.size(), expected.size());
            QCOMPARE(ring[ring.size() - 1], expected.back());
        }
        for (std::size_t i = 0; i < expected.size(); ++i)
            QCOMPARE(ring[i], expected[i]);
        // Checked before clear(), which gives the block back. The pushes after it show that an
        // empty ring without a block can be used again.
        QCOMPARE(ring.capacity(), static_cast<std::size_t>(capacity));

        ring.clear();
        QVERIFY(ring.empty());
        QCOMPARE(ring.capacity(), std::size_t(0));
        ring.push_back(5);
        QCOMPARE(ring.front(), qint64(5));
        QCOMPARE(ring.size(), std::size_t(1));
    }

    void capDropsTheOldest()
    {
        // Four lines go into a cap of three. A note counts towards the cap like any other line, so
        // "head" is the one to go.
        TTranscript transcript(3);
        transcript.Append(TLineKind::Note, 0, "head");
        for (const char *text : {"a", "b", "c"})
            transcript.Append(TLineKind::Received, 0, text, TLineEnd::CRLF);
        QCOMPARE(transcript.Size(), 3);
        QCOMPARE(transcript.At(0).Bytes.toByteArray(), QByteArray("a"));
        QCOMPARE(transcript.DroppedLines(), 1);
        QCOMPARE(transcript.Render({}), QStringLiteral(" >a\n >b\n >c"));

        // Clearing also sets the count of dropped lines back to 0: it tells of lines lost to the
        // cap, not of those cleared.
        transcript.Clear();
        QCOMPARE(transcript.Size(), 0);
        QCOMPARE(transcript.DroppedLines(), 0);
        QCOMPARE(transcript.Render({}), QString());
        transcript.Append(TLineKind::Sent, 0, "d", TLineEnd::CRLF);
        QCOMPARE(transcript.Render({}), QStringLiteral(" <d"));
    }

    // The line still arriving is the last line, unended, and counts among the
    // received bytes; it changes in place, lines that come meanwhile go before
    // it, the received line that ends it takes its place, and Clear keeps it.
    void openLineIsTheLastUntilItEnds()
    {
        TTranscript transcript(4);
        transcript.Append(TLineKind::Received, 0, "one", TLineEnd::CRLF);
        transcript.SetOpen(0, "ab");
        QCOMPARE(transcript.Size(), 2);
        QVERIFY(transcript.HasOpen());
        QCOMPARE(transcript.Render({}), QStringLiteral(" >one\n]>ab"));
        QCOMPARE(ReceivedStream(transcript), QByteArray("one\r\nab"));
        // The argument is the whole unfinished line so far, not an addition: "ab" becomes "abc"
        // and the size stays at 2.
        transcript.SetOpen(0, "abc");
        QCOMPARE(transcript.Size(), 2);
        QCOMPARE(transcript.Render({false, true}),
                 QStringLiteral(" > 00000000  6f 6e 65 0d 0a                                    |one..|\n"
                                "]> 00000000  61 62 63                                          |abc|"));

        // Neither a sent line nor a note ends the open line. They are put before it, and with them
        // the transcript is at its cap of four.
        transcript.Append(TLineKind::Sent, 0, "hi", TLineEnd::CRLF);
        transcript.Append(TLineKind::Note, 0, "note");
        QCOMPARE(transcript.Render({}), QStringLiteral(" >one\n <hi\nnote\n]>abc"));
        // The cap counts the open line too.
        transcript.Append(TLineKind::Note, 0, "more");
        QCOMPARE(transcript.Size(), 4);
        QCOMPARE(transcript.DroppedLines(), 1);
        QCOMPARE(transcript.Render({}), QStringLiteral(" <hi\nnote\nmore\n]>abc"));
        // The dropped line was "one" with its CR LF, which makes 5 received bytes.
        QCOMPARE(transcript.DroppedReceivedBytes(), 5);

        transcript.Clear();
        QCOMPARE(transcript.Render({}), QStringLiteral("]>abc"));
        QCOMPARE(ReceivedStream(transcript), QByteArray("abc"));

        // The ended line brings its full text again and replaces the open one. Were it added to
        // "abc", the stream would hold those three bytes twice.
        transcript.Append(TLineKind::Received, 0, "abcdef", TLineEnd::LF);
        QVERIFY(!transcript.HasOpen());
        QCOMPARE(transcript.Size(), 1);
        QCOMPARE(transcript.Render({}), QStringLiteral(" >abcdef"));
        QCOMPARE(ReceivedStream(transcript), QByteArray("abcdef\n"));
    }

    // Lines of all sizes pass through a small cap many times over: each line
    // read back is the one appended at its place, and the storage of lines
    // gone is given back.
    void capKeepsTheNewestBytesExactly()
    {
        constexpr int Cap = 50;
        TTranscript transcript(Cap);
        QList<QByteArray> appended;
        std::size_t most = 0;
        for (int i = 0; i < 5000; ++i) {
            // Up to 300 KiB now and then: bigger than any chunk.
            const int length = i % 997 == 0 ? 300 * 1024 : (i * 37) % 700;
            // The letter changes with each line and the number at the end makes every content
            // unique, so a line read from the wrong place cannot pass for the right one.
            QByteArray bytes(length, static_cast<char>('a' + i % 26));
            bytes += QByteArray::number(i);
            // Goes through the enum values 0 to 4 in turn, so every end is stored many times. The
            // check below repeats the same formula.
            const TLineEnd end = static_cast<TLineEnd>(i % 5);
            transcript.Append(i % 7 == 0 ? TLineKind::Sent : TLineKind::Received, i, bytes, end);
            appended << bytes;
            if (i >= 1000)
                most = std::max(most, transcript.MemoryBytes());
            QCOMPARE(transcript.Size(), std::min(i + 1, Cap));
            const int first = i + 1 - transcript.Size();
            // Spot checks on every step, all lines now and then.
            for (int k = 0; k < transcript.Size(); k += (i % 100 == 0 ? 1 : Cap / 3)) {
                const TTranscriptLine line = transcript.At(k);
                // The loop counter was stored as the time, so the time serves as the line's serial
                // number here.
                QCOMPARE(line.TimeMs, first + k);
                QCOMPARE(line.Bytes.toByteArray(), appended[first + k]);
                QCOMPARE(line.End, static_cast<TLineEnd>((first + k) % 5));
            }
        }
        // 50 lines of under 1 KiB, with one of 300 KiB among them at times.
        QVERIFY2(most < 2 * 1024 * 1024, qPrintable(QString::number(most)));
        QCOMPARE(transcript.DroppedLines(), 5000 - Cap);
    }

    void unbrokenLinesAreCounted()
    {
        // A run of exactly this length is still allowed and one byte more is not. The test works
        // on both sides of that limit.
        const QByteArray longest(TTranscript::MaxUnbrokenBytes, 'x');
        const TLineEnd crlf = TLineEnd::CRLF;
        TTranscript transcript(3);
        transcript.Append(TLineKind::Received, 0, longest, crlf);
        // More than twice the limit in all, but the space splits it into two runs that are each
        // just short enough.
        transcript.Append(TLineKind::Received, 0, longest + " " + longest, crlf);
        QCOMPARE(transcript.UnbrokenLines(), 0);
        transcript.Append(TLineKind::Received, 0, "a " + longest + "x");
        QCOMPARE(transcript.UnbrokenLines(), 1);
        // A tab breaks a run as a space does. The count stays at 1 for the line before, while this
        // append pushes the very first line past the cap of three.
        transcript.Append(TLineKind::Received, 0, longest + "\tx", crlf);
        QCOMPARE(transcript.UnbrokenLines(), 1);
        // Gone past the cap, or cleared.
        for (int i = 0; i < 3; ++i)
            transcript.Append(TLineKind::Received, 0, "short", crlf);
        QCOMPARE(transcript.UnbrokenLines(), 0);
        transcript.Append(TLineKind::Sent, 0, longest + "x");
        QCOMPARE(transcript.UnbrokenLines(), 1);
        // Sent lines count, as the step before shows, but notes do not, however long they are.
        transcript.Append(TLineKind::Note, 0, longest + "x");
        QCOMPARE(transcript.UnbrokenLines(), 1);
        transcript.Clear();
        QCOMPARE(transcript.UnbrokenLines(), 0);
    }

    // A CR LF cut by a read: the line came with CR, the LF with the next
    // read. The line's end becomes CR LF, and the received bytes are whole.
    void lateLineEnd_data()
    {
        // "completed" is the whole end after the late byte, not the byte alone. It is accepted
        // only where it extends the end that arrived: CR may become CR LF, but LF may not.
        QTest::addColumn<TLineEnd>("arrived");
        QTest::addColumn<TLineEnd>("completed");
        QTest::addColumn<bool>("fixed");
        QTest::newRow("CR then LF") << TLineEnd::CR << TLineEnd::CRLF << true;
        QTest::newRow("LF then CR") << TLineEnd::LF << TLineEnd::LFCR << true;
        QTest::newRow("LF is not completed by CR LF") << TLineEnd::LF << TLineEnd::CRLF << false;
        QTest::newRow("an unended piece is not completed") << TLineEnd::None << TLineEnd::CRLF << false;
        QTest::newRow("a whole end is not completed again") << TLineEnd::CRLF << TLineEnd::CRLF << false;
    }
    void lateLineEnd()
    {
        QFETCH(TLineEnd, arrived);
        QFETCH(TLineEnd, completed);
        QFETCH(bool, fixed);
        TTranscript transcript(10);
        transcript.Append(TLineKind::Received, 0, "one", TLineEnd::CRLF);
        transcript.Append(TLineKind::Received, 0, "two", arrived);
        // The user sent a line before the next read came.
        transcript.Append(TLineKind::Sent, 0, "typed", TLineEnd::CRLF);
        transcript.Append(TLineKind::Note, 0, "a note");
        // The result is the index of the changed line, or -1 for no change. "two" is found at
        // index 1 although a sent line and a note follow it.
        QCOMPARE(transcript.FixLastReceivedEnd(completed), fixed ? 1 : -1);
        QCOMPARE(transcript.At(1).End, fixed ? completed : arrived);
        QCOMPARE(ReceivedStream(transcript), "one\r\ntwo" + EndBytes(fixed ? completed : arrived));
        if (fixed) {
            QCOMPARE(RenderLine(transcript.At(1), {false, true}).mid(3, 20),
                     completed == TLineEnd::CRLF ? QStringLiteral("00000000  74 77 6f 0d 0a").left(20)
                                                 : QStringLiteral("00000000  74 77 6f 0a 0d").left(20));
            QVERIFY(RenderLine(transcript.At(1), {false, true}).endsWith(QStringLiteral("|two..|")));
            // Once whole, it is not completed a second time.
            QCOMPARE(transcript.FixLastReceivedEnd(completed), -1);
        }
    }

    void lateLineEndOfALineGone()
    {
        TTranscript transcript(2);
        // With no received line at all there is nothing to complete, and the call must simply
        // report that.
        QCOMPARE(transcript.FixLastReceivedEnd(TLineEnd::CRLF), -1);
        transcript.Append(TLineKind::Received, 0, "ab", TLineEnd::CR);
        transcript.Append(TLineKind::Sent, 0, "x", TLineEnd::CRLF);
        transcript.Append(TLineKind::Sent, 0, "y", TLineEnd::CRLF);
        // The cap of two has pushed out "ab" with its CR, which makes 3 bytes.
        QCOMPARE(transcript.DroppedReceivedBytes(), 3);
        // The byte that completes it went with it.
        QCOMPARE(transcript.FixLastReceivedEnd(TLineEnd::CRLF), -1);
        // The call changes no line but still counts the LF as a dropped byte, 3 + 1 = 4. Otherwise
        // the total of bytes kept and dropped would be one short of what was received.
        QCOMPARE(transcript.DroppedReceivedBytes(), 4);

        transcript.Append(TLineKind::Received, 0, "cd", TLineEnd::CR);
        // After clearing, the late LF belongs to a line removed on purpose. It is not counted, and
        // the earlier 4 are forgotten as well.
        transcript.Clear();
        QCOMPARE(transcript.FixLastReceivedEnd(TLineEnd::CRLF), -1);
        QCOMPARE(transcript.DroppedReceivedBytes(), 0);
    }

    void receivedBytesComeBackExactly()
    {
        TTranscript transcript(100);
        transcript.Append(TLineKind::Note, 0, "heading");
        transcript.Append(TLineKind::Received, 1, Raw("a\0b", 3), TLineEnd::CRLF);
        transcript.Append(TLineKind::Sent, 2, "sent", TLineEnd::CRLF);
        // An empty received line still contributes its end, the single LF in the middle of the
        // expected bytes.
        transcript.Append(TLineKind::Received, 3, "", TLineEnd::LF);
        transcript.Append(TLineKind::Error, 4, "an error");
        transcript.Append(TLineKind::Received, 5, "\xFF\xFE", TLineEnd::LFCR);
        transcript.Append(TLineKind::Received, 6, "piece", TLineEnd::None);
        transcript.Append(TLineKind::Received, 7, "x", TLineEnd::CR);
        transcript.Append(TLineKind::Closed, 8, "ignored");
        // The 17 bytes are 5 for the first line, 1 for the empty one, 4 for FF FE and its LF CR, 5
        // for the piece without an end, and 2 for "x" and CR. Notes, errors, sent lines and the
        // close add nothing.
        const QByteArray expected = Raw("a\0b\r\n\n\xFF\xFE\n\rpiecex\r", 17);
        QCOMPARE(ReceivedStream(transcript), expected);
        QCOMPARE(transcript.DroppedReceivedBytes(), 0);

        QBuffer file;
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(transcript.WriteReceived(file));
        QCOMPARE(file.data(), expected);

        // A device that takes nothing is a failure, not a silent success.
        QBuffer closed;
        // Has to come before the call that prints the warning. It also makes the test fail if the
        // warning does not appear.
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): device not open");
        QVERIFY(!transcript.WriteReceived(closed));
        // A sink can stop the walk.
        int calls = 0;
        // The sink agrees to the first call and refuses at the second. The walk must report false
        // and must not call it a third time.
        QVERIFY(!transcript.ForEachReceived([&calls](QByteArrayView) { return ++calls < 2; }));
        QCOMPARE(calls, 2);
    }

    void receivedBytesAfterTheCap()
    {
        TTranscript transcript(4);
        transcript.Append(TLineKind::Received, 0, "one", TLineEnd::CRLF);
        transcript.Append(TLineKind::Sent, 0, "sent", TLineEnd::CRLF);
        for (const char *line : {"two", "three", "four"})
            transcript.Append(TLineKind::Received, 0, line, TLineEnd::LF);
        QCOMPARE(transcript.DroppedReceivedBytes(), 5);
        // This pushes out the sent line. It counts as a dropped line but not towards the received
        // bytes, so the number stays at 5.
        transcript.Append(TLineKind::Note, 0, "note");
        QCOMPARE(transcript.DroppedReceivedBytes(), 5);
        QCOMPARE(ReceivedStream(transcript), QByteArray("two\nthree\nfour\n"));
    }

    // Large enough to need many chunks: every byte written, in order.
    void writeReceivedLargeTranscript()
    {
        // The cap is far above the 20001 lines appended, so nothing is dropped and every byte has
        // to come out again.
        TTranscript transcript(100000);
        QByteArray expected;
        for (int i = 0; i < 20000; ++i) {
            // The number makes each line unique and the 0 to 60 dots vary its length, so line
            // starts fall at changing places in the storage.
            const QByteArray line = QByteArray::number(i) + QByteArray(i % 61, '.');
            transcript.Append(TLineKind::Received, 0, line, i % 2 ? TLineEnd::LF : TLineEnd::CRLF);
            expected += line + (i % 2 ? "\n" : "\r\n");
        }
        // A single piece far larger than the other lines comes last, without an end, so the output
        // must stop right after its final byte.
        transcript.Append(TLineKind::Received, 0, QByteArray(700 * 1024, 'z'), TLineEnd::None);
        expected += QByteArray(700 * 1024, 'z');
        QBuffer file;
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(transcript.WriteReceived(file));
        QVERIFY(file.data() == expected);
    }

    void renderWholeTranscript()
    {
        TTranscript transcript(10);
        transcript.Append(TLineKind::Note, 0, "Messages:");
        transcript.Append(TLineKind::Received, 0, "0123456789abcdefX", TLineEnd::CRLF);
        transcript.Append(TLineKind::Sent, 0, "ok", TLineEnd::LF);
        // Lines are joined with LF and none follows the last one. The LF of the sent line shows as
        // a token and does not break the line.
        QCOMPARE(transcript.Render({}), QStringLiteral("Messages:\n >0123456789abcdefX\n <ok\\n"));
        // 17 content bytes and CR LF make 19, so the second row holds three. The note stays as
        // text among the dumps.
        QCOMPARE(transcript.Render({false, true}),
                 QStringLiteral("Messages:\n"
                                " > 00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
                                "   00000010  58 0d 0a                                          |X..|\n"
                                " < 00000000  6f 6b 0a                                          |ok.|"));
    }

    // ---- Send history ----------------------------------------------------

    void historyWalk_data()
    {
        // "field" is what was typed before the walk, "keys" a string of U for Up and D for Down,
        // and "shown" the field after each key.
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("shown");

        const QStringList three{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
        QTest::newRow("up walks back") << three << QString() << "UUU" << QStringList{"three", "two", "one"};
        QTest::newRow("up stops at the oldest") << three << QString() << "UUUU"
                                                << QStringList{"three", "two", "one", "one"};
        // The first Down goes back to the empty field the walk began with. The second has nowhere
        // to go and changes nothing.
        QTest::newRow("down past the newest empties") << three << QString() << "UDD"
                                                      << QStringList{"three", "", ""};
        QTest::newRow("down without a walk keeps the field") << three << QStringLiteral("typed") << "D"
                                                             << QStringList{"typed"};
        // The draft is remembered when the walk begins and counts as the place after the newest
        // entry: two steps up, one back to "three", one more to "draft".
        QTest::newRow("down past the newest gives back the typed text")
            << three << QStringLiteral("draft") << "UUDD" << QStringList{"three", "two", "three", "draft"};
        QTest::newRow("nothing sent") << QStringList() << QStringLiteral("x") << "UD" << QStringList{"x", "x"};
        // Five sends leave two entries, a and b. The empty send does not come between the two a's,
        // so the second one is still a repeat. The third Up therefore stays at "a".
        QTest::newRow("empty sends and repeats are not kept")
            << QStringList{"a", "", "a", "b", "b"} << QString() << "UUU" << QStringList{"b", "a", "a"};
        // Only a repeat of the newest entry is left out, so an older equal line stays and the
        // order of sends is kept.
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
        // The edit made at "two" comes back, not the text as it was sent, so moving through the
        // history loses no typing.
        QCOMPARE(history.Newer(QStringLiteral("one")), QStringLiteral("two!"));
        // A send ends the walk; what is kept is what went out.
        history.Add(QStringLiteral("two!"));
        // The edit belonged to the walk only: the entry "two" is unchanged and the new line stands
        // after it.
        QCOMPARE(history.Entries(), (QStringList{"one", "two", "two!"}));
        QCOMPARE(history.Older(QString()), QStringLiteral("two!"));
        QCOMPARE(history.Older(QString()), QStringLiteral("two"));
    }

    void historyIsCapped()
    {
        TSendHistory history;
        // The texts are all different, so none is left out as a repeat and exactly five are over
        // the cap. Those are 0 to 4, which makes "5" the oldest one kept.
        for (int i = 0; i < TSendHistory::MaxEntries + 5; ++i)
            history.Add(QString::number(i));
        QCOMPARE(history.Entries().size(), TSendHistory::MaxEntries);
        QCOMPARE(history.Entries().first(), QStringLiteral("5"));
        QCOMPARE(history.Entries().last(), QString::number(TSendHistory::MaxEntries + 4));
    }
};

// Runs without an application object, so no test here may depend on an event loop. The .moc file
// is included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_APPLESS_MAIN(TestTranscript)
#include "tst_transcript.moc"
