// The script language: a .lts file of one command a line, read into
// commands before anything is sent, so that a script that cannot run is
// refused whole, naming its file, its line and what is wrong.
#pragma once

#include "linebuffer.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <vector>

// The reply of an on rule: bytes, with the regex's groups between them.
struct TReplyPart {
    QByteArray Bytes; // used when Group is 0
    int Group = 0;    // 1..9: the text of that group of the matching line
};

struct TScriptCommand {
    enum class TKind { Send, Write, Expect, Timeout, Sleep, StartTLS, On, Close };
    TKind Kind = TKind::Send;
    int Line = 0;       // 1-based line of the file
    QString Source;     // the line as written, for messages and the rules list
    QByteArray Bytes;   // Send, Write: what goes out (escapes read)
    QRegularExpression Pattern; // Expect, On
    int Ms = 0;         // Timeout, Sleep
    std::vector<TReplyPart> Reply; // On
};

struct TScript {
    QString File;
    std::vector<TScriptCommand> Commands;
};

// Why a script was refused: "FILE:LINE: words" (no line when the file
// itself could not be read).
struct TScriptError {
    QString File;
    int Line = 0;
    QString Message;
    QString Text() const;
};

struct TParsedScript {
    TScript Script;
    TScriptError Error;
    bool Ok() const { return Error.Message.isEmpty(); }
};

// Reads a script from its text; AFile only names it in errors.
TParsedScript ParseScript(const QString &AFile, const QByteArray &AText);
// Reads the file AFile, then its text as above.
TParsedScript LoadScript(const QString &AFile);

// The longest timeout or sleep: a day. A longer one is a typing error.
inline constexpr int ScriptMaxMs = 24 * 3600 * 1000;
inline constexpr int ScriptDefaultTimeoutMs = 10000;
// A file larger than this is no script.
inline constexpr qint64 ScriptMaxBytes = 4 * 1024 * 1024;

class TTranscript;

// A conversation as a script that replays it: lines sent become send (write
// for those sent with no line end), received lines expect, anchored at both
// ends with their text quoted. ASendEnd: the line end the sends went with;
// a line sent with another one writes it. Notes become comments.
QString ScriptOfConversation(const TTranscript &ATranscript, TLineEnd ASendEnd);

// A regex that matches AText literally, anywhere in a line, written with
// \xHH / \x{HHHH} for what a script line cannot hold (controls, invisible
// characters): for Save as Script.
QString LiteralPattern(const QString &AText);
// The send field's escapes for bytes that are to be sent again as they
// were: for Save as Script.
QString EscapedText(const QByteArray &ABytes);
