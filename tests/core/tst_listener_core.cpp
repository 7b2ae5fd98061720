// The listener without a window: on 127.0.0.1, driven by the event loop
// alone, told apart by its signals and by what a client on loopback finds.

#include "blocksocket.h"
#include "listener.h"
#include "reservereached.h"
#include "serveridentity.h"
#include "session.h"
#include "wsaerrors.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

const QString Loopback = QStringLiteral("127.0.0.1");

// A client of the listener on APort; connected, or with its error.
std::unique_ptr<TTCPBlockSocket> Client(int APort)
{
    auto client = std::make_unique<TTCPBlockSocket>();
    client->Connect(Loopback.toStdString(), std::to_string(APort));
    return client;
}

// Waits for the accept poll's next tick to have run.
bool NextTick(TListener &AListener)
{
    QSignalSpy tick(AListener.Timer1, &QTimer::timeout);
    return tick.wait(2000);
}

// Takes every session the listener hands over, started.
struct TTaker {
    std::vector<std::unique_ptr<TSession>> Sessions;
    explicit TTaker(TListener &AListener)
    {
        QObject::connect(&AListener, &TListener::Accepted, &AListener, [this, &AListener] {
            Sessions.push_back(AListener.TakeAccepted());
            Sessions.back()->Start();
        });
    }
};

TError HaltOf(const QSignalSpy &ASpy)
{
    return ASpy.isEmpty() ? TError{} : ASpy.last().at(0).value<TError>();
}

} // namespace

class TestListenerCore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<TStatus>(); }

    void startListensAndStopCloses()
    {
        TListener listener;
        QSignalSpy idle(&listener, &TListener::Idle);
        QVERIFY(!listener.Active());
        QVERIFY(listener.Start(Loopback, QString(), true));
        QVERIFY(listener.Active());
        QVERIFY(listener.Polling());
        QVERIFY(!listener.StartError().Failed());
        const int port = listener.Port();
        QVERIFY(port > 0);
        QCOMPARE(listener.Address(), Loopback);
        QVERIFY(!listener.Identity());
        // The first tick finds nothing and sleeps until a connection knocks.
        QVERIFY(NextTick(listener));
        QCOMPARE(idle.count(), 1);
        QVERIFY(!listener.Timer1->isActive());

        listener.Stop();
        QVERIFY(!listener.Active());
        QVERIFY(!listener.Polling());
        QVERIFY(!listener.Timer1->isActive());
        QCOMPARE(Client(port)->LastError(), wsa::ConnRefused);
        // Nothing to resume once stopped.
        listener.Resume();
        QVERIFY(!listener.Active());
    }

    void startFailureHaltsOnTheNextTick_data()
    {
        QTest::addColumn<bool>("portTaken");
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("code");
        QTest::newRow("port in use") << true << "" << int(wsa::AddrInUse);
        QTest::newRow("design text") << false << "Port" << 10109;
        QTest::newRow("port zero") << false << "0" << 10109;
    }
    void startFailureHaltsOnTheNextTick()
    {
        QFETCH(bool, portTaken);
        QFETCH(QString, port);
        QFETCH(int, code);
        TTCPBlockSocket other;
        other.BindAnyPort(TListener::AnyAddress.toStdString());
        other.Listen();
        if (portTaken)
            port = QString::number(other.GetLocalSinPort());

        TListener listener;
        QSignalSpy halted(&listener, &TListener::Halted);
        QVERIFY(listener.Start(QString(), port, false));
        // The start itself looks successful; the error waits on the listener.
        QCOMPARE(halted.count(), 0);
        QVERIFY(listener.Polling());
        QCOMPARE(listener.StartError().Code, code);
        QVERIFY(NextTick(listener));
        QCOMPARE(halted.count(), 1);
        QCOMPARE(HaltOf(halted).Code, code);
        QCOMPARE(HaltOf(halted).Desc, wsa::ErrorDesc(code));
        QVERIFY(listener.Active());
        QVERIFY(!listener.Polling());
        QVERIFY(!listener.Timer1->isActive());

        // Resumed while the cause stays, it halts again for the same reason.
        listener.Resume();
        QVERIFY(listener.Polling());
        QVERIFY(NextTick(listener));
        QCOMPARE(halted.count(), 2);
        QCOMPARE(HaltOf(halted).Code, code);
    }

    void resumeListensOnceThePortIsFree()
    {
        auto other = std::make_unique<TTCPBlockSocket>();
        other->BindAnyPort(Loopback.toStdString());
        other->Listen();
        const int port = other->GetLocalSinPort();
        TListener listener;
        QSignalSpy halted(&listener, &TListener::Halted);
        QSignalSpy idle(&listener, &TListener::Idle);
        listener.Start(Loopback, QString::number(port), false);
        QVERIFY(NextTick(listener));
        QCOMPARE(halted.count(), 1);

        other.reset();
        listener.Resume();
        QVERIFY(NextTick(listener));
        QCOMPARE(halted.count(), 1);
        QCOMPARE(idle.count(), 1);
        QCOMPARE(listener.Port(), port);
        QCOMPARE(Client(port)->LastError(), 0);
    }

    void oneAcceptPerTickHandsOverASession()
    {
        TListener listener;
        TTaker taker(listener);
        QSignalSpy accepted(&listener, &TListener::Accepted);
        QSignalSpy idle(&listener, &TListener::Idle);
        listener.Start(Loopback, QString(), true);
        QVERIFY(NextTick(listener));
        listener.Hold(true);
        const auto first = Client(listener.Port());
        const auto second = Client(listener.Port());
        QCOMPARE(first->LastError(), 0);
        QCOMPARE(second->LastError(), 0);
        // Held, both wait in the backlog however many ticks go by.
        QVERIFY(NextTick(listener));
        QVERIFY(NextTick(listener));
        QCOMPARE(accepted.count(), 0);

        listener.Hold(false);
        idle.clear();
        QVERIFY(NextTick(listener));
        QCOMPARE(accepted.count(), 1);
        QVERIFY(NextTick(listener));
        QCOMPARE(accepted.count(), 2);
        QVERIFY(NextTick(listener));
        QCOMPARE(accepted.count(), 2);
        QCOMPARE(idle.count(), 1);

        // Each session holds its connection, named by the accept.
        QCOMPARE(taker.Sessions.size(), std::size_t(2));
        QCOMPARE(accepted.at(0).at(2).toString(), Loopback);
        QCOMPARE(accepted.at(0).at(3).toInt(), first->GetLocalSinPort());
        QCOMPARE(taker.Sessions[0]->Peer(), QStringLiteral("127.0.0.1:%1").arg(first->GetLocalSinPort()));
        QVERIFY(taker.Sessions[0]->Polling());
        first->SendString("over\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(RenderLine(taker.Sessions[0]->Transcript().At(taker.Sessions[0]->Transcript().Size() - 1)),
                                  QStringLiteral(" >over"), 5000);
    }

    void aSessionNobodyTakesIsClosed()
    {
        TListener listener;
        QSignalSpy accepted(&listener, &TListener::Accepted);
        listener.Start(Loopback, QString(), true);
        const auto client = Client(listener.Port());
        QTRY_COMPARE_WITH_TIMEOUT(accepted.count(), 1, 5000);
        QVERIFY(!listener.TakeAccepted());
        // The client finds the connection closed.
        client->RecvPacket(2000);
        QCOMPARE(client->LastError(), wsa::ConnReset);
    }

    // The loopback test's accept waits until its own connect has been told.
    void acceptWaitsWhileASessionConnects()
    {
        TListener listener;
        TTaker taker(listener);
        listener.Start(Loopback, QString(), true);
        TSession outgoing;
        QSignalSpy finished(&outgoing, &TSession::ConnectFinished);
        int finishedAtAccept = -1;
        connect(&listener, &TListener::Accepted, this, [&] {
            if (finishedAtAccept < 0)
                finishedAtAccept = int(finished.count());
        });
        // Asleep, the listener is woken by another connection that waits,
        // and would take it at once.
        QVERIFY(NextTick(listener));
        const auto early = Client(listener.Port());
        QCOMPARE(early->LastError(), 0);
        outgoing.Open(QStringLiteral("localhost"), QString::number(listener.Port()));
        listener.HoldWhileConnecting(&outgoing);
        QTRY_COMPARE_WITH_TIMEOUT(taker.Sessions.size(), std::size_t(2), 5000);
        QCOMPARE(finishedAtAccept, 1);
    }

    // At the descriptor reserve accepting halts before taking the
    // connection, and resumes by itself once one fits again.
    void reserveHaltsAndResumesByItself()
    {
        TListener listener;
        TTaker taker(listener);
        QSignalSpy halted(&listener, &TListener::Halted);
        listener.Start(Loopback, QString(), true);
        QVERIFY(NextTick(listener));
        std::unique_ptr<TTCPBlockSocket> client;
        {
            ReserveReached tight;
            QVERIFY(tight.Applied());
            client = Client(listener.Port());
            QCOMPARE(client->LastError(), 0);
            QTRY_COMPARE_WITH_TIMEOUT(halted.count(), 1, 5000);
            QCOMPARE(HaltOf(halted).Code, wsa::TooManyFiles);
            QCOMPARE(HaltOf(halted).Desc, std::string("Too many open files"));
            QVERIFY(!listener.Polling());
            QVERIFY(taker.Sessions.empty());
            QVERIFY(listener.Timer2->isActive());
            // Still no room: it stays halted, with no second report.
            QSignalSpy look(listener.Timer2, &QTimer::timeout);
            QVERIFY(look.wait(3000));
            QCOMPARE(halted.count(), 1);
            QVERIFY(!listener.Polling());
        }
        QTRY_COMPARE_WITH_TIMEOUT(taker.Sessions.size(), std::size_t(1), 5000);
        QVERIFY(listener.Polling());
        QVERIFY(!listener.Timer2->isActive());
    }

    void tlsIdentityIsShownAndTrustedBySelf()
    {
        TServerIdentity::Shared().UseFiles({}, {});
        TListener listener;
        TTaker taker(listener);
        QSignalSpy reported(&listener, &TListener::Reported);
        QVERIFY(listener.Start(Loopback, QString(), true, true));
        QVERIFY(listener.Identity());
        QVERIFY(!reported.isEmpty());
        for (const QList<QVariant> &args : reported)
            QCOMPARE(args.at(1).value<TStatus>(), TStatus::Action);

        TLinkTLS tls;
        QVERIFY(!listener.SelfTLS(tls).Failed());
        QVERIFY(tls.On && tls.Verify && tls.Context);
        TSession outgoing;
        QSignalSpy finished(&outgoing, &TSession::ConnectFinished);
        outgoing.Open(QStringLiteral("localhost"), QString::number(listener.Port()), tls);
        QVERIFY(finished.wait(5000));
        QVERIFY(!finished.last().at(0).value<TError>().Failed());
        QTRY_COMPARE_WITH_TIMEOUT(taker.Sessions.size(), std::size_t(1), 5000);
    }

    // Without its certificate a TLS start fails at once, saying why, and a
    // listener already running keeps listening as it was.
    void unusableIdentityKeepsTheRunningListener()
    {
        TListener listener;
        QVERIFY(listener.Start(Loopback, QString(), true));
        const int port = listener.Port();
        QTemporaryDir empty;
        TServerIdentity::Shared().UseFiles(empty.filePath(QStringLiteral("none.pem")),
                                           empty.filePath(QStringLiteral("none.key")));
        QSignalSpy reported(&listener, &TListener::Reported);
        QVERIFY(!listener.Start(Loopback, QString(), true, true));
        TServerIdentity::Shared().UseFiles({}, {});
        QCOMPARE(reported.count(), 1);
        QCOMPARE(reported.at(0).at(1).value<TStatus>(), TStatus::Error);
        QVERIFY(reported.at(0).at(0).toString().startsWith(QLatin1Char('E')));
        QVERIFY(listener.Active());
        QVERIFY(!listener.Identity());
        QCOMPARE(listener.Port(), port);
        QCOMPARE(Client(port)->LastError(), 0);
    }
};

int main(int argc, char **argv)
{
    // The self-signed identity goes to a folder of the test's own, never the
    // user's; set before anything asks where the program keeps its data.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QCoreApplication application(argc, argv);
    TestListenerCore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_listener_core.moc"
