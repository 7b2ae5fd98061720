// The main window's list of connections as a user meets it, over real
// loopback connections on the offscreen platform: every window has its row
// and the row follows the connection, the list finds one peer among a
// hundred and raises its window, and "Close finished" closes the windows of
// the connections that have ended and nothing else. Also what a keyboard
// and a screen reader find in the windows, and the fields remembered
// between runs.

#include "connentry.h"
#include "connlist.h"
#include "eventlogspy.h"
#include "fieldmemory.h"
#include "filesend.h"
#include "lineview.h"
#include "formprobes.h"
#include "sendswitches.h"
#include "statusbar.h"
#include "testpeers.h"
#include "unit1.h"
#include "unit2.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

using testpeers::BoundSocket;
using testpeers::Peer;
using namespace probes;

Q_DECLARE_METATYPE(TReceived::TKind)

namespace {

// Reads the port at the other end of AFd. Given the test's own end of a connection, that is the
// local port of the window under test, so a row's LocalPort can be checked against what the kernel
// says rather than against the program's own word.
int RemotePort(int AFd)
{
    // Zeroed so that a failed getpeername leaves the family neither IPv4 nor IPv6; the function
    // then returns 0, which matches no connected port.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getpeername(AFd, reinterpret_cast<sockaddr *>(&address), &length);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// Shows the window, asks for activation and waits until it has it. Keys sent to the focus widget
// and window shortcuts depend on an active window, so callers check the result before they type.
bool ShowActive(QWidget &AWindow)
{
    AWindow.show();
    QApplication::setActiveWindow(&AWindow);
    return QTest::qWaitForWindowActive(&AWindow);
}

// Counts the registry's rows in one state; each comparison adds 0 or 1.
int RowsIn(const TConnectionRegistry &ARegistry, TConnectionState AState)
{
    int count = 0;
    for (int i = 0; i < ARegistry.Count(); ++i)
        count += ARegistry.At(i).State == AState;
    return count;
}

// Looks the row up afresh by the id in the window's entry. Tests call it again inside their waits,
// so they compare the row as it is now and hold no pointer while the event loop runs.
const TConnectionRow *RowOf(const TForm1 &AForm, const TForm2 *AWindow)
{
    return AForm.Registry->Find(AWindow->Entry.Id());
}

// The placeholder keeps a widget with no accessible interface apart from one whose name is empty,
// so a failed comparison shows which of the two it was.
QString AccessibleName(QWidget *AWidget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(AWidget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<none>");
}

// Outgoing windows from the connect box, each accepted by the test.
struct TOutgoing {
    // Declared before Peers, so the accepted ends are destroyed first and the listening socket
    // last.
    BoundSocket Server;
    // Holds the test's ends beyond Open, for as long as the TOutgoing lives. A caller that needs
    // the connections must keep the object in scope.
    std::vector<std::unique_ptr<Peer>> Peers;

    TOutgoing() { Server.Listen(); }

    // Makes ACount connections and returns true once exactly that many rows of the form are open.
    // The count takes in all rows of the registry, so the form should have no other open
    // connections; with 2 already open, asking for 3 would end at 5 and time out. False also comes
    // from a failed accept.
    bool Open(TForm1 &AForm, int ACount)
    {
        AForm.Edit2->setText(QStringLiteral("127.0.0.1"));
        AForm.Edit3->setText(QString::number(Server.Port));
        for (int i = 0; i < ACount; ++i) {
            // Return in the host field starts a connection. Each is accepted before the next is
            // asked for, so Peers keeps the order in which the connections were made.
            QTest::keyClick(AForm.Edit2, Qt::Key_Return);
            Peers.push_back(std::make_unique<Peer>(AcceptFrom(Server)));
            if (Peers.back()->Fd < 0)
                return false;
        }
        // Accepting on the test's side does not yet make a row open: the windows notice their
        // connection while the event loop runs, and qWaitFor runs it.
        return QTest::qWaitFor([&] { return RowsIn(*AForm.Registry, TConnectionState::Open) == ACount; }, 10000);
    }
};

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// one it is named after. Each test builds its own forms, sockets and folders as locals, so their
// order of declaration is also their order of teardown, reversed.
class TestWindowList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Whatever reads settings here reads the test's, never the user's.
        QStandardPaths::setTestModeEnabled(true);
    }

    void countOfBatch_data()
    {
        QTest::addColumn<std::vector<TReceived>>("items");
        // QFETCH needs the very type the column was declared with, which is why the rows wrap
        // their plain numbers in qint64.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("lines");
        using K = TReceived::TKind;
        QTest::newRow("nothing") << std::vector<TReceived>{} << qint64(0) << qint64(0);
        // Line ends count as bytes: abc with CR LF is 5, an empty line with LF is 1, x with CR is
        // 2 and yz with LF CR is 4, so 12 bytes in 4 lines.
        QTest::newRow("lines with their ends")
            << std::vector<TReceived>{{K::Line, "abc", TLineEnd::CRLF}, {K::Line, "", TLineEnd::LF},
                                      {K::Line, "x", TLineEnd::CR}, {K::Line, "yz", TLineEnd::LFCR}}
            << qint64(5 + 1 + 2 + 4) << qint64(4);
        // A piece is text whose line has not ended yet: its 5 bytes count at once, the line does
        // not.
        QTest::newRow("a piece ends no line") << std::vector<TReceived>{{K::Piece, "12345", TLineEnd::None}}
                                              << qint64(5) << qint64(0);
        // The CR was counted as a line end in an earlier batch, so the LF that completes the pair
        // adds 1 byte and no line. Then next with its CR adds 5 bytes and 1 line, 6 bytes in all.
        QTest::newRow("a late LF after a lone CR")
            << std::vector<TReceived>{{K::Partner, "", TLineEnd::CRLF}, {K::Line, "next", TLineEnd::CR}}
            << qint64(1 + 5) << qint64(1);
    }
    void countOfBatch()
    {
        QFETCH(std::vector<TReceived>, items);
        QFETCH(qint64, bytes);
        QFETCH(qint64, lines);
        const TReceivedCount count = CountOf(items);
        QCOMPARE(count.Bytes, bytes);
        QCOMPARE(count.Lines, lines);
    }

    // An entry without a registry (a window no main window opened) and one
    // whose registry has gone report to nobody and never crash.
    void entryWithoutRegistry()
    {
        // Without a registry the entry keeps nothing itself: the state set here is dropped, so it
        // still reads Closed, and its id is 0, which stands for no row.
        TConnectionEntry entry;
        entry.SetState(TConnectionState::Open);
        entry.Sent(4, 1);
        QCOMPARE(entry.Id(), TConnectionId(0));
        QCOMPARE(entry.State(), TConnectionState::Closed);
        auto registry = std::make_unique<TConnectionRegistry>();
        // The registry takes any QObject as the window, so a plain one is enough here.
        QObject window;
        entry.Attach(registry.get(), registry->Add(TConnectionDirection::In, &window, QStringLiteral("10.0.0.1"), 1));
        entry.SetState(TConnectionState::PeerClosed);
        QCOMPARE(entry.State(), TConnectionState::PeerClosed);
        // The registry goes first while the entry still refers to it. The entry has to notice this
        // by itself: the next SetState must touch nothing, and the id falls back to 0.
        registry.reset();
        entry.SetState(TConnectionState::Open);
        QCOMPARE(entry.Id(), TConnectionId(0));
    }

    // One outgoing connection through its life: the row tells the host as
    // typed, then the address and ports reached, the traffic once per
    // batch, the peer's close and the window's.
    void rowFollowsOutgoingConnection()
    {
        EventLogSpy log;
        TForm1 form;
        BoundSocket server;
        server.Listen();
        form.Edit2->setText(QStringLiteral("localhost"));
        form.Edit3->setText(QString::number(server.Port));
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        // The window and its row exist as soon as the key press returns. No event loop has run
        // since, so the state below is still Connecting and the address is still the text typed.
        QCOMPARE(ConnectionWindows(form).size(), 1);
        TForm2 *window = ConnectionWindows(form).first();
        const TConnectionId id = window->Entry.Id();
        QVERIFY(id != 0);
        QCOMPARE(form.Registry->Count(), 1);
        const TConnectionRow *row = form.Registry->Find(id);
        QCOMPARE(row->Direction, TConnectionDirection::Out);
        QCOMPARE(row->State, TConnectionState::Connecting);
        QCOMPARE(row->PeerAddress, QStringLiteral("localhost"));
        QCOMPARE(row->PeerPort, server.Port);
        QCOMPARE(row->Window.data(), window);

        Peer peer(AcceptFrom(server));
        QVERIFY(peer.Fd >= 0);
        // The row is looked up again on each try, since the state changes while the event loop
        // runs between tries.
        QTRY_COMPARE_WITH_TIMEOUT(form.Registry->Find(id)->State, TConnectionState::Open, 5000);
        row = form.Registry->Find(id);
        // The name localhost may resolve to the IPv4 or the IPv6 loopback address, depending on
        // the machine, so either is accepted.
        QVERIFY2(row->PeerAddress == QStringLiteral("127.0.0.1") || row->PeerAddress == QStringLiteral("::1"),
                 qPrintable(row->PeerAddress));
        QCOMPARE(row->PeerPort, server.Port);
        // The window's local port is the remote port as the test's end of the same connection sees
        // it.
        QCOMPARE(row->LocalPort, RemotePort(peer.Fd));

        // Two lines in one write; a line sent with its CR LF, one as typed.
        QVERIFY(peer.Send("one\r\ntwo\r\n"));
        // Waits for the second line, then checks the bytes: one and two with their CR LF are 5
        // each, 10 together.
        QTRY_COMPARE_WITH_TIMEOUT(form.Registry->Find(id)->LinesIn, qint64(2), 5000);
        QCOMPARE(form.Registry->Find(id)->BytesIn, qint64(10));
        QTest::keyClicks(window->Edit1, QStringLiteral("hi"));
        QTest::keyClick(window->Edit1, Qt::Key_Return);
        QTest::keyClicks(window->Edit1, QStringLiteral("raw"));
        // Shift+Return sends the text as typed, with no line end. So raw adds 3 bytes and no line,
        // while hi with CR LF added 4 bytes and one line.
        QTest::keyClick(window->Edit1, Qt::Key_Return, Qt::ShiftModifier);
        // Checked without waiting: what is sent is counted when it is queued, before the socket
        // has taken it.
        QCOMPARE(form.Registry->Find(id)->LinesOut, qint64(1));
        QCOMPARE(form.Registry->Find(id)->BytesOut, qint64(4 + 3));
        // A file counts as it goes into the queue, as lines do, with no line.
        QTemporaryDir folder;
        // The file lies in a temporary folder that is removed when the test returns, so the whole
        // transfer has to finish inside this test; the Receive below sees to that.
        QFile file(folder.filePath(QStringLiteral("sent.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray(5000, 'f')), qint64(5000));
        // Closing flushes the file, so all 5000 bytes are on disk before the window opens it.
        file.close();
        // The signal is emitted directly, which stands for the user's choice of a file without
        // opening a dialog.
        emit window->FileSend1->Chosen(file.fileName());
        QTRY_COMPARE_WITH_TIMEOUT(form.Registry->Find(id)->BytesOut, qint64(4 + 3 + 5000), 5000);
        QCOMPARE(form.Registry->Find(id)->LinesOut, qint64(1));
        // The peer must really get what the row claims: 4 + 3 + 5000 = 5007 bytes.
        QCOMPARE(peer.Receive(4 + 3 + 5000).size(), std::size_t(4 + 3 + 5000));

        peer.Close();
        QTRY_COMPARE_WITH_TIMEOUT(form.Registry->Find(id)->State, TConnectionState::PeerClosed, 5000);
        QVERIFY(IsFinished(form.Registry->Find(id)->State));

        // The QPointer turns null when the window is destroyed, which may happen during close() or
        // later from the event loop. If the window outlives close(), its row must already read
        // Closed; once it is gone, the row must be gone too.
        QPointer<TForm2> watch = window;
        window->close();
        if (watch)
            QCOMPARE(form.Registry->Find(id)->State, TConnectionState::Closed);
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000);
        QCOMPARE(form.Registry->Count(), 0);
    }

    void rowOfFailedConnect()
    {
        EventLogSpy log;
        TForm1 form;
        // Bound but not listening: the port stays taken by the test, so nobody else can answer on
        // it, and a connect to it is refused.
        BoundSocket unlistened;
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QString::number(unlistened.Port));
        // Return in the port field connects just as it does in the host field.
        QTest::keyClick(form.Edit3, Qt::Key_Return);
        TForm2 *window = ConnectionWindows(form).first();
        QTRY_COMPARE_WITH_TIMEOUT(RowOf(form, window)->State, TConnectionState::Failed, 5000);
        // 10061 is the Winsock number for a refused connection; the row holds this code, not the
        // platform's errno.
        QCOMPARE(RowOf(form, window)->Code, 10061);
        // A resume finds nothing to resume: the row stays failed.
        QTest::mouseClick(window->StatusBar1, Qt::LeftButton);
        // Nothing is expected to happen, so there is no condition to wait for. Three timer
        // intervals give a wrongly restarted poll time to change the row.
        QTest::qWait(3 * window->Timer1->interval());
        QCOMPARE(RowOf(form, window)->State, TConnectionState::Failed);
        // A failed connection counts as finished, as one closed by its peer does.
        QCOMPARE(form.Registry->Finished(), QList<TConnectionId>{window->Entry.Id()});
    }

    void rowOfAcceptedConnection()
    {
        EventLogSpy log;
        TForm1 form;
        const int port = testpeers::FreePort();
        form.Edit1->setText(QString::number(port));
        QTest::keyClick(form.Edit1, Qt::Key_Return);
        // The kernel completes the connection in the listen queue, so the client may be connected
        // before the form has accepted it; the wait below covers the gap.
        Peer client(Peer::ConnectTo(port));
        QVERIFY(client.Fd >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
        const TConnectionRow *row = RowOf(form, ConnectionWindows(form).first());
        QVERIFY(row);
        QCOMPARE(row->Direction, TConnectionDirection::In);
        QCOMPARE(row->State, TConnectionState::Open);
        QCOMPARE(row->PeerAddress, QStringLiteral("127.0.0.1"));
        // For an accepted connection the ports are the other way round from an outgoing one: the
        // peer's port is the client's ephemeral one and the local port is the one listened on.
        QCOMPARE(row->PeerPort, client.LocalPort());
        QCOMPARE(row->LocalPort, port);
    }

    void listOpens_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("the button") << "button";
        QTest::newRow("Ctrl+L") << "shortcut";
        QTest::newRow("Alt+C, the button's mnemonic") << "mnemonic";
        QTest::newRow("Ctrl+L from the log") << "log";
    }
    void listOpens()
    {
        QFETCH(QString, how);
        TForm1 form;
        QVERIFY(ShowActive(form));
        // The list is made on first request; until then ConnectionList() gives null.
        QVERIFY(!form.ConnectionList());
        if (how == QLatin1String("button")) {
            QTest::mouseClick(form.Button4, Qt::LeftButton);
        } else if (how == QLatin1String("mnemonic")) {
            // A mnemonic clicks its button as a user sees it pressed, a
            // moment later.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::AltModifier);
            QTRY_VERIFY_WITH_TIMEOUT(form.ConnectionList(), 5000);
        } else {
            // With the focus in the log the shortcut must still reach the window and not be
            // swallowed by the text view.
            if (how == QLatin1String("log"))
                form.Memo1->setFocus();
            // Sent to the focus widget, where a real key press would arrive, so the usual shortcut
            // handling is tested and not just the action.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier);
        }
        TConnectionList *list = form.ConnectionList();
        QVERIFY(list);
        QVERIFY(list->isVisible());
        // Activation may come after the show, so this waits; the checks before it hold at once.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(list), 5000);
        // The filter field has the focus on opening, so the user can type what to look for
        // straight away.
        QCOMPARE(QApplication::focusWidget(), list->Edit1);
        QVERIFY(list->screen()->availableGeometry().contains(list->frameGeometry()));
        // Closed and asked again: the same list comes back.
        list->close();
        // The main window is activated again before the list is asked for a second time. The
        // pointer comparison below shows that closing the list hides it and does not destroy it.
        QVERIFY(ShowActive(form));
        form.Action1->trigger();
        QCOMPARE(form.ConnectionList(), list);
        QVERIFY(list->isVisible());
    }

    // A hundred connections: the list shows a hundred rows, typing one
    // window's local port leaves its row alone, and Enter brings that
    // window to the front, restored from the task bar.
    void findOneAmongAHundred()
    {
        EventLogSpy log;
        TForm1 form;
        QVERIFY(ShowActive(form));
        // Declared after the form, so the test's ends of the connections go before the windows do.
        TOutgoing outgoing;
        QVERIFY(outgoing.Open(form, 100));
        QCOMPARE(ConnectionWindows(form).size(), 100);

        // Opening a hundred windows may have moved the activation, and Ctrl+L goes to whatever has
        // the focus, so the main window is made active first.
        QVERIFY(ShowActive(form));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier);
        TConnectionList *list = form.ConnectionList();
        QVERIFY(list);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(list), 5000);
        QCOMPARE(list->Proxy()->rowCount(), 100);
        QCOMPARE(list->Label1->text(), QStringLiteral("100 connections"));

        TForm2 *wanted = ConnectionWindows(form).at(42);
        // All hundred connections run to the same address and port from the same host, so TCP
        // gives each a different local port, and that number picks out one row.
        const int localPort = RowOf(form, wanted)->LocalPort;
        // Minimized first, so that Enter has to restore the window as well as raise it.
        wanted->showMinimized();
        QTest::keyClicks(list->Edit1, QString::number(localPort));
        QCOMPARE(list->Proxy()->rowCount(), 1);
        // The single row left by the filter is already the current one, so Return works from the
        // filter field without an arrow key.
        QCOMPARE(list->CurrentId(), wanted->Entry.Id());
        QTest::keyClick(list->Edit1, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(wanted), 5000);
        QVERIFY(!wanted->isMinimized());
        QVERIFY(wanted->isVisible());
    }

    // Thirty of thirty-one peers leave in the three ways a peer can (an
    // orderly close, a reset, a half-close that may still read): one
    // command closes their thirty windows, and the live one stays.
    void closeFinished_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Ctrl+Shift+W in the main window") << "main";
        QTest::newRow("Ctrl+Shift+W in the list") << "list";
        QTest::newRow("the list's button") << "button";
    }
    void closeFinished()
    {
        QFETCH(QString, how);
        EventLogSpy log;
        TForm1 form;
        QVERIFY(ShowActive(form));
        const int port = testpeers::FreePort();
        form.Edit1->setText(QString::number(port));
        QTest::keyClick(form.Edit1, Qt::Key_Return);
        std::vector<std::unique_ptr<Peer>> clients;
        for (int i = 0; i < 31; ++i) {
            clients.push_back(std::make_unique<Peer>(Peer::ConnectTo(port)));
            QVERIFY(clients.back()->Fd >= 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 31, 15000);
        // The windows take the clients in the order they came.
        QPointer<TForm2> live = ConnectionWindows(form).last();
        // Confirms by port that the last window belongs to the last client before the test relies
        // on it: that client is the one left connected.
        QCOMPARE(RowOf(form, live)->PeerPort, clients.back()->LocalPort());
        // Indexes 0 to 29 leave in turn, ten in each way: 0 closes, 1 resets, 2 shuts down its
        // sending side, 3 closes again. Index 30 is not touched.
        for (int i = 0; i < 30; ++i) {
            if (i % 3 == 0) {
                clients[i]->Close();
            } else if (i % 3 == 1) {
                // Linger switched on with zero seconds makes close() drop the connection with a
                // reset instead of the orderly FIN.
                linger option{1, 0};
                ::setsockopt(clients[i]->Fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
                clients[i]->Close();
            } else {
                ::shutdown(clients[i]->Fd, SHUT_WR);
            }
        }
        // All three ways of leaving end in the same state, the reset included, and the windows
        // must see this before the command is given, since it acts on the rows finished at that
        // moment.
        QTRY_COMPARE_WITH_TIMEOUT(RowsIn(*form.Registry, TConnectionState::PeerClosed), 30, 10000);
        QCOMPARE(form.Registry->Finished().size(), 30);

        if (how == QLatin1String("main")) {
            QVERIFY(ShowActive(form));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
        } else {
            form.ShowConnections();
            TConnectionList *list = form.ConnectionList();
            QVERIFY(ShowActive(*list));
            if (how == QLatin1String("list"))
                QTest::keyClick(list->Edit1, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
            else
                QTest::mouseClick(list->Button1, Qt::LeftButton);
        }
        // Windows may be destroyed after the command returns, so the count is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 10000);
        QCOMPARE(ConnectionWindows(form).first(), live.data());
        QVERIFY(live->isVisible());
        // The surviving window must still be polling its socket; being visible would not show
        // that.
        QVERIFY(live->Polling());
        QCOMPARE(form.Registry->Count(), 1);
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Closed the windows of 30 ended connection(s)"));
        // The live one still talks.
        QVERIFY(clients.back()->Send("still here\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(live->Memo1), QStringLiteral(" >still here"), 5000);
        // Nothing more has ended: nothing more closes.
        QCOMPARE(form.CloseFinished(), 0);
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("No connection has ended"));
        QVERIFY(live);
    }

    void accessibleNames()
    {
        TForm1 form;
        BoundSocket server;
        server.Listen();
        TForm2 *window = ConnectFromTheBox(form, server.Port);
        QVERIFY(window);
        // Holds the widgets with the names they must report. The names are plain text without the
        // mnemonic's ampersand, though the buttons' own texts carry one.
        const QList<QPair<QWidget *, QString>> expected{
            {form.Edit1, QStringLiteral("Listen port")}, {form.Edit2, QStringLiteral("Host")},
            {form.Edit3, QStringLiteral("Port")},        {form.Memo1, QStringLiteral("Log")},
            {form.Button1, QStringLiteral("Start")},     {form.Button2, QStringLiteral("Stop")},
            {form.Button3, QStringLiteral("ToSelf")},    {form.Button4, QStringLiteral("Connections")},
            {form.StatusBar1, QStringLiteral("Status")}, {window->Edit1, QStringLiteral("Message to send")},
            {window->Memo1, QStringLiteral("Transcript")}, {window->StatusBar1, QStringLiteral("Status")},
        };
        for (const auto &[widget, name] : expected)
            QCOMPARE(AccessibleName(widget), name);
        QCOMPARE(form.windowTitle(), QStringLiteral("LineTalk"));
        // The listen address's box by its name, its address as its value,
        // and the field inside it named alike.
        QCOMPARE(AccessibleName(form.ComboBox1), QStringLiteral("Listen address"));
        // The name says what the box is for and the value says what is chosen; a reader needs
        // both, so the address must not take the place of the name.
        QCOMPARE(QAccessible::queryAccessibleInterface(form.ComboBox1)->text(QAccessible::Value),
                 QStringLiteral("0.0.0.0"));
        QCOMPARE(QAccessible::queryAccessibleInterface(form.ComboBox1)->role(), QAccessible::ComboBox);
        QCOMPARE(AccessibleName(form.ComboBox1->lineEdit()), QStringLiteral("Listen address"));
        // Each button of the main window has a mnemonic of its own.
        QSet<QChar> keys;
        for (QPushButton *button : {form.Button1, form.Button2, form.Button3, form.Button4}) {
            // The ampersand in a button's text marks the next character as its Alt key.
            const int amp = button->text().indexOf(QLatin1Char('&'));
            QVERIFY2(amp >= 0, qPrintable(button->text()));
            keys << button->text().at(amp + 1).toLower();
        }
        // Letters go into the set in lower case, since Alt shortcuts ignore case; two buttons
        // sharing a letter would leave fewer than 4.
        QCOMPARE(keys.size(), 4);
    }

    // What a screen reader meets in each window: the window's parts in the
    // order they lie, the status bar last; in it, named panels and buttons
    // only (no unnamed size grip); the clock empty until a message comes;
    // the escapes switch by its checked state; the transcript and the log
    // multi-line and read-only.
    void screenReaderTree()
    {
        TForm1 form;
        BoundSocket server;
        server.Listen();
        TForm2 *window = ConnectFromTheBox(form, server.Port);
        QVERIFY(window);
        form.show();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Both windows share the TLoggingForm base, so the same checks run over each.
        for (TLoggingForm *each : std::initializer_list<TLoggingForm *>{&form, window}) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(each);
            QVERIFY(face->childCount() >= 2);
            QCOMPARE(face->child(face->childCount() - 1)->object(), each->StatusBar1);
            QAccessibleInterface *bar = face->child(face->childCount() - 1);
            for (int i = 0; i < bar->childCount(); ++i) {
                QAccessibleInterface *part = bar->child(i);
                QVERIFY(part);
                // A reader walks the tree both ways, so child() and indexOfChild() must agree.
                QCOMPARE(bar->indexOfChild(part), i);
                QVERIFY2(!part->object()->inherits("QSizeGrip"), qPrintable(each->windowTitle()));
                // A static text may be empty, as a panel is when it has nothing to say; a part
                // with another role must have a name.
                QVERIFY2(part->role() == QAccessible::StaticText || !part->text(QAccessible::Name).isEmpty(),
                         qPrintable(part->object()->objectName()));
            }
        }
        QCOMPARE(TLoggingForm().StatusBar1->PanelText(0), QString());

        QAccessibleInterface *escapes = QAccessible::queryAccessibleInterface(window->Switches1->ToolButton2);
        QCOMPARE(escapes->text(QAccessible::Name), QStringLiteral("Escapes"));
        QVERIFY(escapes->state().checkable);
        QVERIFY(!escapes->state().checked);
        // The state is told by the checked flag, so the description must not tell it too. The
        // match is on letters, not words: after the switch is turned on, a description with a word
        // such as connection would fail the check below as well.
        QVERIFY(!escapes->text(QAccessible::Description).contains(QStringLiteral("off")));
        window->Switches1->EscapesAction()->trigger();
        QVERIFY(escapes->state().checked);
        QVERIFY(!escapes->text(QAccessible::Description).contains(QStringLiteral("on")));

        // Read-only text must not report itself as editable, or a reader would invite typing.
        for (QWidget *view : std::initializer_list<QWidget *>{form.Memo1, window->Memo1}) {
            const QAccessible::State state = AccessibleState(view);
            QVERIFY(state.multiLine && state.readOnly && !state.editable);
        }
    }

    // F6 and Shift+F6 go round the fields, the log (transcript) and the
    // status bar; Space on the status bar resumes as a click does.
    void paneKeys_data()
    {
        QTest::addColumn<bool>("main");
        QTest::newRow("main window") << true;
        QTest::newRow("connection window") << false;
    }
    void paneKeys()
    {
        QFETCH(bool, main);
        EventLogSpy log;
        TForm1 form;
        BoundSocket server;
        server.Listen();
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QString::number(server.Port));
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        // The base class pointer lets one test body serve both kinds of window; main decides which
        // window, field and text view are meant.
        TLoggingForm *window = main ? static_cast<TLoggingForm *>(&form) : ConnectionWindows(form).first();
        QWidget *field = main ? static_cast<QWidget *>(form.Edit3) : ConnectionWindows(form).first()->Edit1;
        QWidget *log1 = main ? static_cast<QWidget *>(form.Memo1) : ConnectionWindows(form).first()->Memo1;
        QVERIFY(ShowActive(*window));
        field->setFocus();
        QCOMPARE(QApplication::focusWidget(), field);
        // One full round and one step more: from the field to the log, the status bar, back to the
        // same field, and the log again, which shows that the round wraps.
        const QList<QWidget *> forward{log1, window->StatusBar1, field, log1};
        for (QWidget *next : forward) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // From the log back to the field, then on to the status bar, so the backward round wraps
        // as well.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), field);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), window->StatusBar1);

        // Reached by F6, the log (transcript) scrolls back by keyboard.
        Peer peer(AcceptFrom(server));
        // Three hundred lines are meant to overflow the view, so that there is something to
        // scroll. The main window gets them as status messages, the connection window as lines
        // from its peer.
        for (int i = 0; i < 300; ++i) {
            if (main)
                form.Status(QStringLiteral("message %1").arg(i), TStatus::Action);
            else
                QVERIFY(peer.Send("line " + std::to_string(i) + "\r\n"));
        }
        QScrollBar *bar = (main ? form.Memo1 : ConnectionWindows(form).first()->Memo1)->verticalScrollBar();
        QVERIFY(bar);
        // Waits until the view has a range and stands at its end; from there a Page Up must lower
        // the value.
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 5000);
        // Two steps from the status bar: the first goes to the field, the second to the log.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QCOMPARE(QApplication::focusWidget(), log1);
        QTest::keyClick(log1, Qt::Key_PageUp);
        QTest::keyClick(log1, Qt::Key_PageUp);
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() < bar->maximum(), 5000);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QCOMPARE(QApplication::focusWidget(), window->StatusBar1);

        // The hint marks the error as one that can be resumed. Space must then clear the message
        // and give the window its default colour back.
        window->Status(QStringLiteral("E10061: Connection refused"), TStatus::Error, ResumeHint);
        QTest::keyClick(window->StatusBar1, Qt::Key_Space);
        QCOMPARE(window->StatusBar1->PanelText(1), QString());
        QCOMPARE(WindowColor(*window), DefaultWindowColor());
        // The error is set again because Space has just cleared it; Return has to do the same work
        // by itself.
        window->Status(QStringLiteral("E10061: Connection refused"), TStatus::Error, ResumeHint);
        QTest::keyClick(window->StatusBar1, Qt::Key_Return);
        QCOMPARE(window->StatusBar1->PanelText(1), QString());
        // Other keys do nothing there; Tab still leaves it.
        window->Status(QStringLiteral("E10061: Connection refused"), TStatus::Error, ResumeHint);
        // The message must still end with the hint, which shows that an ordinary letter did not
        // resume.
        QTest::keyClick(window->StatusBar1, Qt::Key_A);
        QVERIFY(window->StatusBar1->PanelText(1).endsWith(ResumeHint));
        QVERIFY(!(window->StatusBar1->focusPolicy() & Qt::TabFocus));
    }

    // The last host and ports come back at the next start, and the host
    // field offers the hosts used lately, newest first, each once.
    void fieldsRemembered()
    {
        EventLogSpy log;
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString file = folder.filePath(QStringLiteral("LineTalk.conf"));
        // Each call opens the same file through a new QSettings, as the next start of the program
        // would. QSettings objects on one file within a process share their changes, so values can
        // be checked while the form still holds its own.
        auto memory = [&] {
            return std::make_unique<TFieldMemory>(std::make_unique<QSettings>(file, QSettings::IniFormat));
        };
        BoundSocket server;
        server.Listen();
        const int listenPort = testpeers::FreePort();
        {
            TForm1 form;
            form.RememberFields(memory());
            // Nothing kept yet: the design texts.
            QCOMPARE(form.Edit1->text(), QStringLiteral("Port"));
            QCOMPARE(form.Edit2->text(), QStringLiteral("IP/Host"));
            // Design texts are never kept.
            QTest::keyClick(form.Edit2, Qt::Key_Return);
            QCOMPARE(memory()->Host(), QString());
            QCOMPARE(memory()->Port(), QString());

            form.Edit1->setText(QString::number(listenPort));
            // Starting to listen is what stores the listen port; the host and the port are stored
            // on connecting.
            QTest::mouseClick(form.Button1, Qt::LeftButton);
            form.Edit3->setText(QString::number(server.Port));
            for (const char *host : {"localhost", "127.0.0.1", "LOCALHOST", "::1"}) {
                form.Edit2->setText(QString::fromLatin1(host));
                QTest::keyClick(form.Edit2, Qt::Key_Return);
            }
            // The spaces are trimmed before the host is compared, so this moves the known address
            // to the front and adds no fourth entry.
            form.Edit2->setText(QStringLiteral(" 127.0.0.1 "));
            QTest::keyClick(form.Edit3, Qt::Key_Return);
        }
        // Made after the first form's block has ended, as a second run would be.
        TForm1 again;
        again.RememberFields(memory());
        QCOMPARE(again.Edit1->text(), QString::number(listenPort));
        QCOMPARE(again.Edit2->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(again.Edit3->text(), QString::number(server.Port));
        const QStringList recent{QStringLiteral("127.0.0.1"), QStringLiteral("::1"), QStringLiteral("LOCALHOST")};
        QCOMPARE(memory()->RecentHosts(), recent);
        QCOMPARE(again.Completer1()->model()->rowCount(), 3);
        QCOMPARE(again.Completer1()->model()->index(0, 0).data().toString(), QStringLiteral("127.0.0.1"));

        // Down opens the recent hosts; typing narrows them.
        QVERIFY(ShowActive(again));
        again.Edit2->setFocus();
        again.Edit2->clear();
        // The field is empty, so nothing narrows the list and Down offers all three hosts.
        QTest::keyClick(again.Edit2, Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(again.Completer1()->popup()->isVisible(), 5000);
        QCOMPARE(again.Completer1()->completionCount(), 3);
        again.Completer1()->popup()->hide();
        QTest::keyClicks(again.Edit2, QStringLiteral("lo"));
        // The match ignores case: lo finds LOCALHOST and neither of the two addresses.
        QCOMPARE(again.Completer1()->completionCount(), 1);
        QCOMPARE(again.Completer1()->currentCompletion(), QStringLiteral("LOCALHOST"));
    }

    void recentHostsAreFew()
    {
        QTemporaryDir folder;
        // The memory owns its settings, which may still write when they are destroyed; the folder
        // is declared first so that it outlives them.
        TFieldMemory memory(std::make_unique<QSettings>(folder.filePath(QStringLiteral("m.conf")), QSettings::IniFormat));
        // All the hosts differ, so the limit alone shortens the list. With a limit of 10, say,
        // host0 to host29 go in, 10 remain and host29 comes first.
        for (int i = 0; i < 3 * TFieldMemory::MostHosts; ++i)
            memory.RememberConnect(QStringLiteral("host%1").arg(i), QStringLiteral("80"));
        const QStringList hosts = memory.RecentHosts();
        QCOMPARE(hosts.size(), TFieldMemory::MostHosts);
        QCOMPARE(hosts.first(), QStringLiteral("host%1").arg(3 * TFieldMemory::MostHosts - 1));
    }

    // The recent hosts' completer is made once the window is drawn, or by
    // the first key typed into the host field if that comes sooner: either
    // way the first key already completes.
    void recentHostsFromTheFirstKey_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("drawn, then typed") << true;
        QTest::newRow("typed before any paint") << false;
    }
    void recentHostsFromTheFirstKey()
    {
        QFETCH(bool, shown);
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("m.conf"));
        {
            // The inner block destroys this memory, and with it the settings, so the hosts are
            // written to the file before the form reads them.
            TFieldMemory memory(std::make_unique<QSettings>(file, QSettings::IniFormat));
            for (const char *host : {"example.org", "localhost"})
                memory.RememberConnect(QString::fromLatin1(host), QStringLiteral("80"));
        }
        TForm1 form;
        form.RememberFields(std::make_unique<TFieldMemory>(std::make_unique<QSettings>(file, QSettings::IniFormat)));
        // RememberFields alone makes no completer; it comes later by one of the two ways tested
        // here.
        QVERIFY(!form.Edit2->completer());
        if (shown) {
            QVERIFY(ShowActive(form));
            QTRY_VERIFY_WITH_TIMEOUT(form.Edit2->completer(), 5000);
        }
        // The remembered host has been put into the field, so it is cleared to leave the typed
        // letter as the whole text.
        form.Edit2->clear();
        QTest::keyClick(form.Edit2, Qt::Key_L);
        QVERIFY(form.Edit2->completer());
        // There is an l inside example.org too, so a count of 1 shows that hosts are matched from
        // their beginning.
        QCOMPARE(form.Edit2->completer()->completionCount(), 1);
        QCOMPARE(form.Edit2->completer()->currentCompletion(), QStringLiteral("localhost"));
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestWindowList)
#include "tst_winlist.moc"
