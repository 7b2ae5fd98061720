// Shared by the benchmarks that time what a user sees: a wait that ends
// once a widget has been painted.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

// Runs the event loop until AWidget has been painted (ten seconds at the
// most); the time of the return includes the paint.
class TPaintWait : public QObject {
public:
    explicit TPaintWait(QWidget *AWidget) : FWidget(AWidget) { AWidget->installEventFilter(this); }
    ~TPaintWait() override
    {
        if (FWidget)
            FWidget->removeEventFilter(this);
    }
    bool Wait()
    {
        QElapsedTimer clock;
        clock.start();
        while (!FPainted && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        const bool painted = FPainted;
        FPainted = false;
        return painted;
    }

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override
    {
        if (AWatched == FWidget && AEvent->type() == QEvent::Paint)
            FPainted = true;
        return false;
    }

private:
    QPointer<QWidget> FWidget;
    bool FPainted = false;
};
