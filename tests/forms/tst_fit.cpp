// Windows that fit any screen, font and eye, on the offscreen platform: new
// windows never land on an open one's spot and stay inside the screen's
// available area, the main window too; at a doubled font every control
// shows its whole text; the text on the tints and the fields' hints read at
// 4.5:1 or better, measured on the pixels drawn, in a light and a dark
// palette. Registered twice: on the default screen, and at scale 2 on a
// 1600x1000 screen (800x500 for the windows).

#include "connlist.h"
#include "contrast.h"
#include "darkpalette.h"
#include "eventlogspy.h"
#include "formprobes.h"
#include "groupbox.h"
#include "paintedcontrast.h"
#include "placement.h"
#include "statusbar.h"
#include "testpeers.h"
#include "unit1.h"
#include "unit2.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSet>
#include <QStyle>
#include <QStyleFactory>
#include <QTableView>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

using testpeers::BoundSocket;
using testpeers::Peer;
using namespace probes;

// Drives real windows through the widgets a user would touch and checks the geometry and pixels
// that result. The placement tests first feed FreeSpot plain numbers, then open rows of windows
// and compare their frames. The colour tests set an application palette, grab part of a window and
// hand the pixels to PaintedContrast, which returns a ratio and the ground it found. Fonts and
// palettes belong to the whole application, so tests that change them restore them through a scope
// guard, even when a check returns early. TStatus is registered as a metatype so that it can be a
// column of test data.
Q_DECLARE_METATYPE(TStatus)

namespace {

// The area is taken from the screen the window is on, so windows on different screens are each
// measured against their own.
QRect Area(const QWidget &AWindow)
{
    return AWindow.screen()->availableGeometry();
}

// The frame's top left corner as text, used only in failure messages.
QString Spot(const QWidget *AWindow)
{
    return QStringLiteral("%1,%2").arg(AWindow->x()).arg(AWindow->y());
}

// The contrast of what is drawn in AArea of AWindow: the most frequent
// colour is the ground, and the colour farthest from it in luminance is the
// ink (the cores of the glyph strokes, where anti-aliasing leaves the
// text's own colour).
double InkContrast(QWidget *AWindow, const QRect &AArea, QColor *AGround = nullptr)
{
    // The window is drawn, not the child alone, so the tint behind a see-through child is in the
    // pixels. AGround, when given, receives the ground colour, which lets a caller prove that it
    // measured the right surface.
    return PaintedContrast(AWindow->grab(AArea).toImage(), AGround);
}

// Turns a part given in the child's own coordinates into the window's, which is what grab expects.
// AChild must lie somewhere inside AWindow, since mapTo only walks up through parents.
QRect RectIn(const QWidget *AWindow, const QWidget *AChild, const QRect &APart)
{
    return QRect(AChild->mapTo(AWindow, APart.topLeft()), APart.size());
}

} // namespace

// Qt Test runs the private slots in the order they stand here, and calls each slot once per row of
// the _data slot that bears its name. Every test that needs windows builds its own, so no window
// is carried from one row to the next.
class TestFit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Puts the size and scale in the test log, which tells the two registered runs apart. The
        // unnamed QWidget exists only to be asked for its screen.
        std::printf("screen: %s, scale %.1f\n",
                    qPrintable(QStringLiteral("%1x%2").arg(Area(QWidget()).width()).arg(Area(QWidget()).height())),
                    QGuiApplication::primaryScreen()->devicePixelRatio());
    }

    void freeSpot_data()
    {
        // The columns are the inputs of FreeSpot in order, then the answer expected: the spot
        // asked for, the frame's size, the area to stay in, and the corners of the windows already
        // open. The step of 24 is fixed in the test itself.
        QTest::addColumn<QPoint>("wanted");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QList<QPoint>>("taken");
        QTest::addColumn<QPoint>("spot");
        // With this screen and frame, a corner can lie from 0 to 800 - 300 = 500 across and from 0
        // to 600 - 200 = 400 down. Most of the rows below follow from these two limits.
        const QRect screen(0, 0, 800, 600);
        const QSize frame(300, 200);
        QTest::newRow("free and inside") << QPoint(100, 50) << frame << screen << QList<QPoint>{} << QPoint(100, 50);
        QTest::newRow("past the right edge") << QPoint(700, 50) << frame << screen << QList<QPoint>{}
                                             << QPoint(500, 50);
        QTest::newRow("past the bottom") << QPoint(100, 550) << frame << screen << QList<QPoint>{} << QPoint(100, 400);
        QTest::newRow("above and left of it") << QPoint(-40, -9) << frame << screen << QList<QPoint>{}
                                              << QPoint(0, 0);
        // The area need not start at 0: here it begins at y 32, so a spot at y 0 moves down to 32.
        QTest::newRow("below a top panel") << QPoint(10, 0) << frame << QRect(0, 32, 800, 568) << QList<QPoint>{}
                                           << QPoint(10, 32);
        // The limits count from the area's own corner: across, 1600 + 1280 - 300 = 2580 leaves
        // 2000 alone, while down, 1024 - 200 = 824 replaces 900.
        QTest::newRow("on a second screen") << QPoint(2000, 900) << frame << QRect(1600, 0, 1280, 1024)
                                            << QList<QPoint>{} << QPoint(2000, 824);
        // A taken spot moves by one step both across and down: 100 + 24 = 124 and 50 + 24 = 74.
        QTest::newRow("taken: one title bar on") << QPoint(100, 50) << frame << screen
                                                 << QList<QPoint>{{100, 50}} << QPoint(124, 74);
        QTest::newRow("taken twice over") << QPoint(100, 50) << frame << screen
                                          << QList<QPoint>{{100, 50}, {124, 74}, {300, 300}} << QPoint(148, 98);
        // Moving in comes before the test for taken spots: 900 becomes 500, which is taken. The
        // step then gives 524, past the limit; 0 to 500 are 501 positions, so it wraps to 524 -
        // 501 = 23. Down, 74 still fits and does not wrap.
        QTest::newRow("moved in, then taken") << QPoint(900, 50) << frame << screen << QList<QPoint>{{500, 50}}
                                              << QPoint(24 - 1, 74);
        // The same wrap on the other axis: 400 + 24 = 424 is past the limit of 400, and 424 - 401
        // = 23. Each axis wraps by itself, so x goes on to 124.
        QTest::newRow("stepping wraps at the bottom") << QPoint(100, 400) << frame << screen
                                                      << QList<QPoint>{{100, 400}} << QPoint(124, 23);
        // A frame that fits nowhere goes to the area's top left corner, which keeps its title bar
        // in reach.
        QTest::newRow("larger than the screen") << QPoint(100, 100) << QSize(900, 700) << screen << QList<QPoint>{}
                                                << QPoint(0, 0);
        // The frame fills the screen, so (0, 0) is the only position. It is returned though taken:
        // the search has to end with an answer even when no spot is free.
        QTest::newRow("the one spot there is, taken") << QPoint(5, 5) << QSize(800, 600) << screen
                                                      << QList<QPoint>{{0, 0}} << QPoint(0, 0);
        // Less than a step away both across and down is the same spot: the
        // new window would hide the open one's title bar.
        QTest::newRow("near, within a title bar") << QPoint(100, 50) << frame << screen
                                                  << QList<QPoint>{{110, 60}} << QPoint(148, 98);
        // Distance counts in both directions: 23 to the left and 23 up is still less than a step,
        // so the spot moves once.
        QTest::newRow("near, up and left of it") << QPoint(100, 50) << frame << screen
                                                 << QList<QPoint>{{77, 27}} << QPoint(124, 74);
        // Exactly 24 on one axis is far enough, even with 0 on the other. This row and the next
        // hold the limit at less than a step, not at most a step.
        QTest::newRow("a title bar below") << QPoint(100, 50) << frame << screen << QList<QPoint>{{100, 74}}
                                           << QPoint(100, 50);
        QTest::newRow("a title bar to the right") << QPoint(100, 50) << frame << screen << QList<QPoint>{{124, 50}}
                                                  << QPoint(100, 50);
        // Each step lands near another window: (100, 50) by the first, (124, 74) by the second,
        // (148, 98) by the third and (172, 122) by the fourth. (196, 146) is 26 and 29 from the
        // last one, so the search stops there.
        QTest::newRow("a band of windows") << QPoint(100, 50) << frame << screen
                                           << QList<QPoint>{{101, 52}, {130, 80}, {140, 99}, {170, 117}}
                                           << QPoint(196, 146);
    }
    void freeSpot()
    {
        QFETCH(QPoint, wanted);
        QFETCH(QSize, frame);
        QFETCH(QRect, area);
        QFETCH(QList<QPoint>, taken);
        QFETCH(QPoint, spot);
        // The 24 stands in for a title bar's height; the expected spots in the rows hold for this
        // step only.
        const QPoint found = FreeSpot(wanted, frame, area, taken, 24);
        QCOMPARE(found, spot);
        // A frame larger than the area cannot lie inside it, so that row is held to its expected
        // spot alone. A frame of exactly the area's size is still checked.
        if (frame.width() <= area.width() && frame.height() <= area.height())
            QVERIFY(area.contains(QRect(found, frame)));
    }

    // Many windows opened in a row, from a main window anywhere on the
    // screen: each wholly inside the available area, none on another's spot.
    void windowsInARow_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("incoming");
        QTest::newRow("outgoing, main window as designed") << "design" << false;
        QTest::newRow("outgoing, main window bottom right") << "corner" << false;
        QTest::newRow("incoming, main window bottom right") << "corner" << true;
    }
    void windowsInARow()
    {
        QFETCH(QString, where);
        QFETCH(bool, incoming);
        EventLogSpy log;
        TForm1 form;
        const QRect area = Area(form);
        // Puts the window's middle at the screen's bottom right corner, so about half of it hangs
        // out each way. On an area 800 wide from 0, a window 337 wide would start at 799 - 168 =
        // 631 and reach 168 pixels too far.
        if (where == QLatin1String("corner"))
            form.move(area.right() - form.width() / 2, area.bottom() - form.height() / 2);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Retried, because the window may be moved in only after it has been shown and events have
        // run.
        QTRY_VERIFY_WITH_TIMEOUT(area.contains(form.frameGeometry()), 5000);

        const int count = incoming ? 12 : 30;
        BoundSocket server;
        server.Listen();
        // The far ends are kept here until the test ends, so the connections stay open while the
        // windows are counted and compared.
        std::vector<std::unique_ptr<Peer>> peers;
        if (incoming) {
            const int port = testpeers::FreePort();
            // Return in the listening port's field starts the listener, so it has to come before
            // the peers connect.
            form.Edit1->setText(QString::number(port));
            QTest::keyClick(form.Edit1, Qt::Key_Return);
            for (int i = 0; i < count; ++i)
                peers.push_back(std::make_unique<Peer>(Peer::ConnectTo(port)));
        } else {
            form.Edit2->setText(QStringLiteral("127.0.0.1"));
            form.Edit3->setText(QString::number(server.Port));
            for (int i = 0; i < count; ++i) {
                // Each Return opens one more connection window. Its connection is accepted at
                // once, so the next one starts with none left waiting at the server.
                QTest::keyClick(form.Edit2, Qt::Key_Return);
                peers.push_back(std::make_unique<Peer>(AcceptFrom(server)));
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(ConnectionWindows(form).size(), count, 10000);
        // The main window is in the list too, so the connection windows must keep clear of it as
        // well as of each other.
        QList<const QWidget *> windows{&form};
        for (const TForm2 *window : ConnectionWindows(form)) {
            QVERIFY2(area.contains(window->frameGeometry()), qPrintable(Spot(window)));
            windows << window;
        }
        // Apart: no window's corner less than a title bar from another's
        // both across and down (the top of the frame the platform draws, or
        // without one a title bar as the style draws it).
        const int frameTop = FrameMargins(&form).top();
        // A platform that draws no frame reports a top margin of 0. A step of 0 would let every
        // pair pass below, so the style's title bar height takes its place and the next line
        // insists on a positive value.
        const int step = frameTop > 0 ? frameTop : form.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &form);
        QVERIFY(step > 0);
        for (qsizetype i = 0; i < windows.size(); ++i) {
            // Starting at i + 1 compares each pair once: 30 outgoing windows and the main one make
            // 31 * 30 / 2 = 465 pairs.
            for (qsizetype j = i + 1; j < windows.size(); ++j) {
                const QPoint d = windows[i]->pos() - windows[j]->pos();
                // One axis is enough. With a step of 24, windows apart by (24, 0) pass, and
                // windows apart by (23, 23) fail.
                QVERIFY2(std::abs(d.x()) >= step || std::abs(d.y()) >= step,
                         qPrintable(Spot(windows[i]) + QStringLiteral(" and ") + Spot(windows[j])));
            }
        }
    }

    // The main window keeps its designed place unless its frame would
    // leave the screen there; it never does.
    void mainWindowOnScreen()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QRect area = Area(form);
        QTRY_VERIFY_WITH_TIMEOUT(area.contains(form.frameGeometry()), 5000);
        // The exact place is only demanded where the frame fits there. On an area 500 high it
        // cannot, as 296 + 278 = 574, and then only the check above counts.
        if (area.contains(QRect(QPoint(245, 296), form.frameGeometry().size())))
            QCOMPARE(form.pos(), QPoint(245, 296));
        form.ShowConnections();
        TConnectionList *list = form.ConnectionList();
        QVERIFY(QTest::qWaitForWindowExposed(list));
        // The list of connections opens as a window of its own and is held to the same rule.
        QVERIFY(area.contains(list->frameGeometry()));
    }

    // A doubled desktop font: every control shows its whole text, and the
    // windows grow for it, within the screen.
    void doubledFont()
    {
        const QFont usual = QApplication::font();
        QFont font = usual;
        font.setPointSizeF(usual.pointSizeF() * 2);
        // Set before the form is built, so that its layout and size are worked out with the large
        // font from the start.
        QApplication::setFont(font);
        const auto restore = qScopeGuard([&] { QApplication::setFont(usual); });
        EventLogSpy log;
        TForm1 form;
        const QRect area = Area(form);
        // If even the smallest layout exceeds the screen, the checks below could not all hold, so
        // the test is skipped instead of failing.
        if (form.minimumSizeHint().width() > area.width() || form.minimumSizeHint().height() > area.height())
            QSKIP("this screen is too small for the main window at a doubled font");
        BoundSocket server;
        server.Listen();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QString::number(server.Port));
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        // The window exists as soon as the key click returns, with no wait; first() needs a list
        // that is not empty.
        TForm2 *window = ConnectionWindows(form).first();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        Peer peer(AcceptFrom(server));

        for (QWidget *top : std::initializer_list<QWidget *>{&form, window}) {
            QTRY_VERIFY_WITH_TIMEOUT(area.contains(top->frameGeometry()), 5000);
            QVERIFY(top->width() >= top->minimumSizeHint().width());
            QVERIFY(top->height() >= top->minimumSizeHint().height());
            for (QAbstractButton *button : top->findChildren<QAbstractButton *>()) {
                // Hidden buttons are passed over: a layout gives them no room, so their size says
                // nothing.
                if (!button->isVisible())
                    continue;
                QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text()));
                QVERIFY2(button->height() >= button->sizeHint().height(), qPrintable(button->text()));
            }
            for (QGroupBox *box : top->findChildren<QGroupBox *>()) {
                QVERIFY2(box->height() >= box->sizeHint().height(), qPrintable(box->title()));
                // The title is measured by itself, since the height check above says nothing about
                // a title cut off at the side.
                QVERIFY(box->width() >= box->fontMetrics().horizontalAdvance(box->title()));
            }
            for (QLineEdit *edit : top->findChildren<QLineEdit *>()) {
                if (!edit->isVisible())
                    continue;
                // An editable combo box's field lies inside the box's frame.
                if (auto *combo = qobject_cast<QComboBox *>(edit->parentWidget())) {
                    // The field inside the box is smaller than its own size hint would ask, so the
                    // box around it is measured in its place.
                    QVERIFY2(combo->height() >= combo->sizeHint().height(), qPrintable(combo->objectName()));
                    continue;
                }
                QVERIFY2(edit->height() >= edit->sizeHint().height(), qPrintable(edit->objectName()));
                // A port, or what the field holds, fits.
                const QString text = edit->text().size() < 6 ? QStringLiteral("65535") : edit->text();
                QVERIFY2(edit->width() > edit->fontMetrics().horizontalAdvance(text), qPrintable(edit->objectName()));
            }
            // The cast is not checked at run time, so each window put in the loop's list must be a
            // TLoggingForm.
            auto *loggingForm = static_cast<TLoggingForm *>(top);
            QVERIFY(loggingForm->StatusBar1->height() >= loggingForm->StatusBar1->sizeHint().height());
            for (int i = 0; i < loggingForm->StatusBar1->PanelCount(); ++i) {
                const TStatusPanel *panel = loggingForm->StatusBar1->Panel(i);
                QVERIFY(panel->height() >= panel->fontMetrics().height());
            }
        }
        // Larger than designed, where the font needs it.
        QVERIFY(form.height() > 278);
        // Growth past the usual sizes also shows that the font change reached the windows; without
        // it the checks above could pass at the usual font.
        QVERIFY(window->Edit1->height() > 23);
    }

    // The designed sizes stay the minimum at the usual font.
    void designedSizesAtTheUsualFont()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The width and height are lower limits, because a style's buttons may need more room; the
        // boxes, the status bar and the port fields below are held to exact sizes.
        QVERIFY(form.width() >= 337);
        QVERIFY(form.height() >= 278);
        QCOMPARE(form.findChild<QGroupBox *>(QStringLiteral("GroupBox1"))->height(), 49);
        QCOMPARE(form.findChild<QGroupBox *>(QStringLiteral("GroupBox2"))->height(), 50);
        QCOMPARE(form.StatusBar1->height(), 23);
        QCOMPARE(form.Edit1->width(), 80);
        QCOMPARE(form.Edit3->width(), 80);
    }

    // The text on each tint, measured on the pixels: the status message,
    // the group titles and the window's own labels.
    void tintedTextReads_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<TStatus>("kind");
        QTest::addColumn<bool>("switchedLater");
        // Two palettes by three tints give six rows. The two rows after the loop cover a palette
        // that changes while a tint is showing.
        for (const bool dark : {false, true}) {
            const char *palette = dark ? "dark" : "light";
            QTest::addRow("%s, green", palette) << dark << TStatus::alRight << false;
            QTest::addRow("%s, yellow", palette) << dark << TStatus::Action << false;
            QTest::addRow("%s, red", palette) << dark << TStatus::Error << false;
        }
        // The dark column names the palette at the end: this row starts in the light one, shows
        // yellow, and then turns dark.
        QTest::addRow("dark switched on over yellow") << true << TStatus::Action << true;
        QTest::addRow("light switched on over red") << false << TStatus::Error << true;
    }
    void tintedTextReads()
    {
        QFETCH(bool, dark);
        QFETCH(TStatus, kind);
        QFETCH(bool, switchedLater);
        const QPalette usual = QApplication::palette();
        const auto restore = qScopeGuard([&] { QApplication::setPalette(usual); });
        const QPalette wanted = dark ? DarkPalette() : usual;
        // When the switch comes later, the form is built in the opposite palette, so that the
        // later call is a real change.
        if (!switchedLater)
            QApplication::setPalette(wanted);
        else
            QApplication::setPalette(dark ? usual : DarkPalette());
        EventLogSpy log;
        TForm1 form;
        form.resize(form.width(), 400);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Status(QStringLiteral("Connection closed by peer"), kind);
        if (switchedLater)
            QApplication::setPalette(wanted);
        // The tint must outlast a change of palette, which would otherwise paint the window in the
        // desktop's colours again.
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(kind));

        QColor ground;
        TStatusPanel *panel = form.StatusBar1->Panel(1);
        const double status = InkContrast(&form, RectIn(&form, panel, panel->rect()), &ground);
        // The ground must be the tint itself. Otherwise a good ratio might come from some other
        // surface that covers the spot.
        QCOMPARE(ground, TLoggingForm::ColorOf(kind));
        QVERIFY2(status >= ReadableRatio, qPrintable(QString::number(status)));

        auto *box = form.findChild<QGroupBox *>(QStringLiteral("GroupBox2"));
        const QFontMetrics metrics = box->fontMetrics();
        // The title is taken to start at the box's top left corner and to be one line high; the 6
        // extra pixels leave a little room at its end.
        const QRect title(0, 0, metrics.horizontalAdvance(box->title()) + 6, metrics.height());
        const double group = InkContrast(&form, RectIn(&form, box, title), &ground);
        QCOMPARE(ground, TLoggingForm::ColorOf(kind));
        QVERIFY2(group >= ReadableRatio, qPrintable(QString::number(group)));

        // A label added on the window (as the bytes-waiting count is).
        auto *label = new QLabel(QStringLiteral("1,234 bytes waiting"), form.StatusBar1);
        form.StatusBar1->addPermanentWidget(label);
        QTRY_VERIFY_WITH_TIMEOUT(label->isVisible() && label->width() > 20, 5000);
        const double extra = InkContrast(&form, RectIn(&form, label, label->rect()), &ground);
        QVERIFY2(extra >= ReadableRatio, qPrintable(QString::number(extra)));

        // A switch on the bar (as a connection window's line end is).
        auto *button = new TStatusButton(form.StatusBar1);
        button->setText(QStringLiteral("CR LF"));
        form.StatusBar1->addPermanentWidget(button);
        // The bar shows and sizes a new widget only when events run, so the grab waits for that.
        QTRY_VERIFY_WITH_TIMEOUT(button->isVisible() && button->width() > 20, 5000);
        const double switched = InkContrast(&form, RectIn(&form, button, button->rect()), &ground);
        QCOMPARE(ground, TLoggingForm::ColorOf(kind));
        QVERIFY2(switched >= ReadableRatio, qPrintable(QString::number(switched)));

        // Back to the desktop's colours once the tint goes.
        form.Status(QString(), TStatus::Reset);
        // Compared with the palette in force now, not with the one saved at the start: in the dark
        // rows the window must return to dark colours.
        QCOMPARE(WindowColor(form), QApplication::palette().color(QPalette::Window));
        QCOMPARE(form.palette().color(QPalette::WindowText), QApplication::palette().color(QPalette::WindowText));
    }

    // The main window's group boxes draw their frame themselves under
    // Fusion: pixel for pixel what the style draws, whatever the title,
    // the font, the palette or the state.
    void groupBoxLooksAsTheStyleDrawsIt_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("checkable");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("fontScale");
        QTest::newRow("titled") << QStringLiteral("Smart controls") << false << true << false << 1;
        QTest::newRow("untitled") << QString() << false << true << false << 1;
        QTest::newRow("checkable") << QStringLiteral("Listen") << true << true << false << 1;
        QTest::newRow("disabled") << QStringLiteral("Listen") << false << false << false << 1;
        QTest::newRow("dark") << QStringLiteral("Smart controls") << false << true << true << 1;
        QTest::newRow("doubled font") << QStringLiteral("Smart controls") << false << true << false << 2;
    }
    void groupBoxLooksAsTheStyleDrawsIt()
    {
        QFETCH(QString, title);
        QFETCH(bool, checkable);
        QFETCH(bool, enabled);
        QFETCH(bool, dark);
        QFETCH(int, fontScale);
        // A widget does not own the style set on it. The pointer is declared before the two boxes,
        // so the style is destroyed after them.
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("fusion")));
        QVERIFY(fusion);
        // Checked first, since without a frame image of its own the box would have nothing to
        // compare with the style's drawing.
        QVERIFY(!TGroupBox::FrameImage(fusion.get()).isNull());
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() * fontScale);
        // Both boxes go through the same steps, so any difference in the pictures comes from their
        // drawing. Painting is virtual, so the base class reference still reaches the derived
        // box's own code.
        auto image = [&](QGroupBox &ABox) {
            ABox.setStyle(fusion.get());
            ABox.setFont(font);
            if (dark)
                ABox.setPalette(DarkPalette());
            ABox.setCheckable(checkable);
            ABox.setEnabled(enabled);
            // The box grows with the font, from 180x70 to 360x140, so the larger title still has
            // room.
            ABox.resize(180 * fontScale, 70 * fontScale);
            return ABox.grab().toImage();
        };
        TGroupBox ours(title);
        QGroupBox theirs(title);
        const QImage drawn = image(ours);
        // Sizes are compared first, which makes a mismatch there plain before the pixels are
        // compared.
        QCOMPARE(drawn.size(), image(theirs).size());
        QCOMPARE(drawn, image(theirs));
        // Something was drawn: not a blank ground.
        QVERIFY(drawn.pixel(drawn.width() / 2, drawn.height() - 1) != drawn.pixel(drawn.width() / 2, drawn.height() / 2));
    }

    // A field's hint ("Connection closed", the list's "Filter") reads at
    // 4.5:1 on its field.
    void hintsRead_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void hintsRead()
    {
        QFETCH(bool, dark);
        const QPalette usual = QApplication::palette();
        const auto restore = qScopeGuard([&] { QApplication::setPalette(usual); });
        if (dark)
            QApplication::setPalette(DarkPalette());
        EventLogSpy log;
        TForm1 form;
        form.show();
        BoundSocket server;
        server.Listen();
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QString::number(server.Port));
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        TForm2 *window = ConnectionWindows(form).first();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // A field draws its hint only while it is empty, so the text has to go first.
        window->Edit1->setText(QString());
        window->Edit1->setPlaceholderText(QStringLiteral("Connection closed"));
        // A focused field may draw its text cursor in the full text colour. That would be taken as
        // the ink and hide a hint that is too pale.
        window->Edit1->clearFocus();
        form.ShowConnections();
        TConnectionList *list = form.ConnectionList();
        QVERIFY(QTest::qWaitForWindowExposed(list));
        // Moves the focus off the list's filter field, for the same reason.
        list->TableView1->setFocus();

        for (QLineEdit *edit : {window->Edit1, list->Edit1}) {
            QWidget *top = edit->window();
            // Cuts 4 pixels off each side, so an 80x23 field is measured over 72x15. The field's
            // frame would otherwise count as ink and could pass for the hint.
            const QRect inside = edit->rect().adjusted(4, 4, -4, -4);
            QColor ground;
            const double ratio = InkContrast(top, RectIn(top, edit, inside), &ground);
            // Base is the colour a field is filled with, so this proves that the field's inside
            // was measured and not the window around it.
            QCOMPARE(ground, QApplication::palette().color(QPalette::Base));
            QVERIFY2(ratio >= ReadableRatio, qPrintable(QStringLiteral("%1: %2").arg(edit->placeholderText()).arg(ratio)));
        }
    }
};

// Makes a main function with a QApplication. The moc output is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFit)
#include "tst_fit.moc"
