#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>

class QAction;
class QMenu;
class QWidget;

// What a connection window does with its connection itself: connect again
// to the same host and port ("Reconnect"), past a certificate that failed
// its check ("Connect anyway"), and TLS from here on ("Start TLS"). The
// actions belong to the window, so that their shortcuts work wherever its
// focus is, and go at the end of the transcript's menu; the window decides
// what each does and when it may.
class TConnectionActions : public QObject {
    Q_OBJECT
public:
    explicit TConnectionActions(QWidget *AWindow);

    static constexpr QKeyCombination ReconnectKey = Qt::CTRL | Qt::Key_R;
    static constexpr QKeyCombination ConnectAnywayKey = Qt::CTRL | Qt::SHIFT | Qt::Key_A;
    static constexpr QKeyCombination StartTLSKey = Qt::CTRL | Qt::SHIFT | Qt::Key_T;

    void AddTo(QList<QAction *> &AEntries);

    QAction *ReconnectAction = nullptr;
    QAction *ConnectAnywayAction = nullptr;
    QAction *StartTLSAction = nullptr;
};
