#pragma once

// Read-outs of window state shared by the widget tests.

#include "lineview.h"
#include "testpeers.h"
#include "unit1.h"
#include "unit2.h"

#include <QAccessible>
#include <QColor>
#include <QLineEdit>
#include <QPalette>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <poll.h>
#include <sys/socket.h>

namespace probes {

// The next connection on AServer, the event loop running meanwhile (the
// windows connect from it); -1 after five seconds without one.
inline int AcceptFrom(const testpeers::BoundSocket &AServer)
{
    int fd = -1;
    (void)QTest::qWaitFor([&] {
        pollfd p{AServer.Fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1)
            fd = ::accept4(AServer.Fd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd >= 0;
    }, 5000);
    return fd;
}

inline QColor WindowColor(const QWidget &AWidget)
{
    return AWidget.palette().color(QPalette::Window);
}

inline QColor DefaultWindowColor()
{
    return QWidget().palette().color(QPalette::Window);
}

// The text of the last line a view shows, read without reading the others.
inline QString LastLine(const TLineView *AMemo)
{
    const TLineSource *source = AMemo->Source();
    return source && source->LineCount() > 0 ? source->Look(source->LineCount() - 1).Text : QString();
}

// Every line a view shows (a line shown on several rows is one line).
inline QStringList Lines(const TLineView *AMemo)
{
    QStringList lines;
    const TLineSource *source = AMemo->Source();
    for (int i = 0; source && i < source->LineCount(); ++i)
        lines << source->Look(i).Text;
    return lines;
}

// What a screen reader is told of a view's text.
inline QAccessible::State AccessibleState(QWidget *AView)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(AView);
    return accessible ? accessible->state() : QAccessible::State();
}

inline QList<TForm2 *> ConnectionWindows(const TForm1 &AForm)
{
    return AForm.findChildren<TForm2 *>(Qt::FindDirectChildrenOnly);
}

// Connects from AForm's connect box to 127.0.0.1 on APort as Enter there
// does; the window opened, or none.
inline TForm2 *ConnectFromTheBox(TForm1 &AForm, int APort)
{
    const QList<TForm2 *> before = ConnectionWindows(AForm);
    AForm.Edit2->setText(QStringLiteral("127.0.0.1"));
    AForm.Edit3->setText(QString::number(APort));
    QTest::keyClick(AForm.Edit2, Qt::Key_Return);
    for (TForm2 *window : ConnectionWindows(AForm))
        if (!before.contains(window))
            return window;
    return nullptr;
}

} // namespace probes
