/*
 * Turns script text into a list of commands, and a transcript back into script text. LoadScript()
 * reads the file and passes its bytes to ParseScript(), which cuts and decodes the lines and gives
 * each command line to ReadCommand(); that picks a reader by the first word. A reader that refuses
 * its text leaves the file, line and message in the shared TLineReader and returns false, and the
 * first refusal ends the parse. In the other direction ScriptOfConversation() writes commands and
 * comments from transcript lines, quoting text through LiteralPattern() and EscapedText().
 */
#include "script.h"

#include "escapes.h"
#include "transcript.h"

#include <QFile>
#include <QStringDecoder>

#include <cmath>

namespace {

// Where the line being read stands, and the error met in it. File is a reference, so the name must
// outlive the reader.
struct TLineReader {
    const QString &File;
    int Line;
    TScriptError Error;

    // Returns false in each case, so that a reader can record its error and refuse in one return
    // statement.
    bool Fail(const QString &AMessage)
    {
        Error = {File, Line, AMessage};
        return false;
    }
};

// The text after an escape-reading, or the reason it is refused.
bool ReadText(TLineReader &AReader, const QString &AText, QByteArray &ABytes)
{
    const TParsedSend parsed = ParseEscapes(AText);
    if (!parsed.Ok())
        return AReader.Fail(QStringLiteral("bad escape in the text: ") + parsed.Error);
    ABytes = parsed.Bytes;
    return true;
}

bool ReadPattern(TLineReader &AReader, const QString &AText, QRegularExpression &APattern)
{
    // An empty pattern is valid to QRegularExpression and matches any line, so isValid() below
    // would not stop it.
    if (AText.isEmpty())
        return AReader.Fail(QStringLiteral("a regex is missing"));
    APattern = QRegularExpression(AText);
    if (!APattern.isValid())
        return AReader.Fail(QStringLiteral("bad regex '%1': %2 at offset %3")
                                .arg(AText, APattern.errorString())
                                .arg(APattern.patternErrorOffset()));
    // Compiles the pattern now, while the script is read, rather than during the run.
    APattern.optimize();
    return true;
}

bool ReadSeconds(TLineReader &AReader, const QString &AWord, const QString &AText, int &AMs)
{
    bool number = false;
    const double seconds = AText.trimmed().toDouble(&number);
    // toDouble takes "inf", "nan" and exponents; seconds are written plainly.
    static const QRegularExpression plain(QStringLiteral("^\\s*[0-9]+(\\.[0-9]*)?\\s*$|^\\s*\\.[0-9]+\\s*$"));
    if (!number || !plain.match(AText).hasMatch())
        return AReader.Fail(QStringLiteral("%1 needs a number of seconds, as in %1 2.5, not '%2'").arg(AWord, AText));
    // Compared as a double, before the cast to int, so that a huge number cannot overflow; 86400
    // itself still passes.
    if (seconds * 1000 > ScriptMaxMs)
        return AReader.Fail(QStringLiteral("%1 %2 is longer than a day").arg(AWord, AText.trimmed()));
    // Rounded to the nearest millisecond: 2.5 gives 2500, and 0.0004 gives 0.
    AMs = static_cast<int>(std::lround(seconds * 1000));
    return true;
}

// An on rule's reply: \1..\9 name groups, every other escape is the send
// field's.
bool ReadReply(TLineReader &AReader, const QString &AText, const QRegularExpression &APattern,
               std::vector<TReplyPart> &AReply)
{
    // The first character not yet stored in a part. For "a\1b" the backslash at 1 flushes "a",
    // group 1 is stored, runStart becomes 3 and the last flush stores "b".
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype AEnd) {
        // An empty run adds no part, so a reply that opens with a group, or has two groups in a
        // row, holds no blank pieces.
        if (AEnd <= runStart)
            return true;
        TReplyPart part;
        if (!ReadText(AReader, AText.mid(runStart, AEnd - runStart), part.Bytes))
            return false;
        AReply.push_back(part);
        return true;
    };
    for (qsizetype i = 0; i < AText.size(); ++i) {
        // A backslash at the very end stays in the run, for ParseEscapes() to judge.
        if (AText.at(i) != u'\\' || i + 1 >= AText.size())
            continue;
        const QChar next = AText.at(i + 1);
        // The pair is passed over as a whole: in "\\1" the second backslash belongs to the first,
        // so the 1 is plain text and names no group.
        if (next < u'1' || next > u'9') {
            // An escape of two characters or more: its backslash is no group's.
            ++i;
            continue;
        }
        if (!flush(i))
            return false;
        const int group = next.unicode() - u'0';
        // Checked while the script is read, so a stored group number is within the pattern's
        // count: with "(a)(b)" the reply may use \1 and \2, and \3 is refused.
        if (group > APattern.captureCount())
            return AReader.Fail(QStringLiteral("\\%1 names no group: the regex '%2' has %3")
                                    .arg(group)
                                    .arg(APattern.pattern())
                                    .arg(APattern.captureCount()));
        AReply.push_back({QByteArray(), group});
        runStart = i + 2;
        ++i;
    }
    return flush(AText.size());
}

// "on REGEX send TEXT": the first " send " ends the regex; a regex that
// must hold those words writes the space as \x20.
bool ReadRule(TLineReader &AReader, const QString &AArgument, TScriptCommand &ACommand)
{
    // The branch with $ allows an empty reply: "on ^hi send" gives the pattern "^hi" and a reply
    // of no parts.
    static const QRegularExpression separator(QStringLiteral("[ \\t]send(?:[ \\t]|$)"));
    const QRegularExpressionMatch match = separator.match(AArgument);
    if (!match.hasMatch())
        return AReader.Fail(QStringLiteral("on needs 'on REGEX send TEXT'"));
    if (!ReadPattern(AReader, AArgument.left(match.capturedStart()), ACommand.Pattern))
        return false;
    // The pattern has to be read by now, since ReadReply() checks the group numbers against its
    // captureCount().
    return ReadReply(AReader, AArgument.mid(match.capturedEnd()), ACommand.Pattern, ACommand.Reply);
}

// Fills Kind and the fields that go with it; the caller has set Line and Source. ALine must come
// without its indentation, or the command word would be empty. Words are compared exactly, so
// "Send" is unknown.
bool ReadCommand(TLineReader &AReader, const QString &ALine, TScriptCommand &ACommand)
{
    // The word ends at the first space or tab; what follows the one
    // separator is the argument, spaces and all: a line may end in spaces
    // that are meant to be sent.
    qsizetype wordEnd = 0;
    while (wordEnd < ALine.size() && ALine.at(wordEnd) != u' ' && ALine.at(wordEnd) != u'\t')
        ++wordEnd;
    const QString word = ALine.left(wordEnd);
    const bool hasArgument = wordEnd < ALine.size();
    const QString argument = hasArgument ? ALine.mid(wordEnd + 1) : QString();
    using TKind = TScriptCommand::TKind;
    // Spaces and tabs after the word are let through; other text is refused rather than ignored.
    const auto noArgument = [&](TKind AKind) {
        ACommand.Kind = AKind;
        if (!argument.trimmed().isEmpty())
            return AReader.Fail(QStringLiteral("%1 takes nothing after it, not '%2'").arg(word, argument.trimmed()));
        return true;
    };
    if (word == u"send" || word == u"write") {
        ACommand.Kind = word == u"send" ? TKind::Send : TKind::Write;
        return ReadText(AReader, argument, ACommand.Bytes);
    }
    if (word == u"expect") {
        ACommand.Kind = TKind::Expect;
        return ReadPattern(AReader, argument, ACommand.Pattern);
    }
    if (word == u"timeout" || word == u"sleep") {
        ACommand.Kind = word == u"timeout" ? TKind::Timeout : TKind::Sleep;
        return ReadSeconds(AReader, word, argument, ACommand.Ms);
    }
    if (word == u"starttls")
        return noArgument(TKind::StartTLS);
    if (word == u"close")
        return noArgument(TKind::Close);
    if (word == u"on") {
        ACommand.Kind = TKind::On;
        return ReadRule(AReader, argument, ACommand);
    }
    return AReader.Fail(QStringLiteral("unknown command '%1' (send, write, expect, timeout, sleep, starttls, on, close)")
                            .arg(word));
}

} // namespace

QString TScriptError::Text() const
{
    if (Line > 0)
        return QStringLiteral("%1:%2: %3").arg(File).arg(Line).arg(Message);
    return File + QStringLiteral(": ") + Message;
}

// On failure the commands read before the bad line are still in Script, so a caller must ask Ok()
// before using them.
TParsedScript ParseScript(const QString &AFile, const QByteArray &AText)
{
    TParsedScript parsed;
    parsed.Script.File = AFile;
    int number = 0;
    qsizetype start = 0;
    while (start < AText.size()) {
        qsizetype end = AText.indexOf('\n', start);
        // A last line with no line feed counts too, while a line feed at the very end adds no
        // empty line after it.
        if (end < 0)
            end = AText.size();
        QByteArrayView raw = QByteArrayView(AText).sliced(start, end - start);
        start = end + 1;
        ++number;
        // One CR at most is dropped, as half of a CR LF break; a second one would stay in the
        // line.
        if (raw.endsWith('\r'))
            raw.chop(1);
        TLineReader reader{AFile, number, {}};
        // A fresh decoder for each line ties a decoding error to that line's number.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // decode() does its work when the result becomes a QString, so hasError() means something
        // only after this line.
        const QString line = decoder.decode(raw);
        if (decoder.hasError()) {
            reader.Fail(QStringLiteral("the line is not UTF-8"));
            parsed.Error = reader.Error;
            return parsed;
        }
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
            continue;
        TScriptCommand command;
        command.Line = number;
        command.Source = trimmed;
        // Indentation is allowed; the argument's own spaces are kept.
        qsizetype indent = 0;
        // Needs no bound: trimmed is not empty, so a character other than space or tab comes
        // before the end.
        while (line.at(indent) == u' ' || line.at(indent) == u'\t')
            ++indent;
        if (!ReadCommand(reader, line.mid(indent), command)) {
            parsed.Error = reader.Error;
            return parsed;
        }
        parsed.Script.Commands.push_back(std::move(command));
    }
    return parsed;
}

TParsedScript LoadScript(const QString &AFile)
{
    TParsedScript parsed;
    QFile file(AFile);
    if (!file.open(QIODevice::ReadOnly)) {
        parsed.Error = {AFile, 0, QStringLiteral("cannot read the script: ") + file.errorString()};
        return parsed;
    }
    if (file.size() > ScriptMaxBytes) {
        parsed.Error = {AFile, 0, QStringLiteral("larger than %1 MiB: no script").arg(ScriptMaxBytes >> 20)};
        return parsed;
    }
    const QByteArray text = file.read(ScriptMaxBytes + 1);
    // read() returns an empty array both for an empty file and for a failure, so the error is what
    // tells them apart. An empty file goes on and gives a script of no commands.
    if (file.error() != QFileDevice::NoError) {
        parsed.Error = {AFile, 0, QStringLiteral("cannot read the script: ") + file.errorString()};
        return parsed;
    }
    return ParseScript(AFile, text);
}

// Keeps printable characters, puts a backslash before those special to a regex and writes the
// others by their code in hex: "a.b" followed by a tab becomes a\.b\x{9}.
QString LiteralPattern(const QString &AText)
{
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}#-/");
    QString pattern;
    pattern.reserve(AText.size() + 8);
    for (const QChar c : AText) {
        if (special.contains(c)) {
            pattern += u'\\';
            pattern += c;
        } else if (c == u' ' || (c.isPrint() && !c.isSpace())) {
            pattern += c;
        } else {
            pattern += QStringLiteral("\\x{%1}").arg(c.unicode(), 0, 16);
        }
    }
    return pattern;
}

QString EscapedText(const QByteArray &ABytes)
{
    // The transcript's tokens read back as the send field's escapes; only a
    // backslash of the text itself needs one more. A backslash is never part
    // of a longer UTF-8 sequence, so cutting there splits no character.
    QString text;
    // The bytes a\b split into "a" and "b" and come back joined as a\\b. A backslash at either end
    // leaves an empty piece there, so it is not lost.
    const QList<QByteArray> pieces = ABytes.split('\\');
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            text += QStringLiteral("\\\\");
        text += TranscriptText(std::string_view(pieces.at(i).constData(), static_cast<size_t>(pieces.at(i).size())));
    }
    return text;
}

QString ScriptOfConversation(const TTranscript &ATranscript, TLineEnd ASendEnd)
{
    QString script = QStringLiteral("# A conversation saved by LineTalk; it replays what was sent and\n"
                                    "# expects what came back.\n");
    for (int i = 0; i < ATranscript.Size(); ++i) {
        const TTranscriptLine line = ATranscript.At(i);
        const QByteArray bytes = line.Bytes.toByteArray();
        switch (line.Kind) {
        case TLineKind::Sent:
        case TLineKind::ScriptSent:
            // send adds ASendEnd by itself; a line with another end, or none, has to carry its end
            // among the escaped bytes of a write.
            if (line.End == ASendEnd)
                script += QStringLiteral("send ") + EscapedText(bytes);
            else
                script += QStringLiteral("write ") + EscapedText(bytes + SendLineEndBytes(line.End));
            break;
        case TLineKind::Received:
            script += QStringLiteral("expect ^") + LiteralPattern(QString::fromUtf8(bytes)) + QLatin1Char('$');
            break;
        case TLineKind::Note:
        case TLineKind::Error:
            // A note may hold several lines; each becomes a comment.
            script += QStringLiteral("# ") + QString::fromUtf8(bytes).replace(QLatin1Char('\n'), QStringLiteral("\n# "));
            break;
        // This continue belongs to the for loop: it passes over the line feed added below, so no
        // blank line is left.
        case TLineKind::Closed:
            continue;
        }
        script += QLatin1Char('\n');
    }
    return script;
}
