#pragma once

// Read-outs of window state shared by the widget tests.

#include "unit1.h"
#include "unit2.h"

#include <QColor>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextBlock>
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

inline QString LastLine(const QPlainTextEdit *AMemo)
{
    return AMemo->document()->lastBlock().text();
}

inline QStringList Lines(const QPlainTextEdit *AMemo)
{
    return AMemo->toPlainText().split(QLatin1Char('\n'));
}

inline QList<TForm2 *> ConnectionWindows(const TForm1 &AForm)
{
    return AForm.findChildren<TForm2 *>(Qt::FindDirectChildrenOnly);
}

} // namespace probes
