#include "blocksocket.h"
#include "eventlogspy.h"
#include "fdbudget.h"
#include "formprobes.h"
#include "reservereached.h"
#include "statusbar.h"
#include "testpeers.h"
#include "unit1.h"
#include "unit2.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <memory>
#include <sys/resource.h>

using testpeers::BoundSocket;
using testpeers::Peer;

using namespace probes;

namespace {

TForm2 *WindowTitled(const TForm1 &AForm, const QRegularExpression &ATitle)
{
    for (TForm2 *w : ConnectionWindows(AForm))
        if (ATitle.match(w->windowTitle()).hasMatch())
            return w;
    return nullptr;
}

// Sockets of this machine in listening state on APort (IPv4).
int ListeningSocketsOn(int APort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QString port = QStringLiteral(":%1").arg(APort, 4, 16, QLatin1Char('0')).toUpper();
    int count = 0;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1].endsWith(port.toLatin1()) && fields[3] == "0A")
            ++count;
    }
    return count;
}

// Runs ToSelf on APort, then closes the one of its two windows whose title
// matches AClosed; true once the other has seen the close.
bool ToSelfThenClose(TForm1 &AForm, int APort, const QString &AClosed)
{
    AForm.Edit1->setText(QString::number(APort));
    QTest::mouseClick(AForm.Button3, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return ConnectionWindows(AForm).size() == 2; }, 5000))
        return false;
    TForm2 *closed = WindowTitled(AForm, QRegularExpression(AClosed));
    if (!closed)
        return false;
    closed->close();
    TForm2 *other = nullptr;
    for (TForm2 *w : ConnectionWindows(AForm))
        if (w != closed)
            other = w;
    return other && QTest::qWaitFor([other] {
        return other->StatusBar1->PanelText(1) == QStringLiteral("Connection closed by peer");
    }, 5000);
}

// Waits for the next accept poll of AForm to have run.
bool NextTick(TForm1 &AForm)
{
    QSignalSpy tick(AForm.Timer1, &QTimer::timeout);
    return tick.wait(2000);
}

// Waits until the accept poll has nothing left to do and sleeps: no
// connection waits, and the tint is back.
bool Idle(TForm1 &AForm)
{
    return QTest::qWaitFor([&AForm] { return !AForm.Timer1->isActive(); }, 5000);
}

void Start(TForm1 &AForm, const QString &APort)
{
    QTest::mouseClick(AForm.Edit1, Qt::LeftButton);
    QTest::keyClicks(AForm.Edit1, APort);
    QTest::mouseClick(AForm.Button1, Qt::LeftButton);
}

} // namespace

class TestListener : public QObject {
    Q_OBJECT

    // Each test gets a fresh main window, shown as at start-up.
    std::unique_ptr<TForm1> FForm;

private slots:
    void init()
    {
        FForm = std::make_unique<TForm1>();
        FForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    }
    void cleanup() { FForm.reset(); }

    void portFieldDrivesConnectBox()
    {
        TForm1 &form = *FForm;
        QTest::mouseClick(form.Edit1, Qt::LeftButton);
        QCOMPARE(form.Edit1->text(), QString());
        QCOMPARE(form.Edit3->text(), QString());
        QTest::keyClicks(form.Edit1, QStringLiteral("8023"));
        QCOMPARE(form.Edit3->text(), QStringLiteral("8023"));
        form.Edit1->setText(QStringLiteral("9000"));
        QCOMPARE(form.Edit3->text(), QStringLiteral("9000"));
        // The connect box's own port may still be edited apart.
        form.Edit3->setText(QStringLiteral("25"));
        QCOMPARE(form.Edit1->text(), QStringLiteral("9000"));
    }

    void acceptsAndExchangesLines()
    {
        EventLogSpy log;
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));

        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Listening on 0.0.0.0:%1").arg(port));
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
        QVERIFY(!form.Button1->isEnabled());
        QVERIFY(form.Button2->isEnabled());
        QVERIFY(form.Polling());

        Peer client(Peer::ConnectTo(port));
        QVERIFY(client.Fd >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
        TForm2 *window = ConnectionWindows(form).first();
        QVERIFY(window->isVisible());

        const QRegularExpression accepted(QStringLiteral("^Connection#(\\d+) accepted$"));
        const auto match = accepted.match(form.StatusBar1->PanelText(1));
        QVERIFY2(match.hasMatch(), qPrintable(form.StatusBar1->PanelText(1)));
        QCOMPARE(WindowColor(form), QColor(255, 255, 0));
        QCOMPARE(LastLine(form.Memo1), match.captured(0));
        QCOMPARE(window->windowTitle(),
                 QStringLiteral("Incomming from 127.0.0.1:%1(#%2)").arg(client.LocalPort()).arg(match.captured(1)));
        // Accepted windows open right beside the main window, or as near as
        // the screen allows.
        const QRect area = form.screen()->availableGeometry();
        const int left = std::min(form.x() + form.frameGeometry().width(),
                                  area.right() + 1 - window->frameGeometry().width());
        QVERIFY2(window->x() >= left && window->x() < left + 50, qPrintable(QString::number(window->x())));
        QVERIFY(area.contains(window->frameGeometry()));

        QVERIFY(client.Send("hello there\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(window->Memo1), QStringLiteral(" >hello there"), 5000);

        QTest::mouseClick(window->Edit1, Qt::LeftButton);
        QTest::keyClicks(window->Edit1, QStringLiteral("and back"));
        QTest::keyClick(window->Edit1, Qt::Key_Return);
        QCOMPARE(client.Receive(10), std::string("and back\r\n"));
    }

    void startFailuresShowOnNextTick_data()
    {
        QTest::addColumn<bool>("portTaken");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<QString>("error");
        // The bind knew the real cause, and the listener reports it.
        const QString notAPort = QStringLiteral("E10109: Other Winsock error (10109)");
        QTest::newRow("port in use") << true << "" << "E10048: Address already in use";
        QTest::newRow("design text") << false << "Port" << notAPort;
        QTest::newRow("port zero") << false << "0" << notAPort;
        QTest::newRow("port zero twice") << false << "00" << notAPort;
        QTest::newRow("plus sign") << false << "+4321" << notAPort;
        QTest::newRow("port out of range") << false << "70000" << notAPort;
        QTest::newRow("unknown service") << false << "no-such-service-here" << notAPort;
        QTest::newRow("empty") << false << "" << notAPort;
    }
    void startFailuresShowOnNextTick()
    {
        QFETCH(bool, portTaken);
        QFETCH(QString, portText);
        QFETCH(QString, error);
        BoundSocket other(true);
        other.Listen();
        if (portTaken)
            portText = QString::number(other.Port);

        TForm1 &form = *FForm;
        Start(form, portText);
        // The start itself looks successful ...
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Listening on 0.0.0.0:") + portText);
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
        QVERIFY(form.Button2->isEnabled());

        // ... and the first poll tells what went wrong, then halts.
        QVERIFY(NextTick(form));
        QCOMPARE(form.StatusBar1->PanelText(1), error + ResumeHint);
        QCOMPARE(LastLine(form.Memo1), error);
        QCOMPARE(WindowColor(form), QColor(255, 0, 0));
        QVERIFY(!form.Polling());
        QVERIFY(ConnectionWindows(form).isEmpty());

        QTest::mouseClick(form.Button2, Qt::LeftButton);
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Listening closed"));
        QCOMPARE(WindowColor(form), DefaultWindowColor());
        QVERIFY(form.Button1->isEnabled());
        QVERIFY(!form.Button2->isEnabled());
        QVERIFY(!form.Listener->Active());
    }

    void resumeAfterErrorPollsAgain()
    {
        BoundSocket other(true);
        other.Listen();
        TForm1 &form = *FForm;
        Start(form, QString::number(other.Port));
        QVERIFY(NextTick(form));
        QVERIFY(!form.Polling());

        QTest::mouseClick(form.StatusBar1, Qt::LeftButton);
        QVERIFY(form.Polling());
        QCOMPARE(form.StatusBar1->PanelText(1), QString());
        // The port is still taken, so the window halts again, for the same
        // reason.
        QVERIFY(NextTick(form));
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("E10048: Address already in use") + ResumeHint);
        QVERIFY(!form.Polling());
        QVERIFY(ConnectionWindows(form).isEmpty());
    }

    void stopThenClickDoesNotRestart()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        QVERIFY(NextTick(form));
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
        QTest::mouseClick(form.Button2, Qt::LeftButton);
        QVERIFY(!form.Polling());
        QCOMPARE(ListeningSocketsOn(port), 0);

        QTest::mouseClick(form.StatusBar1, Qt::LeftButton);
        QVERIFY(!form.Polling());
        QVERIFY(!form.Listener->Active());
        QVERIFY(form.Button1->isEnabled());
        // A client now finds nothing listening.
        QCOMPARE(Peer::ConnectTo(port), -1);
    }

    void enterInPortFieldRestartsOnNewPort()
    {
        const int first = testpeers::FreePort();
        const int second = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(first));
        QCOMPARE(ListeningSocketsOn(first), 1);

        // A click keeps the port typed before; it is replaced as a user
        // replaces a field's text.
        QTest::mouseClick(form.Edit1, Qt::LeftButton);
        QCOMPARE(form.Edit1->text(), QString::number(first));
        QTest::keyClick(form.Edit1, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(form.Edit1, QString::number(second));
        QTest::keyClick(form.Edit1, Qt::Key_Return);

        QCOMPARE(form.Edit1->text(), QString::number(second));
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Listening on 0.0.0.0:%1").arg(second));
        QCOMPARE(ListeningSocketsOn(first), 0);
        QCOMPARE(ListeningSocketsOn(second), 1);
        QVERIFY(!form.Button1->isEnabled());
        QVERIFY(form.Polling());
        QVERIFY(form.Memo1->toPlainText().contains(QStringLiteral("Listening closed")));
    }

    void oneConnectionPerTick()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));

        // Both connect before the next poll gets a chance to run.
        Peer first(Peer::ConnectTo(port));
        Peer second(Peer::ConnectTo(port));
        QVERIFY(first.Fd >= 0 && second.Fd >= 0);
        QVERIFY(ConnectionWindows(form).isEmpty());
        QVERIFY(NextTick(form));
        QCOMPARE(ConnectionWindows(form).size(), 1);
        QVERIFY(NextTick(form));
        QCOMPARE(ConnectionWindows(form).size(), 2);
        QVERIFY(NextTick(form));
        QCOMPARE(ConnectionWindows(form).size(), 2);
        // An idle tick turns the window green again.
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
    }

    void toSelfJoinsTwoWindows()
    {
        EventLogSpy log;
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        QTest::mouseClick(form.Edit1, Qt::LeftButton);
        QTest::keyClicks(form.Edit1, QString::number(port));
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form.Button3, Qt::LeftButton);

        // The click only starts listening; the steps follow on the event
        // loop, spaced as before, and the window answers meanwhile.
        QVERIFY(!form.Button1->isEnabled());
        QVERIFY(form.Edit2->text() != QStringLiteral("localhost"));
        QTRY_COMPARE_WITH_TIMEOUT(form.Edit2->text(), QStringLiteral("localhost"), 5000);
        QVERIFY2(clock.elapsed() >= TForm1::ToSelfStepMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(ConnectionWindows(form).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!ConnectionWindows(form).isEmpty(), 5000);
        QVERIFY2(clock.elapsed() >= 2 * TForm1::ToSelfStepMs, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->toPlainText().split(QLatin1Char('\n')).filter(QStringLiteral("Connected to ")),
                                  QStringList{QStringLiteral("Connected to localhost:%1").arg(port)}, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 2, 5000);

        TForm2 *outgoing = WindowTitled(form, QRegularExpression(QStringLiteral("^localhost:%1$").arg(port)));
        TForm2 *incoming = WindowTitled(form, QRegularExpression(QStringLiteral("^Incomming from 127\\.0\\.0\\.1:\\d+\\(#\\d+\\)$")));
        QVERIFY(outgoing);
        QVERIFY(incoming);
        QVERIFY(outgoing->isVisible() && incoming->isVisible());

        QTest::mouseClick(outgoing->Edit1, Qt::LeftButton);
        QTest::keyClicks(outgoing->Edit1, QStringLiteral("ping"));
        QTest::keyClick(outgoing->Edit1, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(incoming->Memo1), QStringLiteral(" >ping"), 5000);
        QTest::mouseClick(incoming->Edit1, Qt::LeftButton);
        QTest::keyClicks(incoming->Edit1, QStringLiteral("pong"));
        QTest::keyClick(incoming->Edit1, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(outgoing->Memo1), QStringLiteral(" >pong"), 5000);
    }

    // A window that comes by itself (an accepted connection) shows without
    // taking the keyboard from the window the user types in; one the user
    // asked for (a connect) takes it. On a real desktop a window manager
    // keeps to this (the real-window check under openbox); here the
    // platform activates whatever shows, so the request itself is looked at.
    void onlyAskedForWindowsTakeTheFocus()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        Peer client(Peer::ConnectTo(port));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
        TForm2 *incoming = ConnectionWindows(form).first();
        QVERIFY(incoming->isVisible());
        QVERIFY(incoming->testAttribute(Qt::WA_ShowWithoutActivating));

        BoundSocket server;
        server.Listen();
        TForm2 *outgoing = ConnectFromTheBox(form, server.Port);
        QVERIFY(outgoing);
        QVERIFY(!outgoing->testAttribute(Qt::WA_ShowWithoutActivating));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), outgoing, 5000);
        QCOMPARE(QApplication::focusWidget(), outgoing->Edit1);
    }

    void toSelfAgainReplacesTheListener()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        // The user closes the outgoing window, which goes; its peer sees the
        // close and stays, readable.
        QVERIFY(ToSelfThenClose(form, port, QStringLiteral("^localhost:")));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);

        // Started again while listening: the old listener is closed, not leaked.
        QTest::mouseClick(form.Button3, Qt::LeftButton);
        QCOMPARE(ListeningSocketsOn(port), 1);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 3, 5000);
        QVERIFY(Idle(form));
        QVERIFY(form.Polling());
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
    }

    void toSelfOnAFreshWindowPicksAFreePort()
    {
        TForm1 &form = *FForm;
        QCOMPARE(form.Edit1->text(), QStringLiteral("Port"));
        QTest::mouseClick(form.Button3, Qt::LeftButton);

        // The system's pick is shown where the user would have typed a port,
        // and the connect box follows it.
        bool isNumber = false;
        const int port = form.Edit1->text().toInt(&isNumber);
        QVERIFY2(isNumber && port > 0, qPrintable(form.Edit1->text()));
        QCOMPARE(form.Edit3->text(), form.Edit1->text());
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Listening on 0.0.0.0:%1").arg(port));
        QCOMPARE(ListeningSocketsOn(port), 1);

        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 2, 5000);
        QVERIFY(WindowTitled(form, QRegularExpression(QStringLiteral("^localhost:%1$").arg(port))));
        QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->toPlainText().contains(QStringLiteral("Connected to localhost:%1").arg(port)), 5000);
        QVERIFY(!form.Memo1->toPlainText().contains(QStringLiteral("failed")));
    }

    void restartOnTheSamePortAfterToSelf()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        // The accepted side closes first: its port waits in TIME_WAIT.
        QVERIFY(ToSelfThenClose(form, port, QStringLiteral("^Incomming from")));

        QTest::mouseClick(form.Button2, Qt::LeftButton);
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QVERIFY(NextTick(form));
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
        QVERIFY(form.Polling());
        QCOMPARE(ListeningSocketsOn(port), 1);
        Peer client(Peer::ConnectTo(port));
        QVERIFY(client.Fd >= 0);
    }

    void acceptPassesOverAPeerThatResetAtOnce()
    {
        EventLogSpy log;
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        form.HoldAccepts(true);
        Peer gone(Peer::ConnectTo(port));
        QVERIFY(gone.Fd >= 0);
        // Reset before the listener's next poll accepts it ...
        linger abort{1, 0};
        QCOMPARE(setsockopt(gone.Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        gone.Close();
        QTest::qWait(50);
        form.HoldAccepts(false);

        // ... opens no window and stops nothing: the next one is served.
        QVERIFY(Idle(form));
        QVERIFY(ConnectionWindows(form).isEmpty());
        QVERIFY(form.Polling());
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
        Peer live(Peer::ConnectTo(port));
        QVERIFY(live.Fd >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
        const QRegularExpression title(QStringLiteral("^Incomming from 127\\.0\\.0\\.1:%1\\(#\\d+\\)$").arg(live.LocalPort()));
        QVERIFY2(title.match(ConnectionWindows(form).first()->windowTitle()).hasMatch(),
                 qPrintable(ConnectionWindows(form).first()->windowTitle()));
        for (const auto &entry : log.Entries)
            QVERIFY2(entry.first != TEventType::Error, qPrintable(entry.second));
    }

    void portTextsMeanThePortTyped_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("spaces around") << "  " << " ";
        QTest::newRow("leading zeros") << "000" << "";
    }
    void portTextsMeanThePortTyped()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, suffix);
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, prefix + QString::number(port) + suffix);
        // The status names the port in use, however it was typed.
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Listening on 0.0.0.0:%1").arg(port));
        QCOMPARE(ListeningSocketsOn(port), 1);
        QVERIFY(NextTick(form));
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));

        // The connect box takes a pasted host with spaces around it too.
        form.Edit2->setText(QStringLiteral(" 127.0.0.1 "));
        form.Edit3->setText(QStringLiteral(" %1 ").arg(port));
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(LastLine(form.Memo1).startsWith(QStringLiteral("Connect")), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->toPlainText().contains(QStringLiteral("Connected to 127.0.0.1:%1").arg(port)), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 2, 5000);
    }

    void toSelfTellsItsStepsInOrder()
    {
        // The connect step and an accept poll can fall due together; the log
        // must tell them in the order they were meant every time.
        constexpr int runs = 20;
        for (int run = 0; run < runs; ++run) {
            EventLogSpy log;
            auto form = std::make_unique<TForm1>();
            form->show();
            const int port = testpeers::FreePort();
            form->Edit1->setText(QString::number(port));
            QTest::mouseClick(form->Button3, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(*form).size(), 2, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(!log.Starting(QStringLiteral("Connection#")).isEmpty(), 5000);
            const QStringList messages = log.Messages();
            auto first = [&messages](const QString &APrefix) {
                for (qsizetype i = 0; i < messages.size(); ++i)
                    if (messages[i].startsWith(APrefix))
                        return i;
                return qsizetype(-1);
            };
            const qsizetype listening = first(QStringLiteral("Listening on"));
            const qsizetype connected = first(QStringLiteral("Connected to localhost:%1").arg(port));
            const qsizetype accepted = first(QStringLiteral("Connection#"));
            QVERIFY2(listening >= 0 && listening < connected && connected < accepted,
                     qPrintable(QStringLiteral("run %1: ").arg(run) + messages.join(QStringLiteral(" | "))));
        }
    }

    void toSelfTalksToItselfNotToTheTypedPort()
    {
        // Another server listens on the port typed into the connect box.
        BoundSocket other;
        other.Listen();
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        form.Edit3->setText(QString::number(other.Port));

        QTest::mouseClick(form.Button3, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 2, 5000);
        QVERIFY(WindowTitled(form, QRegularExpression(QStringLiteral("^localhost:%1$").arg(port))));
        QCOMPARE(form.Edit3->text(), QString::number(port));
        QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->toPlainText().contains(QStringLiteral("Connected to localhost:%1").arg(port)), 5000);
        // Nobody knocked at the other server's door.
        QCOMPARE(other.Accept(0), -1);
    }

    void closingAnAcceptedWindowNeverWaits()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        // A peer that takes nothing: what the window sends stays unacknowledged.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        QCOMPARE(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        Peer peer(fd);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
        QPointer<TForm2> window = ConnectionWindows(form).first();
        const int windowFd = static_cast<int>(window->Connection->Socket());
        QCOMPARE(setsockopt(windowFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        window->Edit1->setText(QString(256 * 1024, QLatin1Char('x')));
        QTest::keyClick(window->Edit1, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(window->Label1->text().endsWith(QStringLiteral("bytes waiting")), 5000);

        // The event loop keeps turning while the window closes and goes.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        QTimer beat;
        beat.setInterval(5);
        connect(&beat, &QTimer::timeout, [&] {
            longest = std::max(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        beat.start();
        window->close();
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 5000);
        QTest::qWait(50);
        // A close that lingered would stop everything for a whole second.
        QVERIFY2(longest < 500, qPrintable(QString::number(longest)));
    }

    void idleListenerSleepsAndKeepsErrorsInSight()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        QVERIFY(Idle(form));
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
        // Nothing waits: the accept poll does not tick.
        QSignalSpy ticks(form.Timer1, &QTimer::timeout);
        QTest::qWait(500);
        QCOMPARE(ticks.count(), 0);

        // A failed connect turns the window red, and the sleeping listener
        // does not paint it green again.
        BoundSocket unlistened;
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QString::number(unlistened.Port));
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(form.StatusBar1->PanelText(1).startsWith(QStringLiteral("Connect to")), 5000);
        QCOMPARE(WindowColor(form), QColor(255, 0, 0));
        QTest::qWait(500);
        QCOMPARE(WindowColor(form), QColor(255, 0, 0));
        QVERIFY(form.StatusBar1->PanelText(1).contains(QStringLiteral("E10061")));

        // A connection wakes it: accepted at once, then green again.
        Peer client(Peer::ConnectTo(port));
        QVERIFY(client.Fd >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 2, 5000);
        QVERIFY(Idle(form));
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
    }

    // A yellow report of the main window's own (an outgoing connect, Close
    // finished) while the listener sleeps is brought back to green by the
    // tick it wakes, as the accept poll's idle tick always did.
    void yellowGoesBackToGreenWhileListening_data()
    {
        QTest::addColumn<QString>("report");
        QTest::newRow("outgoing connect") << "connect";
        QTest::newRow("close finished") << "close finished";
    }
    void yellowGoesBackToGreenWhileListening()
    {
        QFETCH(QString, report);
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        QVERIFY(Idle(form));
        QCOMPARE(WindowColor(form), QColor(0, 128, 0));
        if (report == QLatin1String("connect")) {
            form.Edit2->setText(QStringLiteral("127.0.0.1"));
            form.Edit3->setText(QString::number(port));
            QTest::keyClick(form.Edit2, Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(form.StatusBar1->PanelText(1).startsWith(QStringLiteral("Connected to")), 5000);
        } else {
            form.Action2->trigger();
            QTRY_COMPARE_WITH_TIMEOUT(form.StatusBar1->PanelText(1), QStringLiteral("No connection has ended"), 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(WindowColor(form), QColor(0, 128, 0), 2000);
        // And then sleeps again.
        QVERIFY(Idle(form));
    }

    void failedAcceptOpensNoWindow()
    {
        EventLogSpy log;
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        form.HoldAccepts(true);
        Peer client(Peer::ConnectTo(port));
        QVERIFY(client.Fd >= 0);

        // No descriptor is left for the accepted connection.
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
        QVERIFY(lowestFree >= 0);
        close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
        form.HoldAccepts(false);
        const bool ticked = NextTick(form);
        setrlimit(RLIMIT_NOFILE, &saved);
        QVERIFY(ticked);

        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("E10024: Too many open files") + ResumeHint);
        QCOMPARE(WindowColor(form), QColor(255, 0, 0));
        QVERIFY(!form.Polling());
        QVERIFY(ConnectionWindows(form).isEmpty());
        QCOMPARE(log.Entries.last(), EventLogSpy::Entry(TEventType::Error, QStringLiteral("E10024: Too many open files")));

        // With descriptors to spare again, a click resumes and the pending
        // connection gets its window.
        QTest::mouseClick(form.StatusBar1, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
    }

    // Connections never take the descriptors the windows need: at the
    // reserve the listener halts before accepting, and resumes on a click
    // once descriptors are free again.
    void reserveHaltsAcceptingUntilResumed()
    {
        EventLogSpy log;
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        form.HoldAccepts(true);
        Peer client(Peer::ConnectTo(port));
        QVERIFY(client.Fd >= 0);
        {
            ReserveReached tight;
            QVERIFY(tight.Applied());
            form.HoldAccepts(false);
            QVERIFY(NextTick(form));
            QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("E10024: Too many open files") + ResumeHint);
            QCOMPARE(WindowColor(form), QColor(255, 0, 0));
            QVERIFY(!form.Polling());
            QVERIFY(ConnectionWindows(form).isEmpty());
            // The window still answers while halted.
            form.Edit2->setText(QStringLiteral("still answering"));
            QCOMPARE(form.Edit2->text(), QStringLiteral("still answering"));
        }
        // The connection waited in the backlog; it gets its window now.
        QTest::mouseClick(form.StatusBar1, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
        QVERIFY(client.Send("after\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(ConnectionWindows(form).first()->Memo1), QStringLiteral(" >after"), 5000);
    }

    // Peers that left keep their windows' sockets (they may still read a
    // half-closed connection), but at the reserve those with nothing left
    // to send give them up: accepting goes on by itself, and their windows
    // stay and say the connection is over.
    void endedConnectionsMakeRoomAtTheReserve()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        QVERIFY(Idle(form));
        constexpr int Left = 3;
        {
            std::vector<std::unique_ptr<Peer>> clients;
            for (int i = 0; i < Left; ++i) {
                clients.push_back(std::make_unique<Peer>(Peer::ConnectTo(port)));
                QVERIFY(clients.back()->Fd >= 0);
                QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), i + 1, 5000);
            }
        } // they leave
        const QList<TForm2 *> ended = ConnectionWindows(form);
        for (TForm2 *window : ended)
            QTRY_COMPARE_WITH_TIMEOUT(window->StatusBar1->PanelText(1), QStringLiteral("Connection closed by peer"), 5000);
        for (TForm2 *window : ended)
            QVERIFY(window->Connection->Socket() != INVALID_SOCKET);
        QVERIFY(Idle(form));
        {
            ReserveReached tight;
            QVERIFY(tight.Applied());
            Peer late(Peer::ConnectTo(port));
            QVERIFY(late.Fd >= 0);
            QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), Left + 1, 5000);
            QVERIFY(form.Polling());
            QVERIFY(!form.StatusBar1->PanelText(1).startsWith(QStringLiteral("E10024")));
            for (TForm2 *window : ended) {
                QCOMPARE(window->Connection->Socket(), INVALID_SOCKET);
                QVERIFY(window->isVisible());
                QVERIFY(window->Edit1->isReadOnly());
                QVERIFY2(Lines(window->Memo1).last().contains(QStringLiteral("The connection is over")),
                         qPrintable(Lines(window->Memo1).last()));
            }
        }
    }

    // At the reserve with nothing to give up, accepting halts; once
    // descriptors are free again it resumes by itself.
    void reserveHaltResumesWhenDescriptorsFree()
    {
        const int port = testpeers::FreePort();
        TForm1 &form = *FForm;
        Start(form, QString::number(port));
        QVERIFY(Idle(form));
        Peer client(Peer::ConnectTo(port));
        {
            ReserveReached tight;
            QVERIFY(tight.Applied());
            QVERIFY(client.Fd >= 0);
            QTRY_COMPARE_WITH_TIMEOUT(form.StatusBar1->PanelText(1), QStringLiteral("E10024: Too many open files") + ResumeHint,
                                      5000);
            QVERIFY(!form.Polling());
        }
        // No click: the waiting connection gets its window.
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), 1, 5000);
        QVERIFY(form.Polling());
        QVERIFY(client.Send("after\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastLine(ConnectionWindows(form).first()->Memo1), QStringLiteral(" >after"), 5000);
    }

    void reserveFailsAnOutgoingConnectAtOnce()
    {
        BoundSocket server;
        server.Listen();
        TForm1 &form = *FForm;
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QString::number(server.Port));
        const QString refused = QStringLiteral("E10024: Too many open files");
        {
            ReserveReached tight;
            QVERIFY(tight.Applied());
            QTest::keyClick(form.Edit2, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(form.StatusBar1->PanelText(1),
                                      QStringLiteral("Connect to 127.0.0.1:%1 failed: ").arg(server.Port) + refused, 5000);
        }
        QCOMPARE(ConnectionWindows(form).size(), 1);
        TForm2 *failed = ConnectionWindows(form).first();
        QCOMPARE(failed->StatusBar1->PanelText(1), refused + ResumeHint);
        QCOMPARE(failed->Connection->Socket(), INVALID_SOCKET);
        QVERIFY(server.Accept(200) < 0);

        // With descriptors free again, connecting works as before.
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(form.StatusBar1->PanelText(1),
                                  QStringLiteral("Connected to 127.0.0.1:%1").arg(server.Port), 5000);
        Peer accepted(server.Accept());
        QVERIFY(accepted.Fd >= 0);
    }

    // Closed before its refusal could be reported: the window simply goes.
    void windowRefusedForDescriptorsClosedAtOnce()
    {
        TForm1 &form = *FForm;
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QStringLiteral("9"));
        const QString before = form.StatusBar1->PanelText(1);
        {
            ReserveReached tight;
            QVERIFY(tight.Applied());
            QTest::keyClick(form.Edit2, Qt::Key_Return);
        }
        QCOMPARE(ConnectionWindows(form).size(), 1);
        ConnectionWindows(form).first()->close();
        QTRY_VERIFY_WITH_TIMEOUT(ConnectionWindows(form).isEmpty(), 5000);
        QTest::qWait(100);
        QCOMPARE(form.StatusBar1->PanelText(1), before);
    }
};

QTEST_MAIN(TestListener)
#include "tst_listener.moc"
