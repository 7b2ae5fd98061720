#pragma once

// Read-outs of window state shared by the widget tests.

#include "lineview.h"
#include "unit1.h"
#include "unit2.h"

#include <QAccessible>
#include <QColor>
#include <QPalette>
#include <QTimer>
#include <QWidget>

namespace probes {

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

} // namespace probes
