// A connection window running scripts against a loopback peer: what it
// sends and answers, what it shows while it waits, Stop Script, a script
// refused before anything leaves, and Save as Script replaying a session
// typed by hand.

#include "form2harness.h"
#include "script.h"
#include "scriptcontrol.h"
#include "transcriptmenu.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

using namespace form2test;

namespace {

// Gives back the file's full path, or an empty string when it cannot be opened. The QFile closes
// itself on return, so the text is on disk before a script is loaded from it. The file goes when
// ADir does.
QString WriteFile(const QTemporaryDir &ADir, const QString &AName, const QByteArray &AText)
{
    QFile file(ADir.filePath(AName));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(AText);
    return file.fileName();
}

// Reads what the window sent while the event loop runs, until AWanted is in it.
bool ReceiveUntil(const Peer &APeer, std::string &AGot, const std::string &AWanted)
{
    // AGot grows from call to call and is not cleared, so a test can pass the same string through
    // several waits and compare the whole stream at the end. The wait gives up after five seconds
    // and returns false.
    return QTest::qWaitFor([&] {
        AGot += APeer.Receive(1 << 20, 5);
        return AGot.find(AWanted) != std::string::npos;
    }, 5000);
}

} // namespace

class TestForm2Script : public Form2TestBase {
    Q_OBJECT
private slots:
    void initTestCase() { FMain = std::make_unique<TLoggingForm>(); }
    // QtTest runs init and cleanup around each test function, so FOwner is new for each one, while
    // FMain lives through the whole run.
    void init() { FOwner = std::make_unique<QWidget>(); }
    void cleanup() { FOwner.reset(); }
    void cleanupTestCase() { FMain.reset(); }

    void offers_its_actions()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QCOMPARE(form->Script1()->RunScriptAction->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+R")));
        QVERIFY(form->actions().contains(form->Script1()->RunScriptAction));
        for (QAction *action : {form->Script1()->RunScriptAction, form->Script1()->StopScriptAction, form->Script1()->SaveScriptAction})
            QVERIFY(form->Menu1()->Entries.contains(action));
        QVERIFY(!form->Script1()->StopScriptAction->isEnabled());
    }

    void runs_a_script_against_a_peer()
    {
        QTemporaryDir dir;
        const QString file = WriteFile(dir, QStringLiteral("a.lts"),
                                       "send HELLO\nexpect ^OK (\\d+)\non ^PING (.*) send PONG \\1\nexpect ^bye\n");
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        QVERIFY(form->Script1()->RunFile(file));
        std::string got;
        QVERIFY(ReceiveUntil(peer, got, "HELLO\r\n"));
        // What it waits for shows beside the status.
        QTRY_VERIFY(form->Script1()->Label->isVisible());
        // The script sets no timeout of its own, so the ten seconds told here are the default.
        QCOMPARE(form->Script1()->Label->text(), QStringLiteral("Script line 2: expect ^OK (\\d+) (timeout 10 s)"));
        QVERIFY(form->Script1()->StopScriptAction->isEnabled());
        QVERIFY(peer.Send("OK 5\r\nPING one\r\n"));
        QVERIFY(ReceiveUntil(peer, got, "PONG one\r\n"));
        QVERIFY(form->Script1()->Label->toolTip().contains(QStringLiteral("3: on ^PING (.*) send PONG \\1")));
        QVERIFY(peer.Send("bye\r\n"));
        QTRY_VERIFY(form->Script1()->Runner()->Ended());
        QVERIFY(Panel(form, 1).contains(QStringLiteral("Script ended; its rules still answer")));
        // The rules stay after the last line, until Stop Script.
        QVERIFY(peer.Send("PING two\r\n"));
        QVERIFY(ReceiveUntil(peer, got, "PONG two\r\n"));
        // Compares everything received so far, so a line sent twice or an answer to the wrong text
        // would fail here.
        QCOMPARE(got, std::string("HELLO\r\nPONG one\r\nPONG two\r\n"));
        // Its lines are marked as the script's.
        const QStringList lines = Transcript(form);
        QVERIFY(lines.contains(QStringLiteral(" <HELLO") + QString::fromUtf8(ScriptMark)));
        QVERIFY(lines.contains(QStringLiteral(" <PONG two") + QString::fromUtf8(ScriptMark)));
        QVERIFY(lines.contains(QStringLiteral(" >PING two")));
        form->Script1()->StopScriptAction->trigger();
        QVERIFY(!form->Script1()->Runner()->Answering());
        QVERIFY(!form->Script1()->Label->isVisible());
        QVERIFY(peer.Send("PING three\r\n"));
        // Seeing the line in the transcript proves that the window has handled it. Only then does
        // silence from the window mean that the rule is gone, and not that the line was still on
        // its way.
        QTRY_VERIFY(Transcript(form).contains(QStringLiteral(" >PING three")));
        QCOMPARE(peer.Receive(1, 200), std::string());
    }

    void a_timeout_is_told_in_the_status()
    {
        QTemporaryDir dir;
        const QString file = WriteFile(dir, QStringLiteral("late.lts"), "timeout 0.2\nexpect ^never\n");
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        // This line is in the transcript before the script starts. The message below still says
        // that nothing was received, so what came before the run does not count.
        QVERIFY(peer.Send("other\r\n"));
        QTRY_VERIFY(Transcript(form).contains(QStringLiteral(" >other")));
        QVERIFY(form->Script1()->RunFile(file));
        QTRY_VERIFY(form->Script1()->Runner()->Ended());
        QCOMPARE(Panel(form, 1), file + QStringLiteral(":2: expect ^never: nothing matched within 0.2 s; nothing was received"));
    }

    void a_bad_script_is_refused_before_anything_is_sent()
    {
        QTemporaryDir dir;
        const QString file = WriteFile(dir, QStringLiteral("bad.lts"), "send first\nsned second\n");
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(!form->Script1()->RunFile(file));
        QVERIFY(Panel(form, 1).startsWith(file + QStringLiteral(":2: unknown command 'sned'")));
        QCOMPARE(peer.Receive(1, 300), std::string());
        QVERIFY(!form->Script1()->Label->isVisible());
    }

    // A session typed by hand, saved as a script, replays against a peer
    // that answers the same.
    void saved_session_replays()
    {
        QTemporaryDir dir;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        // Escapes are off in a new window: the backslash is sent as it is,
        // and the script must say so with one of its own.
        form->Edit1->setText(QStringLiteral("EHLO a.b\\x01"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        std::string got;
        // Waits for the line end, not the text, so that got holds the complete line for the
        // comparison with the replay.
        QVERIFY(ReceiveUntil(peer, got, "\r\n"));
        QVERIFY(peer.Send("250 c.d (x*)\r\n"));
        // The answer has to be in the session before it is saved, or the script would have no
        // expect for it.
        QTRY_VERIFY(Transcript(form).contains(QStringLiteral(" >250 c.d (x*)")));
        const QString saved = dir.filePath(QStringLiteral("saved.lts"));
        QVERIFY(form->Script1()->SaveFile(saved));
        const TParsedScript parsed = LoadScript(saved);
        QVERIFY2(parsed.Ok(), qPrintable(parsed.Error.Text()));
        QStringList sources;
        for (const TScriptCommand &command : parsed.Script.Commands)
            sources << command.Source;
        // As the file has them, without the C++ escapes: the single backslash typed becomes two
        // after send, and the answer's dot, brackets and star are escaped to match literally. The
        // ^ and $ make the pattern cover the whole line.
        QCOMPARE(sources, (QStringList{QStringLiteral("send EHLO a.b\\\\x01"), QStringLiteral("expect ^250 c\\.d \\(x\\*\\)$")}));

        Listener second;
        Peer replayPeer;
        TForm2 *replay = OpenConnected(second, replayPeer);
        QVERIFY(replay->Script1()->RunFile(saved));
        std::string replayed;
        QVERIFY(ReceiveUntil(replayPeer, replayed, "\r\n"));
        // The same bytes as typed by hand: the script's two backslashes went out as one, and \x01
        // was not turned into a control byte.
        QCOMPARE(replayed, got);
        QVERIFY(replayPeer.Send("250 c.d (x*)\r\n"));
        QTRY_VERIFY(replay->Script1()->Runner()->Ended());
        // With no "on" rules in the saved script, the status does not speak of rules still
        // answering, as it does in runs_a_script_against_a_peer.
        QCOMPARE(Panel(replay, 1), QStringLiteral("Script ended"));
    }
};

int main(int argc, char **argv)
{
    // Qt picks its platform plugin when the QApplication is constructed, so this has to come
    // first.
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    TestForm2Script test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form2_script.moc"
