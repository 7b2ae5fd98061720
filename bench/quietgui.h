// What every window benchmark does before its QApplication: the offscreen
// platform unless QT_QPA_PLATFORM says otherwise, and only Qt's critical
// messages on stderr, so that its notes about that platform and its fonts
// do not bury the figures.
#pragma once

#include <QtGlobal>

#include <cstdio>

inline void PrepareQuietGui()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType AType, const QMessageLogContext &, const QString &AMessage) {
        if (AType >= QtCriticalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(AMessage));
    });
}
