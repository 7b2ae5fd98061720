// A connection's life told by the session alone: from connecting to open,
// the peer's orderly end and its reset, a halt and the resume after it, the
// line that arrives without an end, a flood served in slices, the
// transcript's bound, Close with bytes still queued, and Reconnect. What a
// window would show is read from the session's signals, its transcript and
// its row in the list of connections.

#include "sessionlife.h"
#include "socketlink.h"
#include "wsaerrors.h"

#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace life;

namespace {

// A line long enough that a few of them fill what the kernel takes.
QString LongLine(int AIndex)
{
    const QString head = QStringLiteral("%1:").arg(AIndex, 6, 10, QLatin1Char('0'));
    return head + QString(32767 - head.size(), QLatin1Char('q'));
}

bool Send(TSession &ASession, const QString &AText, TLineEnd AEnd = TLineEnd::CRLF)
{
    int column = 0;
    return ASession.SendLine(AText, {false, AEnd}, column);
}

// An accepted session whose peer takes next to nothing, both in the kernel:
// long lines sent until AWaiting bytes of them wait in its queue. ASent:
// what they are on the wire.
std::unique_ptr<TWatched> Backlogged(TLoopListener &AListener, TPeer &APeer, qint64 AWaiting, std::string &ASent)
{
    std::unique_ptr<TWatched> watched = Accepted(AListener, APeer, 1);
    if (!watched)
        return nullptr;
    TSession &session = watched->Session;
    const int small = 4096;
    ::setsockopt(static_cast<int>(session.Socket()->Socket()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (int i = 0; i < 1000 && session.Link()->Queued() < AWaiting; ++i) {
        const QString text = LongLine(i);
        if (!Send(session, text))
            return nullptr;
        ASent += text.toStdString() + "\r\n";
    }
    return session.Link()->Queued() >= AWaiting ? std::move(watched) : nullptr;
}

// The received bytes the transcript holds, as they came.
std::string Reassembled(const TSession &ASession)
{
    std::string all;
    ASession.Transcript().ForEachReceived([&](QByteArrayView ABytes) {
        all.append(ABytes.data(), static_cast<std::size_t>(ABytes.size()));
        return true;
    });
    return all;
}

const QString Undelivered = QStringLiteral("^E10054: Connection reset by peer; ([\\d,.\\s\u00a0\u202f]+) bytes not delivered$");

} // namespace

class TestSessionLife : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<TStatus>(); }

    // Connecting, open, lines both ways, closed: the states, the reports
    // and the row as the list shows them.
    void statesThroughALife()
    {
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Dialled(listener, peer);
        QVERIFY(watched);
        TSession &session = watched->Session;
        QCOMPARE(watched->Events.value(0), QStringLiteral("connecting"));
        QTRY_COMPARE_WITH_TIMEOUT(session.State(), TSession::TState::Open, 5000);
        QCOMPARE(watched->Events, (QStringList{QStringLiteral("connecting"), QStringLiteral("connect finished 0")}));
        const QString where = QStringLiteral("127.0.0.1:") + QString::fromStdString(listener.Port());
        QCOMPARE(watched->Reports, QStringList{QStringLiteral("0:Connected to ") + where});
        QVERIFY(session.Polling());
        QCOMPARE(watched->RowState(), QStringLiteral("Open"));
        QCOMPARE(watched->Row().PeerPort, QString::fromStdString(listener.Port()).toInt());

        QVERIFY(peer.Send("abc\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watched->Last(), QStringLiteral(" >abc"), 5000);
        QCOMPARE(watched->Incoming(), QStringList{QStringLiteral("Incomming message:  >abc")});
        QVERIFY(Send(session, QStringLiteral("hello")));
        QCOMPARE(watched->Reports.last(), QStringLiteral("2:Sent hello"));
        QCOMPARE(peer.Read(7), std::string("hello\r\n"));
        QCOMPARE(watched->Lines(), (QStringList{QStringLiteral("Messages:"), QStringLiteral(" >abc"),
                                                QStringLiteral(" <hello")}));
        QCOMPARE(watched->Row().BytesIn, 5);
        QCOMPARE(watched->Row().LinesIn, 1);
        QCOMPARE(watched->Row().BytesOut, 7);
        QCOMPARE(watched->Row().LinesOut, 1);

        session.Close();
        QTRY_COMPARE_WITH_TIMEOUT(watched->Events.last(), QStringLiteral("finished 0"), 5000);
        QCOMPARE(session.State(), TSession::TState::Closed);
        QCOMPARE(watched->RowState(), QStringLiteral("Closed"));
        QVERIFY(!session.Polling());
        QVERIFY(watched->Halts.isEmpty());
        peer.Read(1);
        QVERIFY(peer.Ended);
    }

    // The peer has said all it will say. Ended in order, it still listens:
    // what is queued keeps leaving and the session still sends. Reset, the
    // queue is dropped and the halt tells how much of it never arrived.
    void peerEnds_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("orderly end") << false;
        QTest::newRow("reset") << true;
    }
    void peerEnds()
    {
        QFETCH(bool, reset);
        TLoopListener listener;
        TPeer peer;
        std::string accepted;
        std::unique_ptr<TWatched> watched = Backlogged(listener, peer, 1, accepted);
        QVERIFY(watched);
        TSession &session = watched->Session;
        const qint64 waiting = session.Link()->Queued();

        if (!reset) {
            QVERIFY(peer.EndSending());
            QTRY_COMPARE_WITH_TIMEOUT(session.State(), TSession::TState::Ended, 5000);
            QVERIFY(watched->Reports.contains(QStringLiteral("2:Connection closed by peer")));
            QCOMPARE(watched->Last(), QStringLiteral(" >"));
            QCOMPARE(watched->RowState(), QStringLiteral("Closed by peer"));
            QVERIFY(watched->Events.contains(QStringLiteral("peer ended")));
            QVERIFY(!watched->Events.contains(QStringLiteral("sending ended")));
            QVERIFY(!session.Polling());
            QVERIFY(Send(session, QStringLiteral("after the end")));
            accepted += "after the end\r\n";
            QVERIFY(peer.Read(accepted.size(), 60000) == accepted);
            QTRY_COMPARE_WITH_TIMEOUT(session.Link()->Queued(), 0, 5000);
            QVERIFY(watched->Halts.isEmpty());
            QCOMPARE(session.Socket()->LastError(), 0);
            return;
        }
        peer.Reset();
        QTRY_VERIFY_WITH_TIMEOUT(!watched->Halts.isEmpty(), 5000);
        QCOMPARE(watched->HaltCodes.first(), wsa::ConnReset);
        const QRegularExpressionMatch match = QRegularExpression(Undelivered).match(watched->Halts.first());
        QVERIFY2(match.hasMatch(), qPrintable(watched->Halts.first()));
        QCOMPARE(QLocale().toLongLong(match.captured(1)), watched->Undelivered);
        QVERIFY(watched->Undelivered > 0);
        QVERIFY(watched->Undelivered <= waiting);
        QTRY_VERIFY_WITH_TIMEOUT(watched->Events.contains(QStringLiteral("sending ended")), 5000);
        QVERIFY(!session.Polling());
        QVERIFY(!session.Link()->CanSend());
        QVERIFY(!Send(session, QStringLiteral("too late")));
        QVERIFY2(watched->Reports.last().startsWith(QStringLiteral("1:E")), qPrintable(watched->Reports.last()));
        QCOMPARE(watched->Exchanged().filter(QStringLiteral("too late")), QStringList());
    }

    // A reset already there when a line is sent: the line shows as sent,
    // then the halt names its bytes as lost; halted, not ended.
    void resetBeforeASend()
    {
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Accepted(listener, peer);
        QVERIFY(watched);
        TSession &session = watched->Session;
        peer.Reset();
        // Until the reset is here, without turning the event loop.
        pollfd ready{static_cast<int>(session.Socket()->Socket()), POLLIN, 0};
        QCOMPARE(::poll(&ready, 1, 5000), 1);

        QVERIFY(Send(session, QStringLiteral("too late")));
        QCOMPARE(watched->Last(), QStringLiteral(" <too late"));
        QCOMPARE(watched->Reports.last(), QStringLiteral("2:Sent too late"));
        QTRY_COMPARE_WITH_TIMEOUT(watched->Halts,
                                  QStringList{QStringLiteral("E10054: Connection reset by peer; 10 bytes not delivered")},
                                  5000);
        QVERIFY(!session.Polling());
        // Halted, not closed: no end line and no close report follow.
        QTest::qWait(300);
        QCOMPARE(watched->Last(), QStringLiteral(" <too late"));
        QVERIFY(!watched->Reports.contains(QStringLiteral("2:Connection closed by peer")));
    }

    // A send that fails halts the session with the error and the bytes it
    // lost; Resume reads again, and what comes next is shown.
    void haltOnASocketErrorThenResume()
    {
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Accepted(listener, peer);
        QVERIFY(watched);
        TSession &session = watched->Session;
        // This side can no longer send; receiving still works.
        ::shutdown(static_cast<int>(session.Socket()->Socket()), SHUT_WR);
        QVERIFY(Send(session, QStringLiteral("lost")));
        QCOMPARE(watched->Last(), QStringLiteral(" <lost"));
        QTRY_COMPARE_WITH_TIMEOUT(watched->Halts,
                                  QStringList{QStringLiteral("E10054: Connection reset by peer; 6 bytes not delivered")},
                                  5000);
        QCOMPARE(session.State(), TSession::TState::Halted);
        QCOMPARE(watched->RowState(), QStringLiteral("Halted (E10054)"));
        QVERIFY(!session.Polling());

        session.Resume();
        QVERIFY(session.Polling());
        QCOMPARE(session.State(), TSession::TState::Open);
        QCOMPARE(watched->RowState(), QStringLiteral("Open"));
        QCOMPARE(session.Tick(), TSession::TTick::Quiet);
        QVERIFY(peer.Send("after\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watched->Last(), QStringLiteral(" >after"), 5000);
        QCOMPARE(watched->Halts.size(), 1);
    }

    // Bytes with no line end become a line after a second of silence, each
    // reported once, when final; what follows starts a fresh line.
    void unendedLine_data()
    {
        QTest::addColumn<std::string>("wire");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("alone") << std::string("abc") << QStringList{QStringLiteral("]>abc")};
        QTest::newRow("after a line") << std::string("one\r\ntwo")
                                      << QStringList{QStringLiteral(" >one"), QStringLiteral("]>two")};
        QTest::newRow("after lines") << std::string("1\n2\r3\r\n4\n\r5")
                                     << QStringList{QStringLiteral(" >1"), QStringLiteral(" >2"), QStringLiteral(" >3"),
                                                    QStringLiteral(" >4"), QStringLiteral("]>5")};
        // Past the longest line, its head is a row of its own at once.
        const std::size_t longest = TTCPBlockSocket::MaxLineLength;
        QTest::newRow("past the longest line")
            << std::string(longest + 10, 'x')
            << QStringList{QStringLiteral("]>") + QString(qsizetype(longest), QLatin1Char('x')),
                           QStringLiteral("]>xxxxxxxxxx")};
    }
    void unendedLine()
    {
        QFETCH(std::string, wire);
        QFETCH(QStringList, shown);
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Accepted(listener, peer);
        QVERIFY(watched);
        TSession &session = watched->Session;
        QVERIFY(peer.Send(wire));
        QTRY_VERIFY_WITH_TIMEOUT(!session.Transcript().HasOpen() && watched->Exchanged() == shown, 10000);
        // Each reported once, as the status tells a line: bounded.
        QStringList reports;
        for (const QString &line : shown)
            reports << QStringLiteral("Incomming message: ") + BoundedText(line);
        QCOMPARE(watched->Incoming(), reports);
        QVERIFY(session.Polling());
        QCOMPARE(session.Socket()->LastError(), 0);

        QVERIFY(peer.Send("next\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watched->Last(), QStringLiteral(" >next"), 5000);
        QCOMPARE(watched->Exchanged().size(), shown.size() + 1);
    }

    // A line typed slowly stays one row: it shows open as it grows, changed
    // in place, unreported, and ends there with one report.
    void trickledLineGrowsInPlace()
    {
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Accepted(listener, peer);
        QVERIFY(watched);
        TSession &session = watched->Session;
        const qint64 addedBefore = watched->Added;
        const std::string text = "abcdefgh";
        for (std::size_t i = 0; i < text.size(); ++i) {
            QElapsedTimer clock;
            clock.start();
            QVERIFY(peer.Send(text.substr(i, 1)));
            const QString sofar = QStringLiteral("]>") + QString::fromStdString(text.substr(0, i + 1));
            QTRY_COMPARE_WITH_TIMEOUT(watched->Last(), sofar, 700);
            QVERIFY(session.Transcript().HasOpen());
            QCOMPARE(watched->Lines().size(), 2); // the heading, and the one open row
            QCOMPARE(watched->Incoming(), QStringList());
            // Paced below the line wait, so that only the growing shows.
            QTest::qWait(static_cast<int>(std::max<qint64>(0, 250 - clock.elapsed())));
        }
        QVERIFY(peer.Send("\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!session.Transcript().HasOpen(), 5000);
        QCOMPARE(watched->Lines(), (QStringList{QStringLiteral("Messages:"), QStringLiteral(" >abcdefgh")}));
        QCOMPARE(watched->Incoming(), QStringList{QStringLiteral("Incomming message:  >abcdefgh")});
        // One row added, every change to that row.
        QCOMPARE(watched->Added - addedBefore, 1);
        QVERIFY(!watched->ChangedRows.isEmpty());
        QCOMPARE(watched->ChangedRows.count(1), watched->ChangedRows.size());
        QCOMPARE(watched->Row().LinesIn, 1);
        QCOMPARE(watched->Row().BytesIn, 10);
    }

    // A byte every 300 ms: within the bound (the wait restarting with each
    // byte) one line; past a shortened bound, what came is a line of its
    // own, the rest another. Each row is reported once, when final.
    void trickleWithoutLineEnd_data()
    {
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("rows");
        QTest::newRow("within the bound") << TSocketLink::UnendedBoundMs() << 7 << 1;
        QTest::newRow("past the bound") << 2000 << 10 << 2;
    }
    void trickleWithoutLineEnd()
    {
        QFETCH(int, boundMs);
        QFETCH(int, count);
        QFETCH(int, rows);
        const int defaultBound = TSocketLink::UnendedBoundMs();
        TSocketLink::SetUnendedBoundMs(boundMs);
        const auto restore = qScopeGuard([defaultBound] { TSocketLink::SetUnendedBoundMs(defaultBound); });
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Accepted(listener, peer);
        QVERIFY(watched);
        TSession &session = watched->Session;

        std::string sent;
        for (int i = 0; i < count; ++i)
            sent += static_cast<char>('a' + i);
        int next = 0;
        QTimer trickle;
        trickle.setInterval(300);
        QObject::connect(&trickle, &QTimer::timeout, &trickle, [&] {
            if (next < count)
                peer.Send(sent.substr(static_cast<std::size_t>(next++), 1));
        });
        peer.Send(sent.substr(0, 1));
        next = 1;
        trickle.start();
        QTRY_VERIFY_WITH_TIMEOUT(next == count, 15000);
        trickle.stop();

        const auto joined = [&] {
            QString all;
            for (const QString &line : watched->Exchanged()) {
                if (!line.startsWith(QLatin1String("]>")))
                    return QStringLiteral("unexpected line: ") + line;
                all += line.mid(2);
            }
            return all;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!session.Transcript().HasOpen() && joined() == QString::fromStdString(sent), 10000);
        QCOMPARE(watched->Exchanged().size(), rows);
        QStringList reports;
        for (const QString &line : watched->Exchanged())
            reports << QStringLiteral("Incomming message: ") + line;
        QCOMPARE(watched->Incoming(), reports);
        QVERIFY(session.Polling());
    }

    // A flood is handed out in bounded slices, a turn of the event loop
    // each: another session's line comes while the flood is still being
    // shown, and the flooded one still sends.
    void floodInSlices()
    {
        TLoopListener floodListener;
        TLoopListener otherListener;
        TPeer flooder;
        TPeer otherPeer;
        std::unique_ptr<TWatched> flooded = Accepted(floodListener, flooder);
        std::unique_ptr<TWatched> other = Accepted(otherListener, otherPeer);
        QVERIFY(flooded && other);
        std::vector<std::size_t> slices;
        QObject::connect(flooded->Session.Link(), &TSocketLink::Received, flooded->Session.Link(),
                         [&slices](const std::vector<TReceived> &AItems) { slices.push_back(AItems.size()); });

        constexpr int lines = 60000;
        std::string sent;
        for (int i = 0; i < lines; ++i)
            sent += "flood " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.') + "\r\n";
        std::atomic<bool> allSent{false};
        std::jthread sender([&] {
            flooder.Send(sent);
            allSent = true;
        });

        QTRY_VERIFY_WITH_TIMEOUT(flooded->Row().LinesIn > 1000, 10000);
        QVERIFY(otherPeer.Send("ping\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(other->Last(), QStringLiteral(" >ping"), 5000);
        const qint64 shownAtPing = flooded->Row().LinesIn;
        QVERIFY(Send(flooded->Session, QStringLiteral("answer")));
        QCOMPARE(flooder.Read(8), std::string("answer\r\n"));

        QTRY_VERIFY_WITH_TIMEOUT(allSent.load(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(flooded->Row().LinesIn, qint64(lines), 60000);
        QVERIFY2(shownAtPing < lines, qPrintable(QString::number(shownAtPing)));
        QVERIFY(slices.size() > 1);
        QVERIFY2(*std::max_element(slices.begin(), slices.end()) <= TSocketLink::ItemsPerTurn,
                 qPrintable(QString::number(*std::max_element(slices.begin(), slices.end()))));
        QVERIFY(Reassembled(flooded->Session) == sent);
        QCOMPARE(flooded->Incoming().size(), lines);
        QVERIFY(flooded->Halts.isEmpty());
        QVERIFY(flooded->Session.Polling());
    }

    // Past its bound the transcript drops its oldest lines, and the session
    // tells how many went with the lines that pushed them out.
    void boundDropsTheOldestAndTellsHowMany()
    {
        constexpr int cap = TSession::MaxTranscriptLines;
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Accepted(listener, peer);
        QVERIFY(watched);
        const TTranscript &transcript = watched->Session.Transcript();
        {
            std::jthread fill([&] { peer.Send(NumberedLines("fill", 0, cap)); });
            QTRY_COMPARE_WITH_TIMEOUT(RenderLine(transcript.At(transcript.Size() - 1)),
                                      QStringLiteral(" >fill %1").arg(cap - 1), 60000);
        }
        // The heading went to make room.
        QCOMPARE(watched->Dropped, 1);
        {
            std::jthread more([&] { peer.Send(NumberedLines("more", 0, 3000)); });
            QTRY_COMPARE_WITH_TIMEOUT(RenderLine(transcript.At(transcript.Size() - 1)), QStringLiteral(" >more 2999"),
                                      20000);
        }
        QCOMPARE(watched->Dropped, 3001);
        QCOMPARE(transcript.DroppedLines(), 3001);
        QCOMPARE(transcript.Size(), cap);
        QCOMPARE(RenderLine(transcript.At(0)), QStringLiteral(" >fill 3000"));
        QCOMPARE(watched->Added - watched->Dropped, qint64(cap) - 1);
    }

    // Closed with bytes queued: a reading peer gets them all, then the end;
    // one that never reads gets what the kernel took, and Finished counts
    // what the linger left behind.
    void closeWithBytesQueued_data()
    {
        QTest::addColumn<bool>("peerReads");
        QTest::newRow("the peer reads") << true;
        QTest::newRow("the peer never reads") << false;
    }
    void closeWithBytesQueued()
    {
        QFETCH(bool, peerReads);
        TLoopListener listener;
        TPeer peer;
        std::string accepted;
        std::unique_ptr<TWatched> watched = Backlogged(listener, peer, 100000, accepted);
        QVERIFY(watched);
        TSession &session = watched->Session;

        session.Close();
        QCOMPARE(session.State(), TSession::TState::Closed);
        QCOMPARE(watched->RowState(), QStringLiteral("Closed"));
        if (peerReads) {
            QVERIFY(peer.Read(accepted.size() + 1, 20000) == accepted);
            QVERIFY(peer.Ended);
            QTRY_COMPARE_WITH_TIMEOUT(watched->Events.filter(QStringLiteral("finished")),
                                      QStringList{QStringLiteral("finished 0")}, 5000);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(watched->Events.filter(QStringLiteral("finished")).size(), 1, 5000);
        const qint64 left = watched->Events.filter(QStringLiteral("finished")).first().mid(9).toLongLong();
        QVERIFY2(left > 0, qPrintable(watched->Events.join(QLatin1Char('|'))));
        const std::string got = peer.Read(accepted.size() + 1, 20000);
        QVERIFY(peer.Ended);
        QCOMPARE(got.size() + static_cast<std::size_t>(left), accepted.size());
        QVERIFY(accepted.compare(0, got.size(), got) == 0);
    }

    // An outgoing session that ended connects again to the same place, the
    // transcript kept; one still open is left alone.
    void reconnectAfterTheEnd_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("the peer ended") << false;
        QTest::newRow("the peer reset") << true;
    }
    void reconnectAfterTheEnd()
    {
        QFETCH(bool, reset);
        TLoopListener listener;
        TPeer peer;
        std::unique_ptr<TWatched> watched = Dialled(listener, peer);
        QVERIFY(watched);
        TSession &session = watched->Session;
        QTRY_COMPARE_WITH_TIMEOUT(session.State(), TSession::TState::Open, 5000);
        QVERIFY(!session.CanReconnect());
        session.Reconnect();
        QCOMPARE(watched->Reports.last(), QStringLiteral("1:Reconnect: the connection is still open"));
        QCOMPARE(session.State(), TSession::TState::Open);

        QVERIFY(peer.Send("first\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watched->Last(), QStringLiteral(" >first"), 5000);
        if (reset)
            peer.Reset();
        else
            peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(session.CanReconnect(), 5000);
        QVERIFY(!session.Polling());

        const QString where = QStringLiteral("127.0.0.1:") + QString::fromStdString(listener.Port());
        session.Reconnect();
        QCOMPARE(watched->Events.filter(QStringLiteral("connecting")).size(), 2);
        QCOMPARE(watched->Last(), QStringLiteral("Connecting to %1 again").arg(where));
        QCOMPARE(watched->Reports.last(), QStringLiteral("2:Connecting to ") + where);
        QCOMPARE(watched->RowState(), QStringLiteral("Connecting"));
        TPeer again;
        again.Take(listener.Accept());
        QVERIFY(again.Valid());
        QTRY_COMPARE_WITH_TIMEOUT(session.State(), TSession::TState::Open, 5000);
        QCOMPARE(watched->Events.filter(QStringLiteral("connect finished 0")).size(), 2);
        QCOMPARE(watched->RowState(), QStringLiteral("Open"));
        QVERIFY(session.Polling());
        QVERIFY(watched->Lines().contains(QStringLiteral(" >first")));
        QVERIFY(Send(session, QStringLiteral("again")));
        QCOMPARE(again.Read(7), std::string("again\r\n"));
        QVERIFY(again.Send("second\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watched->Last(), QStringLiteral(" >second"), 5000);
    }
};

QTEST_GUILESS_MAIN(TestSessionLife)
#include "tst_session_life.moc"
