#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QSettings;

// The main window's fields as the user last used them, kept between runs:
// the listening port, the host and port last connected to, and the hosts
// used lately, newest first. Design texts and empty fields are never kept.
class TFieldMemory {
public:
    explicit TFieldMemory(std::unique_ptr<QSettings> ASettings);
    ~TFieldMemory();

    // How many hosts the list of recent ones keeps.
    static constexpr int MostHosts = 10;

    QString ListenPort() const;
    QString Host() const;
    QString Port() const;
    QStringList RecentHosts() const;

    void RememberListenPort(const QString &APort);
    // The host goes to the front of the recent ones (once, whatever its case).
    void RememberConnect(const QString &AHost, const QString &APort);

    QSettings &Settings() const { return *FSettings; }

private:
    std::unique_ptr<QSettings> FSettings;
};
