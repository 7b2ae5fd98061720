// The connection window as a user meets it: its design, opening a
// connection either way, typing and sending, errors and resuming, closing.

#include "form2harness.h"
#include "formprobes.h"

#include "blocksocket.h"
#include "connectionactions.h"
#include "filesend.h"
#include "findbar.h"
#include "sendswitches.h"
#include "statusbar.h"
#include "transcriptmenu.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QHelpEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include <memory>

using namespace form2test;

// Drives the connection window through real TCP connections on loopback and checks what the user
// sees, what the peer receives and what reaches the system log. A test opens a window under
// FOwner, either with OpenConnected or with TForm2::Connect or Accept, then clicks and types into
// it as a user would. The results are read back through Panel, Transcript, WindowColor and the
// Peer's socket. The window does its network work from the event loop, so anything that depends on
// it is awaited with QTRY macros, while plain comparisons check what must already hold when a
// click or key returns. The metatypes let data rows carry keys, modifiers and byte strings.
Q_DECLARE_METATYPE(Qt::Key)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)
Q_DECLARE_METATYPE(std::string)

namespace {

// The clock text of panel 0: an hour of one or two digits, then two groups of exactly two digits,
// with one non-digit between them. The separator is left open because it depends on the locale:
// "9:05:07" and "09.05.07" match, "9:5:07" does not, and neither does a text with anything after
// the seconds.
const QRegularExpression TimePattern(QStringLiteral("^\\d{1,2}\\D\\d{2}\\D\\d{2}$"));

// Counts the close events a window receives.
class CloseCounter : public QObject {
public:
    // One total for all watched objects, as the filter does not look at which object got the
    // event. With two windows watched, 0 therefore means that neither was closed.
    int Count = 0;

protected:
    bool eventFilter(QObject *, QEvent *AEvent) override
    {
        // Only the Close event counts. Deleting a widget sends none, which is how a test can tell
        // a window that was closed from one that was merely destroyed.
        if (AEvent->type() == QEvent::Close)
            ++Count;
        // False passes the event on, so a watched window reacts just as it would unwatched.
        return false;
    }
};

} // namespace

// QTest runs the private slots: initTestCase once, then init, the test and cleanup for each test
// or data row, and cleanupTestCase at the end. A slot whose name ends in _data only fills the
// table for the test it is named after. A failed check returns from the test at once, so whatever
// must be released belongs in cleanup or in a destructor.
class TestForm2 : public Form2TestBase {
    Q_OBJECT

    // Types into the field as a user does: click (which empties the
    // prompt), the text, then the send key.
    static void Type(TForm2 *AForm, const QString &AText, Qt::KeyboardModifiers AModifiers = Qt::NoModifier,
                     Qt::Key AKey = Qt::Key_Return)
    {
        // The click empties the field only if it holds the prompt. Any other text left there stays
        // and would go out together with AText; successive calls work because a send leaves the
        // field empty.
        QTest::mouseClick(AForm->Edit1, Qt::LeftButton);
        TypeText(AForm, AText);
        // The key is handled before this returns, so a caller may check the "<" line and the
        // "Sent" status straight away, before a timer tick has had a chance to change them.
        QTest::keyClick(AForm->Edit1, AKey, AModifiers);
    }

    // Key by key; the keys' text carries what QTest's ASCII helpers cannot.
    static void TypeText(TForm2 *AForm, const QString &AText)
    {
        // One event for each UTF-16 unit. The texts typed here stay below U+10000, like "ü" at
        // U+00FC; a character above that would arrive as two separate halves.
        for (const QChar c : AText)
            QTest::sendKeyEvent(QTest::Click, AForm->Edit1, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }

private slots:
    void initTestCase() { FMain = std::make_unique<TLoggingForm>(); }
    // Runs before each data row too, so no row inherits a window from the one before.
    void init() { FOwner = std::make_unique<QWidget>(); }
    // Deletes the windows the test opened, as they are children of the owner, even when a failed
    // check ended the test early. After ownerDestroyedWithOpenWindows the pointer is already null
    // and the reset does nothing.
    void cleanup() { FOwner.reset(); }
    void cleanupTestCase() { FMain.reset(); }

    void design()
    {
        Listener listener;
        Peer peer;
        // Opened without being shown: once the window is shown and active the send field takes the
        // focus and its prompt goes, so the "Send message" check further down would fail.
        TForm2 *form = OpenConnected(listener, peer, false);
        QVERIFY(peer.Valid());

        QCOMPARE(form->size(), QSize(318, 346));
        QCOMPARE(form->pos(), QPoint(601, 296));
        QVERIFY(form->isWindow());
        QCOMPARE(form->parent(), FOwner.get());
        // The window does go away after a close, as userClosesWindow checks, but that must not
        // come from this attribute.
        QVERIFY(!form->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(form->statusBar(), form->StatusBar1);

        QVERIFY(form->Memo1);
        QCOMPARE(form->Memo1->objectName(), QStringLiteral("Memo1"));
        // The heading alone: the connect is reported in the status bar and the system log and adds
        // no line to the transcript.
        QCOMPARE(Transcript(form), QStringList{QStringLiteral("Messages:")});
        // Read-only, not disabled: readable, selectable, scrollable.
        QVERIFY(form->Memo1->isEnabled());
        QVERIFY(probes::AccessibleState(form->Memo1).readOnly && !probes::AccessibleState(form->Memo1).editable);
        QVERIFY(probes::AccessibleState(form->Memo1).selectableText);
        // Focused by a click and by Tab.
        QCOMPARE(form->Memo1->focusPolicy(), Qt::StrongFocus);
        // Lines wrap at the view's width (at word boundaries where a line
        // has them: longLinesWrap): nothing scrolls sideways.
        QCOMPARE(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(form->Transcript().MaxLines(), TForm2::MaxTranscriptLines);
        QCOMPARE(TForm2::MaxTranscriptLines, 100000);
        // The expected font follows the machine: Courier New where it is installed, the system's
        // fixed-width font elsewhere.
        const QFont designed = QFontDatabase::hasFamily(QStringLiteral("Courier New"))
            ? QFont(QStringLiteral("Courier New"))
            : QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Both sides go through QFontInfo, which names the family really used. Comparing the
        // requested names would miss a substitution by the font system.
        QCOMPARE(QFontInfo(form->Memo1->font()).family(), QFontInfo(designed).family());

        QVERIFY(form->Edit1);
        QCOMPARE(form->Edit1->objectName(), QStringLiteral("Edit1"));
        QCOMPARE(form->Edit1->text(), QStringLiteral("Send message"));

        QVERIFY(form->Timer1);
        QCOMPARE(form->Timer1->objectName(), QStringLiteral("Timer1"));
        QCOMPARE(form->Timer1->interval(), 100);
        // As a child of the window the timer is deleted with it, so it cannot fire for a window
        // that is gone.
        QCOMPARE(form->Timer1->parent(), form);
        QCOMPARE(form->findChild<QTimer *>(QStringLiteral("Timer1")), form->Timer1);

        // Shown only now, because the geometry checked from here on is settled when the layouts
        // run for a visible window.
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        // The status bar has a "Panel1" of its own: look in the client area.
        auto *panel = form->centralWidget()->findChild<QFrame *>(QStringLiteral("Panel1"), Qt::FindDirectChildrenOnly);
        QVERIFY(panel);
        // The panel leaves a margin of 2 pixels on all four sides of the client area.
        QCOMPARE(panel->geometry(), form->centralWidget()->rect().adjusted(2, 2, -2, -2));
        const QRect inside = panel->contentsRect();
        const QRect edit = form->Edit1->geometry();
        QCOMPARE(edit.height(), 23);
        QCOMPARE(edit.left(), inside.left());
        // The send switches end the field's row.
        const QRect escapes = form->Switches1->ToolButton2->geometry();
        // QRect::right() is the last column inside the rectangle, left + width - 1, so a neighbour
        // that touches it without a gap starts at right() + 1.
        QCOMPARE(form->Switches1->ToolButton1->geometry().left(), edit.right() + 1);
        QCOMPARE(escapes.right(), inside.right());
        QCOMPARE(edit.bottom(), inside.bottom());
        const QRect memo = form->Memo1->geometry();
        QCOMPARE(memo.left(), inside.left() + 5);
        QCOMPARE(memo.right(), inside.right() - 5);
        QCOMPARE(memo.top(), inside.top() + 5);
        // One pixel up from the field's top is the last row above it, and 5 more make the margin.
        // With the field's top at 300 the transcript ends at row 294, and rows 295 to 299 stay
        // free.
        QCOMPARE(memo.bottom(), edit.top() - 1 - 5);
        // The policy is "as needed", and the heading alone does not fill the view.
        QVERIFY(!form->Memo1->verticalScrollBar()->isVisible());
        QCOMPARE(form->StatusBar1->height(), 23);
    }

    void connectReportsPeer_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("numeric") << QStringLiteral("127.0.0.1");
        QTest::newRow("name") << QStringLiteral("localhost");
    }
    void connectReportsPeer()
    {
        QFETCH(QString, host);
        // Set up before the window exists, so that the connect's own entry is captured. The
        // comparison at the end takes the whole list, so a second entry would fail the test as
        // well.
        LogCapture log;
        Listener listener;
        TForm2 *form = TForm2::Connect(FOwner.get(), host, listener.PortText());
        Peer peer = listener.Accept();
        QVERIFY(peer.Valid());

        QCOMPARE(form->windowTitle(), host + QLatin1Char(':') + listener.PortText());
        // The address actually reached, never the name typed.
        const QString reached = QStringLiteral("Connected to 127.0.0.1:") + listener.PortText();
        // Waited for, because the system completes the handshake for a listening socket by itself:
        // Accept can hand over the peer before the window has noticed that it is connected.
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), reached, 5000);
        QVERIFY(TimePattern.match(Panel(form, 0)).hasMatch());
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight));
        QVERIFY(form->Polling());
        QVERIFY(form->Connection);
        QVERIFY(form->Connection->ConvertLineEnd);
        QCOMPARE(log.Entries, (QList<LogCapture::Entry>{{TEventType::Info, reached}}));
    }

    void refusedConnect()
    {
        LogCapture log;
        // The socket stays bound for the whole test, so no other program can take the port and
        // start answering on it.
        Listener unlistened(false);
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), unlistened.PortText());
        form->show();

        QCOMPARE(form->windowTitle(), QStringLiteral("127.0.0.1:") + unlistened.PortText());
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("E10061: Connection refused") + ResumeHint, 5000);
        // The same text spelled out in full, so that a change to ResumeHint shows up here; the
        // line before would simply follow it.
        QCOMPARE(Panel(form, 1), QStringLiteral("E10061: Connection refused (click here to resume)"));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QVERIFY(!form->Polling());
        // The log gets the bare error. The hint to click belongs to the status bar alone.
        QCOMPARE(log.Entries,
                 (QList<LogCapture::Entry>{{TEventType::Error, QStringLiteral("E10061: Connection refused")}}));
        // Halted: time passes, nothing polls, nothing changes.
        QTest::qWait(300);
        QVERIFY(!form->Polling());
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
    }

    // At the designed width the message has the status bar's room: the
    // usual reports show whole, the resume hint after them as far as it
    // fits; a text still too long ends in "…", and its whole is in the
    // tooltip and the accessible description.
    void statusTextsReadableAtDesignedWidth_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("append");
        // True for texts that have to show uncut at the designed width. A false row expects the
        // text to be cut, and is skipped where the font happens to be narrow enough to fit all of
        // it.
        QTest::addColumn<bool>("whole");
        QTest::newRow("peer closed") << "Connection closed by peer" << QString() << true;
        QTest::newRow("refused") << "E10061: Connection refused" << QString() << true;
        QTest::newRow("refused, with the hint")
            << "E10061: Connection refused" << ResumeHint << false;
        QTest::newRow("certificate refused, with the hint")
            << "E13002: The certificate was refused: self-signed certificate" << ResumeHint << false;
        QTest::newRow("a long line") << QStringLiteral("Incomming message:  >") + QString(300, QLatin1Char('x'))
                                     << QString() << false;
    }
    void statusTextsReadableAtDesignedWidth()
    {
        QFETCH(QString, message);
        QFETCH(QString, append);
        QFETCH(bool, whole);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        QCOMPARE(form->width(), 318);
        TStatusPanel *panel = form->StatusBar1->Panel(1);
        const QFontMetrics metrics = panel->fontMetrics();
        // The reports of every day fit at the usual font (once the bar has
        // laid itself out without the connect's progress).
        for (const QString &usual : {QStringLiteral("Connection closed by peer"), QStringLiteral("E10061: Connection refused")})
            QTRY_VERIFY2_WITH_TIMEOUT(panel->contentsRect().width() >= metrics.horizontalAdvance(usual),
                                      qPrintable(QStringLiteral("%1 px for %2 px")
                                                     .arg(panel->contentsRect().width())
                                                     .arg(metrics.horizontalAdvance(usual))),
                                      2000);

        // The message and the hint go in separately, which lets the checks below tell them apart:
        // the message has the first claim on the room, the hint gets the rest.
        form->Status(message, TStatus::Error, append);
        // Paints at once instead of at the next pass of the event loop, so what the panel works
        // out while painting is in place before Elided() and Shown() are read.
        panel->repaint();
        const QString full = message + append;
        QCOMPARE(panel->Text(), full);
        // The font has a say as well: a row marked whole whose text is still wider than the panel
        // does not end here but goes on to the checks for a cut text.
        if (whole && metrics.horizontalAdvance(full) <= panel->contentsRect().width()) {
            QVERIFY(!panel->Elided());
            QCOMPARE(panel->Shown(), full);
            QCOMPARE(panel->accessibleDescription(), QString());
            return;
        }
        if (metrics.horizontalAdvance(full) <= panel->contentsRect().width())
            QSKIP("this font fits the whole text");
        // From here on the text is wider than the panel, so it has to be cut, and the cut text
        // including its ellipsis has to fit.
        QVERIFY(panel->Elided());
        QVERIFY(metrics.horizontalAdvance(panel->Shown()) <= panel->contentsRect().width());
        QVERIFY2(panel->Shown().endsWith(QChar(0x2026)), qPrintable(panel->Shown()));
        // A message that fits shows whole, with what room is left for the hint.
        if (metrics.horizontalAdvance(message) < panel->contentsRect().width() / 2)
            QVERIFY2(panel->Shown().startsWith(message + QStringLiteral(" (")), qPrintable(panel->Shown()));
        // Assistive tools get the uncut text in both places. The description is filled only when
        // something was cut; the branch above expects it to be empty for a text that shows whole.
        QCOMPARE(panel->accessibleName(), full);
        QCOMPARE(panel->accessibleDescription(), full);
        // The tooltip tells the whole text.
        QHelpEvent help(QEvent::ToolTip, panel->rect().center(), panel->mapToGlobal(panel->rect().center()));
        // Sent straight to the panel, so the test does not depend on a resting mouse pointer and
        // the tooltip delay.
        QApplication::sendEvent(panel, &help);
        QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), full, 2000);
        // The tooltip is shared by the whole application, so a row takes its own down before the
        // next one reads QToolTip::text().
        QToolTip::hideText();
    }

    // Resuming a connect that failed tries it again, in the same window; a
    // peer that still refuses halts it again with the same error, and the
    // transcript gains only the note that says so, no received line.
    void resumeAfterRefusedConnectTriesAgain()
    {
        Listener unlistened(false);
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), unlistened.PortText());
        form->show();
        QTRY_VERIFY_WITH_TIMEOUT(Panel(form, 1).endsWith(ResumeHint), 5000);
        // Taken after the first failure and before the click, so the comparison at the end shows
        // exactly what the second attempt added: one line.
        const QStringList transcript = Transcript(form);

        QTest::mouseClick(form->StatusBar1, Qt::LeftButton);
        // Compared without waiting: the click itself has to set this text, and the next turn of
        // the event loop may already bring the refusal that replaces it.
        QCOMPARE(Panel(form, 1), QStringLiteral("Connecting to 127.0.0.1:") + unlistened.PortText());
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("E10061: Connection refused") + ResumeHint, 5000);
        QVERIFY(!form->Polling());
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(Transcript(form),
                 transcript + QStringList{QStringLiteral("Connecting to 127.0.0.1:%1 again").arg(unlistened.Port)});
    }

    void unknownHost()
    {
        Listener unlistened(false);
        // The top-level name "invalid" is reserved and never resolves, so the lookup fails on any
        // machine, with or without a network.
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("nonexistent.invalid"), unlistened.PortText());
        form->show();

        QCOMPARE(form->windowTitle(), QStringLiteral("nonexistent.invalid:") + unlistened.PortText());
        // Twice the time allowed for a refused connect, as a name lookup may have to wait for a
        // server to answer.
        QTRY_VERIFY_WITH_TIMEOUT(Panel(form, 1).endsWith(ResumeHint), 10000);
        const QString text = Panel(form, 1);
        // Either code passes: which of the two a failed lookup ends with depends on the resolver
        // of the machine.
        QVERIFY2(text.startsWith(QStringLiteral("E11001: ")) || text.startsWith(QStringLiteral("E11002: ")),
                 qPrintable(text));
        QVERIFY(text.endsWith(ResumeHint));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QVERIFY(!form->Polling());
    }

    void resumeAfterConnectErrorTriesAgain()
    {
        Listener unlistened(false);
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("nonexistent.invalid"), unlistened.PortText());
        form->show();
        QTRY_VERIFY_WITH_TIMEOUT(Panel(form, 1).endsWith(ResumeHint), 10000);
        // Kept as it came, because the code in it can differ between machines. The second attempt
        // then has to end with the very same text.
        const QString failure = Panel(form, 1);
        QVERIFY(!form->Polling());

        QTest::mouseClick(form->StatusBar1, Qt::LeftButton);
        // On its way again: said in the status, its progress beside it.
        QCOMPARE(Panel(form, 1), QStringLiteral("Connecting to nonexistent.invalid:") + unlistened.PortText());
        QVERIFY(TimePattern.match(Panel(form, 0)).hasMatch());
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
        QVERIFY(form->Label1->isVisible());
        // Two separate states: a connect under way is pending but not yet polling, as polling
        // starts only with an open connection.
        QVERIFY(form->ConnectPending());
        QVERIFY(!form->Polling());

        // The lookup fails as before, and says so the same way.
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), failure, 10000);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QVERIFY(!form->Label1->isVisible());
        QVERIFY(!form->Polling());
        // A second failure must not use up the chance to resume: the window can be told to try
        // again as often as it fails.
        QVERIFY(form->CanReconnect());
    }

    void resumeAfterSendError()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        // Created after the window has connected its own handler to the timer, so the tick count
        // rises only once that handler has run.
        TickClock ticks(form);
        // This side can no longer send; receiving still works.
        ::shutdown(static_cast<int>(form->Connection->Socket()), SHUT_WR);
        Type(form, QStringLiteral("lost"));
        // The line appears as soon as it is sent off; that it could not be delivered is found out
        // later and does not take it back.
        QCOMPARE(Transcript(form).last(), QStringLiteral(" <lost"));

        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error), 5000);
        // The line never left: the error says so.
        QCOMPARE(Panel(form, 1), QStringLiteral("E10054: Connection reset by peer; 6 bytes not delivered") + ResumeHint);
        QVERIFY(!form->Polling());
        QVERIFY(form->isVisible());

        QTest::mouseClick(form->StatusBar1, Qt::LeftButton);
        // Right after the click the error is cleared but no tick has run yet, so the window has
        // its plain colour and an empty message. Green comes with the next tick.
        QCOMPARE(WindowColor(form), DefaultWindowColor());
        QCOMPARE(Panel(form, 1), QString());
        QVERIFY(form->Polling());
        const int before = ticks.Ticks();
        QTRY_VERIFY_WITH_TIMEOUT(ticks.Ticks() > before, 5000);
        // Needs no wait of its own: a higher tick count means the window's handler for that tick
        // has already finished.
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight));

        QVERIFY(peer.Send("after\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >after"), 5000);
        QVERIFY(form->isVisible());
    }

    void resetPeerThenSend()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        peer.Reset();
        // Wait (without running the window's timer) until the reset is here.
        pollfd p{static_cast<int>(form->Connection->Socket()), POLLIN, 0};
        // poll reports errors and hang-ups even when only POLLIN was asked for, so a reset ends
        // the wait too. The call blocks this thread, hence the window cannot learn of the reset
        // before the line is typed.
        QCOMPARE(::poll(&p, 1, 5000), 1);

        Type(form, QStringLiteral("too late"));
        QCOMPARE(Transcript(form).last(), QStringLiteral(" <too late"));
        // The send is first reported as done. The error replaces this text only when the event
        // loop runs again, which is why the next check waits.
        QCOMPARE(Panel(form, 1), QStringLiteral("Sent too late"));

        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error), 5000);
        // "too late" has 8 bytes, and with CR LF that makes the 10 not delivered.
        QCOMPARE(Panel(form, 1),
                 QStringLiteral("E10054: Connection reset by peer; 10 bytes not delivered (click here to resume)"));
        QVERIFY(!form->Polling());
        QVERIFY(form->isVisible());
        // Halted, not closed: no receive line and no close report.
        QTest::qWait(300);
        QVERIFY(form->isVisible());
        QCOMPARE(Transcript(form).last(), QStringLiteral(" <too late"));
    }

    void acceptedConnection()
    {
        LogCapture log;
        Listener listener;
        // A blocking connect returns although nobody has called accept yet, because the listening
        // socket queues the finished connection.
        Peer client = ConnectTo(listener.Port);
        QVERIFY(client.Valid());
        // The client's own end of the connection, a port the system picked. Seen from the window
        // it is the peer's port, so it is what the title and the status have to show.
        const int clientPort = PortOf(client.Fd);
        Peer accepted = listener.Accept();
        QVERIFY(accepted.Valid());
        // Remembered because the number appears in the title and in Socket(). Peer closes its
        // descriptor when it is destroyed, so its Fd has to be cleared: otherwise the window's
        // socket would be closed behind its back.
        const int handle = accepted.Fd;
        accepted.Fd = -1; // the window adopts it

        TForm2 *form = TForm2::Accept(FOwner.get(), static_cast<std::uint32_t>(handle));
        form->show();
        const QString peer = QStringLiteral("127.0.0.1:%1").arg(clientPort);
        QCOMPARE(form->windowTitle(), QStringLiteral("Incomming from %1(#%2)").arg(peer).arg(handle));
        QCOMPARE(Panel(form, 1), QStringLiteral("Connection accepted for ") + peer);
        // An accepted connection starts out with the activity tint, unlike an outgoing one, which
        // connectReportsPeer finds green.
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
        QVERIFY(form->Polling());
        QCOMPARE(form->Connection->Socket(), static_cast<std::uint32_t>(handle));
        QVERIFY(form->Connection->ConvertLineEnd);
        // Logged as a plain entry, whereas an outgoing connect is logged as information.
        QCOMPARE(log.Entries,
                 (QList<LogCapture::Entry>{{TEventType::Plain, QStringLiteral("Connection accepted for ") + peer}}));

        QVERIFY(client.Send("hello\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello"), 5000);
        Type(form, QStringLiteral("back"));
        QCOMPARE(client.Receive(6, 5000), std::string("back\r\n"));
    }

    void sendKey_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<std::string>("wire");
        QTest::addColumn<QString>("line");

        const auto none = Qt::KeyboardModifiers(Qt::NoModifier);
        const auto shift = Qt::KeyboardModifiers(Qt::ShiftModifier);
        const auto keypad = Qt::KeyboardModifiers(Qt::KeypadModifier);
        // The two-character mark tells how a line went out: " <" with CR LF added, "]<" exactly as
        // typed. The wire column holds the bytes the peer must get, so "hello" is 7 bytes with
        // Enter and 5 with Shift+Enter.
        QTest::newRow("Enter") << QStringLiteral("hello") << Qt::Key_Return << none
                               << std::string("hello\r\n") << QStringLiteral(" <hello");
        QTest::newRow("Shift+Enter") << QStringLiteral("hello") << Qt::Key_Return << shift
                                     << std::string("hello") << QStringLiteral("]<hello");
        QTest::newRow("keypad Enter") << QStringLiteral("pad") << Qt::Key_Enter << keypad
                                      << std::string("pad\r\n") << QStringLiteral(" <pad");
        QTest::newRow("Shift+keypad Enter") << QStringLiteral("pad") << Qt::Key_Enter << (keypad | shift)
                                            << std::string("pad") << QStringLiteral("]<pad");
        // Only Shift changes what Enter does; other modifiers leave the line end in place.
        QTest::newRow("Ctrl+Enter is Enter") << QStringLiteral("ctl") << Qt::Key_Return
                                             << Qt::KeyboardModifiers(Qt::ControlModifier)
                                             << std::string("ctl\r\n") << QStringLiteral(" <ctl");
        // "ü" travels as C3 BC and "ß" as C3 9F. The byte string is split before its "e" because a
        // hex escape takes in all hex digits that follow, and "e" is one.
        QTest::newRow("UTF-8 on the wire") << QStringLiteral("grüße") << Qt::Key_Return << none
                                           << std::string("gr\xC3\xBC\xC3\x9F" "e\r\n") << QStringLiteral(" <grüße");
        QTest::newRow("Enter on empty field") << QString() << Qt::Key_Return << none << std::string("\r\n")
                                              << QStringLiteral(" <");
    }
    void sendKey()
    {
        QFETCH(QString, text);
        QFETCH(Qt::Key, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(std::string, wire);
        QFETCH(QString, line);

        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QSignalSpy returns(form->Edit1, &QLineEdit::returnPressed);
        QSignalSpy finished(form->Edit1, &QLineEdit::editingFinished);
        // Drops the entry made by the connect, so the comparison below sees only what the send
        // logged.
        log.Entries.clear();

        Type(form, text, modifiers, key);

        // Receive waits on the socket without running the event loop. The bytes must therefore
        // have been written while the key was handled, and no tick has come between the send and
        // the tint checked below.
        QCOMPARE(peer.Receive(wire.size(), 5000), wire);
        QCOMPARE(Transcript(form), (QStringList{QStringLiteral("Messages:"), line}));
        QCOMPARE(Panel(form, 1), QStringLiteral("Sent ") + text);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
        QCOMPARE(form->Edit1->text(), QString());
        QCOMPARE(log.Entries, (QList<LogCapture::Entry>{{TEventType::Plain, QStringLiteral("Sent ") + text}}));
        // The key went to the send action only.
        QCOMPARE(returns.count(), 0);
        QCOMPARE(finished.count(), 0);

        // Other keys still type.
        QTest::keyClicks(form->Edit1, QStringLiteral("next"));
        QCOMPARE(form->Edit1->text(), QStringLiteral("next"));
        // Typing alone sends nothing: a single byte within 200 ms would fail this.
        QCOMPARE(peer.Receive(1, 200), std::string());
    }

    void shiftEnterOnEmptyField()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);

        Type(form, QString(), Qt::ShiftModifier);
        // A line is noted even though it stands for zero bytes: without text and without a line
        // end there is nothing to send.
        QCOMPARE(Transcript(form).last(), QStringLiteral("]<"));
        QCOMPARE(Panel(form, 1), QStringLiteral("Sent "));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));

        // Nothing went out: the next thing the peer reads is the next send.
        Type(form, QStringLiteral("z"));
        // A stray byte from the empty send would come first in the stream and push "z" out of its
        // place.
        QCOMPARE(peer.Receive(3, 5000), std::string("z\r\n"));
        QCOMPARE(Transcript(form), (QStringList{QStringLiteral("Messages:"), QStringLiteral("]<"), QStringLiteral(" <z")}));
    }

    void severalSendsKeepOrder()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        Type(form, QStringLiteral("one"), Qt::ShiftModifier);
        // Typed without another click: the send has emptied the field and left the focus in it, so
        // one line can follow the other.
        QTest::keyClicks(form->Edit1, QStringLiteral("two"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QTest::keyClicks(form->Edit1, QStringLiteral("three"));
        QTest::keyClick(form->Edit1, Qt::Key_Return, Qt::ShiftModifier);
        // TCP keeps no borders between sends, so the peer reads one run of 3 + 5 + 5 = 13 bytes.
        // The order and the single CR LF are what show how the lines were sent.
        const std::string wire = "onetwo\r\nthree";
        QCOMPARE(peer.Receive(wire.size(), 5000), wire);
        QCOMPARE(Transcript(form), (QStringList{QStringLiteral("Messages:"), QStringLiteral("]<one"),
                                                QStringLiteral(" <two"), QStringLiteral("]<three")}));
    }

    void clickOnField_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("prompt") << QStringLiteral("Send message") << QString();
        // Only the exact prompt is emptied. One more character or a different case makes it the
        // user's own text, which a click has to leave alone.
        QTest::newRow("prompt and more") << QStringLiteral("Send message!") << QStringLiteral("Send message!");
        QTest::newRow("other case") << QStringLiteral("send message") << QStringLiteral("send message");
        QTest::newRow("own text") << QStringLiteral("hello") << QStringLiteral("hello");
        QTest::newRow("empty") << QString() << QString();
    }
    void clickOnField()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        // Set after opening, because the prompt may already have gone when the window became
        // active.
        form->Edit1->setText(before);
        QTest::mouseClick(form->Edit1, Qt::LeftButton);
        QCOMPARE(form->Edit1->text(), after);
        // A second click never empties what the user typed.
        QTest::keyClicks(form->Edit1, QStringLiteral("x"));
        // Read back rather than worked out, since the click also places the cursor and "x" may
        // land inside the text. In the prompt row the field goes from "Send message" to empty to
        // "x", and stays "x".
        const QString typed = form->Edit1->text();
        QTest::mouseClick(form->Edit1, Qt::LeftButton);
        QCOMPARE(form->Edit1->text(), typed);
    }

    // However the send field gets the focus, its hint is gone before the
    // first key: text typed at once goes out alone.
    void hintGoesWithTheFocus_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("fromTranscript");
        QTest::newRow("Tab from the transcript") << int(Qt::Key_Tab) << true;
        QTest::newRow("Shift+Tab from the line end switch") << int(Qt::Key_Backtab) << false;
        // Key 0 stands for no key at all: the focus set when the window opens has to be enough to
        // clear the prompt.
        QTest::newRow("the window activated") << 0 << false;
    }
    void hintGoesWithTheFocus()
    {
        QFETCH(int, key);
        QFETCH(bool, fromTranscript);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer, false);
        QVERIFY(peer.Valid());
        QWidget *from = fromTranscript ? static_cast<QWidget *>(form->Memo1) : form->Switches1->ToolButton1;
        // Set while the window is still hidden, so that it opens with the focus here and the send
        // field has not had it yet.
        if (key != 0)
            from->setFocus();
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form));
        if (key != 0) {
            QCOMPARE(QApplication::focusWidget(), from);
            // The prompt is still there while another control has the focus. That makes the key
            // that follows the cause of its going.
            QCOMPARE(form->Edit1->text(), QStringLiteral("Send message"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        }
        QCOMPARE(QApplication::focusWidget(), form->Edit1);
        QCOMPARE(form->Edit1->text(), QString());

        // Keys go wherever the focus is, as a user's do.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("hello"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(peer.Receive(7, 5000), std::string("hello\r\n"));
        QCOMPARE(Transcript(form).last(), QStringLiteral(" <hello"));
    }

    // Tab and Shift+Tab go round the window's controls as it reads, top
    // to bottom; the send field is no trap.
    void tabGoesRoundTheWindow_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::newRow("as it opens") << "";
        QTest::newRow("find bar open") << "find";
        QTest::newRow("Connect anyway and a file's Cancel shown") << "buttons";
    }
    void tabGoesRoundTheWindow()
    {
        QFETCH(QString, shown);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        QVERIFY(QTest::qWaitForWindowActive(form));
        QCOMPARE(QApplication::focusWidget(), form->Edit1);
        // The expected stops in Tab order, starting at the transcript. The find bar's four
        // controls belong between the transcript and the send field, and the two buttons after the
        // switches.
        QList<QWidget *> expected{form->Memo1};
        if (shown == QLatin1String("find")) {
            QTest::keyClick(form->Edit1, Qt::Key_F, Qt::ControlModifier);
            expected << form->FindBar1()->FindEdit << form->FindBar1()->PreviousButton << form->FindBar1()->NextButton
                     << form->FindBar1()->CloseButton;
        }
        expected << form->Edit1 << form->Switches1->ToolButton1 << form->Switches1->ToolButton2;
        if (shown == QLatin1String("buttons")) {
            // Shown directly, without the refused certificate or running file transfer they belong
            // to, as only their place in the order matters here.
            form->Button1()->show();
            form->FileSend1->Button1()->show();
            expected << form->Button1() << form->FileSend1->Button1();
        }
        form->Memo1->setFocus(Qt::TabFocusReason);
        const auto round = [&](Qt::Key AKey) {
            QList<QWidget *> visited{QApplication::focusWidget()};
            // Ends when the focus is back at the start. The limit keeps a control that traps Tab
            // from looping forever: the longest list has 8 stops, so 12 steps are enough, and a
            // trap yields a list that does not match.
            for (int i = 0; i < 12; ++i) {
                QTest::keyClick(QApplication::focusWidget(), AKey);
                if (QApplication::focusWidget() == visited.first())
                    break;
                visited << QApplication::focusWidget();
            }
            return visited;
        };
        QCOMPARE(round(Qt::Key_Tab), expected);
        // Shift+Tab starts at the same control and takes the rest in reverse: transcript, field,
        // switch 1, switch 2 becomes transcript, switch 2, switch 1, field. The Tab round ended
        // where it began, so both walks start at the transcript.
        QList<QWidget *> backwards{expected.first()};
        for (qsizetype i = expected.size() - 1; i > 0; --i)
            backwards << expected[i];
        QCOMPARE(round(Qt::Key_Backtab), backwards);
    }

    // Shift+F10 and the Menu key open the menu of what has the focus, and
    // in each menu every underlined key is one entry's only.
    void menuKeysOpenTheFocusedMenu_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        for (const char *focus : {"transcript", "send field"}) {
            QTest::addRow("%s, Shift+F10", focus) << focus << int(Qt::Key_F10) << int(Qt::ShiftModifier);
            QTest::addRow("%s, Menu", focus) << focus << int(Qt::Key_Menu) << int(Qt::NoModifier);
        }
    }
    void menuKeysOpenTheFocusedMenu()
    {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        QVERIFY(QTest::qWaitForWindowActive(form));
        QWidget *target = focus == QLatin1String("transcript") ? static_cast<QWidget *>(form->Memo1) : form->Edit1;
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu *>(QApplication::activePopupWidget()), 5000);
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        // An entry that tells the two menus apart: Find marks the transcript's, the escapes switch
        // the send field's.
        const QAction *mark = focus == QLatin1String("transcript") ? form->Menu1()->FindAction
                                                                     : form->Switches1->EscapesAction();
        QVERIFY(menu->actions().contains(mark));
        QStringList seen;
        for (const QAction *action : menu->actions()) {
            // Gives the key for a text with an ampersand, such as Alt+F for "&Find", and an empty
            // one for a text without. Entries without a key, hidden entries and separators cannot
            // clash and are passed over.
            const QString key = QKeySequence::mnemonic(action->text()).toString();
            if (action->isSeparator() || !action->isVisible() || key.isEmpty())
                continue;
            QVERIFY2(!seen.contains(key), qPrintable(key + QStringLiteral(" twice, at ") + action->text()));
            seen << key;
        }
        // Without this a menu that had no underlined keys at all would pass the check for
        // duplicates.
        QVERIFY(seen.size() >= 3);
        menu->close();
    }

    // The connection's actions, made while it is open, follow it from then
    // on: once the peer has gone, Reconnect may and Start TLS may not.
    void actionsMadeWhileOpenFollowTheConnection()
    {
        Listener server;
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), server.PortText());
        Peer peer = server.Accept();
        QVERIFY(peer.Valid());
        QTRY_VERIFY_WITH_TIMEOUT(form->Polling(), 5000);
        // Fetched only now that the connection is open, so the first states have to come from the
        // connection as it is, and later ones from its changes.
        TConnectionActions *actions = form->Actions1();
        QVERIFY(!actions->ReconnectAction->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(actions->StartTLSAction->isEnabled(), 5000);
        peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(actions->ReconnectAction->isEnabled(), 5000);
        // Not waited for: once Reconnect is enabled, Start TLS has to be disabled already.
        QVERIFY(!actions->StartTLSAction->isEnabled());
    }

    // After an action on the connection chosen from the transcript's menu
    // (which took the focus there), the next line typed goes out: the
    // keyboard is back in the send field.
    void focusBackInTheSendFieldAfterAnAction_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("Reconnect") << "reconnect";
        QTest::newRow("Clear") << "clear";
    }
    void focusBackInTheSendFieldAfterAnAction()
    {
        QFETCH(QString, action);
        const bool reconnect = action == QLatin1String("reconnect");
        // For Reconnect the port is bound but does not listen, so the first attempt is refused and
        // leaves something to reconnect. For Clear it listens from the start.
        Listener server(!reconnect);
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), server.PortText());
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form));
        Peer peer;
        if (reconnect) {
            QTRY_VERIFY_WITH_TIMEOUT(form->CanReconnect(), 5000);
            // The same socket starts listening on the port the window already tried, so the second
            // attempt gets through.
            QCOMPARE(::listen(server.Fd, 16), 0);
            QTRY_VERIFY_WITH_TIMEOUT(form->Actions1()->ReconnectAction->isEnabled(), 5000);
        } else {
            peer = server.Accept();
            QVERIFY(peer.Valid());
            QTRY_VERIFY_WITH_TIMEOUT(form->Polling(), 5000);
        }
        // The menu by a right click on the transcript, which takes the
        // focus there, as a user opens it.
        form->Memo1->setFocus(Qt::MouseFocusReason);
        const QPoint at = form->Memo1->viewport()->rect().center();
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, form->Memo1->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(form->Memo1->viewport(), &click);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() == form->Menu1()->Menu(), 5000);
        // In an open menu the underlined letter alone, without Alt, chooses the entry.
        QTest::keyClick(form->Menu1()->Menu(), reconnect ? Qt::Key_R : Qt::Key_E);
        // The open menu holds the keyboard, so the focus is worth checking only once it has gone.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 5000);
        if (reconnect) {
            peer = server.Accept();
            QVERIFY(peer.Valid());
            QTRY_VERIFY_WITH_TIMEOUT(form->Polling(), 5000);
        }
        // The window's own focus: the offscreen platform does not always
        // hand the activation back from a closed menu.
        QCOMPARE(form->focusWidget(), form->Edit1);
        QTest::keyClicks(form->focusWidget(), QStringLiteral("next"));
        QTest::keyClick(form->focusWidget(), Qt::Key_Return);
        QCOMPARE(peer.Receive(6, 5000), std::string("next\r\n"));
    }

    void rightClickLeavesField()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        form->Edit1->setText(QStringLiteral("typed"));
        QTest::mouseClick(form->Edit1, Qt::RightButton);
        // The field's own menu may have opened; it is not wanted here.
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        QCOMPARE(form->Edit1->text(), QStringLiteral("typed"));
    }

    void historyRecallsSentLines()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        Type(form, QStringLiteral("one"));
        Type(form, QStringLiteral("two"), Qt::ShiftModifier);
        Type(form, QStringLiteral("three"));
        QCOMPARE(peer.Receive(17, 5000), std::string("one\r\ntwothree\r\n"));

        auto key = [form](Qt::Key AKey) {
            QTest::keyClick(form->Edit1, AKey);
            return form->Edit1->text();
        };
        QCOMPARE(key(Qt::Key_Up), QStringLiteral("three"));
        QCOMPARE(key(Qt::Key_Up), QStringLiteral("two"));
        QCOMPARE(key(Qt::Key_Up), QStringLiteral("one"));
        QCOMPARE(key(Qt::Key_Up), QStringLiteral("one"));
        // The walk goes from the newest line, "three", to the oldest, "one", where Up stays put.
        // Down then turns back towards the newer ones.
        QCOMPARE(key(Qt::Key_Down), QStringLiteral("two"));
        // A recalled line goes out like a typed one.
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        // "two" was first sent with Shift+Enter, without a line end, and now goes out with one:
        // the recalled text does not bring back the way it was sent.
        QCOMPARE(peer.Receive(5, 5000), std::string("two\r\n"));
        QCOMPARE(Transcript(form).last(), QStringLiteral(" <two"));
        // The line sent again is now the newest, so Up starts with it and reaches "three" next:
        // one, two, three, two, read from the end.
        QCOMPARE(key(Qt::Key_Up), QStringLiteral("two"));
        QCOMPARE(key(Qt::Key_Up), QStringLiteral("three"));
        QCOMPARE(key(Qt::Key_Down), QStringLiteral("two"));
        // One step past the newest line gives an empty field, and further steps leave it empty.
        QCOMPARE(key(Qt::Key_Down), QString());
        QCOMPARE(key(Qt::Key_Down), QString());
        // Nothing of the walk went out.
        QCOMPARE(peer.Receive(1, 200), std::string());
    }

    void systemLogEntries()
    {
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        Type(form, QStringLiteral("abc"));
        QCOMPARE(peer.Receive(5, 5000), std::string("abc\r\n"));
        QVERIFY(peer.Send("xyz\r\n"));
        // Each step is waited for before the next begins, which fixes the order of the entries
        // compared below.
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >xyz"), 5000);
        peer.Close();
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("Connection closed by peer"), 5000);

        // The order counts too. The peer's close leaves two entries: an empty received line first,
        // then the close report.
        const QList<LogCapture::Entry> expected{
            {TEventType::Info, QStringLiteral("Connected to 127.0.0.1:") + listener.PortText()},
            {TEventType::Plain, QStringLiteral("Sent abc")},
            {TEventType::Plain, QStringLiteral("Incomming message:  >xyz")},
            {TEventType::Plain, QStringLiteral("Incomming message:  >")},
            {TEventType::Plain, QStringLiteral("Connection closed by peer")},
        };
        QCOMPARE(log.Entries, expected);
    }

    void idleWindowSleepsAndWakesOnActivity()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        // Connected and green: nothing to bring back, so no tick at all.
        QTRY_VERIFY_WITH_TIMEOUT(!form->Timer1->isActive(), 5000);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight));
        // Created after the tick has stopped, so its count starts at 0 and whatever it counts was
        // woken by something later.
        TickClock ticks(form);
        // Five times the timer's interval, so a tick still running would be counted several times
        // over.
        QTest::qWait(500);
        QCOMPARE(ticks.Ticks(), 0);
        QVERIFY(form->Polling());

        // Activity tints it yellow and wakes the tick, which brings green
        // back a quiet tick later and then sleeps again.
        QVERIFY(peer.Send("hello\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >hello"), 5000);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
        QVERIFY(form->Timer1->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!form->Timer1->isActive(), 5000);
        // At least one tick is needed to bring green back. The upper limit shows that the timer
        // stopped after that, with some room for one that was already due.
        QVERIFY2(ticks.Ticks() >= 1 && ticks.Ticks() <= 3, qPrintable(QString::number(ticks.Ticks())));
        const int after = ticks.Ticks();
        QTest::qWait(300);
        QCOMPARE(ticks.Ticks(), after);

        // And again for what the user sends.
        Type(form, QStringLiteral("back"));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!form->Timer1->isActive(), 5000);
    }

    void errorTintStaysUntilClickedOrReplaced()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        QTRY_VERIFY_WITH_TIMEOUT(!form->Timer1->isActive(), 5000);
        // An error that halts nothing (the file cannot be written) ...
        QVERIFY(!form->SaveTranscript(QStringLiteral("/nonexistent-dir/transcript.txt")));
        // Kept to compare with itself later, so this test does not depend on how the error is
        // worded.
        const QString error = Panel(form, 1);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        // ... stays in sight: no idle tick paints it over.
        QTest::qWait(500);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(Panel(form, 1), error);
        QVERIFY(form->Polling());

        // A click clears it; the window turns green on the next tick.
        QTest::mouseClick(form->StatusBar1, Qt::LeftButton);
        QCOMPARE(WindowColor(form), DefaultWindowColor());
        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight), 5000);

        // Something new reported replaces it too.
        QVERIFY(!form->SaveTranscript(QStringLiteral("/nonexistent-dir/transcript.txt")));
        QVERIFY(peer.Send("news\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("Incomming message:  >news"), 5000);
        // The red is gone for good: the received line replaces it with the activity tint, and the
        // tick that follows turns it green as after any other line.
        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight), 5000);
    }

    void userClosesWindow()
    {
        Listener listener;
        Peer peer;
        // A QPointer turns null when the window is deleted, which the last check waits for.
        QPointer<TForm2> form = OpenConnected(listener, peer);
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
        QVERIFY(!form->Polling());
        // Reads a member after close() has returned, so close() must not delete the window on the
        // spot. It has to last until the event loop runs again.
        QCOMPARE(form->Connection->Socket(), INVALID_SOCKET);
        // No event loop runs during this wait, so the peer's end of stream comes from the close
        // itself and not from the later deletion.
        QVERIFY(peer.SeesClose(5000));
        // A closed window gives its memory back.
        QTRY_VERIFY_WITH_TIMEOUT(!form, 5000);
    }

    void ownerDestroyedWithOpenWindows()
    {
        Listener listener;
        Peer outgoingPeer;
        TForm2 *outgoing = OpenConnected(listener, outgoingPeer);

        Peer client = ConnectTo(listener.Port);
        Peer accepted = listener.Accept();
        QVERIFY(client.Valid() && accepted.Valid());
        TForm2 *incoming = TForm2::Accept(FOwner.get(), static_cast<std::uint32_t>(accepted.Fd));
        // The window owns the socket now. Left in place, the number would be closed a second time
        // when the Peer goes, possibly after the system has given it to another socket.
        accepted.Fd = -1;
        incoming->show();

        // Both busy: a line each, so both have polled and shown something.
        QVERIFY(outgoingPeer.Send("one\r\n"));
        QVERIFY(client.Send("two\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(outgoing).last(), QStringLiteral(" >one"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(incoming).last(), QStringLiteral(" >two"), 5000);

        CloseCounter closes;
        outgoing->installEventFilter(&closes);
        incoming->installEventFilter(&closes);
        QPointer<TForm2> watchOutgoing = outgoing;
        QPointer<TForm2> watchIncoming = incoming;
        // Begun only after both lines have arrived, so an entry in it can only come from the
        // destruction below.
        LogCapture log;

        FOwner.reset();

        QVERIFY(!watchOutgoing);
        QVERIFY(!watchIncoming);
        // Destroying the owner is no close by the user: no close event is sent and nothing is
        // logged about the connections that end with it.
        QCOMPARE(closes.Count, 0);
        QCOMPARE(log.Entries, QList<LogCapture::Entry>());
        // The sockets went with their windows.
        QVERIFY(outgoingPeer.SeesClose(5000));
        QVERIFY(client.SeesClose(5000));
        // Lets the event loop run once more, so that a timer or queued call still aimed at the
        // deleted windows would strike within this test and not in a later one.
        QTest::qWait(200);
    }
};

int main(int argc, char **argv)
{
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    TestForm2 test;
    // qExec returns the number of failed tests, so the process ends with 0 only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form2.moc"
