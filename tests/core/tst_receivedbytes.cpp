// Every byte a peer sends, through a real loopback connection, the socket
// link and the transcript: the items the link hands out, with their line
// ends and the late partners, are exactly the bytes sent, and so is what the
// transcript gives back for "Save received bytes".

#include "linkpair.h"
#include "transcript.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <random>

namespace {

// The bytes the items stand for; a partner must complete a lone end.
std::string Rebuilt(const std::vector<TReceived> &AItems, QString &AFault)
{
    std::string all;
    TLineEnd last = TLineEnd::None;
    for (const TReceived &item : AItems) {
        switch (item.Kind) {
        case TReceived::TKind::Line:
            all += item.Bytes;
            all += LineEndBytes(item.End);
            last = item.End;
            break;
        case TReceived::TKind::Piece:
            all += item.Bytes;
            last = TLineEnd::None;
            break;
        case TReceived::TKind::Partner:
            if (!item.Bytes.empty() || (item.End == TLineEnd::CRLF ? TLineEnd::CR : TLineEnd::LF) != last)
                AFault = QStringLiteral("a partner that completes no lone end");
            all += LineEndBytes(item.End).substr(1);
            last = item.End;
            break;
        }
    }
    return all;
}

// The items into a transcript as a window puts them there.
void Record(TTranscript &ATranscript, const std::vector<TReceived> &AItems)
{
    for (const TReceived &item : AItems) {
        if (item.Kind == TReceived::TKind::Partner)
            ATranscript.FixLastReceivedEnd(item.End);
        else
            ATranscript.Append(TLineKind::Received, 0, QByteArrayView(item.Bytes.data(), qsizetype(item.Bytes.size())),
                               item.End);
    }
}

QByteArray StreamOf(const TTranscript &ATranscript)
{
    QByteArray all;
    ATranscript.ForEachReceived([&all](QByteArrayView ABytes) {
        all += ABytes;
        return true;
    });
    return all;
}

} // namespace

class TestReceivedBytes : public QObject {
    Q_OBJECT
private slots:
    // The CR of a CR LF ends the line at once; the LF comes with the next
    // read and completes that line's end instead of ending another.
    void lateLfCompletesTheLine()
    {
        TConnection connection;
        QVERIFY(connection.Open());
        QVERIFY(connection.Send("ab\r"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.Lines(), 1, 5000);
        QVERIFY(connection.Send("\ncd\n"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.Lines(), 2, 5000);

        const std::vector<TReceived> &items = connection.Items;
        QCOMPARE(items.size(), std::size_t{3});
        QCOMPARE(items[0].Kind, TReceived::TKind::Line);
        QCOMPARE(items[0].Bytes, std::string("ab"));
        QCOMPARE(items[0].End, TLineEnd::CR);
        QCOMPARE(items[1].Kind, TReceived::TKind::Partner);
        QCOMPARE(items[1].End, TLineEnd::CRLF);
        QCOMPARE(items[2].Bytes, std::string("cd"));
        QCOMPARE(items[2].End, TLineEnd::LF);

        TTranscript transcript(10);
        Record(transcript, items);
        QCOMPARE(transcript.Size(), 2);
        QCOMPARE(transcript.At(0).End, TLineEnd::CRLF);
        QCOMPARE(StreamOf(transcript), QByteArray("ab\r\ncd\n"));
    }

    // The partner alone, with nothing after it, and then the peer's close.
    void latePartnerAloneBeforeTheClose()
    {
        TConnection connection;
        QVERIFY(connection.Open());
        QVERIFY(connection.Send("ab\n"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.Lines(), 1, 5000);
        QVERIFY(connection.Send("\r"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.Items.size(), std::size_t{2}, 5000);
        QCOMPARE(connection.Items[1].Kind, TReceived::TKind::Partner);
        QCOMPARE(connection.Items[1].End, TLineEnd::LFCR);
        connection.Peer.CloseSocket();
        QTRY_VERIFY_WITH_TIMEOUT(connection.Closed, 5000);
        QString fault;
        QCOMPARE(Rebuilt(connection.Items, fault), std::string("ab\n\r"));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    // Lines of every end, binary bytes, a line past the 64 KiB bound and an
    // unended rest, sent in pieces cut at random, often between the CR and
    // the LF of a CR LF (or the LF and CR of a LF CR), where the link reads
    // the first half before the second is sent: what comes out is what went
    // in.
    void everyByteOfAStream()
    {
        std::mt19937 random(4242);
        const char alphabet[] = {'\r', '\n', 'a', 'b', ' ', '\0', '\x1b', '\xff', '\xc3', '\xa9'};
        std::string stream;
        for (int i = 0; i < 20000; ++i)
            stream += alphabet[random() % sizeof(alphabet)];
        stream += std::string(70000, 'L') + "\r\n";
        for (int i = 0; i < 2000; ++i)
            stream += alphabet[random() % sizeof(alphabet)];
        stream += "unended";

        TConnection connection;
        QVERIFY(connection.Open());
        int splits = 0;
        for (std::size_t at = 0; at < stream.size();) {
            std::size_t cut = std::min<std::size_t>(at + 1 + random() % 1000, stream.size());
            // Often moved into the next CR LF or LF CR that stands alone.
            const auto ender = [&stream](std::size_t AAt) { return stream[AAt] == '\r' || stream[AAt] == '\n'; };
            std::size_t pair = cut;
            while (pair + 1 < stream.size()
                   && !(ender(pair) && ender(pair + 1) && stream[pair] != stream[pair + 1] && !ender(pair - 1)))
                ++pair;
            const bool split = random() % 2 == 0 && pair + 1 < stream.size();
            if (split)
                cut = pair + 1;
            QVERIFY(connection.Send(stream.substr(at, cut - at)));
            at = cut;
            if (split) {
                // Everything sent ends a line: wait until all of it is out.
                QString fault;
                QTRY_COMPARE_WITH_TIMEOUT(Rebuilt(connection.Items, fault).size(), at, 5000);
                ++splits;
            }
        }
        connection.Peer.CloseSocket();
        QTRY_VERIFY_WITH_TIMEOUT(connection.Closed, 20000);

        QString fault;
        const std::string rebuilt = Rebuilt(connection.Items, fault);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QCOMPARE(rebuilt.size(), stream.size());
        QVERIFY(rebuilt == stream);
        // Every split pair came as a partner.
        QCOMPARE(std::count_if(connection.Items.begin(), connection.Items.end(),
                               [](const TReceived &AItem) { return AItem.Kind == TReceived::TKind::Partner; }),
                 splits);
        QVERIFY(splits > 3);

        TTranscript transcript(1000000);
        Record(transcript, connection.Items);
        QVERIFY(StreamOf(transcript) == QByteArray::fromStdString(stream));
    }
};

QTEST_GUILESS_MAIN(TestReceivedBytes)
#include "tst_receivedbytes.moc"
