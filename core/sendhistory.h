#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The lines sent from one window, recalled with Up and Down the way a shell
// recalls commands. Kept only while the window lives.
//
// A walk starts at the field's text, which waits below the newest entry: Down
// past the newest gives it back (an empty field when nothing was typed).
// Changes made to a recalled line while walking stay with it until the walk
// ends with the next send.
class TSendHistory {
public:
    // Most lines kept; older ones go.
    static constexpr int MaxEntries = 1000;

    // After a send: an empty line, or the newest one again, adds nothing.
    void Add(const QString &AText);

    // The next older line, or none when there is none; ACurrent is the
    // field's text, kept for the walk back.
    std::optional<QString> Older(const QString &ACurrent);
    // The next newer line, or none when the walk is not further up.
    std::optional<QString> Newer(const QString &ACurrent);

    const QStringList &Entries() const { return FEntries; }

private:
    bool Walking() const { return !FWalk.isEmpty(); }

    QStringList FEntries;
    // During a walk: the entries as the walk left them, and the field's text
    // from before it last.
    QStringList FWalk;
    qsizetype FPos = 0;
};
