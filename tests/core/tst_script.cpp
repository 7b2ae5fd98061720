// The script language read into commands, and the runner driven by hand:
// a peer that only records what it is asked, lines fed as if received.

#include "script.h"
#include "scriptrunner.h"
#include "transcript.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One command in a line of text, for the tables.
QString Describe(const TScriptCommand &ACommand)
{
    using TKind = TScriptCommand::TKind;
    // The line number leads each description, so the tables also check how the parser counts
    // lines, blank and comment lines included.
    const QString at = QString::number(ACommand.Line) + QLatin1Char(' ');
    switch (ACommand.Kind) {
    // Bytes are shown as hex pairs with spaces between, so blanks, control bytes and a trailing
    // line end can be told apart in a failed comparison: "ab" reads as 61 62.
    case TKind::Send: return at + QStringLiteral("send[") + QString::fromLatin1(ACommand.Bytes.toHex(' ')) + u']';
    case TKind::Write: return at + QStringLiteral("write[") + QString::fromLatin1(ACommand.Bytes.toHex(' ')) + u']';
    case TKind::Expect: return at + QStringLiteral("expect/") + ACommand.Pattern.pattern() + u'/';
    case TKind::Timeout: return at + QStringLiteral("timeout ") + QString::number(ACommand.Ms);
    case TKind::Sleep: return at + QStringLiteral("sleep ") + QString::number(ACommand.Ms);
    case TKind::StartTLS: return at + QStringLiteral("starttls");
    case TKind::Close: return at + QStringLiteral("close");
    case TKind::On: {
        QString reply;
        // A part with a group above 0 stands for what that regex group caught and prints as <n>;
        // other parts are literal bytes in hex. Parts are joined with nothing between them, so the
        // reply PONG :\1 reads 50 4f 4e 47 20 3a<1>.
        for (const TReplyPart &part : ACommand.Reply)
            reply += part.Group > 0 ? QStringLiteral("<%1>").arg(part.Group) : QString::fromLatin1(part.Bytes.toHex(' '));
        return at + QStringLiteral("on/") + ACommand.Pattern.pattern() + QStringLiteral("/[") + reply + u']';
    }
    }
    // Reached only by a kind that no case handles. The switch has no default, which lets the
    // compiler warn when a kind is added and not described here.
    return {};
}

// Joins the commands in script order with a bar between them. A script with no commands gives an
// empty string, which the "empty file" row relies on.
QString DescribeAll(const TScript &AScript)
{
    QStringList all;
    for (const TScriptCommand &command : AScript.Commands)
        all << Describe(command);
    return all.join(QStringLiteral(" | "));
}

// Records what the runner asks of the connection.
class TFakePeer : public TScriptPeer {
public:
    // Sends, TLS starts and closes share this one list, so comparing it checks their order across
    // kinds as well as their text.
    QStringList Calls;
    // Handed back from ScriptSend as its result. A test puts a reason here to have the runner's
    // next send fail with that text.
    QString Refuse;
    // The call is recorded before the answer is given, so a refused send shows up in Calls too.
    // The three texts go into one arg() call, which fills the places in a single pass: a %1 inside
    // the sent text stays as it is.
    QString ScriptSend(const QByteArray &AText, bool ALine, bool AByRule) override
    {
        Calls << QStringLiteral("%1%2 %3").arg(AByRule ? QStringLiteral("rule ") : QString(),
                                               ALine ? QStringLiteral("send") : QStringLiteral("write"),
                                               QString::fromUtf8(AText));
        return Refuse;
    }
    // Accepts at once and does no handshake. The test plays the outcome itself, by calling
    // Secured() or Failed() on the runner.
    QString ScriptStartTLS() override
    {
        Calls << QStringLiteral("starttls");
        return {};
    }
    void ScriptClose() override { Calls << QStringLiteral("close"); }
};

// A script that does not parse is only warned about, and whatever was read is returned, so the
// calling test goes on and fails at its own checks. The name t.lts given here is the one the
// expected failure messages begin with.
TScript Parsed(const QByteArray &AText)
{
    TParsedScript parsed = ParseScript(QStringLiteral("t.lts"), AText);
    if (!parsed.Ok())
        qWarning() << parsed.Error.Text();
    return parsed.Script;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name without that ending, which then runs once per row. The parser tests
// compare Describe() text; the runner tests build a TFakePeer first and hand it to the runner,
// then act as the connection by calling Received(), Secured(), PeerEnded() and the like.
class TestScript : public QObject {
    Q_OBJECT
private slots:
    void parses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("commands");
        QTest::newRow("send") << QByteArray("send HELO x") << "1 send[48 45 4c 4f 20 78]";
        // The C++ literal doubles each backslash: the script itself reads a\r\n\t\0\x41\\, so \x41
        // becomes the byte 41 and the last pair a single 5c.
        QTest::newRow("send escapes") << QByteArray("send a\\r\\n\\t\\0\\x41\\\\") << "1 send[61 0d 0a 09 00 41 5c]";
        // One space parts the command from its text and the rest counts, so the second space and
        // the trailing one are both sent.
        QTest::newRow("send keeps spaces") << QByteArray("send  a ") << "1 send[20 61 20]";
        QTest::newRow("send nothing") << QByteArray("send") << "1 send[]";
        QTest::newRow("write") << QByteArray("write ab") << "1 write[61 62]";
        QTest::newRow("expect") << QByteArray("expect ^220 .*ESMTP") << "1 expect/^220 .*ESMTP/";
        // Seconds in the script become milliseconds in the command: 2.5 gives 2500.
        QTest::newRow("timeout decimal") << QByteArray("timeout 2.5") << "1 timeout 2500";
        QTest::newRow("timeout zero") << QByteArray("timeout 0") << "1 timeout 0";
        QTest::newRow("sleep") << QByteArray("sleep .25") << "1 sleep 250";
        QTest::newRow("starttls") << QByteArray("starttls") << "1 starttls";
        QTest::newRow("close") << QByteArray("close  ") << "1 close";
        QTest::newRow("on groups") << QByteArray("on ^PING :?(\\S+) send PONG :\\1")
                                   << "1 on/^PING :?(\\S+)/[50 4f 4e 47 20 3a<1>]";
        // The script's reply reads \\1\1. The first two backslashes are one escaped backslash,
        // which leaves the 1 after them plain (5c 31); only the last \1 refers to the group.
        QTest::newRow("on escaped backslash is no group")
            << QByteArray("on (a) send \\\\1\\1") << "1 on/(a)/[5c 31<1>]";
        QTest::newRow("on empty reply") << QByteArray("on x send") << "1 on/x/[]";
        // The regex ends at the first " send ", so a later one belongs to the reply: here "b send
        // c". A regex therefore cannot hold that word between spaces as plain text.
        QTest::newRow("on first send splits") << QByteArray("on a send b send c") << "1 on/a/[62 20 73 65 6e 64 20 63]";
        QTest::newRow("comments blanks CRLF indent")
            << QByteArray("# a comment\r\n\r\n   \n  send x\r\n\t# indented comment\nclose")
            << "4 send[78] | 6 close";
        QTest::newRow("UTF-8 text") << QByteArray("send \xc3\xa9") << "1 send[c3 a9]";
        QTest::newRow("empty file") << QByteArray() << "";
    }
    void parses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, commands);
        const TParsedScript parsed = ParseScript(QStringLiteral("t.lts"), text);
        QVERIFY2(parsed.Ok(), qPrintable(parsed.Error.Text()));
        QCOMPARE(DescribeAll(parsed.Script), commands);
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown command") << QByteArray("send a\nsned b") << "t.lts:2: unknown command 'sned'";
        QTest::newRow("bad escape in send") << QByteArray("\n\nsend a\\q") << "t.lts:3: bad escape in the text: Malformed escape \\q";
        QTest::newRow("bad escape in write") << QByteArray("write \\x4") << "t.lts:1: bad escape in the text: Malformed escape \\x4";
        QTest::newRow("lone backslash") << QByteArray("send a\\") << "t.lts:1: bad escape in the text: Malformed escape \\ ";
        // The words after the pattern come from the regex library, so this row depends on its
        // wording. The "on bad regex" row stops at the pattern and does not.
        QTest::newRow("bad regex") << QByteArray("expect (a") << "t.lts:1: bad regex '(a': missing closing parenthesis";
        QTest::newRow("expect nothing") << QByteArray("expect") << "t.lts:1: a regex is missing";
        QTest::newRow("timeout word") << QByteArray("timeout soon") << "t.lts:1: timeout needs a number of seconds";
        QTest::newRow("timeout negative") << QByteArray("timeout -1") << "t.lts:1: timeout needs a number of seconds";
        // Like -1 in the row above, inf can pass a general text-to-number conversion, so being
        // readable as a number is not enough for a time.
        QTest::newRow("timeout inf") << QByteArray("timeout inf") << "t.lts:1: timeout needs a number of seconds";
        QTest::newRow("sleep empty") << QByteArray("sleep") << "t.lts:1: sleep needs a number of seconds";
        // A day is 86400 seconds, so 90000 is over the limit.
        QTest::newRow("sleep too long") << QByteArray("sleep 90000") << "t.lts:1: sleep 90000 is longer than a day";
        QTest::newRow("starttls argument") << QByteArray("starttls now") << "t.lts:1: starttls takes nothing after it, not 'now'";
        QTest::newRow("close argument") << QByteArray("close x") << "t.lts:1: close takes nothing after it";
        QTest::newRow("on without send") << QByteArray("on PING") << "t.lts:1: on needs 'on REGEX send TEXT'";
        QTest::newRow("on bad regex") << QByteArray("on [ send x") << "t.lts:1: bad regex '['";
        // Of the two spaces, the first ends the command word and the second begins " send ", which
        // leaves an empty regex between them.
        QTest::newRow("on empty regex") << QByteArray("on  send x") << "t.lts:1: a regex is missing";
        QTest::newRow("on group too far") << QByteArray("on (a)(b) send \\3") << "t.lts:1: \\3 names no group: the regex '(a)(b)' has 2";
        // The group reference \1 is fine and must not hide the bad escape after it.
        QTest::newRow("on bad escape") << QByteArray("on (a) send \\1\\z") << "t.lts:1: bad escape in the text: Malformed escape \\z";
        // The byte ff occurs nowhere in valid UTF-8. The check names the line that holds it, not
        // the file as a whole.
        QTest::newRow("not UTF-8") << QByteArray("send ok\nsend \xff") << "t.lts:2: the line is not UTF-8";
        QTest::newRow("first error wins") << QByteArray("# c\nbogus\nexpect (") << "t.lts:2: unknown command 'bogus'";
    }
    void refuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const TParsedScript parsed = ParseScript(QStringLiteral("t.lts"), text);
        QVERIFY(!parsed.Ok());
        // Only the start is compared, so a row may leave off the end of a message. On failure the
        // full text is printed.
        QVERIFY2(parsed.Error.Text().startsWith(error), qPrintable(parsed.Error.Text()));
    }

    void loads_files()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("none.lts"));
        const TParsedScript none = LoadScript(missing);
        QVERIFY(!none.Ok());
        QVERIFY2(none.Error.Text().startsWith(missing + QStringLiteral(": cannot read the script")), qPrintable(none.Error.Text()));
        QFile file(dir.filePath(QStringLiteral("a.lts")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("send a\nexpect b\n");
        // Closing writes out what the file object still buffers; LoadScript opens the file anew by
        // its name and could otherwise find it empty.
        file.close();
        const TParsedScript loaded = LoadScript(file.fileName());
        QVERIFY(loaded.Ok());
        QCOMPARE(loaded.Script.File, file.fileName());
        QCOMPARE(DescribeAll(loaded.Script), QStringLiteral("1 send[61] | 2 expect/b/"));
    }

    // What Save as Script writes reads back as the same bytes and matches
    // the same line.
    void literal_forms_round_trip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("plain") << QByteArray("220 mx.example.org ESMTP ready");
        // Left unescaped, most of these would change what the pattern matches: \h, for one, means
        // a horizontal blank in a regex, while in a send text its backslash has to be doubled.
        QTest::newRow("regex characters") << QByteArray("a.b*c+(d)[e]{f}|g?^$\\h/i#j-k");
        // The literal is split because \x7fc would be read as one longer hex escape. The length is
        // given because the bytes hold a NUL; nine takes in the literal's closing NUL as well, so
        // the last byte tested is also 00.
        QTest::newRow("controls") << QByteArray("a\tb\x01\x7f" "c\0d", 9);
        QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9 \xe2\x80\x8b zero width");
    }
    void literal_forms_round_trip()
    {
        QFETCH(QByteArray, bytes);
        const QString pattern = LiteralPattern(QString::fromUtf8(bytes));
        const TParsedScript parsed = ParseScript(QStringLiteral("t.lts"), (QStringLiteral("expect ") + pattern + QStringLiteral("\nsend ") + EscapedText(bytes)).toUtf8());
        QVERIFY2(parsed.Ok(), qPrintable(parsed.Error.Text()));
        QCOMPARE(parsed.Script.Commands.size(), std::size_t(2));
        QVERIFY(parsed.Script.Commands[0].Pattern.match(QString::fromUtf8(bytes)).hasMatch());
        // The same text without its last character must not match, which shows that the pattern
        // covers the line to its end and not just a part of it.
        QVERIFY(!parsed.Script.Commands[0].Pattern.match(QString::fromUtf8(bytes).chopped(1)).hasMatch());
        QCOMPARE(parsed.Script.Commands[1].Bytes, bytes);
    }

    // Sent lines become send (write when they went with another line end),
    // received ones anchored expects, notes comments; the peer's close is
    // no line of its own.
    void conversation_as_script()
    {
        TTranscript transcript(100);
        transcript.Append(TLineKind::Note, 0, "Messages:");
        transcript.Append(TLineKind::Sent, 1, "EHLO a\\b", TLineEnd::CRLF);
        transcript.Append(TLineKind::Received, 2, "250 ok (1)", TLineEnd::CRLF);
        transcript.Append(TLineKind::ScriptSent, 3, "raw", TLineEnd::None);
        transcript.Append(TLineKind::Sent, 4, "lf", TLineEnd::LF);
        transcript.Append(TLineKind::Received, 5, "", TLineEnd::LF);
        transcript.Append(TLineKind::Closed, 6, {});
        // The line end passed here is the one a plain send stands for. EHLO went with CRLF and
        // becomes a send; "raw" with none and "lf" with LF become writes that spell out their own
        // ending.
        const QString script = ScriptOfConversation(transcript, TLineEnd::CRLF);
        const QStringList lines = script.split(u'\n');
        // The first two lines are skipped and their wording is left open. The empty string at the
        // end comes from the script's final line feed.
        QCOMPARE(lines.mid(2), (QStringList{QStringLiteral("# Messages:"), QStringLiteral("send EHLO a\\\\b"),
                                            QStringLiteral("expect ^250 ok \\(1\\)$"), QStringLiteral("write raw"),
                                            QStringLiteral("write lf\\n"), QStringLiteral("expect ^$"), QString()}));
        const TParsedScript parsed = ParseScript(QStringLiteral("saved.lts"), script.toUtf8());
        QVERIFY2(parsed.Ok(), qPrintable(parsed.Error.Text()));
        // Numbering starts at 4, after the two skipped lines and the note's comment, so those
        // lines must read back as no commands.
        QCOMPARE(DescribeAll(parsed.Script), QStringLiteral("4 send[45 48 4c 4f 20 61 5c 62] | 5 expect/^250 ok \\(1\\)$/ | "
                                                            "6 write[72 61 77] | 7 write[6c 66 0a] | 8 expect/^$/"));
    }

    // ---- The runner, driven by hand ---------------------------------

    // Lines that came before an expect was reached are its to take, in
    // order; lines it passes over are gone for the next expect.
    void expect_takes_lines_in_order()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("timeout 0.1\nsleep 0.05\nexpect two\nsend A\nexpect one\nsend B"), peer);
        QSignalSpy finished(&runner, &TScriptRunner::Finished);
        runner.Start();
        runner.Received("one");
        runner.Received("two");
        runner.Received("three");
        QVERIFY(finished.wait(2000));
        const TScriptEnd end = finished.first().first().value<TScriptEnd>();
        QVERIFY(!end.Ok);
        QCOMPARE(end.Line, 5);
        QCOMPARE(peer.Calls, QStringList{QStringLiteral("send A")});
    }

    void expect_matches_anywhere_and_goes_on()
    {
        TFakePeer peer;
        // The \b demands a word boundary after 250, so "2500 no" is passed over and "250 ok" is
        // taken.
        TScriptRunner runner(Parsed("send HELO\nexpect ^250\\b\nwrite x\nclose"), peer);
        QSignalSpy finished(&runner, &TScriptRunner::Finished);
        runner.Start();
        QCOMPARE(peer.Calls, QStringList{QStringLiteral("send HELO")});
        QVERIFY(runner.Waiting().contains(QStringLiteral("line 2: expect ^250\\b")));
        runner.Received("2500 no");
        QCOMPARE(finished.size(), 0);
        runner.Received("250 ok");
        // No event loop runs in between: Received() itself carries the script through the write
        // and the close to its end before it returns.
        QCOMPARE(finished.size(), 1);
        QVERIFY(finished.first().first().value<TScriptEnd>().Ok);
        QCOMPARE(peer.Calls, (QStringList{QStringLiteral("send HELO"), QStringLiteral("write x"), QStringLiteral("close")}));
        QVERIFY(runner.Waiting().isEmpty());
    }

    // The timeout applies to the expects after it, and the failure names the
    // line and what came last.
    void expect_times_out()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("timeout 0.2\n\nexpect ^never"), peer);
        QSignalSpy finished(&runner, &TScriptRunner::Finished);
        QElapsedTimer clock;
        clock.start();
        runner.Start();
        runner.Received("something else");
        QVERIFY(finished.wait(3000));
        // Ten milliseconds below the 200 asked for, as a timer may fire slightly early.
        QVERIFY(clock.elapsed() >= 190);
        const TScriptEnd end = finished.first().first().value<TScriptEnd>();
        QVERIFY(!end.Ok);
        QCOMPARE(end.Line, 3);
        QCOMPARE(end.Message, QStringLiteral("t.lts:3: expect ^never: nothing matched within 0.2 s; last received: 'something else'"));
    }

    void on_rules_answer_with_groups_from_their_line_on()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("expect go\non ^PING :?(\\S+) (\\w*) send PONG \\2 \\1\\x21\nexpect ^stop"), peer);
        QSignalSpy rules(&runner, &TScriptRunner::RulesChanged);
        runner.Start();
        // Comes before the script has reached its "on" line, so no rule answers it, and the
        // waiting "expect go" passes over it.
        runner.Received("PING before rule");
        QVERIFY(peer.Calls.isEmpty());
        runner.Received("go");
        QCOMPARE(rules.size(), 1);
        // A rule is listed as it was written, with its line number, its group references and \x21
        // not yet filled in.
        QCOMPARE(runner.Rules(), QStringList{QStringLiteral("2: on ^PING :?(\\S+) (\\w*) send PONG \\2 \\1\\x21")});
        runner.Received("PING :abc def");
        runner.Received("xPING abc def");
        // The second group, \w*, matches nothing here. The reply PONG \2 \1\x21 then keeps both of
        // its spaces around the empty group: "PONG  tok!".
        runner.Received("PING :tok ");
        QCOMPARE(peer.Calls, (QStringList{QStringLiteral("rule send PONG def abc!"), QStringLiteral("rule send PONG  tok!")}));
        // Rules stay after the last line.
        runner.Received("stop");
        QVERIFY(runner.Ended());
        runner.Received("PING z y");
        QCOMPARE(peer.Calls.last(), QStringLiteral("rule send PONG y z!"));
        // The three answers are those to abc, tok and z; "xPING" failed the ^ anchor and the first
        // PING came too early.
        QCOMPARE(runner.Answered(), 3);
        // Until the connection ends.
        runner.Closed(QStringLiteral("closed"));
        QVERIFY(!runner.Answering());
        runner.Received("PING z y");
        QCOMPARE(peer.Calls.size(), 3);
    }

    // A line can be answered by a rule and taken by an expect.
    void a_line_is_both_answered_and_taken()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("on ^PING send PONG\nexpect ^PING\nsend done"), peer);
        runner.Start();
        runner.Received("PING");
        // The order matters: the rule's answer goes out before the expect takes the line and lets
        // the script go on to its own send.
        QCOMPARE(peer.Calls, (QStringList{QStringLiteral("rule send PONG"), QStringLiteral("send done")}));
    }

    void stop_ends_run_and_rules()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("on x send y\nexpect never"), peer);
        QSignalSpy finished(&runner, &TScriptRunner::Finished);
        runner.Start();
        runner.Stop();
        QCOMPARE(finished.size(), 1);
        QVERIFY(finished.first().first().value<TScriptEnd>().Stopped);
        runner.Received("x");
        QVERIFY(peer.Calls.isEmpty());
    }

    void peer_end_fails_a_waiting_expect()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("expect x"), peer);
        QSignalSpy finished(&runner, &TScriptRunner::Finished);
        runner.Start();
        runner.PeerEnded(QStringLiteral("closed by the peer"));
        QCOMPARE(finished.size(), 1);
        // With no line received there is no "last received" to quote, so the message says so, and
        // it carries the reason given to PeerEnded().
        QCOMPARE(finished.first().first().value<TScriptEnd>().Message,
                 QStringLiteral("t.lts:1: expect x: the connection ended before a line matched (closed by the peer); nothing was received"));
    }

    void sleep_waits_and_a_refused_send_fails()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("sleep 0.15\nsend a"), peer);
        QSignalSpy finished(&runner, &TScriptRunner::Finished);
        // Set before Start, though the script asks to send only after its sleep. The text returns
        // at the end of the failure, after "cannot send: ".
        peer.Refuse = QStringLiteral("the connection is not open");
        QElapsedTimer clock;
        clock.start();
        runner.Start();
        QVERIFY(runner.Waiting().contains(QStringLiteral("line 1: sleep 0.15 s")));
        QVERIFY(finished.wait(3000));
        QVERIFY(clock.elapsed() >= 140);
        const TScriptEnd end = finished.first().first().value<TScriptEnd>();
        QVERIFY(!end.Ok);
        QCOMPARE(end.Line, 2);
        QVERIFY(end.Message.startsWith(QStringLiteral("t.lts:2: cannot send: the connection is not open")));
    }

    void starttls_waits_for_the_handshake()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("starttls\nsend secret"), peer);
        runner.Start();
        // Start() stops at the starttls: the send after it must wait until Secured() reports that
        // the handshake is done.
        QCOMPARE(peer.Calls, QStringList{QStringLiteral("starttls")});
        runner.Received("in the clear, kept");
        runner.Secured();
        QCOMPARE(peer.Calls, (QStringList{QStringLiteral("starttls"), QStringLiteral("send secret")}));
        QVERIFY(runner.Ended());
    }

    void starttls_failure_fails_the_run()
    {
        TFakePeer peer;
        TScriptRunner runner(Parsed("starttls\nsend secret"), peer);
        QSignalSpy finished(&runner, &TScriptRunner::Finished);
        runner.Start();
        runner.Failed(QStringLiteral("E13002: certificate refused"));
        QCOMPARE(finished.size(), 1);
        QVERIFY(finished.first().first().value<TScriptEnd>().Message.startsWith(
            QStringLiteral("t.lts:1: starttls failed: E13002: certificate refused")));
        // The send after the failed starttls must not reach the peer, or its text would go out in
        // the clear.
        QCOMPARE(peer.Calls, QStringList{QStringLiteral("starttls")});
    }
};

// Makes a main with a QCoreApplication: the timeouts and the waits on signals need an event loop,
// but no display.
QTEST_GUILESS_MAIN(TestScript)
#include "tst_script.moc"
