#include "application.h"

#include <QEvent>
#include <QMessageBox>
#include <QTimer>

#include <exception>

namespace {

// Watches a window for its first paint, then hands the work to the event
// loop's next turn: by then what was painted is on its way to the screen.
class TFirstPaint : public QObject {
public:
    TFirstPaint(QWidget *AWindow, std::function<void()> ARun) : QObject(AWindow), FRun(std::move(ARun))
    {
        AWindow->installEventFilter(this);
    }

    bool eventFilter(QObject *AWatched, QEvent *AEvent) override
    {
        if (AEvent->type() == QEvent::Paint && AWatched == parent() && FRun) {
            AWatched->removeEventFilter(this);
            QTimer::singleShot(0, parent(), std::move(FRun));
            FRun = nullptr;
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> FRun;
};

} // namespace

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

void TApplication::AfterFirstPaint(QWidget *AWindow, std::function<void()> ARun)
{
    new TFirstPaint(AWindow, std::move(ARun));
}
