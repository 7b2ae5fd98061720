/*
 * Older() and Newer() move through a copy of the entries, so edits made on the way never reach
 * FEntries; Add() drops the copy.
 */
#include "sendhistory.h"

void TSendHistory::Add(const QString &AText)
{
    FWalk.clear();
    if (AText.isEmpty() || (!FEntries.isEmpty() && FEntries.last() == AText))
        return;
    FEntries.append(AText);
    if (FEntries.size() > MaxEntries)
        FEntries.removeFirst();
}

std::optional<QString> TSendHistory::Older(const QString &ACurrent)
{
    if (!Walking()) {
        if (FEntries.isEmpty())
            return std::nullopt;
        FWalk = FEntries;
        FWalk.append(QString());
        FPos = FWalk.size() - 1;
    }
    if (FPos == 0)
        return std::nullopt;
    // With entries a, b the copy is a, b and an empty slot: the first step stores the field at 2
    // and returns b.
    FWalk[FPos] = ACurrent;
    --FPos;
    return FWalk[FPos];
}

std::optional<QString> TSendHistory::Newer(const QString &ACurrent)
{
    if (!Walking() || FPos == FWalk.size() - 1)
        return std::nullopt;
    FWalk[FPos] = ACurrent;
    ++FPos;
    return FWalk[FPos];
}
