/*
 * Passes a connection window's events on to its row in the registry, found by the id that Attach
 * stores. The registry is held through a QPointer, which turns null when it is destroyed, so each
 * forwarding call checks it first and does nothing without one. Received first boils its batch
 * down to one pair of totals, so a batch costs a single registry call.
 */
#include "connentry.h"

#include "linebuffer.h"

TReceivedCount CountOf(const std::vector<TReceived> &AItems)
{
    TReceivedCount count;
    for (const TReceived &item : AItems) {
        switch (item.Kind) {
        case TReceived::TKind::Line:
            // A line "abc" ended by CR LF adds 5 bytes and 1 line.
            count.Bytes += static_cast<qint64>(item.Bytes.size() + LineEndBytes(item.End).size());
            ++count.Lines;
            break;
        case TReceived::TKind::Piece:
            count.Bytes += static_cast<qint64>(item.Bytes.size());
            break;
        case TReceived::TKind::Partner:
            // The line was counted with its lone CR (LF); its partner is
            // the one byte more that came later.
            ++count.Bytes;
            break;
        }
    }
    return count;
}

void TConnectionEntry::Attach(TConnectionRegistry *ARegistry, TConnectionId AId)
{
    FRegistry = ARegistry;
    FId = AId;
}

TConnectionState TConnectionEntry::State() const
{
    // The row can be gone while the registry lives, since it goes with its window; the id kept
    // here then finds nothing.
    const TConnectionRow *row = FRegistry ? FRegistry->Find(FId) : nullptr;
    return row ? row->State : TConnectionState::Closed;
}

void TConnectionEntry::SetPeer(const QString &AAddress, int APort, int ALocalPort)
{
    if (!FRegistry)
        return;
    FRegistry->SetPeer(FId, AAddress, APort);
    FRegistry->SetLocalPort(FId, ALocalPort);
}

void TConnectionEntry::SetState(TConnectionState AState, int ACode)
{
    if (FRegistry)
        FRegistry->SetState(FId, AState, ACode);
}

void TConnectionEntry::SetTls(bool ATls)
{
    if (FRegistry)
        FRegistry->SetTls(FId, ATls);
}

void TConnectionEntry::Received(const std::vector<TReceived> &AItems)
{
    if (!FRegistry)
        return;
    const TReceivedCount count = CountOf(AItems);
    FRegistry->CountReceived(FId, count.Bytes, count.Lines);
}

void TConnectionEntry::Sent(qint64 ABytes, qint64 ALines)
{
    if (FRegistry)
        FRegistry->CountSent(FId, ABytes, ALines);
}
