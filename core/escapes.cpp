/*
 * Turns the text of the send field into bytes, splits pastes into lines and names line ends.
 * ReadSend picks between plain UTF-8 and ParseEscapes, which walks the text once, copying plain
 * runs in bulk and handling each backslash by itself. The first malformed spot ends the parse
 * through Refused, whose fresh result carries a column and a message but no bytes, so a half-read
 * text never gets out. Nothing is kept between calls.
 */
#include "escapes.h"

namespace {

const QString EscapeList = QStringLiteral("\\r \\n \\t \\0 \\\\ \\xHH or \\uHHHH");

int HexValue(QChar AChar)
{
    const char16_t c = AChar.unicode();
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The value of ACount hex digits at AAt, or -1 when there are fewer.
int HexAt(const QString &AText, qsizetype AAt, int ACount)
{
    // Checked before any digit is read, because at() must not be given an index past the end.
    if (AAt + ACount > AText.size())
        return -1;
    int value = 0;
    for (int i = 0; i < ACount; ++i) {
        const int digit = HexValue(AText.at(AAt + i));
        if (digit < 0)
            return -1;
        // For "0A" the value goes 0, then 0 * 16 + 10 = 10. With at most four digits it stays
        // within 65535, so -1 cannot be mistaken for a value.
        value = value * 16 + digit;
    }
    return value;
}

// What was written, up to the length the escape needed, for the message.
QString Written(const QString &AText, qsizetype AAt, int ANeeded)
{
    // Near the end of the text mid() returns fewer characters, so an escape cut off there is shown
    // as it stands.
    QString shown = AText.mid(AAt, ANeeded);
    // A digit short is shown as far as it went, not with what followed.
    qsizetype good = 2;
    while (good < shown.size() && HexValue(shown.at(good)) >= 0)
        ++good;
    if (good < shown.size())
        shown.truncate(good + 1);
    return shown;
}

TParsedSend Refused(qsizetype AAt, const QString &AMessage)
{
    TParsedSend parsed;
    parsed.ErrorColumn = static_cast<int>(AAt + 1);
    parsed.Error = AMessage;
    return parsed;
}

} // namespace

TParsedSend ParseEscapes(const QString &AText)
{
    TParsedSend parsed;
    parsed.Bytes.reserve(AText.size());
    // Start of the plain text not yet copied. In "a\tb", written with a backslash, the flush at 1
    // copies "a", the tab follows, runStart moves to 3 and the last flush copies "b".
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype AEnd) {
        if (AEnd > runStart)
            parsed.Bytes += QStringView(AText).mid(runStart, AEnd - runStart).toUtf8();
    };
    for (qsizetype i = 0; i < AText.size();) {
        const QChar c = AText.at(i);
        if (c.isSurrogate()) {
            if (c.isHighSurrogate() && i + 1 < AText.size() && AText.at(i + 1).isLowSurrogate()) {
                // Both halves stay in the same run, so toUtf8 sees the pair together and can
                // encode it as one character.
                i += 2;
                continue;
            }
            // It has no UTF-8; sending a '?' for it would change the text.
            return Refused(i, QStringLiteral("Half a character (a lone surrogate, U+%1) at column %2: it has no bytes to send")
                                  .arg(QString::number(c.unicode(), 16).toUpper())
                                  .arg(i + 1));
        }
        if (c != u'\\') {
            ++i;
            continue;
        }
        // The text before the backslash has to go out first, or the escape's byte would land ahead
        // of it.
        flush(i);
        const qsizetype at = i;
        if (i + 1 >= AText.size())
            return Refused(at, QStringLiteral("Malformed escape \\ at column %1: a backslash at the end starts no "
                                              "escape; write \\\\ for a backslash, or use %2")
                                   .arg(at + 1)
                                   .arg(EscapeList));
        const char16_t letter = AText.at(i + 1).unicode();
        switch (letter) {
        case u'r': parsed.Bytes += '\r'; i += 2; break;
        case u'n': parsed.Bytes += '\n'; i += 2; break;
        case u't': parsed.Bytes += '\t'; i += 2; break;
        // Takes just the one digit: \012 is a NUL byte followed by the text "12".
        case u'0': parsed.Bytes += '\0'; i += 2; break;
        case u'\\': parsed.Bytes += '\\'; i += 2; break;
        case u'x': {
            const int value = HexAt(AText, i + 2, 2);
            if (value < 0)
                return Refused(at, QStringLiteral("Malformed escape %1 at column %2: \\x needs two hex digits, as in \\x0A")
                                       .arg(Written(AText, at, 4))
                                       .arg(at + 1));
            parsed.Bytes += static_cast<char>(value);
            i += 4;
            break;
        }
        case u'u': {
            const int value = HexAt(AText, i + 2, 4);
            if (value < 0)
                return Refused(at, QStringLiteral("Malformed escape %1 at column %2: \\u needs four hex digits, as in \\u00E9")
                                       .arg(Written(AText, at, 6))
                                       .arg(at + 1));
            if (QChar::isSurrogate(static_cast<char32_t>(value)))
                return Refused(at, QStringLiteral("Malformed escape %1 at column %2: U+D800 to U+DFFF are halves of "
                                                  "characters, not characters; send the bytes with \\xHH instead")
                                       .arg(AText.mid(at, 6))
                                       .arg(at + 1));
            const char16_t unit = static_cast<char16_t>(value);
            parsed.Bytes += QStringView(&unit, 1).toUtf8();
            i += 6;
            break;
        }
        default: {
            // A letter past the end of the basic plane shows whole.
            const qsizetype length = QChar::isHighSurrogate(letter) && i + 2 < AText.size() ? 3 : 2;
            return Refused(at, QStringLiteral("Malformed escape %1 at column %2: use %3")
                                   .arg(AText.mid(at, length))
                                   .arg(at + 1)
                                   .arg(EscapeList));
        }
        }
        // The next run begins after the escape, which keeps the escape's own characters out of the
        // bytes.
        runStart = i;
    }
    flush(AText.size());
    return parsed;
}

QByteArray SendLineEndBytes(TLineEnd AEnd)
{
    const std::string_view bytes = LineEndBytes(AEnd);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString LineEndName(TLineEnd AEnd)
{
    switch (AEnd) {
    case TLineEnd::CRLF: return QStringLiteral("CR LF");
    case TLineEnd::LF: return QStringLiteral("LF");
    case TLineEnd::CR: return QStringLiteral("CR");
    case TLineEnd::LFCR: return QStringLiteral("LF CR");
    case TLineEnd::None: break;
    }
    return QStringLiteral("None");
}

QStringList SplitPastedLines(const QString &AText)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < AText.size(); ++i) {
        const QChar c = AText.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines << AText.mid(start, i - start);
        // CR LF counts as one end, but LF CR as two: "a", LF, CR, "b" gives "a", an empty line and
        // "b".
        if (c == u'\r' && i + 1 < AText.size() && AText.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    // Only text after the last line end is left to add. "a" with two LFs gives "a" and one empty
    // line, not two.
    if (start < AText.size())
        lines << AText.mid(start);
    return lines;
}

TParsedSend ReadSend(const QString &AText, bool AEscapes)
{
    if (AEscapes)
        return ParseEscapes(AText);
    // Here a backslash is an ordinary character and Error stays empty, so Ok() holds for the
    // result.
    TParsedSend plain;
    plain.Bytes = AText.toUtf8();
    return plain;
}
