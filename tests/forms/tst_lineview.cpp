// The line view on its own, fed from a source in memory: selecting and
// copying, following the end or keeping the place while lines come and the
// oldest go, long lines scrolled row by row without laying out what is not
// shown, finding, what a screen reader gets, and colours that read in light
// and dark palettes, measured from the pixels painted.

#include "contrast.h"
#include "darkpalette.h"
#include "linesegments.h"
#include "lineview.h"
#include "lineviewaccessible.h"
#include "paintedcontrast.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGestureEvent>
#include <QHash>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <deque>
#include <memory>

namespace {

// Lines kept as the view is to see them; Look counts its calls.
class TMemorySource : public TLineSource {
public:
    // The count shrinks when Add drops lines, so a line number held across an Add with a Cap has
    // to be lowered by the number dropped.
    int LineCount() const override { return static_cast<int>(Lines.size()); }
    // ALine is not checked and must lie in [0, LineCount()). The stored line is copied before the
    // prefix goes on, so Lines keeps the bare text and clearing Prefix brings the old rendering
    // back.
    TLineLook Look(int ALine) const override
    {
        ++Looks;
        TLineLook look = Lines[static_cast<std::size_t>(ALine)];
        // Token starts are columns of the text, so they move right with it: behind the 13
        // characters of "12:00:00.000 " a token at column 4 starts at column 17. Left alone, the
        // spans would cover the prefix instead.
        if (!Prefix.isEmpty()) {
            look.Text.prepend(Prefix);
            for (TLineSpan &span : look.Tokens)
                span.Start += static_cast<int>(Prefix.size());
        }
        return look;
    }

    // Adds lines at the end, drops the oldest past Cap, and tells AView.
    void Add(TLineView &AView, const QStringList &ATexts, TLineRole ARole = TLineRole::Received)
    {
        // Each notice to the view matches what the source holds at that moment: the append is told
        // while old and new lines are all there, the drop once the oldest are gone. With 1000
        // lines, a Cap of 1000 and 10 texts, the view hears of 10 appended at 1010 lines, then of
        // 10 dropped at 1000.
        for (const QString &text : ATexts)
            Lines.push_back({text, {}, ARole});
        AView.LinesAppended(static_cast<int>(ATexts.size()));
        int dropped = 0;
        while (Cap > 0 && static_cast<int>(Lines.size()) > Cap) {
            Lines.pop_front();
            ++dropped;
        }
        // Called with 0 as well when nothing was dropped, so the view has to take that as no
        // change.
        AView.LinesDropped(dropped);
    }

    // A deque, because lines come in at the back and leave at the front. Dropping n lines lowers
    // the index of every line left by n.
    std::deque<TLineLook> Lines;
    // The most lines kept, 0 for no limit. Only Add looks at it, so setting it drops nothing until
    // the next Add.
    int Cap = 0;
    // Put before every line's text: a rendering switch.
    QString Prefix;
    // Mutable because Look is const. It only grows, so a test notes it before an action and
    // compares the difference afterwards.
    mutable int Looks = 0;
};

QStringList Numbered(const QString &AStem, int AFirst, int ACount)
{
    QStringList lines;
    for (int i = AFirst; i < AFirst + ACount; ++i)
        lines << QStringLiteral("%1 %2").arg(AStem).arg(i);
    return lines;
}

// The rectangle of columns [AFrom, ATo) of a line in view, on one row.
QRect SpanRect(const TLineView &AView, int ALine, int AFrom, int ATo)
{
    // Starts as a null rectangle, which a union ignores, so an empty range returns a null
    // rectangle. A range over two rows would return a box round both, taking in characters outside
    // the range.
    QRect rect;
    for (int column = AFrom; column < ATo; ++column)
        rect |= AView.CharRect({ALine, column});
    return rect;
}

// Qt counts 120 to a notch, so the delta is 120 times ANotches. A positive count turns the wheel
// up, toward older lines.
void Wheel(TLineView &AView, int ANotches)
{
    const QPoint at = AView.viewport()->rect().center();
    QWheelEvent wheel(at, AView.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * ANotches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(AView.viewport(), &wheel);
}

// Reads the source rather than the view, so the text comes without Prefix. Comparing texts tells
// whether the view kept its place even when dropped lines have changed the number of the top line.
// The source must hold at least one line.
QString TopText(const TLineView &AView, const TMemorySource &ASource)
{
    return ASource.Lines[static_cast<std::size_t>(AView.TopLine())].Text;
}

} // namespace

// Every test builds its own view through Open, and cleanup takes it down again. Most tests then
// change FSource, tell the view of it, and check what the view answers about places, selection and
// counters.
class TestLineView : public QObject {
    Q_OBJECT

    std::unique_ptr<TMemorySource> FSource;
    // Declared after FSource so that it is destroyed first: the view is given a bare pointer to
    // the source, which has to outlive it.
    std::unique_ptr<TLineView> FView;

    // A shown view of ALines lines of text, AWidth x AHeight.
    TLineView &Open(const QStringList &ALines, QSize ASize = QSize(400, 300))
    {
        // Meant to be called once a test: cleanup has left both pointers empty, so making a new
        // source here does not pull one away from under an older view.
        FSource = std::make_unique<TMemorySource>();
        FView = std::make_unique<TLineView>();
        // A fixed-pitch font sized in pixels keeps row lengths independent of the letters used and
        // of the screen's resolution. fontChangeLaysOutAgain also relies on it, since pixelSize()
        // gives -1 for a font sized in points.
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(14);
        FView->setFont(font);
        FView->resize(ASize);
        // The source is attached while still empty, so even the first lines reach the view through
        // LinesAppended, the same way as later ones.
        FView->SetSource(FSource.get());
        FSource->Add(*FView, ALines);
        FView->show();
        FView->activateWindow();
        // Only a warning, because many tests need no active window. Those that send keys depend on
        // focus, and selectAndCopy checks for it itself.
        if (!QTest::qWaitForWindowActive(FView.get()))
            qWarning("view not active");
        // Lets the first paints and layout happen now, so that a test reading Stats() or Looks
        // next does not count them as its own.
        QApplication::processEvents();
        return *FView;
    }

private slots:
    // QTest runs this after every test function and after every data row, also when one failed.
    // The view goes before the source it points to, and the palette is put back because some tests
    // change it for the whole application.
    void cleanup()
    {
        FView.reset();
        FSource.reset();
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    // Pure parts first.

    void contrastArithmetic()
    {
        // Black on white is the largest ratio there is, (1 + 0.05) / (0 + 0.05) = 21. Scaling by
        // 100 and rounding compares it to two decimals without asking for an exact double.
        QCOMPARE(qRound(ContrastRatio(Qt::black, Qt::white) * 100), 2100);
        QCOMPARE(ContrastRatio(Qt::white, Qt::white), 1.0);
        QCOMPARE(ContrastRatio(QColor(10, 20, 30), QColor(200, 100, 50)),
                 ContrastRatio(QColor(200, 100, 50), QColor(10, 20, 30)));
        // Already readable: unchanged.
        QCOMPARE(ReadableOn(Qt::black, Qt::white), QColor(Qt::black));
        // Grey 119 leaves the least room: white on it reaches a ratio of about 4.48 and black
        // about 4.69. White wanted on white is the other extreme, starting at a ratio of 1, where
        // the colour has to move a long way.
        const QList<QColor> backgrounds{Qt::white, QColor(35, 35, 35), QColor(119, 119, 119), QColor(255, 221, 0),
                                        QColor(42, 130, 218)};
        const QList<QColor> wanted{QColor(0, 84, 204), QColor(204, 20, 20), QColor(128, 128, 128), Qt::white};
        for (const QColor &background : backgrounds) {
            for (const QColor &colour : wanted) {
                const QColor readable = ReadableOn(colour, background);
                QVERIFY2(ContrastRatio(readable, background) >= ReadableRatio,
                         qPrintable(colour.name() + QLatin1String(" on ") + background.name()));
                // Moved no further than needed: a step back is too little.
                if (readable != colour.toRgb()) {
                    // Going a tenth of the way back to the wanted colour has to lose the contrast
                    // again. The 0.2 is slack for a colour that ended a little past the threshold,
                    // so this catches a jump straight to black or white without demanding the
                    // exact crossing point.
                    const QColor lessMoved = Mix(readable, colour, 0.1);
                    QVERIFY(ContrastRatio(lessMoved, background) < ReadableRatio + 0.2);
                }
            }
        }
        // A blue on white stays blue-ish, a blue on near black light blue.
        const QColor onDark = ReadableOn(QColor(0, 84, 204), QColor(35, 35, 35));
        QVERIFY(onDark.blue() > onDark.red() && RelativeLuminance(onDark) > RelativeLuminance(QColor(0, 84, 204)));
    }

    // An empty line still has one piece, so that it has a row to show. The row break case has four
    // '\n' and so five pieces, starting at columns 0, 2, 5, 6 and 8, of which the third and the
    // last are empty.
    void linesAreCutIntoPieces_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<bool>("anywhere");
        QTest::newRow("empty") << QString() << 1 << false;
        QTest::newRow("short") << QStringLiteral("hello world") << 1 << false;
        QTest::newRow("row breaks") << QStringLiteral("a\nbb\n\nc\n") << 5 << false;
        // 10,240 characters need three pieces of at most 4096. Unlike the unbroken texts below,
        // words can be cut without allowing a row to wrap in the middle of one, so the flag stays
        // false.
        QTest::newRow("words of 10 KiB") << QStringLiteral("word ").repeated(2048) << 3 << false;
        // This row and the next pin the limit from both sides: 4096 characters without a space
        // still fit one piece and keep ordinary wrapping, one more forces a second piece and
        // wrapping anywhere.
        QTest::newRow("unbroken 4096") << QString(4096, QLatin1Char('x')) << 1 << false;
        QTest::newRow("unbroken 4097") << QString(4097, QLatin1Char('x')) << 2 << true;
        QTest::newRow("unbroken 64 KiB") << QString(65536, QLatin1Char('x')) << 16 << true;
        // 4999 rows end in a break and "44" is the last row without one, which makes 5000 pieces
        // however short each of them is.
        QTest::newRow("hex dump of 5000 rows") << QStringLiteral("00 11 22 33\n").repeated(4999) + "44" << 5000
                                               << false;
    }
    void linesAreCutIntoPieces()
    {
        QFETCH(QString, text);
        QFETCH(int, pieces);
        QFETCH(bool, anywhere);
        const TLineShape shape = ShapeOf(text);
        QCOMPARE(static_cast<int>(shape.Segments.size()), pieces);
        QCOMPARE(shape.WrapAnywhere, anywhere);
        // The pieces cover the text in order, with only '\n' between them.
        QString joined;
        // The column where the previous piece ended. The text between it and the next piece's
        // start may be nothing, at a cut, or exactly one '\n', at a row break; anything else would
        // be text lost between pieces.
        int at = 0;
        for (const TLineSegment &segment : shape.Segments) {
            QVERIFY(segment.Length <= MaxSegmentChars);
            QVERIFY(segment.Start >= at);
            const QString gap = text.mid(at, segment.Start - at);
            QVERIFY(gap.isEmpty() || gap == QLatin1String("\n"));
            joined += text.mid(segment.Start, segment.Length);
            at = segment.End();
        }
        // The last piece must reach the end of the text. After a final '\n' that takes an empty
        // piece, without which the column behind the break would belong to no row.
        QCOMPARE(at, text.size());
        QCOMPARE(joined, QString(text).remove(QLatin1Char('\n')));
        // A column at a cut belongs to the piece after it; at a '\n', to the
        // row it ends.
        for (std::size_t i = 0; i < shape.Segments.size(); ++i) {
            const TLineSegment &segment = shape.Segments[i];
            // For 4097 characters x, column 4096 is both the end of piece 0 and the start of piece
            // 1, and has to give 1. At a row break the next piece starts one column later, so the
            // end column is free to belong to the row it ends, which the condition below picks
            // out.
            QCOMPARE(SegmentAt(shape, segment.Start), static_cast<int>(i));
            if (i + 1 == shape.Segments.size() || shape.Segments[i + 1].Start > segment.End())
                QCOMPARE(SegmentAt(shape, segment.End()), static_cast<int>(i));
        }
    }

    // The widget.

    void selectAndCopy_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("copied");
        QTest::newRow("drag across lines") << "drag" << "lo world\nsecond li";
        QTest::newRow("double click a word") << "double" << "world";
        QTest::newRow("triple click a line") << "triple" << "hello world";
        QTest::newRow("shift click extends") << "shift click" << "llo world\nsecond line\nthi";
        QTest::newRow("Shift+End from Home") << "home end" << "second line";
        QTest::newRow("Shift+Down, Shift+Right") << "down right" << "second line\nth";
        QTest::newRow("Ctrl+Shift+End") << "to end" << "ird line\nlast one";
        QTest::newRow("Ctrl+Shift+Home") << "to start" << "hello world\nsecond";
        QTest::newRow("Ctrl+A") << "all" << "hello world\nsecond line\nthird line\nlast one";
    }
    void selectAndCopy()
    {
        QFETCH(QString, how);
        QFETCH(QString, copied);
        TLineView &view = Open({"hello world", "second line", "third line", "last one"});
        QApplication::clipboard()->clear();
        // Set up before the first click, so that it sees every change of the selection that the
        // case makes.
        QSignalSpy available(&view, &TLineView::copyAvailable);
        QWidget *port = view.viewport();
        // Just right of a character's left edge: the place before it.
        auto at = [&view](int ALine, int AColumn) {
            const QRect rect = view.CharRect({ALine, AColumn});
            return QPoint(rect.left() + 1, rect.center().y());
        };
        // The cases below aim the mouse by CharRect. An empty rectangle here would send the clicks
        // to a wrong spot and make the later failures hard to read.
        QVERIFY(!view.CharRect({0, 3}).isEmpty());

        if (how == QLatin1String("drag")) {
            QTest::mousePress(port, Qt::LeftButton, Qt::NoModifier, at(0, 3));
            // A move has no button of its own but lists the left one as held, which is how a
            // widget tells a drag from a hover. It is built by hand to carry that state, and sent
            // straight to the widget that got the press.
            QMouseEvent move(QEvent::MouseMove, at(1, 9), port->mapToGlobal(at(1, 9)), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(port, &move);
            QTest::mouseRelease(port, Qt::LeftButton, Qt::NoModifier, at(1, 9));
        } else if (how == QLatin1String("double")) {
            QTest::mouseDClick(port, Qt::LeftButton, Qt::NoModifier, at(0, 8));
        } else if (how == QLatin1String("triple")) {
            // The extra click lands on the same spot right after the double click, which turns the
            // word selection into one of the whole line.
            QTest::mouseDClick(port, Qt::LeftButton, Qt::NoModifier, at(0, 8));
            QTest::mouseClick(port, Qt::LeftButton, Qt::NoModifier, at(0, 8));
        } else if (how == QLatin1String("shift click")) {
            QTest::mouseClick(port, Qt::LeftButton, Qt::NoModifier, at(0, 2));
            QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, at(2, 3));
        } else {
            // The key cases start from a caret before column 4 of "second line". The click is also
            // what gives the view its focus, without which the keys would be meant for no one.
            QTest::mouseClick(port, Qt::LeftButton, Qt::NoModifier, at(1, 4));
            QCOMPARE(QApplication::focusWidget(), &view);
            if (how == QLatin1String("home end")) {
                QTest::keyClick(&view, Qt::Key_Home);
                QTest::keyClick(&view, Qt::Key_End, Qt::ShiftModifier);
            } else if (how == QLatin1String("down right")) {
                QTest::keyClick(&view, Qt::Key_Home);
                QTest::keyClick(&view, Qt::Key_Down, Qt::ShiftModifier);
                QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
                QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
            } else if (how == QLatin1String("to end")) {
                // Moves the caret to before column 2 of "third line", so the selection to the end
                // starts with "ird line".
                QTest::mouseClick(port, Qt::LeftButton, Qt::NoModifier, at(2, 2));
                QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
            } else if (how == QLatin1String("to start")) {
                // Two plain steps take the caret from column 4 to column 6 without selecting, so
                // the selection back to the start ends after "second".
                QTest::keyClick(&view, Qt::Key_Right);
                QTest::keyClick(&view, Qt::Key_Right);
                QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
            } else {
                QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
            }
        }
        QCOMPARE(view.selectedText(), copied);
        // One signal for the whole gesture: copyAvailable tells that a selection came to be or
        // ended, not that it changed. Shift+Down and two Shift+Rights change it three times and
        // still count once.
        QCOMPARE(available.count(), 1);
        QCOMPARE(available.first().first().toBool(), true);
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), copied);
        // A click elsewhere ends the selection; copy then leaves the
        // clipboard alone.
        QTest::mouseClick(port, Qt::LeftButton, Qt::NoModifier, at(3, 1));
        QVERIFY(!view.hasSelection());
        QCOMPARE(available.count(), 2);
        QCOMPARE(available.last().first().toBool(), false);
        // Called directly rather than by key, with nothing selected: the clipboard has to keep the
        // earlier text instead of being emptied.
        view.copy();
        QCOMPARE(QApplication::clipboard()->text(), copied);
        QCOMPARE(view.toPlainText(), QStringLiteral("hello world\nsecond line\nthird line\nlast one"));
    }

    void focusAndMenu()
    {
        TLineView &view = Open({"one", "two"});
        // Focus comes by a click only, so the Tab key passes the view by.
        QCOMPARE(view.focusPolicy(), Qt::ClickFocus);
        QCOMPARE(view.contextMenuPolicy(), Qt::CustomContextMenu);
        QSignalSpy menu(&view, &QWidget::customContextMenuRequested);
        const QPoint at = view.CharRect({1, 1}).center();
        // The point is given in the viewport's coordinates and has to come out of the signal
        // unchanged, because whoever opens the menu maps it to the screen from there.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
        QApplication::sendEvent(view.viewport(), &event);
        QCOMPARE(menu.count(), 1);
        QCOMPARE(menu.first().first().toPoint(), at);
        // Keys the view has no use for go on to the window.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(&view, &enter);
        QVERIFY(!enter.isAccepted());
    }

    void scrollBarOnlyWhenNeeded()
    {
        TLineView &view = Open({"one", "two"});
        QScrollBar *bar = view.verticalScrollBar();
        QVERIFY(!bar->isVisible());
        // When all lines fit, the view counts as being at the end, so it goes on following once
        // they overflow.
        QVERIFY(view.AtEnd());
        FSource->Add(view, Numbered(QStringLiteral("line"), 0, 100));
        // Waited for, because the bar may appear in a later turn of the event loop than the Add
        // that made it necessary.
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
        QVERIFY(view.AtEnd());
        QCOMPARE(bar->value(), bar->maximum());
        // The last line is in view, at the bottom.
        const QRect last = view.CharRect({101, 0});
        QVERIFY(!last.isEmpty() || last.height() > 0);
        QVERIFY(last.bottom() < view.viewport()->height());
        // Together with the check above, the last row ends inside the viewport with less than two
        // rows of blank space under it.
        QVERIFY(last.bottom() >= view.viewport()->height() - 2 * last.height());
    }

    // A view holds no timer objects of its own: every window has one, and
    // its spaced paints and drag scrolling need none.
    void holdsNoTimerObjects()
    {
        TLineView &view = Open({"one", "two"});
        // Looks at direct children only, so a timer belonging to some child widget would not count
        // against the view.
        QVERIFY(view.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
        FSource->Add(view, Numbered(QStringLiteral("line"), 0, 100));
        QTRY_VERIFY_WITH_TIMEOUT(view.verticalScrollBar()->isVisible(), 5000);
        QVERIFY(view.AtEnd());
    }

    // An idle view is one widget: its scroll bar is made when the lines
    // first overflow it, and then the rows wrap left of it.
    void makesItsScrollBarWhenFirstNeeded()
    {
        TLineView &view = Open({"one", "two"});
        // With no child widget at all, the viewport cannot be a separate one either, unlike in a
        // QAbstractScrollArea.
        QVERIFY(view.findChildren<QWidget *>().isEmpty());
        FSource->Add(view, Numbered(QStringLiteral("line"), 0, 100));
        // Three hundred characters without a space do not fit 400 pixels, so the line, number 102,
        // has to wrap. Its rows show whether the width taken by the bar was left out of the
        // layout.
        FSource->Add(view, {QString(300, QLatin1Char('x'))});
        // The bar is looked for among the children, and verticalScrollBar() is asked only once it
        // is there, so that the test does not depend on what asking for it early would do.
        QTRY_VERIFY_WITH_TIMEOUT(view.findChildren<QScrollBar *>().size() == 1, 5000);
        QScrollBar *bar = view.findChildren<QScrollBar *>().first();
        QCOMPARE(view.verticalScrollBar(), bar);
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
        QVERIFY(view.contentsRect().contains(bar->geometry()));
        QTRY_VERIFY_WITH_TIMEOUT(view.CharRect({102, 299}).height() > 0, 5000);
        // Every column is checked, not just the last, because the one nearest to the bar is at the
        // end of some full row.
        for (int column = 0; column < 300; ++column)
            QVERIFY2(view.CharRect({102, column}).right() < bar->x(), qPrintable(QString::number(column)));
    }

    // The bar repaints itself alone: a flood moves it at every frame, and
    // the rows under it are painted once a frame already.
    void theBarRepaintsAlone()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 300));
        QScrollBar *bar = view.verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
        // Paints still waiting are delivered before the counter is installed, otherwise they would
        // be counted below.
        QApplication::processEvents();
        struct TPaints : QObject {
            int Count = 0;
            // Returning false lets the event go on to the view, so the counter watches without
            // changing anything.
            bool eventFilter(QObject *, QEvent *AEvent) override
            {
                Count += AEvent->type() == QEvent::Paint ? 1 : 0;
                return false;
            }
        } paints;
        view.installEventFilter(&paints);
        // repaint() paints before it returns, so the count is exact without running the event
        // loop. Qt paints the parent beneath a child that is not opaque, so a count of 0 requires
        // the bar to fill its whole area itself.
        bar->repaint();
        QCOMPARE(paints.Count, 0);
        view.repaint();
        QCOMPARE(paints.Count, 1);
    }

    // A two-finger pan moves the view as a scroll area's does: by the bar,
    // the distance in its steps.
    void panByTouch()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 300));
        QTRY_VERIFY_WITH_TIMEOUT(view.verticalScrollBar()->isVisible(), 5000);
        const int endTop = view.TopLine();
        // A single step of the bar stands for one line, so a pan over five steps is to move the
        // view by five of these one-row lines.
        const int steps = view.verticalScrollBar()->singleStep();
        QPanGesture pan;
        pan.setLastOffset(QPointF(0, 0));
        // The distance of a pan is its offset less the last offset, here 5 * steps downwards.
        // Content follows the fingers down, which brings earlier lines into view.
        pan.setOffset(QPointF(0, 5 * steps));
        QGestureEvent event({&pan});
        QVERIFY(QApplication::sendEvent(view.viewport(), &event));
        QCOMPARE(view.TopLine(), endTop - 5);
        QVERIFY(!view.AtEnd());
    }

    // Laid out in a window as a scroll area is, bar or no bar.
    void sizedAsAScrollArea()
    {
        TLineView &view = Open({"one"});
        // Measured against a real scroll area rather than fixed numbers, so the test holds for
        // whatever style is in use. The font is made the same because the size hint depends on it.
        QAbstractScrollArea area;
        area.setFont(view.font());
        QCOMPARE(view.sizeHint(), area.sizeHint());
        QCOMPARE(view.minimumSizeHint(), area.minimumSizeHint());
        QCOMPARE(view.sizePolicy(), area.sizePolicy());
        QCOMPARE(view.frameWidth(), area.frameWidth());
        QCOMPARE(view.frameStyle(), area.frameStyle());
    }

    // A cap of 0 is no cap. 1000 is exactly the number of lines the test opens with, so from then
    // on each line that comes pushes one out.
    void followsTheEndOrKeepsItsPlace_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("cap");
        QTest::newRow("wheel") << "wheel" << 0;
        QTest::newRow("Page Up") << "keys" << 0;
        QTest::newRow("scroll bar page") << "bar" << 0;
        QTest::newRow("scroll bar drag") << "drag" << 0;
        QTest::newRow("wheel, at a cap") << "wheel" << 1000;
        QTest::newRow("Page Up, at a cap") << "keys" << 1000;
        QTest::newRow("scroll bar drag, at a cap") << "drag" << 1000;
    }
    void followsTheEndOrKeepsItsPlace()
    {
        QFETCH(QString, how);
        QFETCH(int, cap);
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 1000));
        // Set after Open has loaded its 1000 lines, and it drops none of them yet.
        FSource->Cap = cap;
        QScrollBar *bar = view.verticalScrollBar();
        QVERIFY(view.AtEnd());
        // The window holds far fewer than a hundred rows, so at the end the top line is one of 900
        // to 999.
        QCOMPARE(TopText(view, *FSource).left(6), QStringLiteral("line 9"));

        const int endTop = view.TopLine();
        if (how == QLatin1String("wheel")) {
            Wheel(view, 5);
        } else if (how == QLatin1String("keys")) {
            // Puts the focus on the view and the caret in its top row, so that the first Page Up
            // already has to scroll instead of only moving the caret up the screen.
            QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
            QTest::keyClick(&view, Qt::Key_PageUp);
            QTest::keyClick(&view, Qt::Key_PageUp);
        } else if (how == QLatin1String("bar")) {
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        } else {
            // Setting the position between slider down and slider up is what a drag with the mouse
            // does to the bar. Half of the maximum lands near the middle of the 1000 lines.
            bar->setSliderDown(true);
            bar->setSliderPosition(bar->maximum() / 2);
            bar->setSliderDown(false);
        }
        QVERIFY(!view.AtEnd());
        const int scrolled = view.TopLine();
        const QString top = TopText(view, *FSource);
        QVERIFY2(scrolled < endTop, qPrintable(top));
        // The wheel goes by as many rows a notch as the desktop says.
        if (how == QLatin1String("wheel"))
            QCOMPARE(view.TopLine(), endTop - 5 * QApplication::wheelScrollLines());
        const QString kept = TopText(view, *FSource);

        // Lines arriving in many batches leave the view where it is, also
        // while the oldest go.
        for (int batch = 0; batch < 20; ++batch) {
            FSource->Add(view, Numbered(QStringLiteral("flood"), batch * 10, 10));
            QApplication::processEvents();
        }
        QVERIFY(!view.AtEnd());
        QCOMPARE(TopText(view, *FSource), kept);
        if (cap > 0)
            QCOMPARE(FSource->LineCount(), cap);

        // Back at the end, the view follows again.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        QVERIFY(view.AtEnd());
        FSource->Add(view, {QStringLiteral("after")});
        QApplication::processEvents();
        QVERIFY(view.AtEnd());
        const QRect after = view.CharRect({FSource->LineCount() - 1, 0});
        QVERIFY(after.height() > 0 && after.bottom() < view.viewport()->height());
    }

    void aCapDroppingTheLinesInViewMovesToTheOldestLeft()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 200));
        FSource->Cap = 200;
        view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        QCOMPARE(view.TopLine(), 0);
        QVERIFY(!view.AtEnd());
        // A selection in lines that go goes with them.
        view.SetSelection({1, 0}, {3, 2});
        FSource->Add(view, Numbered(QStringLiteral("more"), 0, 2));
        QCOMPARE(TopText(view, *FSource), QStringLiteral("line 2"));
        QCOMPARE(view.selectedText(), QStringLiteral("line 2\nli"));
        FSource->Add(view, Numbered(QStringLiteral("more"), 2, 50));
        QCOMPARE(TopText(view, *FSource), QStringLiteral("line 52"));
        QVERIFY(!view.AtEnd());
        QVERIFY(!view.hasSelection());
    }

    void longLinesPaintQuicklyAndScrollRowByRow_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("byKeys");
        // Each row is 58 characters and a break: an offset of eight hex digits, then two groups of
        // eight bytes. Counting i * 16 makes every row different.
        QString dump;
        for (int i = 0; i < 5000; ++i)
            dump += QStringLiteral("%1  00 11 22 33 44 55 66 77  88 99 AA BB CC DD EE FF\n").arg(i * 16, 8, 16, QLatin1Char('0'));
        // Takes off the last '\n', which would otherwise add an empty row after the 5000.
        dump.chop(1);
        QTest::newRow("64 KiB unbroken, by the wheel") << QString(65536, QLatin1Char('x')) << false;
        QTest::newRow("64 KiB of words, by keys") << QStringLiteral("abcdefg ").repeated(8192) << true;
        QTest::newRow("5,000 rows, by keys") << dump << true;
        QTest::newRow("5,000 rows, by the wheel") << dump << false;
    }
    void longLinesPaintQuicklyAndScrollRowByRow()
    {
        QFETCH(QString, line);
        QFETCH(bool, byKeys);
        TLineView &view = Open({QStringLiteral("before")}, QSize(500, 300));
        // Noted with only the short line on show, so the difference below is the cost of the long
        // line and its neighbours.
        const TLineViewStats before = view.Stats();
        FSource->Add(view, {line, QStringLiteral("after")});
        view.viewport()->repaint();
        // One screen of rows is at most two pieces of the long line.
        const qint64 chars = view.Stats().LaidOutChars - before.LaidOutChars;
        // The 100 leaves room for the short lines "before" and "after", which may be laid out too.
        QVERIFY2(chars <= 2 * MaxSegmentChars + 100, qPrintable(QString::number(chars)));
        QVERIFY(view.AtEnd());
        QCOMPARE(TopText(view, *FSource), line);

        // From the top of the line down to its end, a row at a time.
        view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        view.ScrollRows(1);
        QCOMPARE(view.TopLine(), 1);
        QCOMPARE(view.TopRow(), 0);
        if (byKeys) {
            // Down moves the caret, so it has to start in the top row, at column 0 of the long
            // line.
            QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
            QCOMPARE(view.Caret(), (TLinePos{1, 0}));
        }
        const int rowHeight = view.CharRect({1, 0}).height();
        QVERIFY(rowHeight > 0);
        // The place at the left edge of a row on the screen, taken at half its height. It differs
        // for each row of the line, so comparing two of them shows which row is where.
        auto rowStart = [&view, rowHeight](int ARow) { return view.PosAt(QPoint(1, ARow * rowHeight + rowHeight / 2)); };
        // steps counts what was sent and scrolled what moved the view. They differ with keys,
        // where the first presses only take the caret down the screen. The limit of 20,000 ends
        // the loop if the view stops moving before its end.
        int steps = 0;
        int scrolled = 0;
        qint64 mostChars = 0;
        while (!view.AtEnd() && steps < 20000) {
            const qint64 laidOut = view.Stats().LaidOutChars;
            const TLinePos top = rowStart(0);
            const TLinePos second = rowStart(1);
            if (byKeys) {
                QTest::keyClick(&view, Qt::Key_Down);
            } else {
                // A third of a notch is a row.
                const QPoint at = view.viewport()->rect().center();
                // A delta of -40 is a third of 120, and at the usual three rows a notch that is
                // one row down.
                QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -40), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(view.viewport(), &wheel);
            }
            // Painting at once puts the layout work of this step into this step's count, so
            // mostChars is the largest cost of any single step.
            view.viewport()->repaint();
            mostChars = std::max(mostChars, view.Stats().LaidOutChars - laidOut);
            ++steps;
            // Never more than a row at a time: the second row comes to the top.
            const TLinePos now = rowStart(0);
            if (now != top) {
                // The row that was second before the step has to be first after it; a skipped row
                // or a jump to the next piece of the line would show here.
                QCOMPARE(now, second);
                ++scrolled;
            }
        }
        QVERIFY(view.AtEnd());
        QVERIFY2(scrolled > 100, qPrintable(QString::number(scrolled)));
        // Each step lays out no more than the piece it moves into.
        QVERIFY2(mostChars <= MaxSegmentChars, qPrintable(QString::number(mostChars)));
        // The end of the long line is in view, and the line after it.
        QVERIFY(view.CharRect({2, 0}).height() > 0);
        // The column equal to the line's length is the place after its last character.
        QVERIFY(view.CharRect({1, static_cast<int>(line.size())}).height() > 0);
        // And back up to its first row.
        view.ScrollRows(-scrolled);
        QCOMPARE(rowStart(0), (TLinePos{1, 0}));
    }

    void findNextPreviousAndHighlights()
    {
        TLineView &view = Open({"alpha", "beta", "gamma ALPHA", "delta alpha"});
        QVERIFY(view.FindNext(QStringLiteral("alpha")));
        QCOMPARE(view.selectedText(), QStringLiteral("alpha"));
        QCOMPARE(view.Anchor(), (TLinePos{0, 0}));
        QVERIFY(view.FindNext(QStringLiteral("alpha")));
        QCOMPARE(view.Anchor(), (TLinePos{2, 6}));
        QCOMPARE(view.selectedText(), QStringLiteral("ALPHA"));
        QVERIFY(view.FindNext(QStringLiteral("alpha")));
        QCOMPARE(view.Anchor(), (TLinePos{3, 6}));
        // Round the end.
        QVERIFY(view.FindNext(QStringLiteral("alpha")));
        QCOMPARE(view.Anchor(), (TLinePos{0, 0}));
        QVERIFY(view.FindPrevious(QStringLiteral("alpha")));
        // The earlier of the two ends is compared, since either of them could be the anchor after
        // a search backwards.
        QCOMPARE(std::min(view.Anchor(), view.Caret()), (TLinePos{3, 6}));
        QVERIFY(view.FindPrevious(QStringLiteral("alpha")));
        QCOMPARE(std::min(view.Anchor(), view.Caret()), (TLinePos{2, 6}));
        // Typed on, a match stays where it is.
        QVERIFY(view.FindNext(QStringLiteral("alp"), true));
        QCOMPARE(std::min(view.Anchor(), view.Caret()), (TLinePos{2, 6}));
        QVERIFY(!view.FindNext(QStringLiteral("zzz")));
        QVERIFY(!view.FindPrevious(QStringLiteral("zzz")));
        // A search that finds nothing leaves the selection as it was.
        QCOMPARE(view.selectedText(), QStringLiteral("ALP"));

        view.SetHighlight(QStringLiteral("alpha"));
        // Highlights are apart from the selection: all matches in view are listed from the top
        // down, with line and starting column. An empty text turns them off.
        QCOMPARE(view.VisibleMatches(), (QList<TLinePos>{{0, 0}, {2, 6}, {3, 6}}));
        view.SetHighlight(QStringLiteral("ta"));
        QCOMPARE(view.VisibleMatches(), (QList<TLinePos>{{1, 2}, {3, 3}}));
        view.SetHighlight(QString());
        QVERIFY(view.VisibleMatches().isEmpty());
    }

    void findScrollsTheMatchIntoViewAndHighlightsOnlyWhatIsInView()
    {
        QStringList lines = Numbered(QStringLiteral("line"), 0, 3000);
        lines[10] += QStringLiteral(" needle");
        lines[2500] += QStringLiteral(" needle");
        TLineView &view = Open(lines);
        view.SetHighlight(QStringLiteral("needle"));
        QVERIFY(view.VisibleMatches().isEmpty());
        const int looks = FSource->Looks;
        view.viewport()->repaint();
        // Painting asks only for lines in view.
        QVERIFY2(FSource->Looks - looks < 100, qPrintable(QString::number(FSource->Looks - looks)));
        QVERIFY(view.FindNext(QStringLiteral("needle")));
        QCOMPARE(view.Anchor().Line, 10);
        QVERIFY(!view.AtEnd());
        QVERIFY(view.CharRect(view.Anchor()).height() > 0);
        QCOMPARE(view.VisibleMatches(), (QList<TLinePos>{view.Anchor()}));
        QVERIFY(view.FindNext(QStringLiteral("needle")));
        QCOMPARE(view.Anchor().Line, 2500);
        QVERIFY(view.CharRect(view.Caret()).height() > 0);
    }

    // Nine kinds of text in two palettes make 18 rows, each named after both.
    void colorsRead_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("what");
        for (const bool dark : {false, true}) {
            const char *palette = dark ? "dark" : "light";
            for (const char *what : {"Plain", "Received", "Sent", "Note", "Error", "token", "token in a sent line",
                                     "match", "current match"})
                QTest::addRow("%s, %s", what, palette) << dark << QString::fromLatin1(what);
        }
    }
    void colorsRead()
    {
        QFETCH(bool, dark);
        QFETCH(QString, what);
        // Set before the view is made, so that it starts with these colours. Changing them under a
        // living view is tested by paletteChangeRecolours.
        QApplication::setPalette(dark ? DarkPalette() : QApplication::style()->standardPalette());
        // The token and match cases are not in this map and fall back to Received where the role
        // is looked up.
        const QMap<QString, TLineRole> roles{{"Plain", TLineRole::Plain},
                                             {"Received", TLineRole::Received},
                                             {"Sent", TLineRole::Sent},
                                             {"Note", TLineRole::Note},
                                             {"Error", TLineRole::Error}};
        TLineView &view = Open({});
        QFont font = view.font();
        // Larger letters with broad straight strokes give pixels in the full text colour. In small
        // ones the smoothed edges would pull the measured contrast down.
        font.setPixelSize(22);
        view.setFont(font);
        const QString text = QStringLiteral("HHll|| MMWW");
        TLineLook look{text, {}, roles.value(what, TLineRole::Received)};
        if (what.startsWith(QLatin1String("token"))) {
            look.Text = QStringLiteral("\\xFF\\r\\u200B");
            look.Tokens = {{0, 4}, {4, 2}, {6, 6}};
            if (what.endsWith(QLatin1String("sent line")))
                look.Role = TLineRole::Sent;
        }
        // Pushed directly because Add makes lines without tokens, and so the view has to be told
        // by hand.
        FSource->Lines.push_back(look);
        view.LinesAppended(1);
        if (what.contains(QLatin1String("match"))) {
            view.SetHighlight(QStringLiteral("HHll"));
            // A second line with the same text: once FindNext has made the first match the current
            // one, this one is left to show the ordinary match colour.
            FSource->Lines.push_back({text, {}, TLineRole::Received});
            view.LinesAppended(1);
            if (what == QLatin1String("current match"))
                QVERIFY(view.FindNext(QStringLiteral("HHll")));
        }
        QApplication::processEvents();
        const QImage image = view.viewport()->grab().toImage();
        const int length = static_cast<int>(look.Text.size());
        // For a match only the four highlighted columns are measured; the rest of the line lies on
        // the plain background.
        QRect rect = SpanRect(view, 0, 0, what.contains(QLatin1String("match")) ? 4 : length);
        // Just the first token, two pixels in from its sides, so that the line's own background
        // round it stays out of the measurement.
        if (what.startsWith(QLatin1String("token")))
            rect = SpanRect(view, 0, 0, 4).adjusted(2, 2, -2, -2);
        QVERIFY(!rect.isEmpty());
        QColor background;
        const double contrast = PaintedContrast(image, rect, &background);
        QVERIFY2(contrast >= ReadableRatio, qPrintable(QStringLiteral("%1 on %2").arg(contrast).arg(background.name())));

        // Each kind stands out from the rest.
        const TLineColors &colors = view.Colors();
        const QColor base = view.palette().color(QPalette::Base);
        if (what == QLatin1String("Plain") || what == QLatin1String("Received")) {
            // Ordinary text takes the palette's colour as it is, while the other roles have to
            // differ from it.
            QCOMPARE(colors.Of(look.Role), view.palette().color(QPalette::Text));
            QCOMPARE(background, base);
        } else if (roles.contains(what)) {
            QVERIFY(colors.Of(look.Role) != view.palette().color(QPalette::Text));
            QCOMPARE(background, base);
        } else if (what.startsWith(QLatin1String("token"))) {
            QCOMPARE(background, colors.TokenBackground);
            QVERIFY(background != base);
        } else if (what == QLatin1String("match")) {
            QCOMPARE(background, colors.MatchBackground);
        } else {
            QCOMPARE(background, colors.CurrentMatchBackground);
            QVERIFY(colors.CurrentMatchBackground != colors.MatchBackground);
            // The other match is drawn as a match.
            QColor other;
            PaintedContrast(image, SpanRect(view, 1, 0, 4), &other);
            QCOMPARE(other, colors.MatchBackground);
        }
    }

    void paletteChangeRecolours()
    {
        TLineView &view = Open({"text"});
        const QColor light = view.Colors().Of(TLineRole::Sent);
        // Reaches the open view as a change event, after which its colours have to be worked out
        // again from the new base.
        QApplication::setPalette(DarkPalette());
        QApplication::processEvents();
        QCOMPARE(view.Colors().Base, QColor(35, 35, 35));
        QVERIFY(view.Colors().Of(TLineRole::Sent) != light);
        QVERIFY(ContrastRatio(view.Colors().Of(TLineRole::Sent), QColor(35, 35, 35)) >= ReadableRatio);
    }

    void fontChangeLaysOutAgain()
    {
        // The first line has 300 characters and wraps at spaces; the numbered lines after it leave
        // room to scroll it out of view at the top.
        TLineView &view = Open(QStringList{QStringLiteral("word ").repeated(60)} + Numbered(QStringLiteral("line"), 0, 100));
        // Rows of the first line: scrolled a row at a time until the next
        // line is at the top.
        auto rows = [&view] {
            view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
            int count = 0;
            while (view.TopLine() == 0 && count < 1000) {
                view.ScrollRows(1);
                ++count;
            }
            return count;
        };
        const int rowHeight = view.CharRect({1, 0}).height();
        const int before = rows();
        // If the line took a single row, doubling would prove nothing about wrapping.
        QVERIFY(before > 1);
        QFont font = view.font();
        font.setPixelSize(font.pixelSize() * 2);
        view.setFont(font);
        QApplication::processEvents();
        // The two pixels allow for the rounding of font metrics, which need not double exactly.
        QVERIFY(view.CharRect({1, 0}).height() >= 2 * rowHeight - 2);
        // Twice as wide characters: the long line takes more rows.
        QVERIFY2(rows() >= 2 * before - 1, qPrintable(QString::number(before)));
    }

    void resetShowsLinesAnewInPlace_data()
    {
        QTest::addColumn<bool>("atEnd");
        QTest::newRow("at the end") << true;
        QTest::newRow("scrolled up") << false;
    }
    void resetShowsLinesAnewInPlace()
    {
        QFETCH(bool, atEnd);
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 500));
        if (!atEnd) {
            // Every line is one row here, so this is a hundred lines up.
            view.ScrollRows(-100);
            QVERIFY(!view.AtEnd());
        }
        const int top = view.TopLine();
        view.SetSelection({top, 0}, {top, 3});
        // A switch: every line renders with a prefix now.
        FSource->Prefix = QStringLiteral("12:00:00.000 ");
        view.LinesReset();
        QCOMPARE(view.AtEnd(), atEnd);
        // The place is kept by line number. The selection is not, because its columns would now
        // cover other characters.
        QCOMPARE(view.TopLine(), top);
        QVERIFY(!view.hasSelection());
        QVERIFY(view.toPlainText().startsWith(QStringLiteral("12:00:00.000 line 0\n12:00:00.000 line 1\n")));
        // Thirteen characters of prefix and three of "line", which shows that columns count in the
        // text as rendered.
        view.SetSelection({top, 0}, {top, 16});
        QCOMPARE(view.selectedText(), QStringLiteral("12:00:00.000 lin"));
        // Cleared: nothing to show, and the next line is followed.
        FSource->Lines.clear();
        view.LinesReset();
        QCOMPARE(view.toPlainText(), QString());
        // The bar follows by the next turn of the event loop.
        QApplication::processEvents();
        QCOMPARE(view.verticalScrollBar()->maximum(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!view.verticalScrollBar()->isVisible(), 5000);
        FSource->Add(view, {QStringLiteral("next")});
        QVERIFY(view.AtEnd());
        QCOMPARE(view.toPlainText(), QStringLiteral("12:00:00.000 next"));
    }

    void screenReaderGetsTheText()
    {
        TLineView &view = Open({"first line", "second\nrow", "third"});
        view.setAccessibleName(QStringLiteral("Transcript"));
        // The interface belongs to Qt's accessibility cache, so the test does not delete it.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&view);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::EditableText);
        QVERIFY(accessible->state().readOnly);
        QVERIFY(accessible->state().multiLine);
        QVERIFY(!accessible->state().editable);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Transcript"));
        QAccessibleTextInterface *text = accessible->textInterface();
        QVERIFY(text);
        const QString all = view.toPlainText();
        QCOMPARE(text->characterCount(), all.size());
        QCOMPARE(text->text(0, text->characterCount()), all);
        QCOMPARE(text->text(11, 21), QStringLiteral("second\nrow"));
        QCOMPARE(text->selectionCount(), 0);

        view.SetSelection({1, 2}, {2, 3});
        int start = 0;
        int end = 0;
        QCOMPARE(text->selectionCount(), 1);
        text->selection(0, &start, &end);
        QCOMPARE(start, 13);
        QCOMPARE(end, 25);
        QCOMPARE(text->cursorPosition(), 25);
        text->setSelection(0, 0, 5);
        QCOMPARE(view.selectedText(), QStringLiteral("first"));
        text->setCursorPosition(23);
        QCOMPARE(view.Caret(), (TLinePos{2, 1}));
        QVERIFY(!view.hasSelection());
        // Lines come and go: the offsets follow.
        FSource->Cap = 3;
        FSource->Add(view, {QStringLiteral("fourth")});
        QCOMPARE(text->text(0, text->characterCount()), view.toPlainText());
        QCOMPARE(text->characterCount(), view.toPlainText().size());
        QCOMPARE(text->cursorPosition(), 12);
        // Both this rectangle and the point asked about next are in screen coordinates, so one can
        // be fed into the other.
        const QRect rect = text->characterRect(0);
        QVERIFY(rect.isValid());
        QCOMPARE(text->offsetAtPoint(QPoint(rect.left() + 1, rect.center().y())), 0);
    }

    // What a screen reader is told of new lines (the platform's bridge
    // sends it; the real-window check under AT-SPI hears it): their text as
    // one insertion, each after its line break; of a flood only the newest
    // whole lines; always where the text holds it now, a cap dropping old
    // lines or not.
    void newLinesAreToldWhereTheyAre()
    {
        TLineView &view = Open({"first line"});
        QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(&view)->textInterface();
        QVERIFY(text);
        // New lines are at the end, so what is told has to run from its position to the last
        // character and match the text there letter by letter.
        const auto toldAsShown = [&](const TLineViewInsertion &ATold) {
            return ATold.Position + ATold.Text.size() == text->characterCount()
                && text->text(ATold.Position, text->characterCount()) == ATold.Text;
        };
        const auto addAndTell = [&](const QStringList &ALines) {
            const int first = FSource->LineCount();
            FSource->Add(view, ALines);
            // Dropped lines went from the front.
            return LineViewInsertion(&view, first - (first + static_cast<int>(ALines.size()) - FSource->LineCount()));
        };

        TLineViewInsertion told = addAndTell({QStringLiteral("second")});
        // "first line" has ten characters, and the insertion begins with the break that follows
        // them.
        QCOMPARE(told.Position, 10);
        QCOMPARE(told.Text, QStringLiteral("\nsecond"));
        QVERIFY(toldAsShown(told));

        told = addAndTell({QStringLiteral("a"), QStringLiteral("b\nrow"), QStringLiteral("c")});
        QCOMPARE(told.Text, QStringLiteral("\na\nb\nrow\nc"));
        QVERIFY(toldAsShown(told));

        // A flood of 30,000 characters: the newest whole lines.
        told = addAndTell(Numbered(QStringLiteral("flood line"), 0, 2000));
        // Whole lines are taken from the end back until the limit. At no more than 16 characters a
        // line with its break, they come close to it, so less than half would mean that too much
        // was left out.
        QVERIFY2(told.Text.size() <= MostAnnouncedChars && told.Text.size() > MostAnnouncedChars / 2,
                 qPrintable(QString::number(told.Text.size())));
        QVERIFY(told.Text.startsWith(QStringLiteral("\nflood line ")));
        QVERIFY(told.Text.endsWith(QStringLiteral("\nflood line 1999")));
        QVERIFY(toldAsShown(told));

        // Old lines dropped by a cap as the new ones come.
        FSource->Cap = 100;
        told = addAndTell({QStringLiteral("after the cap"), QStringLiteral("and one more")});
        QCOMPARE(told.Text, QStringLiteral("\nafter the cap\nand one more"));
        QVERIFY(toldAsShown(told));

        // One line longer than a flood's share is told whole.
        const QString longLine(2 * MostAnnouncedChars, QLatin1Char('x'));
        told = addAndTell({QStringLiteral("short"), longLine});
        QCOMPARE(told.Text, QLatin1Char('\n') + longLine);
        QVERIFY(toldAsShown(told));

        // The very first line of an empty view has no break before it.
        FSource->Lines.clear();
        view.LinesReset();
        told = addAndTell({QStringLiteral("alone")});
        QCOMPARE(told.Position, 0);
        QCOMPARE(told.Text, QStringLiteral("alone"));
    }

    void changedLinesShowAnew()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 5));
        // Takes in "ine 2", columns 1 to 6. Once the line reads "two" it has only three columns,
        // so the end moves to 3 and "wo" is left.
        view.SetSelection({2, 1}, {2, 6});
        QCOMPARE(view.selectedText(), QStringLiteral("ine 2"));
        const QRect before = view.CharRect({2, 0});
        // Line 2 gets shorter, line 3 gains a row break.
        FSource->Lines[2].Text = QStringLiteral("two");
        FSource->Lines[3].Text = QStringLiteral("three\nrows");
        view.LinesChanged(2, 2);
        QCOMPARE(view.toPlainText(), QStringLiteral("line 0\nline 1\ntwo\nthree\nrows\nline 4"));
        // The selection is cut to what is left of its line.
        QCOMPARE(view.selectedText(), QStringLiteral("wo"));
        QCOMPARE(view.CharRect({2, 0}), before);
        // Past its end is its end.
        QCOMPARE(view.CharRect({2, 9}), view.CharRect({2, 3}));
        // The place after the last character has a height but no width.
        QCOMPARE(view.CharRect({2, 3}).width(), 0);
        // Line 4 moved down a row.
        QCOMPARE(view.CharRect({4, 0}).top(), view.CharRect({3, 6}).bottom() + 1);
        QCOMPARE(view.PosAt(view.CharRect({3, 7}).center()).Line, 3);
    }

    void pageKeysMoveAScreen()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 300));
        view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
        // Whole rows only; a row cut off at the bottom does not count.
        const int rows = view.contentsRect().height() / view.CharRect({0, 0}).height();
        QTest::keyClick(&view, Qt::Key_PageDown);
        // A screen less a row, so that the last row seen stays in view.
        QCOMPARE(view.TopLine(), rows - 1);
        QCOMPARE(view.Caret().Line, rows - 1);
        QTest::keyClick(&view, Qt::Key_PageDown, Qt::ShiftModifier);
        // The caret goes along by the same rows - 1 lines, so the selection made with Shift holds
        // that many line breaks.
        QCOMPARE(view.TopLine(), 2 * (rows - 1));
        QCOMPARE(view.selectedText().count(QLatin1Char('\n')), rows - 1);
        // Two pages up undo the two down, and without Shift the first of them already ends the
        // selection.
        QTest::keyClick(&view, Qt::Key_PageUp);
        QTest::keyClick(&view, Qt::Key_PageUp);
        QCOMPARE(view.TopLine(), 0);
        QVERIFY(!view.hasSelection());
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QVERIFY(view.AtEnd());
        QCOMPARE(view.Caret(), (TLinePos{299, 8}));
        QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(view.TopLine(), 0);
        QCOMPARE(view.Caret(), (TLinePos{0, 0}));
    }

    void aHiddenViewDoesNothingUntilShown()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 10));
        view.hide();
        const TLineViewStats before = view.Stats();
        const int looks = FSource->Looks;
        for (int batch = 0; batch < 20; ++batch) {
            FSource->Add(view, Numbered(QStringLiteral("more"), batch * 100, 100));
            // Gives work put off to the event loop its chance to run while the view is hidden.
            QApplication::processEvents();
        }
        // Longer than a few frames of 16 ms, so a paint merely held back would have come by now.
        QTest::qWait(50);
        // Not one line was asked for: while hidden, the view takes the notices without looking at
        // the texts.
        QCOMPARE(FSource->Looks, looks);
        QCOMPARE(view.Stats().Layouts, before.Layouts);
        QCOMPARE(view.Stats().Paints, before.Paints);
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(view.Stats().Paints > before.Paints, 5000);
        QVERIFY(view.AtEnd());
        // Ten lines and 20 batches of 100 make 2009 the last number. Once shown, the view is at
        // the end of all that came meanwhile.
        QVERIFY(view.CharRect({2009, 0}).height() > 0);
    }

    void aFloodIsPaintedAFrameAtATime()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 10));
        QApplication::processEvents();
        const qint64 paints = view.Stats().Paints;
        QElapsedTimer clock;
        clock.start();
        // A batch a turn for a tenth of a second.
        int batches = 0;
        while (clock.elapsed() < 100) {
            FSource->Add(view, Numbered(QStringLiteral("flood"), batches * 10, 10));
            QApplication::processEvents();
            ++batches;
        }
        QTRY_VERIFY_WITH_TIMEOUT(view.Stats().Paints > paints, 5000);
        // Lets a paint still held back for its frame go out, so that it is counted and the last
        // lines are on show.
        QTest::qWait(20);
        // One a frame of 16 ms, and one for the scroll bar that came.
        const qint64 painted = view.Stats().Paints - paints;
        // After 128 ms at most 128 / 16 + 2 = 10 paints are allowed, however many batches came.
        QVERIFY2(painted <= clock.elapsed() / 16 + 2,
                 qPrintable(QStringLiteral("%1 paints for %2 batches in %3 ms").arg(painted).arg(batches).arg(clock.elapsed())));
        QVERIFY(view.CharRect({FSource->LineCount() - 1, 0}).height() > 0);
    }

    void theScrollBarReachesIntoALongLine()
    {
        QString dump;
        for (int i = 0; i < 5000; ++i)
            dump += QStringLiteral("row %1\n").arg(i, 4, 10, QLatin1Char('0'));
        dump.chop(1);
        TLineView &view = Open({QStringLiteral("before"), dump, QStringLiteral("after")});
        QScrollBar *bar = view.verticalScrollBar();
        const int perLine = bar->singleStep();
        // The bar gives every line the same number of steps, also one of 5000 rows. There have to
        // be several, or the bar would have no position inside a line.
        QVERIFY(perLine > 1);
        // Half way through the second line's steps: half way through its rows.
        bar->setSliderDown(true);
        // The first line has steps 0 to perLine, so half a line further is the middle of the
        // second.
        bar->setSliderPosition(perLine + perLine / 2);
        bar->setSliderDown(false);
        QCOMPARE(view.TopLine(), 1);
        const TLinePos top = view.PosAt(QPoint(1, 1));
        QCOMPARE(top.Line, 1);
        const int row = top.Column / 9;
        // Near 2500 of the 5000 rows. The hundred either way allows for a step of the bar standing
        // for many rows.
        QVERIFY2(row >= 2400 && row <= 2600, qPrintable(QString::number(row)));
        // Reading a whole "row" text from that column shows that the view starts at the beginning
        // of a row and not somewhere inside one.
        QCOMPARE(dump.mid(top.Column, 8), QStringLiteral("row %1").arg(row, 4, 10, QLatin1Char('0')));
        QVERIFY(!view.AtEnd());
    }

    void paintingAFloodLaysOutOnlyTheEnd()
    {
        TLineView &view = Open(Numbered(QStringLiteral("line"), 0, 10));
        const TLineViewStats before = view.Stats();
        const int looks = FSource->Looks;
        // The event loop does not run between the batches, so all the work of showing them falls
        // to the one repaint after.
        for (int batch = 0; batch < 50; ++batch)
            FSource->Add(view, Numbered(QStringLiteral("flood"), batch * 1000, 1000));
        view.viewport()->repaint();
        // Fifty thousand lines arrived; a screen of them was laid out.
        QVERIFY2(view.Stats().Layouts - before.Layouts < 60,
                 qPrintable(QString::number(view.Stats().Layouts - before.Layouts)));
        QVERIFY2(FSource->Looks - looks < 120, qPrintable(QString::number(FSource->Looks - looks)));
        QVERIFY(view.AtEnd());
        // Ten lines and fifty thousand more make 50009 the last number.
        QVERIFY(view.CharRect({50009, 0}).height() > 0);
    }
};

// Written out instead of using a QTest main macro, because the platform has to be chosen before
// QApplication is constructed, which is when it loads the platform plugin. A platform already set
// in the environment is kept, so the tests can also run on a real screen.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    TestLineView test;
    // Returns the number of failed tests, so the process ends with 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lineview.moc"
