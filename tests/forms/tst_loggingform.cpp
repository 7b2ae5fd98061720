/*
 * Checks the logging window: its designed look, the way one status call spreads to the two status
 * bar panels, the window colour, the log callback and the event log, and the way a click on the
 * bar clears it again. Qt Test runs each slot once per row that the matching slot with the _data
 * suffix sets up. Tests build their own windows on the stack, because the event log writer is
 * shared through GlobalEventLog and belongs to a window: one left alive would carry over into
 * later tests.
 */
#include "eventlogspy.h"
#include "loggingform.h"
#include "statusbar.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include <stdexcept>

// Makes the type known to Qt's meta-type system, which carries the values from addColumn to
// QFETCH. The macro has to stand outside the anonymous namespace below.
Q_DECLARE_METATYPE(TStatus)
Q_DECLARE_METATYPE(TEventType)

namespace {

// A window whose callbacks the test can set, as subclasses do.
class ProbeForm : public TLoggingForm {
public:
    using TLoggingForm::FOnFullReset;
    using TLoggingForm::FOnLog;
    using TLoggingForm::Guarded;
};

// Reads the resolved palette, so a colour inherited from a parent counts as well as one set on the
// widget itself.
QColor WindowColor(const QWidget &AWidget)
{
    return AWidget.palette().color(QPalette::Window);
}

// Asks a fresh widget without a parent, which no tint has touched, so the expected colour follows
// the platform's palette instead of a fixed value.
QColor DefaultWindowColor()
{
    return QWidget().palette().color(QPalette::Window);
}

// Accepts an hour of one or two digits and any non-digit as separator, since the time format may
// vary: "9:05:07" and "23.59.59" match, while "9:05" and "9:05:07 PM" do not.
const QRegularExpression TimePattern(QStringLiteral("^\\d{1,2}\\D\\d{2}\\D\\d{2}$"));

} // namespace

class TestLoggingForm : public QObject {
    Q_OBJECT
private slots:
    void design()
    {
        ProbeForm form;
        QCOMPARE(form.windowTitle(), QStringLiteral("LoggingForm"));
        QCOMPARE(form.size(), QSize(320, 240));
        auto *bar = form.findChild<TStatusBar *>(QStringLiteral("StatusBar1"));
        QVERIFY(bar);
        QCOMPARE(bar, form.StatusBar1);
        QCOMPARE(bar->PanelCount(), 2);
        // The clock's panel starts empty: a screen reader would read a
        // "Time" there as if it were the time.
        QCOMPARE(bar->PanelText(0), QString());
        QCOMPARE(bar->PanelText(1), QStringLiteral("Window opened"));
        // Layout settles the sizes, so they are read only once the window is exposed.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(bar->height(), 23);
        // At least the designed 50 pixels, and always room for the clock.
        QVERIFY(bar->Panel(0)->width() >= 50);
        QVERIFY(bar->Panel(0)->width() >= bar->Panel(0)->fontMetrics().horizontalAdvance(QStringLiteral("23:59:59")));
        // The last panel takes what is left, up to the right edge.
        QVERIFY(bar->Panel(1)->width() > 150);
        QCOMPARE(WindowColor(form), DefaultWindowColor());
    }

    void status_data()
    {
        QTest::addColumn<TStatus>("kind");
        QTest::addColumn<QColor>("color"); // invalid: the default colour
        // Tells apart the two rows whose colour is invalid: after the yellow starting tint, Debug
        // must leave the window yellow, while Reset must bring back the default.
        QTest::addColumn<bool>("keepsColor");
            QTest::addColumn<TEventType>("entryType");

        QTest::newRow("alRight") << TStatus::alRight << QColor(0, 128, 0) << false << TEventType::Info;
        QTest::newRow("Error") << TStatus::Error << QColor(255, 0, 0) << false << TEventType::Error;
        QTest::newRow("Action") << TStatus::Action << QColor(255, 255, 0) << false << TEventType::Plain;
        QTest::newRow("Debug") << TStatus::Debug << QColor() << true << TEventType::Debug;
        QTest::newRow("Reset") << TStatus::Reset << QColor() << false << TEventType::Plain;
    }
    void status()
    {
        QFETCH(TStatus, kind);
        QFETCH(QColor, color);
        QFETCH(bool, keepsColor);
        QFETCH(TEventType, entryType);

        // Declared before the form, so it is destroyed after it and is still there for whatever
        // the form logs.
        EventLogSpy log;
        ProbeForm form;
        QStringList callbacks;
        QList<TStatus> kinds;
        form.FOnLog = [&](const QString &AMessage, TStatus AStatus) {
            callbacks << AMessage;
            kinds << AStatus;
        };
        // Start from a tint so that keeping and restoring can be told apart.
        form.Status(QString(), TStatus::Action);

        // The third argument is for the panel only: the panel must show "Something happened
        // (more)", while callback and event log get "Something happened".
        form.Status(QStringLiteral("Something happened"), kind, QStringLiteral(" (more)"));

        QVERIFY(TimePattern.match(form.StatusBar1->PanelText(0)).hasMatch());
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Something happened (more)"));
        if (keepsColor)
            QCOMPARE(WindowColor(form), QColor(255, 255, 0));
        else if (color.isValid())
            QCOMPARE(WindowColor(form), color);
        else
            QCOMPARE(WindowColor(form), DefaultWindowColor());
        // Debug never reaches the callback; nothing ever carries the append.
        QCOMPARE(callbacks, kind == TStatus::Debug ? QStringList() : QStringList{QStringLiteral("Something happened")});
        // With its kind, so that a log can tell errors apart.
        QCOMPARE(kinds, kind == TStatus::Debug ? QList<TStatus>() : QList<TStatus>{kind});
        // Two status calls but one entry, because the tint call above had an empty message, which
        // is not logged.
        QCOMPARE(log.Entries.size(), 1);
        QCOMPARE(log.Entries[0].first, entryType);
        QCOMPARE(log.Entries[0].second, QStringLiteral("Something happened"));
    }

    // A line's status, made only where it is seen or logged, does what the
    // same status made at once does.
    void lineStatus_data()
    {
        // Reuses the whole table; the colour columns are simply not fetched, since a second window
        // supplies the expected colour here.
        status_data();
    }
    void lineStatus()
    {
        QFETCH(TStatus, kind);
        QFETCH(TEventType, entryType);
        const QByteArray head = "Incomming message: ";
        // Plain ASCII, escapes and text, and a line past the bound.
        const QList<QByteArray> lines{"hello", QByteArray("\x1B[0m caf\xC3\xA9 \xFF\t"), QByteArray(5000, 'w')};
        for (const QByteArray &bytes : lines) {
            const TTranscriptLine line{TLineKind::Received, 0, bytes, TLineEnd::CRLF};
            const QString expected = QString::fromUtf8(head) + StatusLineText(line);
            QCOMPARE(StatusText({head, line}), expected);
            EventLogSpy log;
            ProbeForm form;
            QStringList callbacks;
            form.FOnLog = [&](const QString &AMessage, TStatus) { callbacks << AMessage; };
            form.Status(QString(), TStatus::Action);
            // Gets the finished text through the plain overload, from the same yellow start, and
            // so shows what the form given the unfinished line must look like. It has no callback,
            // so the list above holds the other form's calls alone.
            ProbeForm reference;
            reference.Status(QString(), TStatus::Action);
            reference.Status(expected, kind);

            form.Status(TLineStatus{head, line}, kind);

            QVERIFY(TimePattern.match(form.StatusBar1->PanelText(0)).hasMatch());
            // Read before the event loop turns, so the panel must give the full text even though
            // it has not been shown yet.
            QCOMPARE(form.StatusBar1->PanelText(1), expected);
            QCOMPARE(WindowColor(form), WindowColor(reference));
            QCOMPARE(callbacks, kind == TStatus::Debug ? QStringList() : QStringList{expected});
            // One entry from each window, the reference's first because it was called first.
            QCOMPARE(log.Entries.size(), 2);
            QCOMPARE(log.Entries[0], EventLogSpy::Entry(entryType, expected));
            QCOMPARE(log.Entries[1], EventLogSpy::Entry(entryType, expected));
            // Shown after the turn, and named so for assistive tools.
            QCoreApplication::processEvents();
            QCOMPARE(form.StatusBar1->Panel(1)->accessibleName(), expected);
        }
    }

    void emptyMessageOnlyTints_data()
    {
        QTest::addColumn<TStatus>("kind");
        QTest::addColumn<QColor>("color");
        QTest::newRow("alRight") << TStatus::alRight << QColor(0, 128, 0);
        QTest::newRow("Error") << TStatus::Error << QColor(255, 0, 0);
        QTest::newRow("Reset") << TStatus::Reset << QColor();
    }
    void emptyMessageOnlyTints()
    {
        QFETCH(TStatus, kind);
        QFETCH(QColor, color);
        EventLogSpy log;
        ProbeForm form;
        int calls = 0;
        form.FOnLog = [&](const QString &, TStatus) { ++calls; };

        // With an empty message the append is dropped too: the clock panel stays empty and the
        // message panel keeps its opening text.
        form.Status(QString(), kind, QStringLiteral(" ignored"));

        QCOMPARE(WindowColor(form), color.isValid() ? color : DefaultWindowColor());
        QCOMPARE(form.StatusBar1->PanelText(0), QString());
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Window opened"));
        QCOMPARE(calls, 0);
        QVERIFY(log.Entries.isEmpty());
    }

    void tintShowsOnContainersOnly()
    {
        ProbeForm form;
        auto *edit = new QLineEdit(form.centralWidget());
        // Taken before the tint. The edit is a child of the central widget and inherits its
        // palette, so a tint that changed more than the Window role could alter the field's own
        // background.
        const QColor editBase = edit->palette().color(QPalette::Base);
        form.Status(QStringLiteral("ok"), TStatus::alRight);
        QCOMPARE(WindowColor(*form.StatusBar1), QColor(0, 128, 0));
        QCOMPARE(WindowColor(*form.centralWidget()), QColor(0, 128, 0));
        QCOMPARE(edit->palette().color(QPalette::Base), editBase);
    }

    void statusBarClickResets_data()
    {
        QTest::addColumn<bool>("withCallback");
        QTest::addColumn<int>("panelIndex");
        QTest::newRow("no callback, time panel") << false << 0;
        QTest::newRow("no callback, message panel") << false << 1;
        QTest::newRow("callback, time panel") << true << 0;
        QTest::newRow("callback, message panel") << true << 1;
    }
    void statusBarClickResets()
    {
        QFETCH(bool, withCallback);
        QFETCH(int, panelIndex);
        EventLogSpy log;
        ProbeForm form;
        int resets = 0;
        // Without a callback the member stays as the form made it, so a click must also work when
        // there is nothing to call.
        if (withCallback)
            form.FOnFullReset = [&] { ++resets; };
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Status(QStringLiteral("E10061: Connection refused"), TStatus::Error, ResumeHint);
        // The error above was logged; clearing it leaves the final check to speak for the click
        // alone.
        log.Entries.clear();

        QLabel *panel = form.StatusBar1->Panel(panelIndex);
        // Sent to the label, not the bar, so this also proves that clicks on either panel reach
        // the form.
        QTest::mouseClick(panel, Qt::LeftButton, {}, panel->rect().center());

        QCOMPARE(WindowColor(form), DefaultWindowColor());
        QVERIFY(TimePattern.match(form.StatusBar1->PanelText(0)).hasMatch());
        // A reset empties the message; it does not bring back "Window opened".
        QCOMPARE(form.StatusBar1->PanelText(1), QString());
        QCOMPARE(resets, withCallback ? 1 : 0);
        QVERIFY(log.Entries.isEmpty());
    }

    void rightClickDoesNotReset()
    {
        ProbeForm form;
        int resets = 0;
        form.FOnFullReset = [&] { ++resets; };
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(form.StatusBar1, Qt::RightButton);
        QCOMPARE(resets, 0);
    }

    void oneEventLogForManyWindows()
    {
        // Holds only if no window from an earlier test is still alive.
        QVERIFY(!GlobalEventLog);
        {
            ProbeForm first;
            TEventLog *writer = GlobalEventLog;
            QVERIFY(writer);
            QVERIFY(writer->Active());
            QCOMPARE(writer->parent(), &first);
            // Finds the writer already there and makes none of its own. As the later local it is
            // destroyed first, while the writer's owner still exists.
            ProbeForm second;
            QCOMPARE(GlobalEventLog, writer);
            QCOMPARE(first.findChildren<TEventLog *>().size(), 1);
            QVERIFY(second.findChildren<TEventLog *>().isEmpty());
        }
        // Gone with its owner, so nothing writes through a dangling pointer.
        QVERIFY(!GlobalEventLog);
    }

    void identityIsExecutableName()
    {
        // Tied to the name of the test's executable: renaming the build target means changing this
        // string.
        QCOMPARE(TEventLog::Identity(), QStringLiteral("tst_loggingform"));
    }

    void guardedTurnsExceptionIntoError()
    {
        EventLogSpy log;
        ProbeForm form;
        // The exception must not leave Guarded; its what() text becomes an Error status, with the
        // red tint and the log entry that go with it.
        form.Guarded([] { throw std::runtime_error("Port out of range"); });
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Port out of range"));
        QCOMPARE(WindowColor(form), QColor(255, 0, 0));
        QCOMPARE(log.Entries.size(), 1);
        QCOMPARE(log.Entries[0].first, TEventType::Error);
    }

    void peerTextIsNotMarkup()
    {
        ProbeForm form;
        form.Status(QStringLiteral("Incomming message:  ><b>bold</b>"), TStatus::Action);
        // QLabel's default format guesses whether a text is rich text, and would draw the tags in
        // a peer's line as bold type.
        QCOMPARE(form.StatusBar1->Panel(1)->textFormat(), Qt::PlainText);
    }
};

// The .moc include has to follow, because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestLoggingForm)
#include "tst_loggingform.moc"
