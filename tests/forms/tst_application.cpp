#include "application.h"

#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <stdexcept>

// An exception that escapes an event handler is reported in a modal box and
// the event loop goes on serving events.
class TestApplication : public QObject {
    Q_OBJECT
private slots:
    void escapedExceptionIsShownAndLoopContinues()
    {
        QString shown;
        bool laterEventRan = false;
        // The box is modal: read and dismiss it from inside its own loop.
        QTimer dismiss;
        dismiss.setInterval(20);
        connect(&dismiss, &QTimer::timeout, this, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                shown = box->text();
                box->accept();
            }
        });
        dismiss.start();

        QTimer::singleShot(0, this, [] { throw std::runtime_error("handler failed"); });
        QTimer::singleShot(50, this, [&] { laterEventRan = true; });

        QTRY_VERIFY_WITH_TIMEOUT(laterEventRan, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("handler failed"), 5000);
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
