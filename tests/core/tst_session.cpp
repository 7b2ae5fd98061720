// A connection's life without a window: a session accepted from a listener
// on 127.0.0.1 or opened to it, driven by the event loop alone, told apart
// by what it reports, what its transcript holds, the state it is in and the
// row it keeps in the program's list; and a file it sends, read by a thread
// at the far end.

#include "blocksocket.h"
#include "connections.h"
#include "filereader.h"
#include "session.h"
#include "wsaerrors.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// A listener on an ephemeral loopback port and the test's blocking end.
struct TPeerEnd {
    TTCPBlockSocket Listener;
    TTCPBlockSocket Peer;

    bool Listen()
    {
        Listener.BindAnyPort("127.0.0.1");
        Listener.Listen();
        return Listener.LastError() == 0;
    }
    QString Port() const { return QString::number(Listener.GetLocalSinPort()); }

    // What Peer received, once ASize bytes are there or a second has gone.
    QByteArray Received(qsizetype ASize)
    {
        std::string got;
        for (int i = 0; i < 50 && got.size() < static_cast<std::size_t>(ASize); ++i) {
            QTest::qWait(20);
            got += Peer.RecvPacket(10);
        }
        return QByteArray::fromStdString(got);
    }

    // A session for a connection the listener accepted from Peer.
    std::unique_ptr<TSession> Accepted()
    {
        Peer.Connect("127.0.0.1", Port().toStdString());
        const std::uint32_t handle = Listener.Accept();
        if (Peer.LastError() != 0 || handle == INVALID_SOCKET)
            return nullptr;
        auto session = std::make_unique<TSession>();
        session->Adopt(handle);
        return session;
    }
};

// The messages a session reported, as "kind:text".
QStringList Reports(const QSignalSpy &ASpy)
{
    QStringList reports;
    for (const QList<QVariant> &args : ASpy)
        reports << QString::number(static_cast<int>(args.at(1).value<TStatus>())) + QLatin1Char(':')
                + args.at(0).toString();
    return reports;
}

// Every report a session makes, as "kind:text"; a received line's text
// built as a window builds it when it shows or logs it.
struct TReportLog {
    explicit TReportLog(TSession *ASession)
    {
        QObject::connect(ASession, &TSession::Reported, ASession, [this](const QString &AText, TStatus AKind) {
            List << QString::number(static_cast<int>(AKind)) + QLatin1Char(':') + AText;
        });
        QObject::connect(ASession, &TSession::ReportedLine, ASession, [this](const TLineStatus &AStatus, TStatus AKind) {
            List << QString::number(static_cast<int>(AKind)) + QLatin1Char(':') + StatusText(AStatus);
        });
    }
    QStringList List;
};

QString LastLine(const TSession &ASession)
{
    const TTranscript &lines = ASession.Transcript();
    return RenderLine(lines.At(lines.Size() - 1));
}

// A file streaming from a session that has no window, as its signals tell it.
struct TFileWatch {
    explicit TFileWatch(TSession *ASession)
        : Started(ASession, &TSession::FileStarted), Ended(ASession, &TSession::FileEnded)
    {
        QObject::connect(ASession, &TSession::FileProgress, ASession, [this](qint64 ASent, qint64 ATotal) {
            Progress << ASent;
            Totals << ATotal;
        });
    }
    TFileFeeder::TOutcome Outcome() const { return Ended.at(0).at(0).value<TFileFeeder::TOutcome>(); }
    TError Error() const { return Ended.at(0).at(1).value<TError>(); }

    QSignalSpy Started;
    QSignalSpy Ended;
    QList<qint64> Progress;
    QList<qint64> Totals;
};

// The count of bytes a file note tells, as the locale writes it.
qint64 CountIn(const QString &ANote, const QString &APattern)
{
    const QRegularExpressionMatch match = QRegularExpression(APattern).match(ANote);
    bool ok = false;
    const qint64 count = match.hasMatch() ? QLocale().toLongLong(match.captured(1), &ok) : -1;
    return ok ? count : -1;
}

// A session on an accepted connection, on the row AId of ARegistry.
std::unique_ptr<TSession> AcceptedOnRow(TPeerEnd &AEnd, TConnectionRegistry &ARegistry, TConnectionId &AId)
{
    std::unique_ptr<TSession> session = AEnd.Accepted();
    if (session) {
        AId = ARegistry.Add(TConnectionDirection::In, session.get());
        session->Entry.Attach(&ARegistry, AId);
    }
    return session;
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<TStatus>();
    }

    // A failed connect tells its error with the signal, code and words; the
    // session passes that same error on, and halts with it.
    void connectFailureCarriesItsError()
    {
        TTCPBlockSocket unlistened;
        unlistened.BindAnyPort("127.0.0.1");
        const QString port = QString::number(unlistened.GetLocalSinPort());
        TTCPBlockSocket socket;
        TSocketLink link(socket);
        QSignalSpy linkFailed(&link, &TSocketLink::ConnectFailed);
        link.Open("127.0.0.1", port.toStdString());
        QVERIFY(linkFailed.wait(5000));
        const TError told = linkFailed.at(0).at(0).value<TError>();
        QCOMPARE(told.Code, wsa::ConnRefused);
        QCOMPARE(told.Desc, std::string("Connection refused"));

        TSession session;
        QSignalSpy finished(&session, &TSession::ConnectFinished);
        QSignalSpy halted(&session, &TSession::Halted);
        session.Open(QStringLiteral("127.0.0.1"), port);
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).value<TError>().Code, wsa::ConnRefused);
        QCOMPARE(finished.at(0).at(0).value<TError>().Desc, std::string("Connection refused"));
        QCOMPARE(halted.count(), 1);
        QCOMPARE(halted.at(0).at(0).value<TError>().Code, wsa::ConnRefused);
    }

    // An accepted connection reads what arrives, line by line, and ends
    // when the peer does, with no window to show it.
    void acceptedReceivesAndEnds_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("line");
        QTest::newRow("CR LF") << QByteArray("abc\r\n") << QStringLiteral(" >abc");
        QTest::newRow("LF") << QByteArray("abc\n") << QStringLiteral(" >abc");
        QTest::newRow("CR") << QByteArray("abc\r") << QStringLiteral(" >abc");
    }
    void acceptedReceivesAndEnds()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QString, line);
        TPeerEnd end;
        QVERIFY(end.Listen());
        std::unique_ptr<TSession> session = end.Accepted();
        QVERIFY(session);
        QCOMPARE(session->State(), TSession::TState::Open);
        QVERIFY(session->Polling());
        TReportLog reported(session.get());
        QSignalSpy changed(session.get(), &TSession::LinesChanged);

        end.Peer.SendString(sent.toStdString());
        QTRY_VERIFY_WITH_TIMEOUT(reported.List.contains(QStringLiteral("2:Incomming message: ") + line), 5000);
        QCOMPARE(LastLine(*session), line);
        QVERIFY(!changed.isEmpty());

        end.Peer.CloseSocket();
        QTRY_COMPARE_WITH_TIMEOUT(session->State(), TSession::TState::Ended, 5000);
        QVERIFY(reported.List.contains(QStringLiteral("2:Connection closed by peer")));
        QVERIFY(!session->Polling());
        QCOMPARE(LastLine(*session), QStringLiteral(" >"));
    }

    // A connect that nothing answers fails with its code, as a value, and
    // halts; Reconnect tries the same host and port again.
    void refusedConnectHaltsWithItsError()
    {
        TPeerEnd end;
        QVERIFY(end.Listen());
        const QString port = end.Port();
        end.Listener.CloseSocket();
        TSession session;
        QSignalSpy finished(&session, &TSession::ConnectFinished);
        QSignalSpy halted(&session, &TSession::Halted);
        QSignalSpy connecting(&session, &TSession::Connecting);
        session.Open(QStringLiteral("127.0.0.1"), port);
        QCOMPARE(connecting.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(finished.at(0).at(0).value<TError>().Code, wsa::ConnRefused);
        QCOMPARE(halted.size(), 1);
        const TError error = halted.at(0).at(0).value<TError>();
        QCOMPARE(error.Code, wsa::ConnRefused);
        QCOMPARE(TSession::HaltText(error, halted.at(0).at(1).toLongLong()),
                 QStringLiteral("E10061: Connection refused"));
        QCOMPARE(session.State(), TSession::TState::Failed);
        QVERIFY(!session.Polling());
        QVERIFY(session.CanReconnect());
        QVERIFY(!session.CanConnectAnyway());

        // Again, and refused again: the transcript tells the second try.
        session.Reconnect();
        QCOMPARE(connecting.size(), 2);
        QCOMPARE(LastLine(session), QStringLiteral("Connecting to 127.0.0.1:%1 again").arg(port));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 5000);
        QCOMPARE(session.State(), TSession::TState::Failed);
    }

    // What is sent leaves with the line end asked for, is shown and kept
    // for recall; with no connection it is refused with the reason.
    void sendLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("escapes");
        QTest::addColumn<int>("end");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("report");
        QTest::newRow("CR LF") << "hello" << false << int(TLineEnd::CRLF) << QByteArray("hello\r\n")
                               << "Sent hello";
        QTest::newRow("raw") << "hello" << false << int(TLineEnd::None) << QByteArray("hello") << "Sent hello";
        QTest::newRow("escapes") << "a\\x41" << true << int(TLineEnd::LF) << QByteArray("aA\n") << "Sent aA";
    }
    void sendLine()
    {
        QFETCH(QString, text);
        QFETCH(bool, escapes);
        QFETCH(int, end);
        QFETCH(QByteArray, wire);
        QFETCH(QString, report);
        TPeerEnd peer;
        QVERIFY(peer.Listen());
        std::unique_ptr<TSession> session = peer.Accepted();
        QVERIFY(session);
        QSignalSpy reported(session.get(), &TSession::Reported);
        int column = -1;
        QVERIFY(session->SendLine(text, {escapes, static_cast<TLineEnd>(end)}, column));
        QCOMPARE(column, 0);
        QCOMPARE(Reports(reported).last(), QStringLiteral("2:") + report);
        QCOMPARE(session->Older(QString()), std::optional<QString>(text));
        QCOMPARE(peer.Received(wire.size()), wire);
    }
    void sendWithoutConnectionIsRefused()
    {
        TSession session;
        QSignalSpy reported(&session, &TSession::Reported);
        int column = 0;
        QVERIFY(!session.SendLine(QStringLiteral("x"), {}, column));
        QCOMPARE(Reports(reported), QStringList{QStringLiteral("1:E10057: Socket is not connected")});
        QVERIFY(session.History().Entries().isEmpty());
    }

    // A paste's complete lines go out; the unended rest comes back.
    void pasteSendsLinesAndHandsBackTheRest()
    {
        TPeerEnd peer;
        QVERIFY(peer.Listen());
        std::unique_ptr<TSession> session = peer.Accepted();
        QVERIFY(session);
        QSignalSpy ended(session.get(), &TSession::PasteEnded);
        session->SendLines(QStringLiteral("one\ntwo\nthr"), 11, false, TLineEnd::CRLF, false);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 5000);
        QVERIFY(!session->Pasting());
        QCOMPARE(ended.at(0).at(0).toString(), QStringLiteral("thr"));
        QCOMPARE(ended.at(0).at(1).value<qsizetype>(), qsizetype(3));
        QCOMPARE(peer.Received(10), QByteArray("one\r\ntwo\r\n"));
    }

    // The session's one state walked through its transitions by what
    // happens on a real connection: each change is told once, in order, and
    // the connection's row in the program's list follows every one, its
    // error code with it.
    void stateWalksAndTheRowFollows_data()
    {
        using S = TSession::TState;
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("states");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("connecting, open, peer ended")
            << QStringList{"connect", "accepted", "peer ends"} << QList<int>{int(S::Connecting), int(S::Open), int(S::Ended)}
            << QStringList{"Connecting", "Open", "Closed by peer"};
        QTest::newRow("open, halted, resumed")
            << QStringList{"adopt", "send fails", "resume"} << QList<int>{int(S::Open), int(S::Halted), int(S::Open)}
            << QStringList{"Open", "Halted (E10054)", "Open"};
        QTest::newRow("failed connect, and again")
            << QStringList{"connect nowhere", "refused", "reconnect", "refused"}
            << QList<int>{int(S::Connecting), int(S::Failed), int(S::Connecting), int(S::Failed)}
            << QStringList{"Connecting", "Failed (E10061)", "Connecting", "Failed (E10061)"};
        QTest::newRow("closed when open") << QStringList{"adopt", "close"} << QList<int>{int(S::Open), int(S::Closed)}
                                          << QStringList{"Open", "Closed"};
        QTest::newRow("closed while connecting")
            << QStringList{"connect", "close"} << QList<int>{int(S::Connecting), int(S::Closed)}
            << QStringList{"Connecting", "Closed"};
        QTest::newRow("closed when halted")
            << QStringList{"adopt", "send fails", "close"} << QList<int>{int(S::Open), int(S::Halted), int(S::Closed)}
            << QStringList{"Open", "Halted (E10054)", "Closed"};
        QTest::newRow("closed after the peer ended")
            << QStringList{"adopt", "peer ends", "close"} << QList<int>{int(S::Open), int(S::Ended), int(S::Closed)}
            << QStringList{"Open", "Closed by peer", "Closed"};
        QTest::newRow("closed after a failed connect")
            << QStringList{"connect nowhere", "refused", "close"}
            << QList<int>{int(S::Connecting), int(S::Failed), int(S::Closed)}
            << QStringList{"Connecting", "Failed (E10061)", "Closed"};
    }
    void stateWalksAndTheRowFollows()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, states);
        QFETCH(QStringList, rows);
        TPeerEnd end;
        QVERIFY(end.Listen());
        const QString port = end.Port();
        TSession session;
        QCOMPARE(session.State(), TSession::TState::Idle);
        QList<int> told;
        connect(&session, &TSession::StateChanged, this, [&told](TSession::TState AState) { told << int(AState); });
        TConnectionRegistry registry;
        TConnectionId id = 0;
        // Added once the session is under way, as the main window adds its windows.
        const auto attach = [&](TConnectionDirection ADirection) {
            id = registry.Add(ADirection, &session, QStringLiteral("127.0.0.1"), 0);
            session.Entry.Attach(&registry, id);
        };
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const QString &step = steps.at(i);
            const auto want = static_cast<TSession::TState>(states.at(i));
            if (step == QLatin1String("connect")) {
                session.Open(QStringLiteral("127.0.0.1"), port);
                attach(TConnectionDirection::Out);
            } else if (step == QLatin1String("connect nowhere")) {
                end.Listener.CloseSocket();
                session.Open(QStringLiteral("127.0.0.1"), port);
                attach(TConnectionDirection::Out);
            } else if (step == QLatin1String("accepted")) {
                QTRY_COMPARE_WITH_TIMEOUT(session.State(), want, 5000);
                end.Peer.SetSocket(end.Listener.Accept());
                QVERIFY(end.Peer.Socket() != INVALID_SOCKET);
            } else if (step == QLatin1String("adopt")) {
                end.Peer.Connect("127.0.0.1", port.toStdString());
                const std::uint32_t handle = end.Listener.Accept();
                QVERIFY(end.Peer.LastError() == 0 && handle != INVALID_SOCKET);
                session.Adopt(handle);
                attach(TConnectionDirection::In);
            } else if (step == QLatin1String("peer ends")) {
                end.Peer.CloseSocket();
            } else if (step == QLatin1String("send fails")) {
                // This side can send no more; the line is refused by the
                // system, and told a turn later.
                QCOMPARE(::shutdown(static_cast<int>(session.Socket()->Socket()), SHUT_WR), 0);
                int column = 0;
                QVERIFY(session.SendLine(QStringLiteral("lost"), {}, column));
            } else if (step == QLatin1String("refused")) {
                // Waited for below.
            } else if (step == QLatin1String("reconnect")) {
                session.Reconnect();
            } else if (step == QLatin1String("resume")) {
                session.Resume();
            } else if (step == QLatin1String("close")) {
                session.Close();
            } else {
                QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
            }
            QTRY_COMPARE_WITH_TIMEOUT(session.State(), want, 5000);
            const TConnectionRow *row = registry.Find(id);
            QVERIFY(row);
            QCOMPARE(StateText(row->State, row->Code), rows.at(i));
        }
        QCOMPARE(told, states);
        // Nothing more comes of it: the last state holds.
        QTest::qWait(100);
        QCOMPARE(told, states);
    }

    // A file sent through a session with no window arrives exactly, its
    // progress told as it leaves, counted as sent on the list's row, and
    // noted once in the transcript.
    void sendFileArrivesExactly_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("rate");
        QTest::newRow("empty") << qint64(0) << qint64(0);
        QTest::newRow("one byte") << qint64(1) << qint64(0);
        QTest::newRow("a chunk and a byte") << TFileFeeder::ChunkBytes + 1 << qint64(0);
        QTest::newRow("12 MiB, slow reader") << qint64(12) * 1024 * 1024 << qint64(20'000'000);
    }
    void sendFileArrivesExactly()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, rate);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        const QByteArray bytes = Bytes(size, 23);
        QVERIFY(WriteFile(path, bytes));
        TPeerEnd end;
        QVERIFY(end.Listen());
        TConnectionRegistry registry;
        TConnectionId id = 0;
        std::unique_ptr<TSession> session = AcceptedOnRow(end, registry, id);
        QVERIFY(session);
        TReader reader;
        reader.Start(static_cast<int>(end.Peer.Socket()), rate);
        TFileWatch file(session.get());
        TReportLog reported(session.get());

        QVERIFY(!session->SendFile(path).Failed());
        QVERIFY(session->SendingFile());
        QCOMPARE(file.Started.size(), 1);
        QCOMPARE(file.Started.at(0).at(0).toString(), path);
        QCOMPARE(file.Started.at(0).at(1).toLongLong(), size);
        QCOMPARE(reported.List.last(),
                 QStringLiteral("2:Sending file %1 (%2 bytes)").arg(path, QLocale().toString(size)));

        QVERIFY(file.Ended.wait(60000));
        QCOMPARE(file.Ended.size(), 1);
        QCOMPARE(file.Outcome(), TFileFeeder::TOutcome::Done);
        QVERIFY(!file.Error().Failed());
        QVERIFY(!session->SendingFile());
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), size, 30000);
        QVERIFY(reader.Data() == bytes);
        const QString note = QStringLiteral("Sent file %1 (%2 bytes)").arg(path, QLocale().toString(size));
        QCOMPARE(LastLine(*session), note);
        QCOMPARE(reported.List.last(), QStringLiteral("2:") + note);
        // Told from the start, never more than the file, never backwards.
        QVERIFY(!file.Progress.isEmpty());
        QCOMPARE(file.Progress.first(), 0);
        for (qsizetype i = 0; i < file.Progress.size(); ++i) {
            QCOMPARE(file.Totals.at(i), size);
            QVERIFY(file.Progress.at(i) <= size);
            QVERIFY(i == 0 || file.Progress.at(i) >= file.Progress.at(i - 1));
        }
        // A slow reader sees it move in between.
        if (rate > 0)
            QVERIFY(std::any_of(file.Progress.begin(), file.Progress.end(),
                                [size](qint64 ASent) { return ASent > 0 && ASent < size; }));
        QCOMPARE(registry.Find(id)->BytesOut, size);
        QCOMPARE(registry.Find(id)->LinesOut, 0);
        // Done: nothing more is told.
        const qsizetype told = file.Progress.size();
        QTest::qWait(3 * TSession::FileProgressMs);
        QCOMPARE(file.Progress.size(), told);
    }

    // Cancel stops the reading at once; what was queued of the file still
    // leaves, and a line sent after it follows.
    void cancelStopsTheFile()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        const QByteArray bytes = Bytes(64 * 1024 * 1024, 29);
        QVERIFY(WriteFile(path, bytes));
        TPeerEnd end;
        QVERIFY(end.Listen());
        std::unique_ptr<TSession> session = end.Accepted();
        QVERIFY(session);
        TReader reader;
        reader.Start(static_cast<int>(end.Peer.Socket()), 20'000'000);
        TFileWatch file(session.get());
        QVERIFY(!session->SendFile(path).Failed());
        QTRY_VERIFY_WITH_TIMEOUT(!file.Progress.isEmpty() && file.Progress.last() >= 4 * 1024 * 1024, 30000);

        session->CancelFile();
        QCOMPARE(file.Ended.size(), 1);
        QCOMPARE(file.Outcome(), TFileFeeder::TOutcome::Cancelled);
        QVERIFY(!file.Error().Failed());
        QVERIFY(!session->SendingFile());
        const qint64 fed = CountIn(LastLine(*session),
                                   QStringLiteral("^Sending file %1 cancelled after (.+) of %2 bytes$")
                                       .arg(QRegularExpression::escape(path),
                                            QRegularExpression::escape(QLocale().toString(bytes.size()))));
        QVERIFY2(fed > 0 && fed < bytes.size(), qPrintable(LastLine(*session)));
        int column = 0;
        QVERIFY(session->SendLine(QStringLiteral("after"), {}, column));
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), fed + 7, 30000);
        QTest::qWait(100);
        QCOMPARE(reader.Count(), fed + 7);
        QVERIFY(reader.Data() == bytes.left(fed) + "after\r\n");
        QCOMPARE(file.Ended.size(), 1);
    }

    // What cannot start is refused as an error value, and said; nothing of
    // it reaches the peer.
    void sendFileRefused_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("report");
        // <path>: the file refused; <first>: the one still being sent.
        QTest::newRow("no connection") << "no connection" << wsa::NotConnected << "Socket is not connected"
                                       << "E10057: Socket is not connected";
        QTest::newRow("folder") << "folder" << TSession::FileUnusable << "it is a folder"
                                << "Cannot send <path>: it is a folder";
        QTest::newRow("missing") << "missing" << TSession::FileUnusable << "No such file or directory"
                                 << "Cannot send <path>: No such file or directory";
        QTest::newRow("one at a time") << "second" << wsa::Already << "<first> is still being sent, one file at a time"
                                       << "Cannot send <path>: <first> is still being sent, one file at a time";
    }
    void sendFileRefused()
    {
        QFETCH(QString, what);
        QFETCH(int, code);
        QFETCH(QString, why);
        QFETCH(QString, report);
        QTemporaryDir folder;
        const QString first = folder.filePath(QStringLiteral("first.bin"));
        // Larger than the queue and the system's buffers: it is still going.
        QVERIFY(WriteFile(first, Bytes(64 * 1024 * 1024, 31)));
        QString path = folder.filePath(what);
        if (what == QLatin1String("folder"))
            path = folder.path();
        else if (what == QLatin1String("second"))
            QVERIFY(WriteFile(path, "second"));
        TPeerEnd end;
        QVERIFY(end.Listen());
        std::unique_ptr<TSession> session = what == QLatin1String("no connection") ? std::make_unique<TSession>()
                                                                                  : end.Accepted();
        QVERIFY(session);
        if (what == QLatin1String("second"))
            QVERIFY(!session->SendFile(first).Failed());
        TFileWatch file(session.get());
        QSignalSpy reported(session.get(), &TSession::Reported);

        const TError error = session->SendFile(path);
        QVERIFY(error.Failed());
        QCOMPARE(error.Code, code);
        QCOMPARE(QString::fromStdString(error.Desc), why.replace(QStringLiteral("<first>"), first));
        QCOMPARE(Reports(reported), QStringList{QStringLiteral("1:")
                                                + report.replace(QStringLiteral("<path>"), path)
                                                      .replace(QStringLiteral("<first>"), first)});
        QCOMPARE(file.Started.size(), 0);
        QCOMPARE(file.Ended.size(), 0);
        QCOMPARE(session->SendingFile(), what == QLatin1String("second"));
        if (what != QLatin1String("no connection") && what != QLatin1String("second")) {
            QTest::qWait(50);
            QCOMPARE(session->Link()->SentTotal(), 0);
        }
    }

    // A file that fails on its way ends with an error value that says why,
    // and the note tells how far it got.
    void aFileThatFailsEndsWithAnError_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("why");
        const qint64 kept = 48 * 1024 * 1024;
        QTest::newRow("the peer resets") << "reset" << int(TFileFeeder::TOutcome::LinkFailed) << wsa::NotConnected
                                         << "the connection can send no more";
        QTest::newRow("the file shrinks") << "shrink" << int(TFileFeeder::TOutcome::ReadFailed)
                                          << TSession::FileUnreadable
                                          << QStringLiteral("the file ended after %1 bytes").arg(kept);
    }
    void aFileThatFailsEndsWithAnError()
    {
        QFETCH(QString, cause);
        QFETCH(int, outcome);
        QFETCH(int, code);
        QFETCH(QString, why);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        const qint64 size = 64 * 1024 * 1024;
        QVERIFY(WriteFile(path, Bytes(size, 37)));
        TPeerEnd end;
        QVERIFY(end.Listen());
        std::unique_ptr<TSession> session = end.Accepted();
        QVERIFY(session);
        TFileWatch file(session.get());
        QSignalSpy reported(session.get(), &TSession::Reported);
        QVERIFY(!session->SendFile(path).Failed());
        // The peer reads nothing yet: the queue fills and the file waits.
        QTRY_VERIFY_WITH_TIMEOUT(session->Link()->Queued() >= TFileFeeder::FeedBelow, 30000);
        TReader reader;
        if (cause == QLatin1String("reset")) {
            const int peer = static_cast<int>(end.Peer.Socket());
            const linger option{1, 0};
            QCOMPARE(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &option, sizeof option), 0);
            end.Peer.CloseSocket();
        } else {
            QVERIFY(QFile::resize(path, 48 * 1024 * 1024));
            reader.Start(static_cast<int>(end.Peer.Socket()));
        }

        QVERIFY(file.Ended.wait(60000));
        QCOMPARE(file.Ended.size(), 1);
        QCOMPARE(int(file.Outcome()), outcome);
        QVERIFY(file.Error().Failed());
        QCOMPARE(file.Error().Code, code);
        QCOMPARE(QString::fromStdString(file.Error().Desc), why);
        QVERIFY(!session->SendingFile());
        const QString note = QStringLiteral("^Sending file %1 failed after (.+) of %2 bytes: %3$")
                                 .arg(QRegularExpression::escape(path),
                                      QRegularExpression::escape(QLocale().toString(size)),
                                      QRegularExpression::escape(why));
        const QStringList told = Reports(reported).filter(QStringLiteral("failed after"));
        QCOMPARE(told.size(), 1);
        QVERIFY2(CountIn(told.first(), QStringLiteral("^1:") + note.mid(1)) >= 0, qPrintable(told.first()));
        QVERIFY2(CountIn(session->Transcript().Render({}).split(QLatin1Char('\n')).filter(path).last(), note) >= 0,
                 qPrintable(session->Transcript().Render({})));
    }

    // Closed while a file streams to a peer that reads nothing: the file
    // ends at once, and what of it left is told once the socket is closed,
    // with what the close cut off.
    void closeCutsTheFileShort()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("data.bin"));
        const qint64 size = 64 * 1024 * 1024;
        QVERIFY(WriteFile(path, Bytes(size, 41)));
        TPeerEnd end;
        QVERIFY(end.Listen());
        std::unique_ptr<TSession> session = end.Accepted();
        QVERIFY(session);
        TFileWatch file(session.get());
        TReportLog reported(session.get());
        QSignalSpy finished(session.get(), &TSession::Finished);
        QVERIFY(!session->SendFile(path).Failed());
        QTRY_VERIFY_WITH_TIMEOUT(session->Link()->Queued() >= TFileFeeder::FeedBelow, 30000);

        session->Close();
        QCOMPARE(file.Ended.size(), 1);
        QCOMPARE(file.Outcome(), TFileFeeder::TOutcome::Cancelled);
        QVERIFY(!session->SendingFile());
        // Nothing said before it is known what left.
        QVERIFY(reported.List.filter(QStringLiteral("cancelled")).isEmpty());
        QVERIFY(finished.wait(5000));
        const qint64 lost = finished.at(0).at(0).toLongLong();
        QVERIFY(lost > 0);
        const QString note = QStringLiteral("Sending file %1 cancelled after (.+) of %2 bytes; %3 bytes not delivered")
                                 .arg(QRegularExpression::escape(path),
                                      QRegularExpression::escape(QLocale().toString(size)),
                                      QRegularExpression::escape(QLocale().toString(lost)));
        const QStringList told = reported.List.filter(QStringLiteral("cancelled"));
        QCOMPARE(told.size(), 1);
        QVERIFY2(CountIn(told.first(), QStringLiteral("^1:") + note + QLatin1Char('$')) > 0, qPrintable(told.first()));
        QVERIFY2(CountIn(LastLine(*session), QLatin1Char('^') + note + QLatin1Char('$')) > 0,
                 qPrintable(LastLine(*session)));
        QVERIFY(reported.List.filter(QStringLiteral("Closed with")).isEmpty());
    }

    // Closed by its user, the session finishes once the socket is closed,
    // and may not reconnect.
    void closeFinishes()
    {
        TPeerEnd peer;
        QVERIFY(peer.Listen());
        std::unique_ptr<TSession> session = peer.Accepted();
        QVERIFY(session);
        QSignalSpy finished(session.get(), &TSession::Finished);
        session->Close();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(finished.at(0).at(0).toLongLong(), 0);
        QCOMPARE(session->State(), TSession::TState::Closed);
        QVERIFY(!session->Polling());
        QVERIFY(!session->CanReconnect());
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
