// The line still arriving, through a real loopback connection and the
// socket link: shown as it grows, handed out once, at its end, after a
// second of silence since its last byte, or at the bound on its wait.

#include "linkpair.h"

#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <array>
#include <memory>

namespace {

// Each of AShown is a longer start of the next, the last a start of AFull.
bool GrowsTowards(const std::vector<std::string> &AShown, const std::string &AFull)
{
    for (std::size_t i = 0; i < AShown.size(); ++i) {
        const std::string &next = i + 1 < AShown.size() ? AShown[i + 1] : AFull;
        if (AShown[i].empty() || !next.starts_with(AShown[i]) || (i + 1 < AShown.size() && next == AShown[i]))
            return false;
    }
    return true;
}

std::string Joined(const std::vector<TReceived> &AItems)
{
    std::string all;
    for (const TReceived &item : AItems)
        all += item.Bytes;
    return all;
}

enum class TEnding { LineEnd, Silence, Close };

} // namespace

Q_DECLARE_METATYPE(TEnding)
Q_DECLARE_METATYPE(TReceived::TKind)
Q_DECLARE_METATYPE(TLineEnd)

class TestSocketLink : public QObject {
    Q_OBJECT
private slots:
    // A byte every 250 ms: the line stays open, shown as it grows, until it
    // ends; the item that ends it holds all of it.
    void openLine_data()
    {
        QTest::addColumn<TEnding>("ending");
        QTest::addColumn<TReceived::TKind>("kind");
        QTest::addColumn<TLineEnd>("end");
        QTest::newRow("line end") << TEnding::LineEnd << TReceived::TKind::Line << TLineEnd::CRLF;
        QTest::newRow("silence") << TEnding::Silence << TReceived::TKind::Piece << TLineEnd::None;
        QTest::newRow("peer's close") << TEnding::Close << TReceived::TKind::Piece << TLineEnd::None;
    }
    void openLine()
    {
        QFETCH(TEnding, ending);
        QFETCH(TReceived::TKind, kind);
        QFETCH(TLineEnd, end);
        TConnection connection;
        QVERIFY(connection.Open());

        const std::string text = "abcde";
        qint64 lastSent = 0;
        for (const char c : text) {
            QVERIFY(connection.Send(std::string(1, c)));
            lastSent = connection.Clock.elapsed();
            QTest::qWait(250);
        }
        // Over a second since the first byte, never one since the last.
        QVERIFY(connection.Items.empty());
        QVERIFY(!connection.Grown.empty());
        QVERIFY(GrowsTowards(connection.Grown, text));
        QTRY_COMPARE_WITH_TIMEOUT(connection.Grown.back(), text, 1000);
        const std::size_t shown = connection.Grown.size();

        switch (ending) {
        case TEnding::LineEnd:
            QVERIFY(connection.Send("\r\n"));
            break;
        case TEnding::Silence:
            break;
        case TEnding::Close:
            connection.Peer.CloseSocket();
            break;
        }
        QTRY_COMPARE_WITH_TIMEOUT(connection.Items.size(), std::size_t{1}, 5000);
        QCOMPARE(connection.Items[0].Kind, kind);
        QCOMPARE(connection.Items[0].Bytes, text);
        QCOMPARE(connection.Items[0].End, end);
        if (ending == TEnding::Silence)
            QVERIFY2(connection.ItemMs[0] - lastSent >= TSocketLink::UnendedMs,
                     qPrintable(QString::number(connection.ItemMs[0] - lastSent)));
        QCOMPARE(connection.Closed, ending == TEnding::Close);
        // Nothing more is shown of a line that ended.
        QTest::qWait(2 * TSocketLink::OpenShowMs);
        QCOMPARE(connection.Grown.size(), shown);
    }

    // Every connection has a link: its timers are no objects of their own,
    // and an open line still times out as it should (openLine).
    void holdsNoTimerObjects()
    {
        TConnection connection;
        QVERIFY(connection.Open());
        QVERIFY(connection.Send("abc"));
        QTRY_VERIFY_WITH_TIMEOUT(!connection.Grown.empty() || !connection.Items.empty(), 5000);
        QVERIFY(connection.Link->findChildren<QTimer *>().isEmpty());
    }

    // The link's owner hears each report first, without a connection, and
    // the signal's receivers after it.
    void observerHearsBeforeTheSignals()
    {
        struct TRecorder final : TSocketLink::TObserver {
            QStringList Heard;
            void OnSecured() override {}
            void OnTrustWanted() override {}
            void OnConnected() override {}
            void OnConnectFailed(const TError &) override {}
            void OnReceived(const std::vector<TReceived> &AItems) override
            {
                Heard << QStringLiteral("observer: %1 items").arg(AItems.size());
            }
            void OnGrowing(const std::string &) override {}
            void OnPeerClosed(bool, bool AReset) override
            {
                Heard << QStringLiteral("observer: peer closed, reset %1").arg(AReset);
            }
            void OnFailed(const TError &) override {}
            void OnQueueChanged(qint64) override {}
            void OnGaveUp() override {}
            void OnClosed(qint64) override { Heard << QStringLiteral("observer: closed"); }
        };
        TConnection connection;
        QVERIFY(connection.Open());
        TRecorder recorder;
        connection.Link->SetObserver(&recorder);
        TSocketLink *link = connection.Link.get();
        QObject::connect(link, &TSocketLink::Received, link, [&recorder](const std::vector<TReceived> &AItems) {
            recorder.Heard << QStringLiteral("signal: %1 items").arg(AItems.size());
        });
        QObject::connect(link, &TSocketLink::PeerClosed, link, [&recorder](bool, bool AReset) {
            recorder.Heard << QStringLiteral("signal: peer closed, reset %1").arg(AReset);
        });
        QObject::connect(link, &TSocketLink::Closed, link,
                         [&recorder] { recorder.Heard << QStringLiteral("signal: closed"); });

        QVERIFY(connection.Send("one\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.Lines(), qsizetype(1), 5000);
        connection.Peer.CloseSocket();
        QTRY_VERIFY_WITH_TIMEOUT(connection.Closed, 5000);
        link->Close();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.Heard.contains(QStringLiteral("signal: closed")), 5000);
        QCOMPARE(recorder.Heard,
                 QStringList({QStringLiteral("observer: 1 items"), QStringLiteral("signal: 1 items"),
                              QStringLiteral("observer: peer closed, reset 0"),
                              QStringLiteral("signal: peer closed, reset 0"), QStringLiteral("observer: closed"),
                              QStringLiteral("signal: closed")}));
    }

    // A peer that never lets a second pass cannot hold the line for ever:
    // at the bound, what came of it is handed out, and the rest begins a
    // line of its own.
    void boundEndsAnEndlessTrickle()
    {
        const int defaultBound = TSocketLink::UnendedBoundMs();
        TSocketLink::SetUnendedBoundMs(1500);
        const auto restore = qScopeGuard([defaultBound] { TSocketLink::SetUnendedBoundMs(defaultBound); });
        TConnection connection;
        QVERIFY(connection.Open());

        const std::string text = "abcdefghij"; // 2.25 s of bytes
        qint64 firstSent = -1;
        for (const char c : text) {
            QVERIFY(connection.Send(std::string(1, c)));
            if (firstSent < 0)
                firstSent = connection.Clock.elapsed();
            QTest::qWait(250);
        }
        QTRY_COMPARE_WITH_TIMEOUT(Joined(connection.Items), text, 5000);
        QCOMPARE(connection.Items.size(), std::size_t{2});
        for (const TReceived &item : connection.Items)
            QCOMPARE(item.Kind, TReceived::TKind::Piece);
        QVERIFY2(connection.ItemMs[0] - firstSent >= 1500, qPrintable(QString::number(connection.ItemMs[0] - firstSent)));
        QVERIFY(connection.Items[0].Bytes.size() < text.size());
    }

    // The silence is a full second: a timer that may fire a little early
    // would cut it short now and then. Lines begun at moments spread over
    // half a second meet every phase of a coarse timer's rounding.
    void silenceIsNotCutShort()
    {
        std::array<TConnection, 12> connections;
        for (TConnection &connection : connections)
            QVERIFY(connection.Open());
        std::array<qint64, 12> sent{};
        for (std::size_t i = 0; i < connections.size(); ++i) {
            QVERIFY(connections[i].Send("x"));
            sent[i] = connections[i].Clock.elapsed();
            QTest::qWait(43);
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(connections[i].Items.size(), std::size_t{1}, 5000);
            const qint64 waited = connections[i].ItemMs[0] - sent[i];
            QVERIFY2(waited >= TSocketLink::UnendedMs, qPrintable(QStringLiteral("line %1 after %2 ms").arg(i).arg(waited)));
        }
    }

    // While the link does not read (its window halted), an open line is
    // neither shown nor handed out; once reading resumes its silence is
    // waited for anew.
    void haltedLineWaitsForTheResume()
    {
        TConnection connection;
        QVERIFY(connection.Open());
        QVERIFY(connection.Send("ab"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.Grown, std::vector<std::string>{"ab"}, 5000);
        connection.Link->SetReading(false);
        QTest::qWait(TSocketLink::UnendedMs + 300);
        QVERIFY(connection.Items.empty());

        connection.Link->SetReading(true);
        const qint64 resumed = connection.Clock.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(connection.Items.size(), std::size_t{1}, 5000);
        QCOMPARE(connection.Items[0].Bytes, std::string("ab"));
        QVERIFY(connection.ItemMs[0] - resumed >= TSocketLink::UnendedMs);
        QCOMPARE(connection.Grown.size(), std::size_t{1});
    }
};

QTEST_GUILESS_MAIN(TestSocketLink)
#include "tst_socketlink.moc"
