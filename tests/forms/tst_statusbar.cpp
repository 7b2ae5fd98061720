#include "eventlogspy.h"
#include "loggingform.h"
#include "statusbar.h"

#include <QLabel>
#include <QSet>
#include <QTest>

namespace {

// Counts the events of one kind a widget receives.
class TEventCount : public QObject {
public:
    TEventCount(QWidget *AWidget, QEvent::Type AType) : FType(AType) { AWidget->installEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject *, QEvent *AEvent) override
    {
        if (AEvent->type() == FType)
            ++Count;
        return false;
    }

private:
    QEvent::Type FType;
};

QImage Picture(QWidget *AWidget)
{
    return AWidget->grab().toImage();
}

} // namespace

class TestStatusBar : public QObject {
    Q_OBJECT
private slots:
    // A panel paints exactly what a plain-text QLabel of the same size, font
    // and palette painted with the text the panel shows, whatever the text.
    void panelLooksLikeALabel_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("tint"); // invalid: the default palette
        QTest::newRow("short") << "Window opened" << QColor();
        QTest::newRow("tinted") << "E10061: Connection refused (click here to resume)" << QColor(255, 0, 0);
        QTest::newRow("cut at the edge") << QStringLiteral("Incomming message:  >") + QString(500, QLatin1Char('w'))
                                         << QColor(255, 255, 0);
        QTest::newRow("right to left") << QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD") << QColor();
        QTest::newRow("mixed directions") << QStringLiteral("Sent \u05E9\u05DC\u05D5\u05DD 42") << QColor(0, 128, 0);
        QTest::newRow("ampersand") << "Tom & Jerry &x" << QColor();
        QTest::newRow("markup") << "<b>bold</b> &amp;" << QColor();
        QTest::newRow("tab") << "a\tb" << QColor();
    }
    void panelLooksLikeALabel()
    {
        QFETCH(QString, text);
        QFETCH(QColor, tint);
        QWidget host;
        if (tint.isValid()) {
            QPalette palette = host.palette();
            palette.setColor(QPalette::Window, tint);
            host.setPalette(palette);
        }
        host.resize(400, 40);
        auto *panel = new TStatusPanel(QStringLiteral("Window opened"), &host);
        auto *label = new QLabel(&host);
        label->setTextFormat(Qt::PlainText);
        for (QLabel *widget : {static_cast<QLabel *>(panel), label})
            widget->setGeometry(0, 0, 250, 19);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        panel->SetText(text);
        const QImage painted = Picture(panel);
        // What does not fit ends in "…"; what does is the text itself.
        if (!text.contains(QLatin1Char('\t')) && panel->fontMetrics().horizontalAdvance(text) < 240)
            QCOMPARE(panel->Shown(), text);
        label->setText(panel->Shown());
        QCOMPARE(painted, Picture(label));
        panel->SetText(QString());
        QVERIFY(painted != Picture(panel)); // something was drawn at all
    }

    void hintsOfALabel()
    {
        TStatusPanel panel(QStringLiteral("Time"));
        QLabel label(QStringLiteral("Time"));
        QCOMPARE(panel.sizeHint().height(), label.sizeHint().height());
        QCOMPARE(panel.minimumSizeHint().height(), label.minimumSizeHint().height());
        // And they stay what they were, whatever the text.
        const QSize hint = panel.sizeHint();
        panel.SetText(QString(5000, QLatin1Char('m')));
        QCOMPARE(panel.sizeHint(), hint);
        QCOMPARE(panel.Text(), QString(5000, QLatin1Char('m')));
        QCOMPARE(panel.textFormat(), Qt::PlainText);
    }

    // Many messages a second: the bar never lays itself out again, only the
    // panels whose text changed repaint, and the window keeps its size.
    void messagesNeedNoLayout()
    {
        EventLogSpy log;
        TLoggingForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TStatusBar *bar = form.StatusBar1;
        form.Status(QStringLiteral("first"), TStatus::Action);
        QCoreApplication::processEvents();
        const QRect timeGeometry = bar->Panel(0)->geometry();
        const QRect messageGeometry = bar->Panel(1)->geometry();
        const QSize windowSize = form.size();
        const QSize barHint = bar->sizeHint();

        TEventCount layouts(bar, QEvent::LayoutRequest);
        TEventCount timePaints(bar->Panel(0), QEvent::Paint);
        TEventCount messagePaints(bar->Panel(1), QEvent::Paint);
        QSet<QString> times{bar->PanelText(0)};
        int turns = 0;
        for (int i = 0; i < 2000; ++i) {
            // Now and then a line far wider than the window.
            const QString line = i % 100 == 99 ? QString(20000, QLatin1Char('x')) : QString::number(i);
            form.Status(QStringLiteral("Incomming message:  >") + line, TStatus::Action);
            times << bar->PanelText(0);
            if (i % 100 == 99) {
                QCoreApplication::processEvents();
                ++turns;
            }
        }

        QCOMPARE(bar->PanelText(1), QStringLiteral("Incomming message:  >") + QString(20000, QLatin1Char('x')));
        QCOMPARE(layouts.Count, 0);
        QCOMPARE(bar->Panel(0)->geometry(), timeGeometry);
        QCOMPARE(bar->Panel(1)->geometry(), messageGeometry);
        QCOMPARE(form.size(), windowSize);
        QCOMPARE(bar->sizeHint(), barHint);
        QVERIFY(messagePaints.Count >= 1);
        QVERIFY(messagePaints.Count <= turns);
        // The clock repaints only when its text changed.
        QVERIFY2(timePaints.Count <= times.size() - 1, qPrintable(QString::number(timePaints.Count)));
    }

    // A text made later is made at most once a turn, and only while it is
    // still the panel's; then it reads, paints and names the panel as the
    // same text set at once does.
    void textMadeLater()
    {
        TStatusPanel panel(QStringLiteral("Window opened"));
        TStatusPanel reference(QStringLiteral("Window opened"));
        for (TStatusPanel *shown : {&panel, &reference}) {
            shown->resize(300, 24);
            shown->show();
            QVERIFY(QTest::qWaitForWindowExposed(shown));
        }
        int made = 0;
        QString next;
        const std::function<QString()> make = [&] {
            ++made;
            return next;
        };
        for (int i = 0; i < 1000; ++i) {
            next = QStringLiteral("line %1").arg(i);
            panel.SetTextLater(make);
        }
        QCOMPARE(made, 0);
        QCOMPARE(panel.Text(), QStringLiteral("line 999"));
        QCoreApplication::processEvents();
        QCOMPARE(made, 2);
        QCOMPARE(panel.accessibleName(), QStringLiteral("line 999"));
        reference.SetText(QStringLiteral("line 999"));
        QCOMPARE(Picture(&panel), Picture(&reference));

        // Replaced before the turn ended: never made.
        made = 0;
        panel.SetTextLater(make);
        panel.SetText(QStringLiteral("plain"));
        QCoreApplication::processEvents();
        QCOMPARE(made, 0);
        QCOMPARE(panel.Text(), QStringLiteral("plain"));
        QCOMPARE(panel.accessibleName(), QStringLiteral("plain"));
    }

    void sameTextPaintsNothing()
    {
        QWidget host;
        host.resize(300, 30);
        auto *panel = new TStatusPanel(QStringLiteral("12:00:00"), &host);
        panel->setGeometry(0, 0, 100, 19);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
        TEventCount paints(panel, QEvent::Paint);
        panel->SetText(QStringLiteral("12:00:00"));
        QCoreApplication::processEvents();
        QCOMPARE(paints.Count, 0);
        panel->SetText(QStringLiteral("12:00:01"));
        QCoreApplication::processEvents();
        QCOMPARE(paints.Count, 1);
    }
};

QTEST_MAIN(TestStatusBar)
#include "tst_statusbar.moc"
