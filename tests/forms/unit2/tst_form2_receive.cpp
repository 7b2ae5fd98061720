// The connection window's receive poll against real peers on loopback: line
// ends, unterminated data, bursts, trickles, the peer's close and odd bytes.

#include "form2harness.h"

#include "blocksocket.h"

#include "transcriptmenu.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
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
        // Shown after about a second of silence, without further traffic;
        // open before that.
        QTRY_VERIFY_WITH_TIMEOUT(!LineOpen(form) && Received(form) == shown, 10000);
        QCOMPARE(Received(form), shown);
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

    // The peer's end, orderly or a reset, ends the open line: its row
    // becomes final in place, reported once, before the close.
    void openLineAtThePeersEnd_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("orderly close") << false;
        QTest::newRow("reset") << true;
    }
    void openLineAtThePeersEnd()
    {
        QFETCH(bool, reset);
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Send("partial"));
        QTRY_VERIFY_WITH_TIMEOUT(LineOpen(form) && LastShown(form) == QStringLiteral("]>partial"), 5000);
        if (reset)
            peer.Reset();
        else
            peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);
        QVERIFY(!LineOpen(form));
        QCOMPARE(Received(form), QStringList{QStringLiteral("]>partial")});
        QCOMPARE(log.Messages().mid(1), (QStringList{QStringLiteral("Incomming message: ]>partial"),
                                                     QStringLiteral("Connection closed by peer")}));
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

    // A line typed a character at a time (a character-mode client, a slow
    // device) is one line: the wait for its end starts anew with every byte.
    // Meanwhile it shows as far as it came, open, in the row that becomes
    // its final one; only that final row is reported.
    void trickledLineIsOneLine()
    {
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        TickClock ticks(form);

        const std::string text = "abcdefgh";
        for (std::size_t i = 0; i < text.size(); ++i) {
            QElapsedTimer clock;
            clock.start();
            QVERIFY(peer.Send(text.substr(i, 1)));
            const QString sofar = TForm2::ReceivedRaw + QString::fromStdString(text.substr(0, i + 1));
            QTRY_COMPARE_WITH_TIMEOUT(LastShown(form), sofar, 700);
            QVERIFY(LineOpen(form));
            QCOMPARE(ShownLines(form), 2); // the heading, and the one open row
            // The view lays the row out anew: its last character is there.
            QVERIFY(form->Memo1->CharRect({1, int(sofar.size()) - 1}).width() > 0);
            QCOMPARE(log.Starting(QStringLiteral("Incomming")), QStringList());
            QTest::qWait(static_cast<int>(std::max<qint64>(0, 250 - clock.elapsed())));
        }
        QVERIFY(peer.Send("\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!LineOpen(form), 5000);
        QCOMPARE(Received(form), QStringList{QStringLiteral(" >abcdefgh")});
        QCOMPARE(ShownLines(form), 2);
        QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("Messages:\n >abcdefgh"));
        QCOMPARE(log.Starting(QStringLiteral("Incomming")), QStringList{QStringLiteral("Incomming message:  >abcdefgh")});
        // Nothing more comes of it.
        Settle(ticks, 12);
        QCOMPARE(Received(form), QStringList{QStringLiteral(" >abcdefgh")});
        QCOMPARE(log.Starting(QStringLiteral("Incomming")).size(), 1);
        QVERIFY(form->Polling());
    }

    // What the user sends while a line is arriving goes before it: the open
    // line stays the last, and ends there.
    void lineSentWhileOneIsOpen()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Send("ab"));
        QTRY_VERIFY_WITH_TIMEOUT(LineOpen(form) && LastShown(form) == QStringLiteral("]>ab"), 5000);
        form->Edit1->setText(QStringLiteral("hello"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(Received(form), (QStringList{QStringLiteral(" <hello"), QStringLiteral("]>ab")}));
        QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("Messages:\n <hello\n]>ab"));
        // Where the open row stood, the sent line stands now, laid out anew.
        QVERIFY(form->Memo1->CharRect({1, 6}).width() > 0);
        QVERIFY(form->Memo1->CharRect({2, 3}).width() > 0);
        QCOMPARE(peer.Receive(7, 5000), std::string("hello\r\n"));

        QVERIFY(peer.Send("c\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!LineOpen(form), 5000);
        QCOMPARE(Received(form), (QStringList{QStringLiteral(" <hello"), QStringLiteral(" >abc")}));
        QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("Messages:\n <hello\n >abc"));
    }

    void trickleWithoutLineEnd_data()
    {
        QTest::addColumn<int>("boundMs");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("rows");
        // A byte every 300 ms: 4.8 s of bytes, all within a second of the
        // last, are one line. Past the bound, what came is a line of its own,
        // the rest another.
        QTest::newRow("within the bound") << TSocketLink::UnendedBoundMs() << 17 << 1;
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
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        TickClock ticks(form);

        std::string sent;
        for (int i = 0; i < count; ++i)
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
        QTRY_VERIFY_WITH_TIMEOUT(!LineOpen(form) && joined() == QString::fromStdString(sent), 10000);
        QCOMPARE(Received(form).size(), rows);
        // Each row reported once, when it was final.
        QStringList reports;
        for (const QString &line : Received(form))
            reports << QStringLiteral("Incomming message: ") + line;
        QCOMPARE(log.Starting(QStringLiteral("Incomming")), reports);
        // The window kept answering: no poll waited much beyond one line wait.
        QVERIFY2(ticks.Longest() < 2000, qPrintable(QString::number(ticks.Longest())));
        QVERIFY(form->Polling());
    }

    // What shows of an open line is what was received: saved, rendered as a
    // dump, kept by Clear; once the line ends its row holds it once.
    void openLineIsReceivedOnce()
    {
        LogCapture log;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto contents = [](const QString &AFile) {
            QFile file(AFile);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
        };

        QVERIFY(peer.Send("abc"));
        QTRY_VERIFY_WITH_TIMEOUT(LineOpen(form) && LastShown(form) == QStringLiteral("]>abc"), 5000);
        QVERIFY(form->SaveReceived(dir.filePath(QStringLiteral("open.bin"))));
        QCOMPARE(contents(dir.filePath(QStringLiteral("open.bin"))), QByteArray("abc"));
        QVERIFY(form->SaveTranscript(dir.filePath(QStringLiteral("open.txt"))));
        QCOMPARE(contents(dir.filePath(QStringLiteral("open.txt"))), QByteArray("Messages:\n]>abc\n"));
        form->Menu1()->ShowHexAction->setChecked(true);
        QCOMPARE(LastShown(form), QStringLiteral("]> 00000000  61 62 63                                          |abc|"));
        form->Menu1()->ShowHexAction->setChecked(false);
        // Clear takes what ended; the open line is still coming.
        form->Menu1()->ClearAction->trigger();
        QCOMPARE(Transcript(form), QStringList{QStringLiteral("]>abc")});

        QVERIFY(peer.Send("def\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!LineOpen(form), 5000);
        QCOMPARE(Transcript(form), QStringList{QStringLiteral(" >abcdef")});
        QVERIFY(form->SaveReceived(dir.filePath(QStringLiteral("ended.bin"))));
        QCOMPARE(contents(dir.filePath(QStringLiteral("ended.bin"))), QByteArray("abcdef\r\n"));
        QCOMPARE(log.Starting(QStringLiteral("Incomming")), QStringList{QStringLiteral("Incomming message:  >abcdef")});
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
