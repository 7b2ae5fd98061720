#include "application.h"

#include <QMessageBox>

#include <exception>

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // Also where the settings live: ~/.config/LineTalk/LineTalk.conf.
    setOrganizationName(QStringLiteral("LineTalk"));
    setApplicationName(QStringLiteral("LineTalk"));
    setApplicationVersion(QStringLiteral(LINETALK_VERSION));
}

bool TApplication::notify(QObject *AReceiver, QEvent *AEvent)
{
    try {
        return QApplication::notify(AReceiver, AEvent);
    } catch (const std::exception &e) {
        ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowException(QStringLiteral("Unknown exception"));
    }
    return false;
}

void TApplication::ShowException(const QString &AMessage)
{
    QMessageBox::critical(activeWindow(), applicationDisplayName(), AMessage);
}
