// The connection window's receive poll against real peers on loopback: line
// ends, unterminated data, bursts, trickles, the peer's close and odd bytes.

#include "form2harness.h"

#include "blocksocket.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace form2test;

Q_DECLARE_METATYPE(std::string)

class TestForm2Receive : public Form2TestBase {
    Q_OBJECT

    // Runs the window through a few more polls: whatever was going to be
    // shown has been shown by then.
private slots:
    void initTestCase() { FMain = std::make_unique<TLoggingForm>(); }
    void init() { FOwner = std::make_unique<QWidget>(); }
    void cleanup() { FOwner.reset(); }
    void cleanupTestCase() { FMain.reset(); }

    void lineEnds_data()
    {
        QTest::addColumn<std::string>("wire");
        QTest::newRow("CR LF") << std::string("abc\r\n");
        QTest::newRow("LF CR") << std::string("abc\n\r");
        QTest::newRow("LF") << std::string("abc\n");
        QTest::newRow("CR") << std::string("abc\r");
    }
    void lineEnds()
    {
        QFETCH(std::string, wire);
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        TickClock ticks(form);

        QVERIFY(peer.Send(wire));
        QTRY_COMPARE_WITH_TIMEOUT(Received(form), QStringList{QStringLiteral(" >abc")}, 5000);
        QCOMPARE(log.Starting(QStringLiteral("Incomming")), QStringList{QStringLiteral("Incomming message:  >abc")});
        Settle(ticks);
        // One line, nothing half-read left behind, and the window idles green.
        QCOMPARE(Received(form), QStringList{QStringLiteral(" >abc")});
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight));
        QVERIFY(form->Polling());

        // The next line is read as it should be after each kind of line end.
        QVERIFY(peer.Send("def\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Received(form), (QStringList{QStringLiteral(" >abc"), QStringLiteral(" >def")}), 5000);
    }

    void lineEndSplitAcrossPolls_data()
    {
        QTest::addColumn<std::string>("first");
        QTest::addColumn<std::string>("second");
        QTest::newRow("CR, later LF") << std::string("abc\r") << std::string("\n");
        QTest::newRow("LF, later CR") << std::string("abc\n") << std::string("\r");
    }
    void lineEndSplitAcrossPolls()
    {
        QFETCH(std::string, first);
        QFETCH(std::string, second);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        TickClock ticks(form);

        QVERIFY(peer.Send(first));
        QTRY_COMPARE_WITH_TIMEOUT(Received(form), QStringList{QStringLiteral(" >abc")}, 5000);
        Settle(ticks);
        // The partner arrives alone: it completes the line end already seen,
        // so there is nothing to show and nothing wrong.
        QVERIFY(peer.Send(second));
        Settle(ticks, 4);
        QCOMPARE(Received(form), QStringList{QStringLiteral(" >abc")});
        QVERIFY(form->Polling());
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::alRight));
        QCOMPARE(form->Connection->LastError(), 0);

        QVERIFY(peer.Send("def\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Received(form), (QStringList{QStringLiteral(" >abc"), QStringLiteral(" >def")}), 5000);
    }

    void unterminatedData_data()
    {
        QTest::addColumn<std::string>("wire");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("alone") << std::string("abc") << QStringList{QStringLiteral("]>abc")};
        QTest::newRow("after a line") << std::string("one\r\ntwo")
                                      << QStringList{QStringLiteral(" >one"), QStringLiteral("]>two")};
        QTest::newRow("after lines") << std::string("1\n2\r3\r\n4\n\r5")
                                     << QStringList{QStringLiteral(" >1"), QStringLiteral(" >2"), QStringLiteral(" >3"),
                                                    QStringLiteral(" >4"), QStringLiteral("]>5")};
    }
    void unterminatedData()
    {
        QFETCH(std::string, wire);
        QFETCH(QStringList, shown);
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);

        QVERIFY(peer.Send(wire));
        // Shown after about a second of silence, without further traffic.
        QTRY_COMPARE_WITH_TIMEOUT(Received(form), shown, 10000);
        QStringList reports;
        for (const QString &line : shown)
            reports << QStringLiteral("Incomming message: ") + line;
        QCOMPARE(log.Starting(QStringLiteral("Incomming")), reports);
        QVERIFY(form->Polling());
        QCOMPARE(form->Connection->LastError(), 0);

        // What follows starts a fresh line.
        QVERIFY(peer.Send("next\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Received(form).last(), QStringLiteral(" >next"), 5000);
        QCOMPARE(Received(form).size(), shown.size() + 1);
    }

    void burstShownWithoutFurtherTraffic()
    {
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);

        constexpr int count = 500;
        std::string wire;
        QStringList expected;
        QStringList reports;
        for (int i = 0; i < count; ++i) {
            const std::string line = "burst line " + std::to_string(i);
            wire += line + "\r\n";
            expected << QStringLiteral(" >") + QString::fromStdString(line);
            reports << QStringLiteral("Incomming message:  >") + QString::fromStdString(line);
        }
        QVERIFY(peer.Send(wire));
        // Nothing more is sent: every line must come out of what is held.
        QTRY_COMPARE_WITH_TIMEOUT(Received(form).size(), count, 10000);
        QCOMPARE(Received(form), expected);
        QCOMPARE(log.Starting(QStringLiteral("Incomming")), reports);
        QVERIFY(form->Polling());
    }

    void peerClosesBehindPartialLine_data()
    {
        QTest::addColumn<std::string>("wire");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("partial only") << std::string("partial") << QStringList{QStringLiteral("]>partial")};
        QTest::newRow("lines then partial")
            << std::string("a\r\nb\r\npartial")
            << QStringList{QStringLiteral(" >a"), QStringLiteral(" >b"), QStringLiteral("]>partial")};
    }
    void peerClosesBehindPartialLine()
    {
        QFETCH(std::string, wire);
        QFETCH(QStringList, shown);
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(QTest::qWaitForWindowExposed(form));

        QVERIFY(peer.Send(wire));
        peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);

        QCOMPARE(Received(form), shown);
        QStringList reports;
        for (const QString &line : shown)
            reports << QStringLiteral("Incomming message: ") + line;
        reports << QStringLiteral("Connection closed by peer");
        QCOMPARE(log.Messages().mid(1), reports); // after "Connected to ..."
        QVERIFY(!form->Polling());
        // The window stays, readable. The peer only ended its own stream: it
        // may still read, so the connection stays up for sending.
        QVERIFY(form->isVisible());
        QVERIFY(form->Connection->Socket() != INVALID_SOCKET);
        QVERIFY(form->Edit1->isEnabled());
        QVERIFY(!form->Edit1->isReadOnly());
    }

    void peerClosesWithNothingPending_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("orderly close") << false;
        QTest::newRow("reset") << true;
    }
    void peerClosesWithNothingPending()
    {
        QFETCH(bool, reset);
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(QTest::qWaitForWindowExposed(form));
        TickClock ticks(form);
        Settle(ticks, 1);

        if (reset)
            peer.Reset();
        else
            peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);
        QCOMPARE(Received(form), QStringList{QStringLiteral(" >")});
        QCOMPARE(log.Messages().mid(1),
                 (QStringList{QStringLiteral("Incomming message:  >"), QStringLiteral("Connection closed by peer")}));
        QCOMPARE(Panel(form, 1), QStringLiteral("Connection closed by peer"));
        QVERIFY(!form->Polling());
        // A reset connection carries nothing more either way; one the peer
        // only ended may still carry what this side sends.
        QCOMPARE(form->Connection->Socket() == INVALID_SOCKET, reset);
        QCOMPARE(form->Edit1->isReadOnly(), reset);
    }

    void trickleWithoutLineEnd()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        TickClock ticks(form);

        // One byte every 300 ms for 5 s, never a line end.
        std::string sent;
        for (int i = 0; i < 17; ++i)
            sent += static_cast<char>('a' + i);
        std::atomic<bool> done{false};
        std::jthread trickler([&] {
            for (const char c : sent) {
                peer.Send(std::string(1, c));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            done = true;
        });
        QTest::qWait(200);
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 15000);

        auto joined = [form] {
            QString all;
            for (const QString &line : Received(form)) {
                if (!line.startsWith(TForm2::ReceivedRaw))
                    return QStringLiteral("unexpected line: ") + line;
                all += line.mid(TForm2::ReceivedRaw.size());
            }
            return all;
        };
        QTRY_COMPARE_WITH_TIMEOUT(joined(), QString::fromStdString(sent), 10000);
        QVERIFY2(Received(form).size() >= 2, "the trickle came out in pieces, one per wait");
        // The window kept answering: no poll waited much beyond one line wait.
        QVERIFY2(ticks.Longest() < 2000, qPrintable(QString::number(ticks.Longest())));
        QVERIFY(form->Polling());
    }

    void overlongLineIsNotLost()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        const std::string sent = std::string(150000, 'x') + "\r\nshort\r\n";
        std::jthread sender([&] { peer.Send(sent); });
        // A line past the length limit comes out as unterminated pieces; all
        // the bytes are there, whichever way the reads happened to split them.
        QTRY_COMPARE_WITH_TIMEOUT(Reassembled(form), sent, 20000);
        QVERIFY(Received(form).first().startsWith(TForm2::ReceivedRaw));
    }

    void receivedBytes_data()
    {
        QTest::addColumn<std::string>("wire");
        QTest::addColumn<QString>("line");
        QTest::newRow("NUL") << std::string("a\0b\r\n", 5) << QStringLiteral(" >a\\0b");
        QTest::newRow("only NULs") << std::string("\0\0\0\r\n", 5) << QStringLiteral(" >\\0\\0\\0");
        QTest::newRow("invalid UTF-8") << std::string("\xFF\xFEok\r\n") << QStringLiteral(" >\\xFF\\xFEok");
        QTest::newRow("Latin-1") << std::string("caf\xE9!\r\n") << QStringLiteral(" >caf\\xE9!");
        QTest::newRow("valid UTF-8") << std::string("caf\xC3\xA9\r\n") << QStringLiteral(" >café");
        QTest::newRow("ESC") << std::string("\x1B[1mbold\r\n") << QStringLiteral(" >\\x1B[1mbold");
        QTest::newRow("TAB") << std::string("a\tb\r\n") << QStringLiteral(" >a\tb");
        QTest::newRow("paragraph separator") << std::string("x\xE2\x80\xA9y\r\n") << QStringLiteral(" >x\\u2029y");
    }
    void receivedBytes()
    {
        QFETCH(std::string, wire);
        QFETCH(QString, line);
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);

        QVERIFY(peer.Send(wire));
        QVERIFY(peer.Send("end\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Received(form), (QStringList{line, QStringLiteral(" >end")}), 5000);
        QCOMPARE(log.Starting(QStringLiteral("Incomming")),
                 (QStringList{QStringLiteral("Incomming message: ") + line, QStringLiteral("Incomming message:  >end")}));
        QVERIFY(form->Polling());
    }

    void unterminatedOddBytesAtClose()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Send(std::string("\0\xFF", 2)));
        peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);
        QCOMPARE(Received(form), QStringList{QStringLiteral("]>\\0\\xFF")});
    }
};

int main(int argc, char **argv)
{
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    TestForm2Receive test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form2_receive.moc"
