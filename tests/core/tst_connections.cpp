// The registry of all connections and its table model, without widgets:
// ids, counts, states and what "Close finished" closes, the texts and sort
// values of every column, and how changes reach views in batches.

#include "connections.h"
#include "statustime.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTest>
#include <QTimer>

#include <memory>

#include <ctime>

// The data tables carry the state through QVariant, so its type needs a metatype, and the macro
// has to stand at global scope, outside the anonymous namespace below. QFETCH checks the fetched
// type against the type of the column.
Q_DECLARE_METATYPE(TConnectionState)

namespace {

using TIds = QList<TConnectionId>;

// The rows of dataChanged signals, as first-last pairs; every signal must
// span all columns.
QList<QPair<int, int>> ChangedRuns(const QSignalSpy &ASpy)
{
    QList<QPair<int, int>> runs;
    for (const QList<QVariant> &signal : ASpy) {
        const auto topLeft = signal.at(0).value<QModelIndex>();
        const auto bottomRight = signal.at(1).value<QModelIndex>();
        // A signal that leaves out a column turns the whole result into one pair of -1, which no
        // expected list holds, so the caller's QCOMPARE fails. Helpers that return a value cannot
        // use QVERIFY themselves.
        if (topLeft.column() != 0 || bottomRight.column() != TConnectionModel::ColumnCount - 1)
            return {{-1, -1}};
        runs.append({topLeft.row(), bottomRight.row()});
    }
    return runs;
}

// Ids in the order a proxy sorted by ASortColumn shows them.
TIds SortedIds(TConnectionModel &AModel, int AColumn)
{
    // The proxy lives just for this call and sorts by SortRole, not by the shown text. Ids are
    // read from column 0 through IdRole whatever column was sorted, so the result names rows
    // independently of where they stand in the source model.
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&AModel);
    proxy.setSortRole(TConnectionModel::SortRole);
    proxy.sort(AColumn, Qt::AscendingOrder);
    TIds ids;
    for (int i = 0; i < proxy.rowCount(); ++i)
        ids.append(proxy.index(i, 0).data(TConnectionModel::IdRole).value<TConnectionId>());
    return ids;
}

// Waits, bounded, until the registry's clock has moved on: it steps by a
// scheduler tick.
bool WaitForClockStep()
{
    // Tests that compare two activity times need a strictly later clock value, or both times could
    // be equal. False after a second without a step, so callers wrap the call in QVERIFY.
    const qint64 from = TConnectionRegistry::NowMs();
    return QTest::qWaitFor([&] { return TConnectionRegistry::NowMs() > from; }, 1000);
}

// Waits, bounded, for the model's batch to go out.
bool WaitForFlush(const TConnectionModel &AModel)
{
    // A timer that has stopped counts as a batch sent, and the wait runs the event loop that lets
    // it fire. With no batch due this returns true at once, so the signals themselves still have
    // to be compared afterwards.
    return QTest::qWaitFor([&] { return !AModel.Timer1->isActive(); }, 10 * TConnectionModel::FlushMs);
}

} // namespace

// Tests that need a registry build their own, so none depends on rows left by another. The
// registry is declared before the model that refers to it and thus dies after it;
// modelOutlivesItsRegistry turns that order round on purpose. QTest pairs a slot with the _data
// slot of the same name and runs it once per table row.
class TestConnections : public QObject {
    Q_OBJECT
private slots:
    // QTest runs this once before the other slots. The expected texts such as "1,234,567" rest on
    // this default, and a default-constructed QLocale picks it up too.
    void initTestCase()
    {
        // Group separators in the counts, whatever the machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // An id names a connection for good, while its row number shifts as others go. This test
    // follows both through removals from the middle and from the end.
    void idsAreStableAndNeverReused()
    {
        TConnectionRegistry registry;
        const TConnectionId a = registry.Add(TConnectionDirection::In, nullptr, QStringLiteral("10.0.0.1"), 1);
        const TConnectionId b = registry.Add(TConnectionDirection::In, nullptr, QStringLiteral("10.0.0.2"), 2);
        const TConnectionId c = registry.Add(TConnectionDirection::Out, nullptr, QStringLiteral("10.0.0.3"), 3);
        // Zero has to stay free: IdAt() answers 0 where there is no row. Ids rise in the order of
        // adding.
        QVERIFY(a != 0 && a < b && b < c);
        QCOMPARE(registry.Count(), 3);

        // With rows a, b, c at 0, 1, 2, taking out b moves c from row 2 to row 1. A lookup by id
        // must follow that shift, and b itself now gives -1 and no row.
        registry.Remove(b);
        QCOMPARE(registry.Count(), 2);
        QCOMPARE(registry.RowOf(a), 0);
        QCOMPARE(registry.RowOf(b), -1);
        QCOMPARE(registry.RowOf(c), 1);
        QVERIFY(!registry.Find(b));
        QCOMPARE(registry.Find(c)->PeerAddress, QStringLiteral("10.0.0.3"));
        // The row after the removed one still takes its own counts.
        registry.CountReceived(c, 5);
        QCOMPARE(registry.Find(c)->BytesIn, 5);
        QCOMPARE(registry.Find(a)->BytesIn, 0);

        // Even the newest id, once gone, is not handed out again.
        registry.Remove(c);
        // Just a is left at this point, so the new connection lands in row 1, where c was last:
        // row numbers are used again, ids are not.
        const TConnectionId d = registry.Add(TConnectionDirection::In, nullptr);
        QVERIFY(d > c);
        QCOMPARE(registry.RowOf(d), 1);
        QCOMPARE(registry.At(1).Id, d);
    }

    // A late call for a connection that has already gone must be harmless, so the setters,
    // counters and lookups are tried with ids that have no row.
    void unknownIdsAreIgnored()
    {
        TConnectionRegistry registry;
        const TConnectionId kept = registry.Add(TConnectionDirection::In, nullptr, QStringLiteral("10.0.0.1"), 1);
        // The spies start after the Add, so anything they record comes from the calls in the loop.
        QSignalSpy changed(&registry, &TConnectionRegistry::Changed);
        QSignalSpy removed(&registry, &TConnectionRegistry::RowRemoved);
        // Three kinds of unknown id: the reserved zero, the one just past the newest, and one far
        // off. A braced list in a range-for needs a single element type, hence the casts.
        for (const TConnectionId id : {TConnectionId(0), kept + 1, TConnectionId(999)}) {
            registry.CountReceived(id, 10);
            registry.CountSent(id, 10);
            registry.SetState(id, TConnectionState::Closed);
            registry.SetPeer(id, QStringLiteral("x"), 9);
            registry.SetLocalPort(id, 9);
            registry.SetTls(id, true);
            registry.Remove(id);
            QCOMPARE(registry.RowOf(id), -1);
            QVERIFY(!registry.Find(id));
            QVERIFY(!registry.Window(id));
        }
        QCOMPARE(changed.count(), 0);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(registry.Count(), 1);
        QCOMPARE(registry.Find(kept)->PeerAddress, QStringLiteral("10.0.0.1"));
    }

    // The registry watches the windows but does not own them; here the unique_ptrs do. Plain
    // QObjects stand in for widgets, since their destruction is what matters.
    void rowGoesWithItsWindow()
    {
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        // The tester follows the model's signals and checks them against its contents; in QtTest
        // mode an inconsistency, such as a row count that does not fit the announced removal,
        // fails the test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        auto first = std::make_unique<QObject>();
        auto second = std::make_unique<QObject>();
        const TConnectionId a = registry.Add(TConnectionDirection::In, first.get());
        const TConnectionId b = registry.Add(TConnectionDirection::Out, second.get());
        QCOMPARE(registry.Window(a), first.get());
        QCOMPARE(registry.Window(b), second.get());

        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // The row must go during the destruction itself: the checks follow directly, with no event
        // loop in between. Otherwise Window() could hand out a pointer to a dead object.
        first.reset();
        QCOMPARE(removed.count(), 1);
        // The arguments of rowsRemoved are parent, first and last, so at(1) is the first removed
        // row. Row 0 goes, and b moves up into it.
        QCOMPARE(removed.at(0).at(1).toInt(), 0);
        QCOMPARE(registry.Count(), 1);
        QCOMPARE(registry.RowOf(a), -1);
        QCOMPARE(model.IdAt(0), b);
        QCOMPARE(registry.Window(b), second.get());

        // A row removed by hand first is not removed again with its window.
        registry.Remove(b);
        // The count below stays at 2, one removal per connection. A second attempt for b would
        // show up as a third signal.
        second.reset();
        QCOMPARE(removed.count(), 2);
        QCOMPARE(model.rowCount(), 0);
    }

    // The direction alone picks the starting state: an accepted connection is already open, while
    // an outgoing one still has to get through.
    void newRows_data()
    {
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<TConnectionState>("state");
        QTest::newRow("incoming starts open") << false << TConnectionState::Open;
        QTest::newRow("outgoing starts connecting") << true << TConnectionState::Connecting;
    }
    void newRows()
    {
        QFETCH(bool, outgoing);
        QFETCH(TConnectionState, state);
        TConnectionRegistry registry;
        // Adding counts as activity. The time is taken before the Add and again in the check, so
        // the row's own stamp must fall between the two, ends included.
        const qint64 before = TConnectionRegistry::NowMs();
        const TConnectionId id = registry.Add(outgoing ? TConnectionDirection::Out : TConnectionDirection::In,
                                              nullptr, QStringLiteral("::1"), 12525, 40000);
        const TConnectionRow &row = *registry.Find(id);
        QCOMPARE(row.Id, id);
        QCOMPARE(row.State, state);
        QCOMPARE(row.PeerAddress, QStringLiteral("::1"));
        QCOMPARE(row.PeerPort, 12525);
        QCOMPARE(row.LocalPort, 40000);
        QCOMPARE(row.Code, 0);
        QVERIFY(!row.Tls);
        QCOMPARE(row.BytesIn + row.BytesOut + row.LinesIn + row.LinesOut, 0);
        QVERIFY(row.LastActivityMs >= before && row.LastActivityMs <= TConnectionRegistry::NowMs());
        QVERIFY(registry.Finished().isEmpty());
    }

    // Two rows, of which one takes traffic, show that counts add up and that they stay with their
    // own connection.
    void countsAddUp()
    {
        TConnectionRegistry registry;
        const TConnectionId quiet = registry.Add(TConnectionDirection::In, nullptr);
        const TConnectionId busy = registry.Add(TConnectionDirection::In, nullptr);
        const qint64 added = registry.Find(quiet)->LastActivityMs;
        // Without this step the traffic could carry the same time as the Add, and the strict
        // comparison with "added" below would fail at random.
        QVERIFY(WaitForClockStep());
        const qint64 before = TConnectionRegistry::NowMs();
        // The last argument is the number of lines and defaults to 1. Bytes in come to 10 + 12 + 5
        // + 300 = 327 and lines in to 1 + 1 + 0 + 30 = 32; bytes out to 7 + 3 = 10, with one line.
        registry.CountReceived(busy, 10);
        registry.CountReceived(busy, 12);
        registry.CountReceived(busy, 5, 0); // data that did not end a line
        registry.CountReceived(busy, 300, 30);
        registry.CountSent(busy, 7);
        registry.CountSent(busy, 3, 0);
        const qint64 after = TConnectionRegistry::NowMs();

        const TConnectionRow &row = *registry.Find(busy);
        QCOMPARE(row.BytesIn, 327);
        QCOMPARE(row.LinesIn, 32);
        QCOMPARE(row.BytesOut, 10);
        QCOMPARE(row.LinesOut, 1);
        QVERIFY(row.LastActivityMs >= before && row.LastActivityMs <= after);
        QVERIFY(row.LastActivityMs > added);
        const TConnectionRow &other = *registry.Find(quiet);
        QCOMPARE(other.BytesIn + other.BytesOut + other.LinesIn + other.LinesOut, 0);
        // Activity is kept per row, so traffic on one connection must not make a quiet one look
        // busy.
        QCOMPARE(other.LastActivityMs, added);
    }

    // "code" is what goes into SetState and "keptCode" what the row holds afterwards. They differ
    // for an open connection, where 10054 goes in and 0 remains, so that an old error does not
    // stick to a live connection.
    void statesAndFinished_data()
    {
        QTest::addColumn<TConnectionState>("state");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<int>("keptCode");
        QTest::addColumn<QString>("text");
        QTest::newRow("connecting") << TConnectionState::Connecting << 0 << false << 0 << "Connecting";
        QTest::newRow("open") << TConnectionState::Open << 0 << false << 0 << "Open";
        QTest::newRow("open drops a code") << TConnectionState::Open << 10054 << false << 0 << "Open";
        QTest::newRow("closed by peer") << TConnectionState::PeerClosed << 0 << true << 0 << "Closed by peer";
        QTest::newRow("halted") << TConnectionState::Halted << 10054 << true << 10054 << "Halted (E10054)";
        QTest::newRow("failed") << TConnectionState::Failed << 10061 << true << 10061 << "Failed (E10061)";
        QTest::newRow("timed out") << TConnectionState::Failed << 10060 << true << 10060 << "Failed (E10060)";
        QTest::newRow("closed") << TConnectionState::Closed << 0 << true << 0 << "Closed";
    }
    void statesAndFinished()
    {
        QFETCH(TConnectionState, state);
        QFETCH(int, code);
        QFETCH(bool, finished);
        QFETCH(int, keptCode);
        QFETCH(QString, text);
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        // The tested row sits between two that keep their starting states, Open and Connecting.
        // Finished() must therefore give exactly the middle id or nothing at all.
        const TConnectionId live = registry.Add(TConnectionDirection::In, nullptr);
        const TConnectionId id = registry.Add(TConnectionDirection::Out, nullptr);
        const TConnectionId connecting = registry.Add(TConnectionDirection::Out, nullptr);
        registry.SetState(id, state, code);

        QCOMPARE(IsFinished(state), finished);
        QCOMPARE(registry.Finished(), finished ? TIds{id} : TIds{});
        QCOMPARE(registry.Find(id)->State, state);
        QCOMPARE(registry.Find(id)->Code, keptCode);
        QCOMPARE(model.index(1, TConnectionModel::StateColumn).data().toString(), text);
        // The sort value is the enum's own number, so the order of the enumerators decides how the
        // column sorts; sortedByValue relies on Connecting, Open, Halted, Closed rising in that
        // order.
        QCOMPARE(model.index(1, TConnectionModel::StateColumn).data(TConnectionModel::SortRole).toInt(),
                 static_cast<int>(state));
        // The error's own words where the column has room for its code only.
        const QString tip = model.index(1, TConnectionModel::StateColumn).data(Qt::ToolTipRole).toString();
        // The tip must begin with "E10054: " when that code is kept. With a code of 0 the same
        // pattern reads "E0: ", and the tip must not begin so.
        QCOMPARE(tip.startsWith(QStringLiteral("E%1: ").arg(keptCode)), keptCode != 0);
        QVERIFY(!registry.Finished().contains(live));
        QVERIFY(!registry.Finished().contains(connecting));
    }

    // Finished() has to reflect the states of the moment, including a way back from finished to
    // live, and gives its ids in row order.
    void finishedFollowsTheStates()
    {
        TConnectionRegistry registry;
        TIds ids;
        for (int i = 0; i < 6; ++i)
            ids.append(registry.Add(i % 2 ? TConnectionDirection::Out : TConnectionDirection::In, nullptr));
        registry.SetState(ids[0], TConnectionState::Open);
        registry.SetState(ids[1], TConnectionState::Failed, 10061);
        registry.SetState(ids[2], TConnectionState::PeerClosed);
        registry.SetState(ids[3], TConnectionState::Open);
        registry.SetState(ids[4], TConnectionState::Halted, 10054);
        registry.SetState(ids[5], TConnectionState::Closed);
        // Indexes 0 and 3 are open and stay out. The other four ended in different ways: failed,
        // closed by the peer, halted and closed.
        QCOMPARE(registry.Finished(), (TIds{ids[1], ids[2], ids[4], ids[5]}));

        // A halted window the user resumes is live again.
        registry.SetState(ids[4], TConnectionState::Open);
        QCOMPARE(registry.Finished(), (TIds{ids[1], ids[2], ids[5]}));
        // What "Close finished" closed is gone from the list.
        for (const TConnectionId id : registry.Finished())
            registry.Remove(id);
        QVERIFY(registry.Finished().isEmpty());
        // The loop took out indexes 1, 2 and 5, so the open connections 0, 3 and 4 are left.
        QCOMPARE(registry.Count(), 3);
    }

    // Each entry gives a column's header, shown text, sort value and alignment. The last activity
    // has its own test below, because its text depends on the time and the zone.
    void columns_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QVariant>("sortValue");
        QTest::addColumn<bool>("right");

        QTest::newRow("direction") << int(TConnectionModel::DirectionColumn) << "Direction" << "Out TLS"
                                   << QVariant(3) << false;
        QTest::newRow("peer") << int(TConnectionModel::PeerColumn) << "Peer" << "[2001:db8::1]:65535"
                              << QVariant(PeerSortKey(QStringLiteral("2001:db8::1"), 65535)) << false;
        QTest::newRow("local port") << int(TConnectionModel::LocalPortColumn) << "Local port" << "12525"
                                    << QVariant(12525) << true;
        QTest::newRow("state") << int(TConnectionModel::StateColumn) << "State" << "Halted (E10054)"
                               << QVariant(int(TConnectionState::Halted)) << false;
        // The qint64 wrapper matters: the test compares metatypes too, and a plain int would be a
        // different type with the same value.
        QTest::newRow("bytes in") << int(TConnectionModel::BytesInColumn) << "Bytes in" << "1,234,567"
                                  << QVariant(qint64(1234567)) << true;
        // This count is above 4,294,967,295, so it survives only where the whole path from
        // CountSent to the text keeps 64 bits.
        QTest::newRow("bytes out") << int(TConnectionModel::BytesOutColumn) << "Bytes out" << "9,876,543,210"
                                   << QVariant(qint64(9876543210)) << true;
        QTest::newRow("lines in") << int(TConnectionModel::LinesInColumn) << "Lines in" << "1,000"
                                  << QVariant(qint64(1000)) << true;
        QTest::newRow("lines out") << int(TConnectionModel::LinesOutColumn) << "Lines out" << "2"
                                   << QVariant(qint64(2)) << true;
    }
    void columns()
    {
        QFETCH(int, column);
        QFETCH(QString, header);
        QFETCH(QString, shown);
        QFETCH(QVariant, sortValue);
        QFETCH(bool, right);
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        // A filler in row 0 puts the tested connection in row 1, so a model that always reads the
        // first row would be caught.
        registry.Add(TConnectionDirection::In, nullptr);
        const TConnectionId id
            = registry.Add(TConnectionDirection::Out, nullptr, QStringLiteral("2001:db8::1"), 65535, 12525);
        registry.SetTls(id, true);
        registry.SetState(id, TConnectionState::Halted, 10054);
        // The counts come in two parts: 1,233,567 + 1,000 bytes make 1,234,567, and 999 + 1 lines
        // make 1,000, the smallest number that shows a group separator.
        registry.CountReceived(id, 1234567 - 1000, 999);
        registry.CountReceived(id, 1000, 1);
        registry.CountSent(id, 9876543210, 2);

        QCOMPARE(model.columnCount(), int(TConnectionModel::ColumnCount));
        QCOMPARE(model.headerData(column, Qt::Horizontal).toString(), header);
        const QModelIndex index = model.index(1, column);
        QCOMPARE(index.data().toString(), shown);
        const QVariant sort = index.data(TConnectionModel::SortRole);
        // Numbers stay numbers: a text would sort "10" before "9".
        QCOMPARE(sort.metaType(), sortValue.metaType());
        QCOMPARE(sort, sortValue);
        QCOMPARE(index.data(TConnectionModel::IdRole).value<TConnectionId>(), id);
        const auto alignment = Qt::Alignment(index.data(Qt::TextAlignmentRole).toInt());
        QCOMPARE(alignment.testFlag(Qt::AlignRight), right);
        // The header follows the cells' alignment, so a right-aligned number has its title above
        // it.
        const auto headerAlignment = Qt::Alignment(model.headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).toInt());
        QCOMPARE(headerAlignment, alignment);
    }

    void lastActivityColumn_data()
    {
        // POSIX rules, so that no time zone files are needed.
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<int>("offset"); // seconds east of UTC; -1: by the zone's rules
        QTest::newRow("UTC") << QByteArray("UTC0") << 0;
        // POSIX gives the offset to add to local time to reach UTC, so the sign is the reverse of
        // the usual one: "-5:45" lies east, 5 * 3600 + 45 * 60 = 20700 seconds.
        QTest::newRow("a quarter hour off") << QByteArray("XPT-5:45") << 5 * 3600 + 45 * 60;
        QTest::newRow("west of UTC") << QByteArray("XNT3:30") << -(3 * 3600 + 30 * 60);
        // Summer time runs from the last Sunday in March to the last Sunday in October, so the
        // offset depends on the day the test runs. The -1 leaves the conversion to Qt instead of a
        // fixed sum.
        QTest::newRow("summer time rules") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3") << -1;
    }
    void lastActivityColumn()
    {
        QFETCH(QByteArray, zone);
        QFETCH(int, offset);
        // qgetenv gives a null array for an unset variable and an empty one for a variable set to
        // nothing, so the guard can tell which of the two to put back.
        const QByteArray oldZone = qgetenv("TZ");
        // A failing QCOMPARE returns from the slot at once. The guard still runs then, and keeps
        // the changed zone from leaking into later tests. It is made before the zone is changed.
        const auto restore = qScopeGuard([&] {
            if (oldZone.isNull())
                qunsetenv("TZ");
            else
                qputenv("TZ", oldZone);
            tzset();
        });
        qputenv("TZ", zone);
        // The C library keeps the zone it has read; tzset makes it look at the variable again,
        // here and once more in the guard.
        tzset();
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        const TConnectionId id = registry.Add(TConnectionDirection::In, nullptr);
        registry.CountReceived(id, 1);
        const qint64 ms = registry.Find(id)->LastActivityMs;
        const QModelIndex index = model.index(0, TConnectionModel::LastActivityColumn);
        QCOMPARE(model.headerData(TConnectionModel::LastActivityColumn, Qt::Horizontal).toString(),
                 QStringLiteral("Last activity"));
        // The clock the status bars show, in local time.
        const QTime local = offset == -1 ? QDateTime::fromMSecsSinceEpoch(ms).time()
                                         : QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).addSecs(offset).time();
        // The expected time is worked out apart from the model: 12:00 UTC with an offset of 20700
        // seconds is 17:45. The formatting is shared, so this checks the zone, not the format
        // itself.
        QCOMPARE(index.data().toString(), FormatStatusTime(local, QLocale()));
        // Sorting uses the full time in milliseconds. A time of day starts over at midnight and
        // would put today's early rows before yesterday's late ones.
        QCOMPARE(index.data(TConnectionModel::SortRole).metaType(), QMetaType::fromType<qint64>());
        QCOMPARE(index.data(TConnectionModel::SortRole).toLongLong(), ms);
    }

    // A port not known yet leaves its place empty rather than showing "0", whereas a byte count of
    // zero is a real value and is shown as "0".
    void unknownPortsShowNothing()
    {
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        registry.Add(TConnectionDirection::Out, nullptr, QStringLiteral("example.org"));
        QCOMPARE(model.index(0, TConnectionModel::PeerColumn).data().toString(), QStringLiteral("example.org"));
        QCOMPARE(model.index(0, TConnectionModel::LocalPortColumn).data().toString(), QString());
        QCOMPARE(model.index(0, TConnectionModel::DirectionColumn).data().toString(), QStringLiteral("Out"));
        QCOMPARE(model.index(0, TConnectionModel::BytesInColumn).data().toString(), QStringLiteral("0"));
    }

    // Port 0 means unknown and drops the colon along with the number. IPv6 addresses get brackets
    // even without a port, since their own colons would run into the port's, and brackets already
    // there are not doubled.
    void peerText_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("shown");
        QTest::newRow("IPv4") << "127.0.0.1" << 12525 << "127.0.0.1:12525";
        QTest::newRow("widest IPv4") << "255.255.255.255" << 65535 << "255.255.255.255:65535";
        QTest::newRow("IPv6 gets brackets") << "::1" << 80 << "[::1]:80";
        QTest::newRow("IPv6 in brackets already") << "[::1]" << 80 << "[::1]:80";
        QTest::newRow("name") << "example.org" << 443 << "example.org:443";
        QTest::newRow("port unknown") << "example.org" << 0 << "example.org";
        QTest::newRow("IPv6, port unknown") << "fe80::1" << 0 << "[fe80::1]";
        QTest::newRow("nothing yet") << "" << 0 << "";
    }
    void peerText()
    {
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(QString, shown);
        QCOMPARE(PeerText(address, port), shown);
    }

    // Each entry holds a pair whose first peer must sort strictly before the second.
    void peerSortKey_data()
    {
        QTest::addColumn<QString>("lowAddress");
        QTest::addColumn<int>("lowPort");
        QTest::addColumn<QString>("highAddress");
        QTest::addColumn<int>("highPort");
        QTest::newRow("last octet by value") << "10.0.0.9" << 1 << "10.0.0.10" << 1;
        QTest::newRow("first octet by value") << "9.255.255.255" << 65535 << "10.0.0.0" << 1;
        QTest::newRow("port by value") << "127.0.0.1" << 9 << "127.0.0.1" << 10;
        QTest::newRow("address before port") << "127.0.0.1" << 65535 << "127.0.0.2" << 1;
        // The kind of address outweighs everything after it: the highest IPv4 address with the
        // highest port still comes before the lowest IPv6 address with port 0.
        QTest::newRow("IPv4 before IPv6") << "255.255.255.255" << 65535 << "::" << 0;
        QTest::newRow("IPv6 by value") << "::9" << 1 << "[::a]" << 1;
        // Written out, the fourth groups are 0 and 1, and they decide. Compared as text the pair
        // would turn round, because ":" comes after "0".
        QTest::newRow("IPv6 zeros expanded") << "2001:db8::ffff" << 1 << "2001:db8:0:1::" << 1;
        QTest::newRow("IPv6 before names") << "ffff::" << 65535 << "a" << 0;
        QTest::newRow("names ignore case") << "Alpha" << 1 << "beta" << 1;
        // The high port of the shorter name must not be weighed against the second letter of the
        // longer one: the name is settled first, the port after it.
        QTest::newRow("shorter name first") << "a" << 65535 << "ab" << 1;
    }
    void peerSortKey()
    {
        QFETCH(QString, lowAddress);
        QFETCH(int, lowPort);
        QFETCH(QString, highAddress);
        QFETCH(int, highPort);
        QVERIFY(PeerSortKey(lowAddress, lowPort) < PeerSortKey(highAddress, highPort));
        QVERIFY(PeerSortKey(highAddress, highPort) > PeerSortKey(lowAddress, lowPort));
    }

    // The direction column is left out because the four rows below share one direction and would
    // all tie.
    void sortedByValue_data()
    {
        QTest::addColumn<int>("column");
        QTest::newRow("peer") << int(TConnectionModel::PeerColumn);
        QTest::newRow("local port") << int(TConnectionModel::LocalPortColumn);
        QTest::newRow("bytes in") << int(TConnectionModel::BytesInColumn);
        QTest::newRow("bytes out") << int(TConnectionModel::BytesOutColumn);
        QTest::newRow("lines in") << int(TConnectionModel::LinesInColumn);
        QTest::newRow("lines out") << int(TConnectionModel::LinesOutColumn);
        QTest::newRow("last activity") << int(TConnectionModel::LastActivityColumn);
        QTest::newRow("state") << int(TConnectionModel::StateColumn);
    }
    void sortedByValue()
    {
        QFETCH(int, column);
        // Four rows whose values sort as 9 < 10 < 100 < 1000, where text
        // would put "10" and "100" (and "1,000") before "9"; the ids are
        // added in another order.
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        const int values[] = {100, 9, 1000, 10};
        const TConnectionState states[] = {TConnectionState::Halted, TConnectionState::Connecting,
                                           TConnectionState::Closed, TConnectionState::Open};
        TIds ids;
        for (int i = 0; i < 4; ++i) {
            const int value = values[i];
            // The last octet has to stay within 255 and keep the values' order: 9, 10 and 100 stay
            // as they are, and 1000 becomes 1000 % 256 + 1000 / 256 = 232 + 3 = 235.
            const TConnectionId id = registry.Add(TConnectionDirection::Out, nullptr,
                                                  QStringLiteral("10.0.0.%1").arg(value % 256 + value / 256), value,
                                                  value);
            registry.SetState(id, states[i], 10054);
            registry.CountReceived(id, value, value);
            registry.CountSent(id, value, value);
            ids.append(id);
        }
        // Activity in the value's order, a clock step apart.
        for (const int index : {1, 3, 0, 2}) {
            QVERIFY(WaitForClockStep());
            // Zero bytes and zero lines touch the activity time alone, so the counts set above
            // keep their order. Going through indexes 1, 3, 0, 2 follows the values 9, 10, 100,
            // 1000.
            registry.CountReceived(ids[index], 0, 0);
        }
        QCOMPARE(SortedIds(model, column), (TIds{ids[1], ids[3], ids[0], ids[2]}));
    }

    // Rows are announced one by one and at once, unlike changed values, which wait for the batch.
    // A reset instead would make a view drop its selection.
    void rowsComeAndGoWithoutReset()
    {
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.SetWatched(true);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);

        TIds ids;
        for (int i = 0; i < 4; ++i)
            ids.append(registry.Add(TConnectionDirection::In, nullptr));
        QCOMPARE(inserted.count(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(inserted.at(i).at(1).toInt(), i);
            QCOMPARE(inserted.at(i).at(2).toInt(), i);
        }
        registry.Remove(ids[1]);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), 1);
        QCOMPARE(removed.at(0).at(2).toInt(), 1);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.IdAt(1), ids[2]);
        // Three rows are left, so row 3 is just past the end and gives the reserved id 0.
        QCOMPARE(model.IdAt(3), TConnectionId(0));
        QCOMPARE(reset.count(), 0);
        QCOMPARE(layout.count(), 0);
    }

    void noDataChangedBeforeTheBatch()
    {
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        TIds ids;
        for (int i = 0; i < 5; ++i)
            ids.append(registry.Add(TConnectionDirection::In, nullptr));
        // Watching starts after the rows are there and before the spies, so just the traffic below
        // is recorded.
        model.SetWatched(true);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy registryChanged(&registry, &TConnectionRegistry::Changed);

        QElapsedTimer clock;
        // The clock starts before the first change, which is what starts the timer; the time
        // measured below therefore covers the whole interval.
        clock.start();
        for (int i = 0; i < 10000; ++i)
            registry.CountReceived(ids[3], 40);
        // A flood signals once, not per line.
        QCOMPARE(registryChanged.count(), 1);
        QVERIFY(model.Timer1->isActive());
        QCoreApplication::processEvents();
        QCOMPARE(changed.count(), 0);
        // Just the notice waits for the batch. A view that asks in between already gets the
        // current count, 10,000 * 40 = 400,000.
        QCOMPARE(model.index(3, TConnectionModel::BytesInColumn).data().toString(), QStringLiteral("400,000"));

        QVERIFY(WaitForFlush(model));
        // Not before the interval.
        QVERIFY(clock.elapsed() >= TConnectionModel::FlushMs * 9 / 10);
        QCOMPARE(ChangedRuns(changed), (QList<QPair<int, int>>{{3, 3}}));
        QVERIFY(!model.Timer1->isActive());

        // Idle again: nothing more comes, and nothing runs.
        QTest::qWait(2 * TConnectionModel::FlushMs);
        QCOMPARE(changed.count(), 1);
        QVERIFY(!model.Timer1->isActive());

        // The next change starts the next batch.
        registry.CountSent(ids[0], 1);
        // The finished batch has made the registry ready to tell again: the first change after it
        // gives a second signal, where the 9,999 others of the flood gave none.
        QCOMPARE(registryChanged.count(), 2);
        QVERIFY(model.Timer1->isActive());
        QVERIFY(WaitForFlush(model));
        QCOMPARE(ChangedRuns(changed), (QList<QPair<int, int>>{{3, 3}, {0, 0}}));
    }

    // The changed rows are given out of order on purpose: 9, 0, 2, 3 must come out as the rising
    // runs 0-0, 2-3 and 9-9, with neighbours joined and gaps kept.
    void oneSignalPerRunOfChangedRows_data()
    {
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QList<int>>("runs"); // first, last, first, last ...
        QTest::newRow("one row") << QList<int>{2} << QList<int>{2, 2};
        QTest::newRow("neighbours") << QList<int>{3, 1, 2} << QList<int>{1, 3};
        QTest::newRow("apart") << QList<int>{9, 0, 2, 3} << QList<int>{0, 0, 2, 3, 9, 9};
        QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << QList<int>{0, 9};
        QTest::newRow("first and last") << QList<int>{9, 0} << QList<int>{0, 0, 9, 9};
    }
    void oneSignalPerRunOfChangedRows()
    {
        QFETCH(QList<int>, rows);
        QFETCH(QList<int>, runs);
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        TIds ids;
        for (int i = 0; i < 10; ++i)
            ids.append(registry.Add(TConnectionDirection::Out, nullptr));
        model.SetWatched(true);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // A row changed a hundred times still counts once in the batch.
        for (int round = 0; round < 100; ++round)
            for (const int row : rows)
                registry.CountReceived(ids[row], 1);
        QCOMPARE(changed.count(), 0);
        QVERIFY(WaitForFlush(model));
        QList<QPair<int, int>> expected;
        // The flat list is read in twos, so 0, 0, 2, 3, 9, 9 becomes the pairs (0, 0), (2, 3) and
        // (9, 9).
        for (qsizetype i = 0; i + 1 < runs.size(); i += 2)
            expected.append({runs[i], runs[i + 1]});
        QCOMPARE(ChangedRuns(changed), expected);
    }

    // The number picks a case in the switch of the test, so a new kind of change needs an entry in
    // both places.
    void everyKindOfChangeIsBatched_data()
    {
        QTest::addColumn<int>("change");
        QTest::newRow("received") << 0;
        QTest::newRow("sent") << 1;
        QTest::newRow("state") << 2;
        QTest::newRow("peer") << 3;
        QTest::newRow("local port") << 4;
        QTest::newRow("tls") << 5;
    }
    void everyKindOfChangeIsBatched()
    {
        QFETCH(int, change);
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        registry.Add(TConnectionDirection::Out, nullptr);
        const TConnectionId id = registry.Add(TConnectionDirection::Out, nullptr);
        model.SetWatched(true);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        switch (change) {
        case 0: registry.CountReceived(id, 3); break;
        case 1: registry.CountSent(id, 3); break;
        // An outgoing connection starts as Connecting, so going to Open is a real change of state.
        case 2: registry.SetState(id, TConnectionState::Open); break;
        case 3: registry.SetPeer(id, QStringLiteral("127.0.0.1"), 12525); break;
        case 4: registry.SetLocalPort(id, 40000); break;
        case 5: registry.SetTls(id, true); break;
        }
        QCOMPARE(changed.count(), 0);
        QVERIFY(WaitForFlush(model));
        QCOMPARE(ChangedRuns(changed), (QList<QPair<int, int>>{{1, 1}}));
    }

    void timerNeverStartsWithoutAWatcher()
    {
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        TIds ids;
        for (int i = 0; i < 3; ++i)
            ids.append(registry.Add(TConnectionDirection::In, nullptr));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy registryChanged(&registry, &TConnectionRegistry::Changed);

        QVERIFY(!model.Watched());
        // Odd steps go to row 0 and even ones to row 2; row 1 stays untouched, which gives two
        // separate runs later on.
        for (int i = 0; i < 1000; ++i)
            registry.CountReceived(ids[i % 2 ? 0 : 2], 1);
        QVERIFY(!model.Timer1->isActive());
        QTest::qWait(2 * TConnectionModel::FlushMs);
        QVERIFY(!model.Timer1->isActive());
        QCOMPARE(changed.count(), 0);
        // Unwatched, the registry does not even tell again.
        QCOMPARE(registryChanged.count(), 1);

        // A view looking again gets what changed meanwhile at once, with no
        // timer left behind.
        model.SetWatched(true);
        QCOMPARE(ChangedRuns(changed), (QList<QPair<int, int>>{{0, 0}, {2, 2}}));
        QVERIFY(!model.Timer1->isActive());

        // Looking away while a batch is due stops its timer; the batch waits.
        registry.CountReceived(ids[1], 1);
        QVERIFY(model.Timer1->isActive());
        model.SetWatched(false);
        QVERIFY(!model.Timer1->isActive());
        QTest::qWait(2 * TConnectionModel::FlushMs);
        // Still the two signals from before: the change to row 1 is kept, neither sent nor lost,
        // until the model is watched again.
        QCOMPARE(changed.count(), 2);
        model.SetWatched(true);
        QCOMPARE(ChangedRuns(changed), (QList<QPair<int, int>>{{0, 0}, {2, 2}, {1, 1}}));
    }

    void changesOfRemovedRowsAreDropped()
    {
        TConnectionRegistry registry;
        TConnectionModel model(registry);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        TIds ids;
        for (int i = 0; i < 4; ++i)
            ids.append(registry.Add(TConnectionDirection::In, nullptr));
        model.SetWatched(true);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        registry.CountReceived(ids[1], 1);
        registry.CountReceived(ids[3], 1);
        // Row 1 goes while its change is still waiting. The change of ids[3], made in row 3, must
        // be announced as row 2, so row numbers have to be right for the moment of sending, not of
        // the change.
        registry.Remove(ids[1]);
        QVERIFY(WaitForFlush(model));
        // The last row moved up by one.
        QCOMPARE(ChangedRuns(changed), (QList<QPair<int, int>>{{2, 2}}));
    }

    // The registry sits on the heap here so that it can be destroyed first, with a batch still
    // due.
    void modelOutlivesItsRegistry()
    {
        auto registry = std::make_unique<TConnectionRegistry>();
        TConnectionModel model(*registry);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const TConnectionId id = registry->Add(TConnectionDirection::In, nullptr);
        model.SetWatched(true);
        registry->CountReceived(id, 1);
        QVERIFY(model.Timer1->isActive());
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // The model has to empty itself and stop its timer at this point, or the waiting batch
        // would reach into a destroyed registry.
        registry.reset();
        QCOMPARE(reset.count(), 1);
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.Timer1->isActive());
        QCOMPARE(model.IdAt(0), TConnectionId(0));
        // Watching again normally collects what has changed meanwhile. Without a registry, turning
        // it off and on must do nothing and not crash.
        model.SetWatched(false);
        model.SetWatched(true);
    }
};

// This main makes a QCoreApplication, enough for the event loop behind the timers, and needs no
// display. The moc output is included below because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(TestConnections)
#include "tst_connections.moc"
