#pragma once

#include <QApplication>

#include <functional>

// The application object. An exception that escapes an event handler is
// shown in a modal message box and the event loop carries on, instead of
// taking the whole program and every open connection down with it.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int &argc, char **argv);
    bool notify(QObject *AReceiver, QEvent *AEvent) override;

    // Modal report of an escaped exception.
    static void ShowException(const QString &AMessage);
    // Runs ARun once, on a turn of the event loop after AWindow first drew
    // itself: for work that the first sight of the window need not wait
    // for. Never when AWindow went first.
    static void AfterFirstPaint(QWidget *AWindow, std::function<void()> ARun);
};
