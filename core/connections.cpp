/*
 * Keeps one row per connection in a registry and shows the rows through a table model that reports
 * changes in batches. A setter stamps its row with a rising serial number; the registry then
 * signals once and stays silent until the changes are taken. While watched, the model answers that
 * signal with a single-shot timer, takes the changes when it fires and reports the rows stamped
 * since its last flush. Added and removed rows bypass the batches, through signals sent before and
 * after each step. Unwatched, the model runs no timer and catches up when watched again.
 */
#include "connections.h"

#include "statustext.h"
#include "statustime.h"
#include "wsaerrors.h"

#include <QDateTime>
#include <QTimer>

#include <arpa/inet.h>
#include <ctime>

namespace {


// Two lower-case digits per byte, so that comparing the texts by character code compares the
// bytes: 9 becomes "09" and sorts before 10, "0a".
QString Hex(const unsigned char *ABytes, int ASize)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(ABytes), ASize).toHex());
}

// Padded to the five digits of 65535, so that text order is number order: "00080" comes before
// "00443", while "80" would come after "443".
QString PortKey(int APort)
{
    return QStringLiteral("%1").arg(APort, 5, 10, QLatin1Char('0'));
}

} // namespace

// Defined by exclusion: a state added to the enum counts as finished unless it is named here.
bool IsFinished(TConnectionState AState)
{
    return AState != TConnectionState::Connecting && AState != TConnectionState::Open;
}

// "::1" with port 443 gives "[::1]:443". A port of 0 or less means none is known and leaves the
// address alone.
QString PeerText(const QString &AAddress, int APort)
{
    // An IPv6 address is bracketed as URLs write it, so that its port stays
    // apart from it; one typed with brackets already keeps them.
    const bool bracket = AAddress.contains(QLatin1Char(':')) && !AAddress.startsWith(QLatin1Char('['));
    const QString address = bracket ? QLatin1Char('[') + AAddress + QLatin1Char(']') : AAddress;
    if (APort <= 0)
        return address;
    return address + QLatin1Char(':') + QString::number(APort);
}

QString PeerSortKey(const QString &AAddress, int APort)
{
    // inet_pton takes no brackets, so they go first; "[::1]" and "::1" get the same key.
    QString bare = AAddress;
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    const QByteArray text = bare.toLatin1();
    unsigned char v4[4];
    // Accepts only the full dotted form. What neither call can read, such as an IPv6 address with
    // a "%" scope, is sorted as a name.
    if (inet_pton(AF_INET, text.constData(), v4) == 1)
        return QLatin1Char('4') + Hex(v4, 4) + PortKey(APort);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.constData(), v6) == 1)
        return QLatin1Char('6') + Hex(v6, 16) + PortKey(APort);
    // The NUL ends the name, so that "a" still comes before "ab".
    return QLatin1Char('n') + bare.toLower() + QChar(0) + PortKey(APort);
}

// ACode matters only for Halted and Failed: 10054 gives "Halted (E10054)". The switch has no
// default, so that a compiler can warn about a state without a text.
QString StateText(TConnectionState AState, int ACode)
{
    switch (AState) {
    case TConnectionState::Connecting:
        return QStringLiteral("Connecting");
    case TConnectionState::Open:
        return QStringLiteral("Open");
    case TConnectionState::PeerClosed:
        return QStringLiteral("Closed by peer");
    case TConnectionState::Halted:
        return QStringLiteral("Halted (E%1)").arg(ACode);
    case TConnectionState::Failed:
        return QStringLiteral("Failed (E%1)").arg(ACode);
    case TConnectionState::Closed:
        return QStringLiteral("Closed");
    }
    return QString();
}

// --- TConnectionRegistry ------------------------------------------------

qint64 TConnectionRegistry::NowMs()
{
    // Read on every counted line. The coarse clock is the time of the last
    // scheduler tick, a few milliseconds old at most, and costs a fraction of
    // the precise one, which on some virtual machines is a system call.
    timespec now{};
    // Wall-clock time, which the rows need for showing a time of day; it can step back when the
    // system clock is set, so it does not serve to measure durations.
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

TConnectionRegistry::TConnectionRegistry(QObject *AParent) : QObject(AParent) {}

TConnectionRegistry::~TConnectionRegistry() = default;

// Appends the row and returns its id. Ids count up and are not reused after a removal, so an old
// id cannot come to mean a newer connection. An incoming connection is open from the start, an
// outgoing one still has to connect.
TConnectionId TConnectionRegistry::Add(TConnectionDirection ADirection, QObject *AWindow,
                                       const QString &APeerAddress, int APeerPort, int ALocalPort)
{
    TConnectionRow row;
    row.Id = ++FLastId;
    row.Direction = ADirection;
    row.PeerAddress = APeerAddress;
    row.PeerPort = APeerPort;
    row.LocalPort = ALocalPort;
    row.State = ADirection == TConnectionDirection::In ? TConnectionState::Open : TConnectionState::Connecting;
    row.LastActivityMs = NowMs();
    row.Window = AWindow;

    const int index = Count();
    // Must come before the row is stored: the model passes it on as beginInsertRows, which has to
    // run while the old count still holds.
    emit RowAboutToBeAdded(index);
    FRows.push_back(std::move(row));
    // Entered before RowAdded, so that whoever hears that signal can already look the row up.
    FIndex.insert(FLastId, index);
    emit RowAdded(index);

    if (AWindow) {
        // A copy, since the lambda runs much later, when FLastId belongs to another row. The row
        // goes with its window; a row added without one stays until Remove is called.
        const TConnectionId id = FLastId;
        connect(AWindow, &QObject::destroyed, this, [this, id] { Remove(id); });
    }
    return FLastId;
}

// An unknown id is ignored, so a row removed by hand does no harm when its window is destroyed
// later.
void TConnectionRegistry::Remove(TConnectionId AId)
{
    const int index = RowOf(AId);
    if (index < 0)
        return;
    emit RowAboutToBeRemoved(index);
    FIndex.remove(AId);
    FRows.erase(FRows.begin() + index);
    // Rows are few and go rarely; the look-up on every counted line matters.
    for (int i = index; i < Count(); ++i)
        FIndex[FRows[static_cast<std::size_t>(i)].Id] = i;
    // Sent only once the index is right again: with rows at 0, 1 and 2, removing the middle one
    // moves the last from 2 to 1.
    emit RowRemoved(index);
}

// The pointer leads into FRows and holds only until a row is added or removed; use it at once and
// do not store it.
TConnectionRow *TConnectionRegistry::DoFind(TConnectionId AId)
{
    const auto found = FIndex.constFind(AId);
    return found == FIndex.constEnd() ? nullptr : &FRows[static_cast<std::size_t>(*found)];
}

// Every change gets its own serial, but only the first since TakeChanges is signalled: a thousand
// counted lines between two flushes raise the serial by 1000 and emit Changed once.
void TConnectionRegistry::DoChanged(TConnectionRow &ARow)
{
    ARow.Changed = ++FSerial;
    if (FPending)
        return;
    // Set before the signal: a listener may call TakeChanges right away, and setting the flag
    // after that would silence the registry for good.
    FPending = true;
    emit Changed();
}

// Like the other setters, does nothing for an id without a row. The last activity moves only with
// SetState and the two counting methods, not with a peer, port or TLS change.
void TConnectionRegistry::SetPeer(TConnectionId AId, const QString &AAddress, int APort)
{
    TConnectionRow *row = DoFind(AId);
    if (!row)
        return;
    row->PeerAddress = AAddress;
    row->PeerPort = APort;
    DoChanged(*row);
}

void TConnectionRegistry::SetLocalPort(TConnectionId AId, int APort)
{
    TConnectionRow *row = DoFind(AId);
    if (!row)
        return;
    row->LocalPort = APort;
    DoChanged(*row);
}

// Any state may follow any other; the order is the caller's business.
void TConnectionRegistry::SetState(TConnectionId AId, TConnectionState AState, int ACode)
{
    TConnectionRow *row = DoFind(AId);
    if (!row)
        return;
    row->State = AState;
    // A code left over from an earlier state would still appear in the tooltip, which shows for
    // any code but 0.
    row->Code = AState == TConnectionState::Halted || AState == TConnectionState::Failed ? ACode : 0;
    row->LastActivityMs = NowMs();
    DoChanged(*row);
}

void TConnectionRegistry::SetTls(TConnectionId AId, bool ATls)
{
    TConnectionRow *row = DoFind(AId);
    if (!row)
        return;
    row->Tls = ATls;
    DoChanged(*row);
}

// The amounts are added to the totals, so callers pass what is new, not a running sum.
void TConnectionRegistry::CountReceived(TConnectionId AId, qint64 ABytes, qint64 ALines)
{
    TConnectionRow *row = DoFind(AId);
    if (!row)
        return;
    row->BytesIn += ABytes;
    row->LinesIn += ALines;
    row->LastActivityMs = NowMs();
    DoChanged(*row);
}

void TConnectionRegistry::CountSent(TConnectionId AId, qint64 ABytes, qint64 ALines)
{
    TConnectionRow *row = DoFind(AId);
    if (!row)
        return;
    row->BytesOut += ABytes;
    row->LinesOut += ALines;
    row->LastActivityMs = NowMs();
    DoChanged(*row);
}

// The position holds only until a row is removed; the id is what to keep. -1 means no such row.
int TConnectionRegistry::RowOf(TConnectionId AId) const
{
    return FIndex.value(AId, -1);
}

const TConnectionRow *TConnectionRegistry::Find(TConnectionId AId) const
{
    // The cast only shares the look-up: DoFind changes nothing, and the result is const again.
    return const_cast<TConnectionRegistry *>(this)->DoFind(AId);
}

QObject *TConnectionRegistry::Window(TConnectionId AId) const
{
    const TConnectionRow *row = Find(AId);
    return row ? row->Window.data() : nullptr;
}

// Returns ids rather than positions, so that the caller can remove the rows one by one while
// walking the list.
QList<TConnectionId> TConnectionRegistry::Finished() const
{
    QList<TConnectionId> ids;
    for (const TConnectionRow &row : FRows)
        if (IsFinished(row.State))
            ids.append(row.Id);
    return ids;
}

// Arms the Changed signal again. The returned serial covers every change so far; keep it and
// compare rows against it next time.
quint64 TConnectionRegistry::TakeChanges()
{
    FPending = false;
    return FSerial;
}

// --- TConnectionModel ---------------------------------------------------

TConnectionModel::TConnectionModel(TConnectionRegistry &ARegistry, QObject *AParent)
    : QAbstractTableModel(AParent), FRegistry(&ARegistry), FFlushed(ARegistry.Serial())
{
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Single shot, so that no timer runs while nothing changes.
    Timer1->setSingleShot(true);
    Timer1->setInterval(FlushMs);
    connect(Timer1, &QTimer::timeout, this, &TConnectionModel::Timer1Timer);

    // Each pair of signals encloses one step of the registry. Both ends must be handled directly,
    // not queued, or views would be told of a row at the wrong moment.
    connect(&ARegistry, &TConnectionRegistry::RowAboutToBeAdded, this,
            [this](int ARow) { beginInsertRows(QModelIndex(), ARow, ARow); });
    connect(&ARegistry, &TConnectionRegistry::RowAdded, this, [this] { endInsertRows(); });
    connect(&ARegistry, &TConnectionRegistry::RowAboutToBeRemoved, this,
            [this](int ARow) { beginRemoveRows(QModelIndex(), ARow, ARow); });
    connect(&ARegistry, &TConnectionRegistry::RowRemoved, this, [this] { endRemoveRows(); });
    connect(&ARegistry, &TConnectionRegistry::Changed, this, &TConnectionModel::RegistryChanged);
    // Emitted from the QObject destructor, when the registry's own members are already gone; the
    // handler must not call into it.
    connect(&ARegistry, &QObject::destroyed, this, &TConnectionModel::DoRegistryGone);
}

TConnectionModel::~TConnectionModel() = default;

// A table has no rows below a cell, hence 0 for a valid parent, and 0 as well once the registry is
// gone.
int TConnectionModel::rowCount(const QModelIndex &AParent) const
{
    return AParent.isValid() || !FRegistry ? 0 : FRegistry->Count();
}

int TConnectionModel::columnCount(const QModelIndex &AParent) const
{
    return AParent.isValid() ? 0 : ColumnCount;
}

// ARow counts this model's rows; a row of a sorting or filtering proxy must be mapped first.
// Returns 0 when there is no such row.
TConnectionId TConnectionModel::IdAt(int ARow) const
{
    if (!FRegistry || ARow < 0 || ARow >= FRegistry->Count())
        return 0;
    return FRegistry->At(ARow).Id;
}

// Reads the registry as it is now, so a repaint for another reason may already show values whose
// dataChanged is still to come.
QVariant TConnectionModel::data(const QModelIndex &AIndex, int ARole) const
{
    if (!checkIndex(AIndex, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || !FRegistry)
        return QVariant();
    const TConnectionRow &row = FRegistry->At(AIndex.row());
    const int column = AIndex.column();

    if (ARole == IdRole)
        return row.Id;
    if (ARole == Qt::TextAlignmentRole)
        return DoAlignment(column);
    if (ARole == Qt::ToolTipRole) {
        // Where the column may be too narrow for the whole text.
        if (column == PeerColumn)
            return PeerText(row.PeerAddress, row.PeerPort);
        if (column == StateColumn && row.Code != 0)
            return SocketErrorText(row.Code, wsa::ErrorDesc(row.Code));
        if (column == LastActivityColumn)
            return FLocale.toString(QDateTime::fromMSecsSinceEpoch(row.LastActivityMs), QLocale::LongFormat);
        return QVariant();
    }
    // Raw values instead of the shown text: as texts, "10" would come before "9".
    if (ARole == SortRole) {
        switch (column) {
        case DirectionColumn:
            // Doubling leaves room for the TLS bit: a direction of value 1 gives 2 without and 3
            // with TLS, so TLS only orders within a direction.
            return static_cast<int>(row.Direction) * 2 + (row.Tls ? 1 : 0);
        case PeerColumn:
            return PeerSortKey(row.PeerAddress, row.PeerPort);
        case LocalPortColumn:
            return row.LocalPort;
        case StateColumn:
            // Sorts in the order of the enum's values; rearranging them rearranges the list.
            return static_cast<int>(row.State);
        case BytesInColumn:
            return row.BytesIn;
        case BytesOutColumn:
            return row.BytesOut;
        case LinesInColumn:
            return row.LinesIn;
        case LinesOutColumn:
            return row.LinesOut;
        case LastActivityColumn:
            return row.LastActivityMs;
        default:
            return QVariant();
        }
    }
    if (ARole != Qt::DisplayRole)
        return QVariant();
    switch (column) {
    case DirectionColumn: {
        const QString direction = row.Direction == TConnectionDirection::In ? QStringLiteral("In") : QStringLiteral("Out");
        return row.Tls ? direction + QStringLiteral(" TLS") : direction;
    }
    case PeerColumn:
        return PeerText(row.PeerAddress, row.PeerPort);
    case LocalPortColumn:
        return row.LocalPort > 0 ? QString::number(row.LocalPort) : QString();
    case StateColumn:
        return StateText(row.State, row.Code);
    case BytesInColumn:
        return FLocale.toString(row.BytesIn);
    case BytesOutColumn:
        return FLocale.toString(row.BytesOut);
    case LinesInColumn:
        return FLocale.toString(row.LinesIn);
    case LinesOutColumn:
        return FLocale.toString(row.LinesOut);
    case LastActivityColumn:
        return FormatStatusTime(DoLocalTime(row.LastActivityMs), FLocale);
    default:
        return QVariant();
    }
}

// 1,700,000,000,000 ms fall into quarter hour 1,888,888. With an offset of 3600 s, 83,600,000 ms
// of the local day remain, which is 23:13:20.
QTime TConnectionModel::DoLocalTime(qint64 AMs) const
{
    // A filter reads every row's time at every key, and asking the time
    // zone rules once per time took half of it. Zones change their offset
    // on whole quarter hours of UTC, so one look-up serves a quarter hour.
    constexpr qint64 QuarterMs = 15 * 60 * 1000;
    // Rounds down for times before 1970 too: -1 gives -900,000 / 900,000 = -1, where plain
    // division would give 0, the quarter hour after it.
    const qint64 quarter = AMs >= 0 ? AMs / QuarterMs : (AMs - QuarterMs + 1) / QuarterMs;
    auto found = FOffsets.constFind(quarter);
    if (found == FOffsets.constEnd()) {
        // Bounds the cache at about ten days of quarter hours. Dropping all of it is cheap, since
        // each entry in use is looked up again once.
        if (FOffsets.size() > 1000)
            FOffsets.clear();
        found = FOffsets.insert(quarter, QDateTime::fromMSecsSinceEpoch(quarter * QuarterMs).offsetFromUtc());
    }
    constexpr qint64 DayMs = 24 * 60 * 60 * 1000;
    // The remainder of a negative number is negative, so a day is added: time 0 with an offset of
    // -3600 s gives -3,600,000, then 82,800,000, which is 23:00.
    const qint64 local = ((AMs + qint64(*found) * 1000) % DayMs + DayMs) % DayMs;
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(local));
}

// Relies on the byte and line columns being consecutive in the enum; a text column put between
// them would be aligned right.
int TConnectionModel::DoAlignment(int AColumn)
{
    // Numbers right, where their digits line up; headers as their columns.
    const bool number = AColumn == LocalPortColumn || (AColumn >= BytesInColumn && AColumn <= LinesOutColumn);
    return static_cast<int>(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
}

QVariant TConnectionModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const
{
    if (AOrientation == Qt::Horizontal && ARole == Qt::TextAlignmentRole && ASection >= 0 && ASection < ColumnCount)
        return DoAlignment(ASection);
    if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole)
        return QAbstractTableModel::headerData(ASection, AOrientation, ARole);
    switch (ASection) {
    case DirectionColumn:
        return QStringLiteral("Direction");
    case PeerColumn:
        return QStringLiteral("Peer");
    case LocalPortColumn:
        return QStringLiteral("Local port");
    case StateColumn:
        return QStringLiteral("State");
    case BytesInColumn:
        return QStringLiteral("Bytes in");
    case BytesOutColumn:
        return QStringLiteral("Bytes out");
    case LinesInColumn:
        return QStringLiteral("Lines in");
    case LinesOutColumn:
        return QStringLiteral("Lines out");
    case LastActivityColumn:
        return QStringLiteral("Last activity");
    default:
        return QVariant();
    }
}

// Turning it on reports at once everything that changed meanwhile. That flush also arms the
// registry's signal again, which an unwatched change has used up.
void TConnectionModel::SetWatched(bool AWatched)
{
    if (FWatched == AWatched)
        return;
    FWatched = AWatched;
    if (!AWatched) {
        // What changes now waits for the next look; until then nothing runs.
        Timer1->stop();
        return;
    }
    DoFlush();
}

// A running timer is not restarted, so steady traffic cannot put the flush off: it comes one
// interval after the first change.
void TConnectionModel::RegistryChanged()
{
    // Unwatched, the registry stays marked as changed and stays quiet until
    // a watcher takes the changes.
    if (FWatched && !Timer1->isActive())
        Timer1->start();
}

void TConnectionModel::Timer1Timer()
{
    if (FWatched)
        DoFlush();
}

// Reports neighbouring changed rows as one range: with rows 1, 2 and 4 changed, views get 1 to 2
// and then 4 alone.
void TConnectionModel::DoFlush()
{
    if (!FRegistry)
        return;
    const quint64 since = FFlushed;
    // Taken before anything is emitted: a change made by a listener during the loop gets a higher
    // serial and signals again, so the next flush finds it.
    FFlushed = FRegistry->TakeChanges();
    if (FFlushed == since)
        return;
    const int last = ColumnCount - 1;
    int first = -1;
    // Goes one step past the last row, where changed is false, so that a range reaching the last
    // row is closed as well.
    for (int i = 0; i <= FRegistry->Count(); ++i) {
        const bool changed = i < FRegistry->Count() && FRegistry->At(i).Changed > since;
        if (changed && first < 0)
            first = i;
        else if (!changed && first >= 0) {
            emit dataChanged(index(first, 0), index(i - 1, last));
            first = -1;
        }
    }
}

void TConnectionModel::DoRegistryGone()
{
    // The registry's rows are gone with it; views must not ask for them.
    Timer1->stop();
    beginResetModel();
    // Cleared inside the reset, so that a view asking at its end already finds no rows.
    FRegistry = nullptr;
    endResetModel();
}
