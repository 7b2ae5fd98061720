// The list of all connections as a user meets it, on the offscreen
// platform: a hundred rows to filter, sort and pick from, by keyboard and
// mouse, and what it asks of the main window.

#include "connlist.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// The expected numbers below are worked out for exactly this many rows: label texts such as "100
// connections", the eleven matches of a prefix and the rows 98 and 99 that design() looks at.
constexpr int RowCount = 100;

// A hundred connections: 192.168.1.1:40000 to 192.168.1.99:40098, the last
// one an IPv6 peer. Every seventh has been closed by its peer; the bytes
// received are picked so that their texts sort otherwise than their values.
struct TFixture {
    // Declared before Windows, so it is destroyed after them: a window that goes away takes its
    // connection out of the registry, which must still exist then.
    TConnectionRegistry Registry;
    QList<TConnectionId> Ids;
    // Plain QObjects stand for the connection windows, since the registry needs only an object
    // whose end it can notice. Shrinking this vector is how a test makes connections disappear.
    std::vector<std::unique_ptr<QObject>> Windows;

    TFixture()
    {
        for (int i = 0; i < RowCount; ++i) {
            Windows.push_back(std::make_unique<QObject>());
            const bool last = i == RowCount - 1;
            const QString address = last ? QStringLiteral("2001:db8::1") : QStringLiteral("192.168.1.%1").arg(i + 1);
            const TConnectionId id = Registry.Add(i % 3 ? TConnectionDirection::In : TConnectionDirection::Out,
                                                  Windows.back().get(), address, 40000 + i, 12525);
            // The rows 3, 10, 17 and so on up to 94 are closed by their peer. PeerClosedCount()
            // repeats this condition, so the two must change together.
            Registry.SetState(id, i % 7 == 3 ? TConnectionState::PeerClosed : TConnectionState::Open);
            Registry.CountReceived(id, Bytes(i), i);
            Ids.append(id);
        }
    }

    // Spreads the values over 0 to 100002 without repeats among the hundred rows, so each sort has
    // one right answer. Row 1 gives 7919, row 12 gives 95028 and row 13 wraps round to 2944.
    static qint64 Bytes(int ARow) { return (ARow * 7919) % 100003; }
};

// Counts by the fixture's own rule rather than asking the registry, so that the filter test has an
// expectation independent of the code it checks. For a hundred rows this is 14.
int PeerClosedCount()
{
    int count = 0;
    for (int i = 0; i < RowCount; ++i)
        count += i % 7 == 3;
    return count;
}

// Shown and active, as a user would have it after opening it.
bool ShowActive(TConnectionList &AList)
{
    // Keyboard focus and shortcuts work only in an active window, so the tests wait for activation
    // before they send keys or look at focusWidget(). The result is false if activation does not
    // come in time, and callers must verify it.
    AList.show();
    QApplication::setActiveWindow(&AList);
    return QTest::qWaitForWindowActive(&AList);
}

// ARow counts rows as shown, after filtering and sorting, because the index comes from the proxy.
// The id is the same in whichever order the rows stand, which lets tests compare against
// TFixture::Ids.
TConnectionId IdOfRow(const TConnectionList &AList, int ARow)
{
    return AList.Proxy()->index(ARow, 0).data(TConnectionModel::IdRole).value<TConnectionId>();
}

void ClickHeader(TConnectionList &AList, int AColumn)
{
    // The viewport takes the header's mouse events, and sectionViewportPosition() allows for
    // horizontal scrolling. The click goes to the middle of the section, since near its edges a
    // press would start a resize instead of a sort.
    QHeaderView *header = AList.TableView1->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(AColumn) + header->sectionSize(AColumn) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

// Reads the shown text back into numbers in display order. Text such as "15,838" parses only with
// a locale that groups digits by commas, which initTestCase() sets; text that does not parse would
// count as 0.
QList<qint64> ColumnValues(const TConnectionList &AList, int AColumn)
{
    QList<qint64> values;
    for (int i = 0; i < AList.Proxy()->rowCount(); ++i)
        values.append(QLocale().toLongLong(AList.Proxy()->index(i, AColumn).data().toString()));
    return values;
}

} // namespace

// Each test builds its own fixture and then its own list, in that order, so that the list is
// destroyed while the registry it refers to still exists. Slots ending in _data supply the rows
// for the test of the same name, which then runs once per row.
class TestConnectionList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Runs once before the other tests. Fixing the locale makes digit grouping the same on
        // every machine, which the comparisons with formatted byte counts depend on.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void design()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(list.isWindow());
        QCOMPARE(list.windowTitle(), QStringLiteral("Connections"));
        QCOMPARE(list.Edit1->placeholderText(), QStringLiteral("Filter"));
        QCOMPARE(list.Edit1->accessibleName(), QStringLiteral("Filter connections"));
        QCOMPARE(list.TableView1->accessibleName(), QStringLiteral("Connections"));
        QCOMPARE(list.Button1->text(), QStringLiteral("Close &finished"));
        QCOMPARE(list.Action1->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+W")));
        QCOMPARE(list.Label1->text(), QStringLiteral("100 connections"));
        QCOMPARE(list.TableView1->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(list.TableView1->isSortingEnabled());
        // With this off, Tab moves on to the button instead of the next cell; keyboardOnly()
        // checks the effect.
        QVERIFY(!list.TableView1->tabKeyNavigation());
        QCOMPARE(list.TableView1->editTriggers(), QAbstractItemView::NoEditTriggers);
        const QStringList headers{"Direction", "Peer", "Local port", "State", "Bytes in",
                                  "Bytes out", "Lines in", "Lines out", "Last activity"};
        QCOMPARE(list.Proxy()->columnCount(), headers.size());
        for (int i = 0; i < headers.size(); ++i)
            QCOMPARE(list.Proxy()->headerData(i, Qt::Horizontal).toString(), headers[i]);
        // Opens in the order the connections were made.
        for (int i = 0; i < RowCount; ++i)
            QCOMPARE(IdOfRow(list, i), fixture.Ids[i]);
        // Address and port share one column, and an IPv6 address is put in brackets so that its
        // colons cannot be confused with the one before the port.
        QCOMPARE(list.Proxy()->index(98, TConnectionModel::PeerColumn).data().toString(),
                 QStringLiteral("192.168.1.99:40098"));
        QCOMPARE(list.Proxy()->index(99, TConnectionModel::PeerColumn).data().toString(),
                 QStringLiteral("[2001:db8::1]:40099"));
    }

    void sizedByTheFont_data()
    {
        QTest::addColumn<double>("scale");
        QTest::newRow("a small font") << 0.75;
        QTest::newRow("the usual font") << 1.0;
        QTest::newRow("a font twice as large") << 2.0;
    }
    // Changes the application font before the list is built, because the list takes its column
    // widths and window size from it. The expected widths are measured with the table's own
    // metrics, so the checks hold at each scale.
    void sizedByTheFont()
    {
        QFETCH(double, scale);
        const QFont usual = QApplication::font();
        QFont font = usual;
        font.setPointSizeF(usual.pointSizeF() * scale);
        QApplication::setFont(font);
        // Restores the font even when a failed check returns early, so later tests start from the
        // usual one. Being declared before the list, the guard acts only after the list has been
        // destroyed.
        const auto restore = qScopeGuard([&] { QApplication::setFont(usual); });
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(ShowActive(list));

        QTableView *table = list.TableView1;
        const QFontMetrics metrics = table->fontMetrics();
        const int peer = table->columnWidth(TConnectionModel::PeerColumn);
        QVERIFY2(peer > metrics.horizontalAdvance(QStringLiteral("255.255.255.255:65535")), qPrintable(QString::number(peer)));
        // An IPv6 peer can be wider than the widest IPv4 one, so both forms are measured against
        // the same column.
        QVERIFY(peer > metrics.horizontalAdvance(QStringLiteral("[fe80::ffff:ffff:ffff:ffff]:65535")));
        QVERIFY(table->columnWidth(TConnectionModel::BytesInColumn)
                > metrics.horizontalAdvance(QStringLiteral("9,999,999,999")));
        QVERIFY(table->columnWidth(TConnectionModel::StateColumn)
                > metrics.horizontalAdvance(QStringLiteral("Halted (E10054)")));
        // Every column in view when it opens, unless the screen is too
        // narrow for them; never wider than the screen.
        const QSize screen = list.screen()->availableGeometry().size();
        QVERIFY(list.width() <= screen.width());
        QVERIFY(list.height() <= screen.height());
        // A scroll bar is acceptable only once the window already takes the full width of the
        // screen. Without one, the last column must still have room for its header.
        const int last = TConnectionModel::ColumnCount - 1;
        if (table->horizontalScrollBar()->isVisible())
            QCOMPARE(list.width(), screen.width());
        else
            QVERIFY(table->columnWidth(last) >= table->horizontalHeader()->sectionSizeHint(last));
        // The offscreen screen is 800 pixels wide: a small font fits.
        if (scale < 1)
            QVERIFY(!table->horizontalScrollBar()->isVisible());
        // Rows as high as the font.
        QVERIFY(table->rowHeight(0) >= metrics.height());
        // The window must open with room for at least ten rows, whatever the font size.
        QVERIFY(table->viewport()->height() >= 10 * table->rowHeight(0));
        // The button and the count are not squeezed.
        QVERIFY(list.Button1->width() >= list.Button1->sizeHint().width());
        QVERIFY(list.Label1->width() >= list.Label1->sizeHint().width());
    }

    void filterAsYouType_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("left");
        QTest::newRow("one peer") << "192.168.1.42:" << 1;
        QTest::newRow("a prefix of eleven") << "192.168.1.4" << 11;
        QTest::newRow("an IPv6 peer, brackets literally") << "[2001:db8::1]" << 1;
        QTest::newRow("a state, case ignored") << "CLOSED BY PEER" << PeerClosedCount();
        QTest::newRow("a port") << ":40007" << 1;
        QTest::newRow("dots are no wildcards") << "1.1.1" << 0;
        QTest::newRow("nothing like it") << "no such peer" << 0;
    }
    // Types into the filter and checks the outcome three ways: the number of rows left, the count
    // in the label, and that each row left really contains the text in some column. The last
    // catches a filter that keeps the right number of wrong rows.
    void filterAsYouType()
    {
        QFETCH(QString, typed);
        QFETCH(int, left);
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(ShowActive(list));
        // The filter has the focus from the start, so a user can type at once without clicking
        // into it.
        QCOMPARE(QApplication::focusWidget(), list.Edit1);
        QTest::keyClicks(list.Edit1, typed);
        QCOMPARE(list.Proxy()->rowCount(), left);
        QCOMPARE(list.Label1->text(), QStringLiteral("%1 of 100 connections").arg(left));
        for (int i = 0; i < left; ++i) {
            bool found = false;
            for (int column = 0; column < TConnectionModel::ColumnCount; ++column)
                found = found
                    || list.Proxy()->index(i, column).data().toString().contains(typed, Qt::CaseInsensitive);
            // Any column may hold the match, as a state or a port is searched as well as an
            // address. With no rows left the loop does not run and the row count alone decides.
            QVERIFY(found);
        }
        // Taking the text away brings every row back.
        list.Edit1->clear();
        QCOMPARE(list.Proxy()->rowCount(), RowCount);
        QCOMPARE(list.Label1->text(), QStringLiteral("100 connections"));
    }

    void filterNarrowsAsEachKeyIsTyped()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(ShowActive(list));
        const QString typed = QStringLiteral("192.168.1.42:");
        QList<int> counts;
        for (const QChar key : typed) {
            // One key at a time, with the row count taken after each, shows that filtering is done
            // within the key event and waits for no timer or Enter.
            QTest::keyClick(list.Edit1, key.toLatin1());
            counts.append(list.Proxy()->rowCount());
        }
        QCOMPARE(list.Edit1->text(), typed);
        // Every key narrows (or keeps) what is shown: "192.168.1.4" leaves 4
        // and 40 to 49, "192.168.1.42" only 42, and the colon keeps it.
        for (qsizetype i = 1; i < counts.size(); ++i)
            QVERIFY(counts[i] <= counts[i - 1]);
        QCOMPARE(counts.mid(counts.size() - 3), (QList<int>{11, 1, 1}));
    }

    void enterActivatesTheRowLeft_data()
    {
        QTest::addColumn<bool>("inTable");
        QTest::addColumn<int>("key");
        QTest::newRow("Return in the filter") << false << int(Qt::Key_Return);
        QTest::newRow("Return in the table") << true << int(Qt::Key_Return);
        QTest::newRow("keypad Enter in the table") << true << int(Qt::Key_Enter);
    }
    // Return must work both from the filter and from the table, and ask for the same connection.
    // The address ending in 42 belongs to row 41 of the fixture, hence Ids[41].
    void enterActivatesTheRowLeft()
    {
        QFETCH(bool, inTable);
        QFETCH(int, key);
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QSignalSpy activate(&list, &TConnectionList::ActivateRequested);
        QVERIFY(ShowActive(list));
        QTest::keyClicks(list.Edit1, QStringLiteral("192.168.1.42:"));
        QCOMPARE(list.Proxy()->rowCount(), 1);
        QWidget *target = list.Edit1;
        if (inTable) {
            // Goes to the table with Tab, as a user would, rather than with setFocus(), so the
            // case also covers the tab order.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), list.TableView1);
            target = list.TableView1;
        }
        // The only row left is already selected although nobody picked it, which is what lets
        // Return in the filter act on it.
        QVERIFY(list.TableView1->selectionModel()->isRowSelected(0));
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(activate.count(), 1);
        QCOMPARE(activate.at(0).at(0).value<TConnectionId>(), fixture.Ids[41]);
        QCOMPARE(list.CurrentId(), fixture.Ids[41]);
    }

    void enterWithNoRowLeftAsksNothing()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QSignalSpy activate(&list, &TConnectionList::ActivateRequested);
        QVERIFY(ShowActive(list));
        QTest::keyClicks(list.Edit1, QStringLiteral("no such peer"));
        QTest::keyClick(list.Edit1, Qt::Key_Return);
        // The key is sent straight to the table, though the focus is still in the filter, to cover
        // its own handling of Return with no current row. CurrentId() is 0 when there is none.
        QTest::keyClick(list.TableView1, Qt::Key_Return);
        QCOMPARE(activate.count(), 0);
        QCOMPARE(list.CurrentId(), TConnectionId(0));
    }

    void doubleClickActivates_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::newRow("first row, on its peer") << 0 << int(TConnectionModel::PeerColumn);
        QTest::newRow("sixth row, on its bytes") << 5 << int(TConnectionModel::BytesInColumn);
    }
    // A single click may only select, so the signal count must still be 0 after it; the double
    // click that follows must ask exactly once, for the row under the mouse.
    void doubleClickActivates()
    {
        QFETCH(int, row);
        QFETCH(int, column);
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QSignalSpy activate(&list, &TConnectionList::ActivateRequested);
        QVERIFY(ShowActive(list));
        // Sorted, so that the row on screen is not the row in the registry.
        ClickHeader(list, TConnectionModel::BytesInColumn);
        // Sorted by bytes, the sixth row holds 4770 and is row 89 of the fixture. A list that took
        // the proxy's row for the registry's would ask for Ids[5] instead.
        const QModelIndex index = list.Proxy()->index(row, column);
        const TConnectionId expected = IdOfRow(list, row);
        const QPoint at = list.TableView1->visualRect(index).center();
        QTest::mouseClick(list.TableView1->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(activate.count(), 0);
        QTest::mouseDClick(list.TableView1->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(activate.count(), 1);
        QCOMPARE(activate.at(0).at(0).value<TConnectionId>(), expected);
    }

    void sortByBytesIsNumeric()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(ShowActive(list));
        // The expected order comes from sorting the fixture's raw numbers, so the formatted text
        // in the cells plays no part in it.
        QList<qint64> expected;
        for (int i = 0; i < RowCount; ++i)
            expected.append(TFixture::Bytes(i));
        std::sort(expected.begin(), expected.end());

        ClickHeader(list, TConnectionModel::BytesInColumn);
        QCOMPARE(list.TableView1->horizontalHeader()->sortIndicatorSection(), int(TConnectionModel::BytesInColumn));
        QCOMPARE(ColumnValues(list, TConnectionModel::BytesInColumn), expected);
        // As text, "10,000" would come before "9".
        QVERIFY(list.Proxy()->index(1, TConnectionModel::BytesInColumn).data().toString().size()
                < list.Proxy()->index(RowCount - 1, TConnectionModel::BytesInColumn).data().toString().size());

        ClickHeader(list, TConnectionModel::BytesInColumn);
        std::reverse(expected.begin(), expected.end());
        QCOMPARE(ColumnValues(list, TConnectionModel::BytesInColumn), expected);

        // A third click goes back to the order the connections were made.
        ClickHeader(list, TConnectionModel::BytesInColumn);
        for (int i = 0; i < RowCount; ++i)
            QCOMPARE(IdOfRow(list, i), fixture.Ids[i]);
    }

    void sortFollowsTheBatches()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(ShowActive(list));
        ClickHeader(list, TConnectionModel::BytesInColumn);
        // This is the connection with 0 bytes. A million more puts it above the largest other
        // value, 98,885, so it has to move from the first row to the last.
        const TConnectionId smallest = IdOfRow(list, 0);
        fixture.Registry.CountReceived(smallest, 1'000'000);
        // Still where it was until the batch goes out.
        QCOMPARE(IdOfRow(list, 0), smallest);
        // The model passes changes on in batches every FlushMs. Waiting up to ten times as long
        // leaves room for a slow machine, and the check ends as soon as the row has moved.
        QTRY_COMPARE_WITH_TIMEOUT(IdOfRow(list, RowCount - 1), smallest, 10 * TConnectionModel::FlushMs);
        QCOMPARE(list.Proxy()->index(RowCount - 1, TConnectionModel::BytesInColumn).data().toString(),
                 QLocale().toString(1'000'000 + qint64(0)));
    }

    void closeFinished_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Ctrl+Shift+W in the filter") << "filter";
        QTest::newRow("Ctrl+Shift+W in the table") << "table";
        QTest::newRow("the button") << "click";
        QTest::newRow("the button's mnemonic") << "alt";
    }
    // Four ways of asking lead to the same signal, which must come once. The list only asks:
    // closing connections is left to whoever receives CloseFinishedRequested, so the window stays
    // open.
    void closeFinished()
    {
        QFETCH(QString, how);
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QSignalSpy close(&list, &TConnectionList::CloseFinishedRequested);
        QSignalSpy activate(&list, &TConnectionList::ActivateRequested);
        QVERIFY(ShowActive(list));
        if (how == QLatin1String("filter")) {
            QTest::keyClick(list.Edit1, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
        } else if (how == QLatin1String("table")) {
            list.TableView1->setFocus();
            QTest::keyClick(list.TableView1, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
        } else if (how == QLatin1String("click")) {
            QTest::mouseClick(list.Button1, Qt::LeftButton);
        } else {
            // Alt+F comes from the ampersand in "Close &finished". The key goes to the filter,
            // which must pass it on as a mnemonic and not take it as text.
            QTest::keyClick(list.Edit1, Qt::Key_F, Qt::AltModifier);
        }
        // A mnemonic presses the button as a click would, a moment later.
        QTRY_COMPARE(close.count(), 1);
        QCOMPARE(activate.count(), 0);
        // Nothing typed into the filter on the way.
        QCOMPARE(list.Edit1->text(), QString());
        QVERIFY(list.isVisible());
    }

    // Walks the whole window without a mouse: from the filter to the table, along its rows, on to
    // the button, back again, and out with Escape.
    void keyboardOnly()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QSignalSpy activate(&list, &TConnectionList::ActivateRequested);
        QVERIFY(ShowActive(list));
        QCOMPARE(QApplication::focusWidget(), list.Edit1);
        QTest::keyClick(list.Edit1, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), list.TableView1);
        // The first row is current before any arrow key is pressed, so the two presses of Down
        // that follow end on row 2.
        QCOMPARE(list.CurrentId(), fixture.Ids[0]);
        QTest::keyClick(list.TableView1, Qt::Key_Down);
        QTest::keyClick(list.TableView1, Qt::Key_Down);
        QCOMPARE(list.CurrentId(), fixture.Ids[2]);
        QVERIFY(list.TableView1->selectionModel()->isRowSelected(2));
        QTest::keyClick(list.TableView1, Qt::Key_Return);
        QCOMPARE(activate.count(), 1);
        QCOMPARE(activate.at(0).at(0).value<TConnectionId>(), fixture.Ids[2]);
        // Tab leaves the table for the button, not for its next cell.
        QTest::keyClick(list.TableView1, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), list.Button1);
        // Back from the button to the table and from there to the filter, so the tab order holds
        // in both directions.
        QTest::keyClick(list.Button1, Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::keyClick(list.TableView1, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), list.Edit1);
        QTest::keyClick(list.Edit1, Qt::Key_Escape);
        QVERIFY(!list.isVisible());
    }

    // A view may take Escape for itself, so closing from the table is checked apart from closing
    // from the filter.
    void escapeClosesFromTheTable()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(ShowActive(list));
        list.TableView1->setFocus();
        QTest::keyClick(list.TableView1, Qt::Key_Escape);
        QVERIFY(!list.isVisible());
    }

    void rowsFollowTheRegistry()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        QVERIFY(ShowActive(list));
        // No fixture row matches this text. The list starts empty, and a row that appears must
        // come from a connection added later.
        QTest::keyClicks(list.Edit1, QStringLiteral("10.9.8."));
        QCOMPARE(list.Label1->text(), QStringLiteral("0 of 100 connections"));
        auto window = std::make_unique<QObject>();
        const TConnectionId added
            = fixture.Registry.Add(TConnectionDirection::Out, window.get(), QStringLiteral("10.9.8.7"), 80);
        // This one does not match the filter, so it raises the total to 102 but not the rows
        // shown. It has no window either, so no window's end can remove it, which the last counts
        // below rely on.
        fixture.Registry.Add(TConnectionDirection::Out, nullptr, QStringLiteral("10.0.0.1"), 80);
        QCOMPARE(list.Proxy()->rowCount(), 1);
        QCOMPARE(IdOfRow(list, 0), added);
        QCOMPARE(list.Label1->text(), QStringLiteral("1 of 102 connections"));
        // A new row that matches becomes the current one, ready for Enter.
        QCOMPARE(list.CurrentId(), added);

        // Destroying the window is enough to remove its connection; nothing calls the registry.
        // The total falls from 102 to 101 and the row goes from the list.
        window.reset();
        QCOMPARE(list.Proxy()->rowCount(), 0);
        QCOMPARE(list.Label1->text(), QStringLiteral("0 of 101 connections"));
        list.Edit1->clear();
        // Destroys 99 of the hundred windows at once. One fixture connection and the one without a
        // window remain, hence 2; clearing the rest leaves 1 and checks the singular wording.
        fixture.Windows.resize(1);
        QCOMPARE(list.Label1->text(), QStringLiteral("2 connections"));
        fixture.Windows.clear();
        QCOMPARE(list.Label1->text(), QStringLiteral("1 connection"));
    }

    // The model follows byte counts only while the list is visible. Busy connections therefore
    // start no timer for a hidden list, and showing it again has to catch up on what was missed.
    void hiddenListCostsNothing()
    {
        TFixture fixture;
        TConnectionList list(fixture.Registry);
        TConnectionModel *model = list.Model();
        QVERIFY(!model->Watched());
        // A change before the first show must not start the batch timer, whereas the same call
        // after ShowActive() must.
        fixture.Registry.CountReceived(fixture.Ids[0], 1);
        QVERIFY(!model->Timer1->isActive());

        QVERIFY(ShowActive(list));
        QVERIFY(model->Watched());
        list.TableView1->sortByColumn(TConnectionModel::BytesInColumn, Qt::DescendingOrder);
        fixture.Registry.CountReceived(fixture.Ids[0], 1);
        QVERIFY(model->Timer1->isActive());

        // Closing happens while a batch is still pending from the count just above, so it must
        // stop the running timer and not merely refuse new ones.
        list.close();
        QVERIFY(!model->Watched());
        QVERIFY(!model->Timer1->isActive());
        fixture.Registry.CountReceived(fixture.Ids[1], 1'000'000);
        QVERIFY(!model->Timer1->isActive());
        // Two batch periods would be enough for a stray flush to move the row, so an unchanged
        // first row afterwards shows that the hidden list was not sorted again.
        QTest::qWait(2 * TConnectionModel::FlushMs);
        QVERIFY(!model->Timer1->isActive());
        QVERIFY(IdOfRow(list, 0) != fixture.Ids[1]);

        // Shown again, it is sorted by what changed while it was hidden, at
        // once.
        QVERIFY(ShowActive(list));
        // Compared directly, without waiting for a batch. Row 1 now has 7919 plus a million bytes,
        // 1,007,919 in all, which puts it first in descending order.
        QCOMPARE(IdOfRow(list, 0), fixture.Ids[1]);
        QCOMPARE(list.Proxy()->index(0, TConnectionModel::BytesInColumn).data().toString(),
                 QLocale().toString(TFixture::Bytes(1) + 1'000'000));
    }
};

QTEST_MAIN(TestConnectionList)
#include "tst_connlist.moc"
