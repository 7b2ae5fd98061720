// The transcript as a user reads it: readable in light and dark palettes,
// selectable and copyable, scrolled without being yanked back, searched,
// saved, cleared, and shown with times or hex bytes.

#include "darkpalette.h"
#include "form2harness.h"
#include "paintedcontrast.h"

#include "filesend.h"
#include "findbar.h"
#include "linesegments.h"
#include "scriptcontrol.h"
#include "sendswitches.h"
#include "statustext.h"
#include "transcriptmenu.h"
#include "unit1.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHelpEvent>
#include <QGlyphRun>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QToolTip>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

using namespace form2test;

namespace {

// The contrast of a view's text as painted: the colour most pixels have is
// the background, the pixel that differs most from it is the text at its
// fullest.
double PaintedContrast(TLineView *AMemo)
{
    return PaintedContrast(AMemo->viewport()->grab().toImage());
}

// The first line in view, and whether the newest one is.
QString TopLine(const TForm2 *AForm)
{
    return ShownLine(AForm, AForm->Memo1->PosAt(QPoint(0, 0)).Line);
}

bool AtNewest(const TForm2 *AForm)
{
    return AForm->Memo1->AtEnd();
}

// Lines "<AStem> <n>" for n from AFirst on, CR LF after each.
std::string Lines(const std::string &AStem, int AFirst, int ACount)
{
    std::string wire;
    for (int i = AFirst; i < AFirst + ACount; ++i)
        wire += AStem + ' ' + std::to_string(i) + "\r\n";
    return wire;
}

// A rectangle on the view around the start of a transcript line.
QRect LineRect(const TForm2 *AForm, int ALine)
{
    return AForm->Memo1->CharRect({ALine, 0});
}

// Where the rows of a line in view start, as columns of its text: a row
// begins where a character lies lower than the one before. Only what is in
// view is looked at; the first visible column counts as a start.
QList<int> RowStartsInView(const TLineView *AView, int ALine, int ALength)
{
    QList<int> starts;
    int lastTop = -1;
    for (int column = 0; column < ALength; ++column) {
        const QRect rect = AView->CharRect({ALine, column});
        if (rect.isNull())
            continue;
        if (rect.top() > lastTop)
            starts << column;
        lastTop = rect.top();
    }
    return starts;
}

// The right edge of the widest character in view, spaces aside (a row's
// trailing space may reach past the width, as in any text view).
int RightmostInView(const TLineView *AView, int ALine, const QString &AText)
{
    int right = 0;
    for (int column = 0; column < AText.size(); ++column) {
        const QRect rect = AView->CharRect({ALine, column});
        if (!rect.isNull() && AText.at(column) != QLatin1Char(' '))
            right = std::max(right, rect.right());
    }
    return right;
}

void TriggerContextAction(TForm2 *AForm, QAction *AAction)
{
    QVERIFY(AForm->Menu1()->Menu()->actions().contains(AAction));
    AAction->trigger();
}

const QRegularExpression TimePrefix(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d) "));

} // namespace

class TestForm2Transcript : public Form2TestBase {
    Q_OBJECT

    // A shown, active window joined to APeer, with AWire received.
    TForm2 *OpenWith(Listener &AListener, Peer &APeer, const std::string &AWire, const QString &ALast)
    {
        TForm2 *form = OpenConnected(AListener, APeer);
        if (!APeer.Valid() || !QTest::qWaitForWindowActive(form))
            return nullptr;
        if (!AWire.empty() && !APeer.Send(AWire))
            return nullptr;
        if (!ALast.isEmpty() && !QTest::qWaitFor([&] { return Transcript(form).last() == ALast; }, 10000))
            return nullptr;
        return form;
    }

private slots:
    void initTestCase() { FMain = std::make_unique<TLoggingForm>(); }
    void init() { FOwner = std::make_unique<QWidget>(); }
    void cleanup()
    {
        FOwner.reset();
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    void cleanupTestCase() { FMain.reset(); }

    void textIsReadable_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("mainWindow");
        QTest::newRow("transcript, light palette") << false << false;
        QTest::newRow("transcript, dark palette") << true << false;
        QTest::newRow("main window's log, light palette") << false << true;
        QTest::newRow("main window's log, dark palette") << true << true;
    }
    void textIsReadable()
    {
        QFETCH(bool, dark);
        QFETCH(bool, mainWindow);
        QApplication::setPalette(dark ? DarkPalette() : QApplication::style()->standardPalette());
        std::unique_ptr<TForm1> main;
        TLineView *memo = nullptr;
        if (mainWindow) {
            main = std::make_unique<TForm1>();
            main->show();
            QVERIFY(QTest::qWaitForWindowExposed(main.get()));
            memo = main->Memo1;
        } else {
            Listener listener;
            Peer peer;
            TForm2 *form = OpenWith(listener, peer, "a line of text\r\n", QStringLiteral(" >a line of text"));
            QVERIFY(form);
            memo = form->Memo1;
        }
        const double contrast = PaintedContrast(memo);
        QVERIFY2(contrast >= 4.5, qPrintable(QString::number(contrast)));
    }

    // What the transcript draws for bytes no font can show (control bytes,
    // bytes that are no UTF-8, invisible and direction-changing characters)
    // is drawn with glyphs of the font the view picks, whatever fonts the
    // machine has: a missing glyph would show as an empty box.
    void tokensForUnshowableBytesHaveGlyphs()
    {
        std::string wire;
        for (int c = 0; c < 0x20; ++c)
            // A tab shows as the tab it is.
            if (c != '\r' && c != '\n' && c != '\t')
                wire += static_cast<char>(c);
        wire += "\x7f\x80\xc3\xff";
        // U+200B, U+202E, U+2028, U+FEFF
        wire += "\xe2\x80\x8b\xe2\x80\xae\xe2\x80\xa8\xef\xbb\xbf";
        wire += "end\r\n";
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, wire, QString());
        QVERIFY(form);
        QTRY_VERIFY_WITH_TIMEOUT(Transcript(form).last().endsWith(QStringLiteral("end")), 10000);
        const QString shown = Transcript(form).last();
        // Every byte became a token the font can draw: nothing is left that
        // only a picture or a special glyph could show.
        for (const QChar c : shown)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7f, qPrintable(QString::number(c.unicode(), 16)));
        QTextLayout layout(shown, form->Memo1->font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        qsizetype glyphs = 0;
        for (const QGlyphRun &run : layout.glyphRuns()) {
            // Glyph 0 is the empty box a font draws for what it lacks.
            for (const quint32 glyph : run.glyphIndexes())
                QVERIFY2(glyph != 0, qPrintable(run.rawFont().familyName()));
            glyphs += run.glyphIndexes().size();
        }
        QCOMPARE(glyphs, shown.size());
    }

    void selectAndCopy_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("copied");
        QTest::newRow("line by keys") << "keys" << " >hello world";
        QTest::newRow("word by double click, Copy from the menu") << "double click" << "world";
        QTest::newRow("Select All and Copy from the menu") << "menu" << "Messages:\n >hello world\n >next";
    }
    void selectAndCopy()
    {
        QFETCH(QString, how);
        QFETCH(QString, copied);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "hello world\r\nnext\r\n", QStringLiteral(" >next"));
        QVERIFY(form);
        QApplication::clipboard()->clear();
        QWidget *view = form->Memo1->viewport();
        const QRect line = LineRect(form, 1);

        if (how == QLatin1String("keys")) {
            QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, line.center());
            QCOMPARE(QApplication::focusWidget(), form->Memo1);
            QTest::keyClick(form->Memo1, Qt::Key_Home);
            QTest::keyClick(form->Memo1, Qt::Key_End, Qt::ShiftModifier);
            QTest::keyClick(form->Memo1, Qt::Key_C, Qt::ControlModifier);
        } else if (how == QLatin1String("double click")) {
            const int x = form->Memo1->fontMetrics().horizontalAdvance(QStringLiteral(" >hello wo"));
            QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(line.left() + x, line.center().y()));
            TriggerContextAction(form, form->Menu1()->CopyAction);
        } else {
            TriggerContextAction(form, form->Menu1()->SelectAllAction);
            QVERIFY(form->Menu1()->CopyAction->isEnabled());
            TriggerContextAction(form, form->Menu1()->CopyAction);
        }
        QCOMPARE(QApplication::clipboard()->text(), copied);
        // Selecting changes nothing in the transcript.
        QCOMPARE(Transcript(form), (QStringList{"Messages:", " >hello world", " >next"}));
    }

    void contextMenuOffersEverything()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "line\r\n", QStringLiteral(" >line"));
        QVERIFY(form);
        // Through the window system, which turns a right click into a
        // request for the context menu.
        const QPoint at = form->Memo1->viewport()->mapTo(form, LineRect(form, 1).center());
        QTest::mouseClick(form->windowHandle(), Qt::RightButton, Qt::NoModifier, at);
        QMenu *menu = form->Menu1()->Menu();
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
        QStringList entries;
        for (const QAction *action : menu->actions())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text().remove(QLatin1Char('&')));
        QCOMPARE(entries, (QStringList{"Copy", "Select All", "-", "Find…", "Save As…", "Save Received Bytes…", "Clear",
                                       "-", "Show times", "Show bytes as hex", "-", "Reconnect",
                                       "Connect anyway (certificate not verified)", "Start TLS", "-", "Run Script…",
                                       "Stop Script", "Save as Script…"}));
        QVERIFY(form->Menu1()->ShowTimesAction->isCheckable() && !form->Menu1()->ShowTimesAction->isChecked());
        QVERIFY(form->Menu1()->ShowHexAction->isCheckable() && !form->Menu1()->ShowHexAction->isChecked());
        // Nothing selected yet: nothing to copy.
        QVERIFY(!form->Menu1()->CopyAction->isEnabled());
        menu->close();
    }

    void followsAtTheEndStaysWhenScrolledUp_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("wheel") << "wheel";
        QTest::newRow("Page Up") << "keys";
        QTest::newRow("scroll bar") << "bar";
    }
    void followsAtTheEndStaysWhenScrolledUp()
    {
        QFETCH(QString, how);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, Lines("line", 0, 300), QStringLiteral(" >line 299"));
        QVERIFY(form);
        QScrollBar *bar = form->Memo1->verticalScrollBar();
        // More lines than fit: the scroll bar shows, the newest line is in view.
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
        QVERIFY(AtNewest(form));

        if (how == QLatin1String("wheel")) {
            const QPoint at = form->Memo1->viewport()->rect().center();
            for (int i = 0; i < 5; ++i) {
                QWheelEvent wheel(at, form->Memo1->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120),
                                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(form->Memo1->viewport(), &wheel);
            }
        } else if (how == QLatin1String("keys")) {
            QTest::mouseClick(form->Memo1->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
            QTest::keyClick(form->Memo1, Qt::Key_PageUp);
            QTest::keyClick(form->Memo1, Qt::Key_PageUp);
        } else {
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        }
        QVERIFY(!AtNewest(form));
        const QString top = TopLine(form);
        QVERIFY2(top.startsWith(QStringLiteral(" >line ")), qPrintable(top));

        // A flood does not move the view.
        std::jthread flood([&] { peer.Send(Lines("flood", 0, 5000)); });
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >flood 4999"), 20000);
        QCOMPARE(TopLine(form), top);
        QVERIFY(!AtNewest(form));

        // Back at the end, the view follows again.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        QVERIFY(peer.Send("after\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >after"), 5000);
        QVERIFY(AtNewest(form));
        QVERIFY(TopLine(form) != top);
    }

    void scrolledUpViewStaysWhileTheCapDropsLines()
    {
        constexpr int cap = TForm2::MaxTranscriptLines;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, std::string(), QString());
        QVERIFY(form);
        {
            std::jthread fill([&] { peer.Send(Lines("fill", 0, cap)); });
            QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >fill %1").arg(cap - 1), 60000);
        }
        QCOMPARE(ShownLines(form), cap);
        QScrollBar *bar = form->Memo1->verticalScrollBar();
        for (int i = 0; i < 3; ++i)
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        const QString top = TopLine(form);

        std::jthread flood([&] { peer.Send(Lines("more", 0, 3000)); });
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >more 2999"), 20000);
        QCOMPARE(TopLine(form), top);
        // The model and the view lost the same lines.
        QCOMPARE(ShownLines(form), cap);
        QCOMPARE(form->Transcript().Size(), cap);
        for (const int i : {0, 1, cap / 2, cap - 1})
            QCOMPARE(RenderLine(form->Transcript().At(i)), ShownLine(form, i));
        // The heading and the first 3000 lines went.
        QCOMPARE(ShownLine(form, 0), QStringLiteral(" >fill 3000"));
    }

    void peerCloseLeavesTranscriptReadable()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, std::string(), QString());
        QVERIFY(form);
        QVERIFY(peer.Send("HTTP/1.0 200 OK\r\n\r\n<html>"));
        peer.Close();
        QTRY_VERIFY_WITH_TIMEOUT(ClosedByPeer(form), 10000);

        QVERIFY(form->isVisible());
        QCOMPARE(Panel(form, 1), QStringLiteral("Connection closed by peer"));
        QVERIFY(form->Memo1->isEnabled());
        QVERIFY(PaintedContrast(form->Memo1) >= 4.5);
        // The answer can still be selected and copied.
        QApplication::clipboard()->clear();
        QTest::mouseClick(form->Memo1->viewport(), Qt::LeftButton, Qt::NoModifier, LineRect(form, 1).center());
        QTest::keyClick(form->Memo1, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(form->Memo1, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Messages:\n >HTTP/1.0 200 OK\n >\n]><html>"));
    }

    void longLinesWrap_data()
    {
        QTest::addColumn<std::string>("line");
        QTest::addColumn<bool>("words");
        std::string words;
        for (int i = 0; i < 300; ++i)
            words += "word" + std::to_string(i) + ' ';
        QTest::newRow("at word boundaries") << words << true;
        QTest::newRow("unbroken, anywhere") << std::string(20000, 'x') << false;
    }
    void longLinesWrap()
    {
        QFETCH(std::string, line);
        QFETCH(bool, words);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, line + "\r\n", QStringLiteral(" >") + QString::fromStdString(line));
        QVERIFY(form);
        const int last = ShownLines(form) - 1;
        const QString text = ShownLine(form, last);
        // The rows in view, as painted.
        const QList<int> rows = RowStartsInView(form->Memo1, last, static_cast<int>(text.size()));
        QVERIFY(rows.size() > 1);
        QVERIFY(RightmostInView(form->Memo1, last, text) < form->Memo1->viewport()->width());
        for (const int start : rows) {
            if (words && start > 0)
                QVERIFY2(text.at(start - 1) == QLatin1Char(' '), qPrintable(text.mid(start, 20)));
        }
    }

    // A line with a long run and no space to wrap at (a dump, a base64
    // blob) wraps anywhere without looking for word boundaries along the
    // run, which would take seconds; the lines around it still wrap at
    // their words, also after the switches show them anew.
    void longUnbrokenLineWrapsAnywhereOthersAtWords()
    {
        std::string words;
        for (int i = 0; i < 60; ++i)
            words += "word" + std::to_string(i) + ' ';
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, words + "\r\n", QStringLiteral(" >") + QString::fromStdString(words));
        QVERIFY(form);
        const std::string blob(60000, 'B');
        const TLineViewStats before = form->Memo1->Stats();
        QVERIFY(peer.Send(blob + "\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last().size(), qsizetype(blob.size() + 2), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(form->Memo1->Stats().Paints > before.Paints, 5000);
        // Only the pieces of the blob in view were laid out.
        QVERIFY2(form->Memo1->Stats().LaidOutChars - before.LaidOutChars <= 4 * MaxSegmentChars,
                 qPrintable(QString::number(form->Memo1->Stats().LaidOutChars - before.LaidOutChars)));

        for (const bool times : {false, true}) {
            form->Menu1()->ShowTimesAction->setChecked(times);
            const int line = ShownLines(form) - 2;
            const QString text = ShownLine(form, line);
            form->Memo1->EnsureVisible({line, 0});
            const QList<int> rows = RowStartsInView(form->Memo1, line, static_cast<int>(text.size()));
            QVERIFY(rows.size() > 1);
            for (const int start : rows) {
                if (start > 0)
                    QVERIFY2(text.at(start - 1) == QLatin1Char(' '), qPrintable(text.mid(start, 20)));
            }
        }
    }

    void switchesShowShownLinesAgain_data()
    {
        QTest::addColumn<bool>("times");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<bool>("byShortcut");
        QTest::addColumn<QStringList>("shown");
        const QStringList plain{" >ok", QStringLiteral(" >\\xFF\\xFE\\0x\\x1B"), " <hi", " >new"};
        // Each line as hexdump -C lays it out, its line end included.
        const QStringList hex{QStringLiteral(" > 00000000  6f 6b 0d 0a                                       |ok..|"), QStringLiteral(" > 00000000  ff fe 00 78 1b 0d 0a                              |...x...|"), QStringLiteral(" < 00000000  68 69 0d 0a                                       |hi..|"),
                              QStringLiteral(" > 00000000  6e 65 77 0d 0a                                    |new..|")};
        QTest::newRow("times") << true << false << false << plain;
        QTest::newRow("hex") << false << true << false << hex;
        QTest::newRow("times and hex") << true << true << false << hex;
        QTest::newRow("times and hex by shortcut") << true << true << true << hex;
    }
    void switchesShowShownLinesAgain()
    {
        QFETCH(bool, times);
        QFETCH(bool, hex);
        QFETCH(bool, byShortcut);
        QFETCH(QStringList, shown);
        const int before = QTime::currentTime().msecsSinceStartOfDay();
        Listener listener;
        Peer peer;
        // Bytes that are no UTF-8, a NUL and an ESC among them.
        TForm2 *form = OpenWith(listener, peer, std::string("ok\r\n\xFF\xFE\0x\x1B\r\n", 11),
                                QStringLiteral(" >\\xFF\\xFE\\0x\\x1B"));
        QVERIFY(form);
        QTest::mouseClick(form->Edit1, Qt::LeftButton);
        QTest::keyClicks(form->Edit1, QStringLiteral("hi"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        const QStringList plain = Transcript(form);

        if (byShortcut) {
            QTest::keyClick(form->Edit1, Qt::Key_T, Qt::ControlModifier);
            QTest::keyClick(form->Edit1, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
        } else {
            if (times)
                TriggerContextAction(form, form->Menu1()->ShowTimesAction);
            if (hex)
                TriggerContextAction(form, form->Menu1()->ShowHexAction);
        }
        QCOMPARE(form->Options(), (TTranscriptOptions{times, hex}));
        QCOMPARE(form->Edit1->text(), QString());
        // Lines shown from now on are shown the same way; the status tells
        // them plainly.
        QVERIFY(peer.Send("new\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).size(), plain.size() + 1, 5000);
        QCOMPARE(Panel(form, 1), QStringLiteral("Incomming message:  >new"));
        const int after = QTime::currentTime().msecsSinceStartOfDay();

        QStringList lines = Transcript(form);
        QCOMPARE(lines.takeFirst(), QStringLiteral("Messages:"));
        for (QString &line : lines) {
            const QRegularExpressionMatch time = TimePrefix.match(line);
            QCOMPARE(time.hasMatch(), times);
            if (!times)
                continue;
            const int at = QTime::fromString(time.captured(1), QStringLiteral("hh:mm:ss.zzz")).msecsSinceStartOfDay();
            if (before <= after) // not across midnight
                QVERIFY2(at >= before && at <= after, qPrintable(line));
            line.remove(0, time.capturedLength());
        }
        QCOMPARE(lines, shown);

        // Off again: the lines as they first were.
        form->Menu1()->ShowTimesAction->setChecked(false);
        form->Menu1()->ShowHexAction->setChecked(false);
        QCOMPARE(Transcript(form), plain + QStringList{" >new"});
    }

    void switchingKeepsTheView()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, Lines("line", 0, 500), QStringLiteral(" >line 499"));
        QVERIFY(form);
        form->Menu1()->ShowTimesAction->setChecked(true);
        QVERIFY(AtNewest(form));
        QVERIFY(TimePrefix.match(Transcript(form).last()).hasMatch());

        QScrollBar *bar = form->Memo1->verticalScrollBar();
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        const int top = form->Memo1->PosAt(QPoint(0, 0)).Line;
        form->Menu1()->ShowTimesAction->setChecked(false);
        QCOMPARE(form->Memo1->PosAt(QPoint(0, 0)).Line, top);
        QVERIFY(!AtNewest(form));
    }

    void findBar()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "alpha\r\nbeta\r\ngamma ALPHA\r\n", QStringLiteral(" >gamma ALPHA"));
        QVERIFY(form);
        TFindBar *bar = form->FindBar1();
        QVERIFY(!bar->isVisible());
        QTest::keyClick(form->Edit1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(bar->isVisible());
        QCOMPARE(QApplication::focusWidget(), bar->FindEdit);

        auto current = [form] {
            return QStringLiteral("%1:%2").arg(form->Memo1->Caret().Line).arg(form->Memo1->selectedText());
        };
        // Found as it is typed, case ignored; every match in view is marked.
        QTest::keyClicks(bar->FindEdit, QStringLiteral("alpha"));
        QCOMPARE(current(), QStringLiteral("1:alpha"));
        QTRY_COMPARE_WITH_TIMEOUT(form->Memo1->VisibleMatches().size(), 2, 5000);
        QTest::keyClick(bar->FindEdit, Qt::Key_Return);
        QCOMPARE(current(), QStringLiteral("3:ALPHA"));
        QTest::keyClick(bar->FindEdit, Qt::Key_Return);
        QCOMPARE(current(), QStringLiteral("1:alpha"));
        QTest::keyClick(bar->FindEdit, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(current(), QStringLiteral("3:ALPHA"));
        QTest::mouseClick(bar->PreviousButton, Qt::LeftButton);
        QCOMPARE(current(), QStringLiteral("1:alpha"));
        QTest::mouseClick(bar->NextButton, Qt::LeftButton);
        QCOMPARE(current(), QStringLiteral("3:ALPHA"));
        QCOMPARE(bar->MatchLabel->text(), QString());

        bar->FindEdit->setText(QStringLiteral("zzz"));
        QCOMPARE(bar->MatchLabel->text(), QStringLiteral("Not found"));
        QTRY_COMPARE_WITH_TIMEOUT(form->Memo1->VisibleMatches().size(), 0, 5000);

        bar->FindEdit->setText(QStringLiteral("beta"));
        QCOMPARE(current(), QStringLiteral("2:beta"));
        QTest::keyClick(bar->FindEdit, Qt::Key_Escape);
        QVERIFY(!bar->isVisible());
        QVERIFY(form->Memo1->VisibleMatches().isEmpty());
        // What was found stays selected, ready to copy.
        QCOMPARE(QApplication::focusWidget(), form->Memo1);
        QCOMPARE(form->Memo1->selectedText(), QStringLiteral("beta"));
    }

    void saveAsWritesWhatIsShown()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("transcript.txt"));
        Listener listener;
        Peer peer;
        // A no-break space, an ESC and a byte that is no UTF-8.
        TForm2 *form = OpenWith(listener, peer, "caf\xC3\xA9\xC2\xA0\x1B[0m \xFF\r\n",
                                QStringLiteral(" >café\u00A0\\x1B[0m \\xFF"));
        QVERIFY(form);
        form->Menu1()->ShowTimesAction->setChecked(true);

        TriggerContextAction(form, form->Menu1()->SaveAsAction);
        auto *dialog = form->findChild<QFileDialog *>(QStringLiteral("SaveDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 5000);
        dialog->selectFile(path);
        // As the dialog's Save button does.
        static_cast<QDialog *>(dialog)->accept();
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1), QStringLiteral("Saved to ") + path, 5000);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        QCOMPARE(saved, (Transcript(form).join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        QVERIFY(saved.contains("caf\xC3\xA9\xC2\xA0\\x1B[0m \\xFF\n"));
        QVERIFY(TimePrefix.match(QString::fromUtf8(saved.split('\n').at(1))).hasMatch());
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
    }

    void saveAsFailureChangesNothing_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a folder") << "folder" << "Filename refers to a directory";
        QTest::newRow("a missing folder") << "missing" << "No such file or directory";
        QTest::newRow("a place no one can write") << "/sys" << "Permission denied";
    }
    void saveAsFailureChangesNothing()
    {
        QFETCH(QString, where);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QString path;
        if (where == QLatin1String("folder"))
            path = folder.path();
        else if (where == QLatin1String("missing"))
            path = folder.filePath(QStringLiteral("missing/transcript.txt"));
        else
            path = QStringLiteral("/sys/linetalk-transcript.txt");
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "kept\r\n", QStringLiteral(" >kept"));
        QVERIFY(form);
        form->Menu1()->ShowHexAction->setChecked(true);
        const QStringList lines = Transcript(form);
        LogCapture log;

        QVERIFY(!form->SaveTranscript(path));

        QCOMPARE(Panel(form, 1), QStringLiteral("Cannot save ") + path + QStringLiteral(": ") + reason);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(log.Entries, (QList<LogCapture::Entry>{{TEventType::Error, Panel(form, 1)}}));
        QCOMPARE(Transcript(form), lines);
        QCOMPARE(form->Options(), (TTranscriptOptions{false, true}));
        QVERIFY(form->Polling());
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        // The window goes on.
        QVERIFY(peer.Send("still\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" > 00000000  73 74 69 6c 6c 0d 0a                              |still..|"), 5000);
    }

    // Resting the mouse on the transcript tells what its markers, boxes and
    // colours mean, in the colours the view draws with.
    void toolTipTellsMarkersAndColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light palette") << false;
        QTest::newRow("dark palette") << true;
    }
    void toolTipTellsMarkersAndColours()
    {
        QFETCH(bool, dark);
        QApplication::setPalette(dark ? DarkPalette() : QApplication::style()->standardPalette());
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "line\r\n", QStringLiteral(" >line"));
        QVERIFY(form);
        // Made when asked for, not kept by the window.
        QVERIFY(form->Memo1->toolTip().isEmpty());
        const QPoint at = LineRect(form, 1).center();
        QHelpEvent help(QEvent::ToolTip, at, form->Memo1->viewport()->mapToGlobal(at));
        QApplication::sendEvent(form->Memo1->viewport(), &help);
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
        const QString tip = QToolTip::text();
        QToolTip::hideText();
        for (const QString &meaning : {QStringLiteral("sent, followed by the line end"),
                                       QStringLiteral("sent as typed, with no line end"),
                                       QStringLiteral("a line received"),
                                       QStringLiteral("received data without a line end"),
                                       QStringLiteral("a byte shown as an escape")})
            QVERIFY2(tip.contains(meaning), qPrintable(meaning));
        for (const QString &marker : {QStringLiteral(" &lt;"), QStringLiteral("]&lt;"), QStringLiteral(" &gt;"),
                                      QStringLiteral("]&gt;")})
            QVERIFY2(tip.contains(marker), qPrintable(marker));
        const TLineColors &colors = form->Memo1->Colors();
        for (const QColor &color : {colors.Of(TLineRole::Sent), colors.Of(TLineRole::Received),
                                    colors.Of(TLineRole::Note), colors.TokenBackground, colors.Base})
            QVERIFY2(tip.contains(color.name()), qPrintable(color.name()));
    }

    // What most windows never use is made when first used: the find bar's
    // controls, the context menu.
    void extrasAreMadeWhenFirstUsed()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "line\r\n", QStringLiteral(" >line"));
        QVERIFY(form);
        QVERIFY(!form->findChild<TFindBar *>());
        QVERIFY(form->FindBar1() && !form->FindBar1()->isVisible());
        QVERIFY(!form->FindBar1()->FindEdit);
        QVERIFY(!form->findChild<QLineEdit *>(QStringLiteral("FindEdit")));
        // Nor the menu's actions, the connection's or the script's.
        QVERIFY(!form->findChild<TTranscriptMenu *>());
        QVERIFY(!form->findChild<TScriptControl *>());
        QVERIFY(!form->findChild<QLabel *>(QStringLiteral("ScriptLabel")));
        // The line end switch's menu is the one of every window's button,
        // and the switches' actions come with the field's menu or a key.
        QCOMPARE(form->Switches1->ToolButton1->menu()->objectName(), QStringLiteral("LineEndMenu"));
        QVERIFY(!form->Switches1->ToolButton1->menu()->parent());
        QVERIFY(!form->findChild<QAction *>(QStringLiteral("EscapesAction")));
        QVERIFY(!form->findChild<QActionGroup *>());
        // Nor the file's Send File… and Cancel: its key works from the start
        // (everyActionKeyWorksFromTheStart).
        QVERIFY(!form->findChild<QAction *>(QStringLiteral("SendFileAction")));
        QVERIFY(!form->findChild<QAction *>(QStringLiteral("CancelAction")));
        // "Connect anyway" is made when a certificate asks for it.
        QVERIFY(!form->findChild<QPushButton *>(QStringLiteral("Button1")));
        // F6, Shift+F10 and the Menu key are the same for every window: no
        // window holds shortcuts of its own for them.
        QVERIFY(form->findChildren<QShortcut *>().isEmpty());
        QVERIFY(!form->Menu1()->HasMenu());
        // The status bar's line end switch has its small menu from the start.
        for (const QMenu *menu : form->findChildren<QMenu *>())
            QCOMPARE(menu->objectName(), QStringLiteral("LineEndMenu"));

        // The shortcuts need no menu.
        QTest::keyClick(form->Edit1, Qt::Key_T, Qt::ControlModifier);
        QVERIFY(form->Options().Times);
        QVERIFY(!form->Menu1()->HasMenu());

        QTest::keyClick(form->Edit1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(form->FindBar1()->FindEdit);
        QVERIFY(form->FindBar1()->isVisible());
        QCOMPARE(QApplication::focusWidget(), form->FindBar1()->FindEdit);

        const QPoint at = form->Memo1->viewport()->mapTo(form, LineRect(form, 1).center());
        QTest::mouseClick(form->windowHandle(), Qt::RightButton, Qt::NoModifier, at);
        QTRY_VERIFY_WITH_TIMEOUT(form->Menu1()->HasMenu() && form->Menu1()->Menu()->isVisible(), 5000);
        QCOMPARE(form->findChild<QMenu *>(QStringLiteral("TranscriptMenu")), form->Menu1()->Menu());
        form->Menu1()->Menu()->close();
    }

    // The window's keys work from the start, before its actions are made:
    // the first use makes them, and they carry the keys from then on.
    void keysWorkBeforeTheActionsAreMade_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("effect");
        const auto row = [](const char *AName, QKeyCombination AKey, const char *AEffect) {
            QTest::newRow(AName) << int(AKey.key()) << int(AKey.keyboardModifiers()) << QString::fromLatin1(AEffect);
        };
        row("Show times", Qt::CTRL | Qt::Key_T, "times");
        row("Show hex", Qt::CTRL | Qt::SHIFT | Qt::Key_H, "hex");
        row("Find", QKeySequence(QKeySequence::Find)[0], "find");
        row("Save As", Qt::CTRL | Qt::Key_S, "SaveDialog");
        row("Save Received Bytes", Qt::CTRL | Qt::SHIFT | Qt::Key_S, "SaveReceivedDialog");
        row("Run Script", Qt::CTRL | Qt::SHIFT | Qt::Key_R, "RunScriptDialog");
        row("Escapes", Qt::CTRL | Qt::Key_E, "escapes");
    }
    void keysWorkBeforeTheActionsAreMade()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, effect);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "line\r\n", QStringLiteral(" >line"));
        QVERIFY(form);
        QVERIFY(QTest::qWaitForWindowActive(form));
        QVERIFY(!form->findChild<TTranscriptMenu *>());
        const auto done = [&] {
            if (effect == QLatin1String("times"))
                return form->Options().Times;
            if (effect == QLatin1String("hex"))
                return form->Options().Hex;
            if (effect == QLatin1String("escapes"))
                return form->Switches1->Escapes();
            if (effect == QLatin1String("find"))
                return form->FindBar1()->isVisible();
            auto *dialog = form->findChild<QFileDialog *>(effect);
            return dialog && dialog->isVisible();
        };
        QVERIFY(!done());
        QTest::keyClick(form->Edit1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(done());
        QVERIFY(form->findChild<TTranscriptMenu *>());
        if (auto *dialog = form->findChild<QFileDialog *>(effect))
            dialog->reject();
        // Now the window's own action has the key, and no other.
        if (effect == QLatin1String("times") || effect == QLatin1String("hex") || effect == QLatin1String("escapes")) {
            form->Edit1->setFocus();
            QTest::keyClick(form->Edit1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QVERIFY(!done());
        }
    }

    // Every key the window's own actions carry is one that works before
    // they are made.
    void everyActionKeyWorksFromTheStart()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "line\r\n", QStringLiteral(" >line"));
        QVERIFY(form);
        const QList<QKeySequence> early = TForm2::ActionKeys();
        form->Menu1();
        QSet<QKeySequence> carried;
        for (QAction *action : form->actions()) {
            // The keys every window shares (F6, Shift+F10) are nobody's.
            if (action->shortcut().isEmpty() || !action->parent())
                continue;
            QVERIFY2(early.contains(action->shortcut()), qPrintable(action->text()));
            carried << action->shortcut();
        }
        QCOMPARE(carried.size(), early.size());
    }

    // A line of any length is told in the status bar and the system log by
    // its first MaxStatusChars characters; the transcript keeps all of it.
    void hugeLinesGiveABoundedStatus_data()
    {
        QTest::addColumn<bool>("sent");
        QTest::newRow("received") << false;
        QTest::newRow("sent") << true;
    }
    void hugeLinesGiveABoundedStatus()
    {
        QFETCH(bool, sent);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, std::string(), QString());
        QVERIFY(form);
        LogCapture log;
        QStringList lines;
        // How the status tells each line: a sent one as typed.
        QList<QPair<QString, QString>> told;
        if (sent) {
            const QString text(100000, QLatin1Char('s'));
            form->Edit1->setText(text);
            QTest::keyClick(form->Edit1, Qt::Key_Return);
            QCOMPARE(peer.Receive(text.size() + 2, 5000).size(), std::size_t(text.size() + 2));
            lines << TForm2::SentLine + text;
            told << qMakePair(QStringLiteral("Sent "), text);
        } else {
            // Longer than a line may be: a piece, then the rest.
            QVERIFY(peer.Send(std::string(70000, 'x') + "\r\n"));
            lines << TForm2::ReceivedRaw + QString(65536, QLatin1Char('x'))
                  << TForm2::ReceivedLine + QString(70000 - 65536, QLatin1Char('x'));
            QTRY_COMPARE_WITH_TIMEOUT(Received(form), lines, 5000);
            for (const QString &line : std::as_const(lines))
                told << qMakePair(QStringLiteral("Incomming message: "), line);
        }
        QCOMPARE(Received(form), lines);
        QList<LogCapture::Entry> entries;
        for (const auto &[prefix, line] : std::as_const(told))
            entries << LogCapture::Entry(TEventType::Plain, prefix + line.left(MaxStatusChars) + QStringLiteral("\u2026"));
        QCOMPARE(log.Entries, entries);
        QCOMPARE(Panel(form, 1), entries.last().second);
    }

    void clearEmptiesTheTranscript()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, Lines("line", 0, 50), QStringLiteral(" >line 49"));
        QVERIFY(form);
        TriggerContextAction(form, form->Menu1()->ClearAction);
        QCOMPARE(form->Memo1->toPlainText(), QString());
        QCOMPARE(form->Transcript().Size(), 0);

        QVERIFY(peer.Send("next\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form), QStringList{QStringLiteral(" >next")}, 5000);
        form->Menu1()->ShowHexAction->setChecked(true);
        QCOMPARE(Transcript(form), QStringList{QStringLiteral(" > 00000000  6e 65 78 74 0d 0a                                 |next..|")});
    }
};

int main(int argc, char **argv)
{
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    TestForm2Transcript test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form2_transcript.moc"
