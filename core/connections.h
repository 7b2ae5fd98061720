#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTime>

#include <vector>

class QTimer;

// Never reused within a run, so a stale id can only miss, never hit another
// connection. 0 is no connection.
using TConnectionId = quint64;

enum class TConnectionDirection {
    In,  // accepted by the listener
    Out, // opened from the connect box
};

// The order is the order the state column sorts in.
enum class TConnectionState {
    Connecting, // looking the host up or waiting for the handshake
    Open,
    PeerClosed, // the peer ended the stream
    Halted,     // a socket error after it was open; its code is kept
    Failed,     // the connect failed; its code is kept
    Closed,     // closed from this side
};

// Whether a connection is over for good as far as "Close finished" goes:
// everything but connecting and open.
bool IsFinished(TConnectionState AState);

// What a connection's row holds.
struct TConnectionRow {
    TConnectionId Id = 0;
    TConnectionDirection Direction = TConnectionDirection::In;
    QString PeerAddress; // as known: an IP address, or the host as typed until the connect tells
    int PeerPort = 0;    // 0 while unknown
    int LocalPort = 0;   // 0 while unknown
    TConnectionState State = TConnectionState::Open;
    int Code = 0; // the error of a halted or failed connection, else 0
    bool Tls = false;
    qint64 BytesIn = 0;
    qint64 BytesOut = 0;
    qint64 LinesIn = 0;
    qint64 LinesOut = 0;
    qint64 LastActivityMs = 0; // milliseconds since the epoch (UTC)
    QPointer<QObject> Window;
    // The registry's serial of the last change to this row after it was
    // added; 0 while unchanged.
    quint64 Changed = 0;
};

// How a row's peer reads: "127.0.0.1:12525", "[::1]:12525", "host:80", or
// the address alone while the port is unknown.
QString PeerText(const QString &AAddress, int APort);
// A key that puts peers in a useful order by plain comparison: IPv4
// addresses by their value, then IPv6 addresses, then names, each by port
// after that. 10.0.0.9 comes before 10.0.0.10.
QString PeerSortKey(const QString &AAddress, int APort);
// "Connecting", "Open", "Closed by peer", "Halted (E10054)", "Failed
// (E10061)", "Closed".
QString StateText(TConnectionState AState, int ACode);

// Every connection of the program, one row each, in the order they were
// made. Windows report to it through cheap calls; it knows nothing about
// them but an opaque pointer, so that the main window can find one again.
// A row goes when its window is destroyed (or on Remove()).
//
// The counting calls run for every received line of a flood: they cost a
// hash look-up and a few additions, allocate nothing and emit nothing but
// one Changed() after each TakeChanges(). Everything else is rare and
// reported at once. GUI thread only.
class TConnectionRegistry : public QObject {
    Q_OBJECT
public:
    explicit TConnectionRegistry(QObject *AParent = nullptr);
    ~TConnectionRegistry() override;

    // A new row at the end, with a fresh id. An incoming connection starts
    // open, an outgoing one connecting. The row goes with AWindow.
    TConnectionId Add(TConnectionDirection ADirection, QObject *AWindow, const QString &APeerAddress = QString(),
                      int APeerPort = 0, int ALocalPort = 0);
    // Unknown ids are ignored by every call that takes one.
    void Remove(TConnectionId AId);

    void SetPeer(TConnectionId AId, const QString &AAddress, int APort);
    void SetLocalPort(TConnectionId AId, int APort);
    // ACode is kept for Halted and Failed only.
    void SetState(TConnectionId AId, TConnectionState AState, int ACode = 0);
    void SetTls(TConnectionId AId, bool ATls);

    // Data that arrived or left: ABytes in ALines lines (0 for data that did
    // not end a line). Also the connection's last activity.
    void CountReceived(TConnectionId AId, qint64 ABytes, qint64 ALines = 1);
    void CountSent(TConnectionId AId, qint64 ABytes, qint64 ALines = 1);

    int Count() const { return static_cast<int>(FRows.size()); }
    const TConnectionRow &At(int ARow) const { return FRows[static_cast<std::size_t>(ARow)]; }
    // -1 for an unknown id.
    int RowOf(TConnectionId AId) const;
    // nullptr for an unknown id; valid until the next Add or Remove.
    const TConnectionRow *Find(TConnectionId AId) const;
    // The connection's window; nullptr for an unknown id.
    QObject *Window(TConnectionId AId) const;
    // The connections that are over (IsFinished), in row order: what "Close
    // finished" closes.
    QList<TConnectionId> Finished() const;

    // The clock the rows' LastActivityMs is read from: milliseconds since
    // the epoch, to within a scheduler tick (1-10 ms).
    static qint64 NowMs();

    // Change tracking for views. Every change after a row was added gets the
    // next serial, kept on the row (TConnectionRow::Changed). Changed() is
    // emitted on the first change after TakeChanges(), however many follow;
    // TakeChanges() re-arms it and returns the current serial, so that a
    // consumer finds what changed since its last take as the rows whose
    // Changed is above the serial that take returned.
    quint64 Serial() const { return FSerial; }
    quint64 TakeChanges();

signals:
    // Around a row added at the end or removed, for a model's begin/end calls.
    void RowAboutToBeAdded(int ARow);
    void RowAdded(int ARow);
    void RowAboutToBeRemoved(int ARow);
    void RowRemoved(int ARow);
    void Changed();

private:
    TConnectionRow *DoFind(TConnectionId AId);
    void DoChanged(TConnectionRow &ARow);

    std::vector<TConnectionRow> FRows;
    QHash<TConnectionId, int> FIndex;
    TConnectionId FLastId = 0;
    quint64 FSerial = 0;
    bool FPending = false;
};

// The registry as a table for views. Rows are the registry's rows; rows come
// and go with begin/endInsertRows and begin/endRemoveRows as they happen,
// while changes to them reach views as dataChanged at most every FlushMs,
// one signal per run of neighbouring changed rows. The flush timer runs only
// while something changed and a view watches (SetWatched): a list of idle
// connections never wakes the program, and a hidden one costs nothing - it
// catches up at once when watched again.
class TConnectionModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn {
        DirectionColumn,
        PeerColumn,
        LocalPortColumn,
        StateColumn,
        BytesInColumn,
        BytesOutColumn,
        LinesInColumn,
        LinesOutColumn,
        LastActivityColumn,
        ColumnCount
    };
    // The raw value to sort by: numbers as numbers, times as milliseconds
    // since the epoch, peers as PeerSortKey, states in their declared order.
    static constexpr int SortRole = Qt::UserRole;
    // The row's TConnectionId, in every column.
    static constexpr int IdRole = Qt::UserRole + 1;
    static constexpr int FlushMs = 300;

    explicit TConnectionModel(TConnectionRegistry &ARegistry, QObject *AParent = nullptr);
    ~TConnectionModel() override;

    int rowCount(const QModelIndex &AParent = QModelIndex()) const override;
    int columnCount(const QModelIndex &AParent = QModelIndex()) const override;
    QVariant data(const QModelIndex &AIndex, int ARole = Qt::DisplayRole) const override;
    QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole = Qt::DisplayRole) const override;

    // Whether a view shows this model now. Watching again sends what changed
    // meanwhile at once.
    void SetWatched(bool AWatched);
    bool Watched() const { return FWatched; }

    TConnectionId IdAt(int ARow) const;

    // The batching timer: single shot, active only while a flush is due.
    QTimer *Timer1 = nullptr;

private:
    void RegistryChanged();
    void Timer1Timer();
    // Sends dataChanged for the rows changed since the last flush.
    void DoFlush();
    void DoRegistryGone();
    static int DoAlignment(int AColumn);
    QTime DoLocalTime(qint64 AMs) const;

    QPointer<TConnectionRegistry> FRegistry;
    quint64 FFlushed = 0;
    bool FWatched = false;
    QLocale FLocale;
    // Offsets from UTC in seconds, by quarter hour of UTC since the epoch.
    mutable QHash<qint64, int> FOffsets;
};
