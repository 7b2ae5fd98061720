#include "application.h"

#include <QMessageBox>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QWidget>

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

    // Work put off until the window is first drawn runs after that paint,
    // once, and not while the window has not been drawn.
    void afterFirstPaintRunsOnceAfterThePaint()
    {
        struct TPainted : QWidget {
            int Paints = 0;
            void paintEvent(QPaintEvent *) override
            {
                ++Paints;
                QPainter(this).fillRect(rect(), Qt::white);
            }
        } window;
        window.resize(120, 80);
        int runs = 0;
        int paintsAtRun = -1;
        TApplication::AfterFirstPaint(&window, [&] {
            ++runs;
            paintsAtRun = window.Paints;
        });
        QTest::qWait(50);
        QCOMPARE(runs, 0);

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 5000);
        QVERIFY(paintsAtRun >= 1);
        window.update();
        window.hide();
        window.show();
        QTest::qWait(50);
        QCOMPARE(runs, 1);
    }

    // A window gone before it was drawn takes the work with it.
    void afterFirstPaintNeverRunsForAWindowGone()
    {
        bool ran = false;
        {
            QWidget window;
            TApplication::AfterFirstPaint(&window, [&] { ran = true; });
        }
        QTest::qWait(50);
        QVERIFY(!ran);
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
