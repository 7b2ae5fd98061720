// The transcript as a user reads it: readable in light and dark palettes,
// selectable and copyable, scrolled without being yanked back, searched,
// saved, cleared, and shown with times or hex bytes.

#include "form2harness.h"

#include "findbar.h"
#include "transcriptmenu.h"
#include "unit1.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGlyphRun>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

using namespace form2test;

namespace {

double Luminance(const QColor &AColor)
{
    auto channel = [](double AValue) {
        AValue /= 255.0;
        return AValue <= 0.03928 ? AValue / 12.92 : std::pow((AValue + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(AColor.red()) + 0.7152 * channel(AColor.green()) + 0.0722 * channel(AColor.blue());
}

double Contrast(const QColor &A, const QColor &B)
{
    const double a = Luminance(A);
    const double b = Luminance(B);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The contrast of a memo's text as painted: the colour most pixels have is
// the background, the pixel that differs most from it is the text at its
// fullest.
double PaintedContrast(QPlainTextEdit *AMemo)
{
    const QImage image = AMemo->viewport()->grab().toImage();
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, Contrast(QColor(background), QColor(it.key())));
    return best;
}

QPalette DarkPalette()
{
    // As dark desktop themes have it, greyed text for disabled controls
    // included.
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(53, 53, 53));
    palette.setColor(QPalette::WindowText, QColor(238, 238, 238));
    palette.setColor(QPalette::Base, QColor(35, 35, 35));
    palette.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    palette.setColor(QPalette::Text, QColor(238, 238, 238));
    palette.setColor(QPalette::Button, QColor(53, 53, 53));
    palette.setColor(QPalette::ButtonText, QColor(238, 238, 238));
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(110, 110, 110));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(110, 110, 110));
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor(53, 53, 53));
    return palette;
}

// The first line in view, and whether the newest one is.
QString TopLine(const TForm2 *AForm)
{
    return AForm->Memo1->cursorForPosition(QPoint(0, 0)).block().text();
}

bool AtNewest(const TForm2 *AForm)
{
    const QScrollBar *bar = AForm->Memo1->verticalScrollBar();
    return bar->value() == bar->maximum();
}

// Lines "<AStem> <n>" for n from AFirst on, CR LF after each.
std::string Lines(const std::string &AStem, int AFirst, int ACount)
{
    std::string wire;
    for (int i = AFirst; i < AFirst + ACount; ++i)
        wire += AStem + ' ' + std::to_string(i) + "\r\n";
    return wire;
}

// A rectangle on the view around a transcript line.
QRect LineRect(const TForm2 *AForm, int ALine)
{
    QTextCursor cursor(AForm->Memo1->document()->findBlockByNumber(ALine));
    return AForm->Memo1->cursorRect(cursor);
}

void TriggerContextAction(TForm2 *AForm, QAction *AAction)
{
    QVERIFY(AForm->Menu1->Menu->actions().contains(AAction));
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
        QPlainTextEdit *memo = nullptr;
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

    void controlPicturesHaveGlyphs()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, std::string(), QString());
        QVERIFY(form);
        QString pictures;
        for (char16_t c = 0x2400; c <= 0x2421; ++c)
            pictures += QChar(c);
        pictures += QChar(char16_t(0x2424));
        QTextLayout layout(pictures, form->Memo1->font());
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
        QCOMPARE(glyphs, pictures.size());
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
            TriggerContextAction(form, form->Menu1->CopyAction);
        } else {
            TriggerContextAction(form, form->Menu1->SelectAllAction);
            QVERIFY(form->Menu1->CopyAction->isEnabled());
            TriggerContextAction(form, form->Menu1->CopyAction);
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
        QMenu *menu = form->Menu1->Menu;
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
        QStringList entries;
        for (const QAction *action : menu->actions())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text().remove(QLatin1Char('&')));
        QCOMPARE(entries, (QStringList{"Copy", "Select All", "-", "Find…", "Save As…", "Clear", "-", "Show times",
                                       "Show bytes as hex", "-", "Reconnect", "Connect anyway (certificate not verified)",
                                       "Start TLS"}));
        QVERIFY(form->Menu1->ShowTimesAction->isCheckable() && !form->Menu1->ShowTimesAction->isChecked());
        QVERIFY(form->Menu1->ShowHexAction->isCheckable() && !form->Menu1->ShowHexAction->isChecked());
        // Nothing selected yet: nothing to copy.
        QVERIFY(!form->Menu1->CopyAction->isEnabled());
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
        QCOMPARE(form->Memo1->document()->blockCount(), cap);
        QScrollBar *bar = form->Memo1->verticalScrollBar();
        for (int i = 0; i < 3; ++i)
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        const QString top = TopLine(form);

        std::jthread flood([&] { peer.Send(Lines("more", 0, 3000)); });
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last(), QStringLiteral(" >more 2999"), 20000);
        QCOMPARE(TopLine(form), top);
        // The model and the view lost the same lines.
        QCOMPARE(form->Memo1->document()->blockCount(), cap);
        QCOMPARE(form->Transcript().Size(), cap);
        const QTextDocument *document = form->Memo1->document();
        for (const int i : {0, 1, cap / 2, cap - 1})
            QCOMPARE(RenderLine(form->Transcript().At(i)), document->findBlockByNumber(i).text());
        // The heading and the first 3000 lines went.
        QCOMPARE(document->firstBlock().text(), QStringLiteral(" >fill 3000"));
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
        const QTextBlock block = form->Memo1->document()->lastBlock();
        // The layout of the block, as painted.
        form->Memo1->document()->documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        QVERIFY(layout->lineCount() > 1);
        const qreal width = form->Memo1->viewport()->width();
        const QString text = block.text();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine row = layout->lineAt(i);
            QVERIFY(row.naturalTextWidth() <= width);
            if (words && i > 0)
                QVERIFY2(text.at(row.textStart() - 1) == QLatin1Char(' '), qPrintable(text.mid(row.textStart(), 20)));
        }
    }

    void longUnbrokenLineWrapsEverythingAnywhereWhileItIsThere()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "a few words\r\n", QStringLiteral(" >a few words"));
        QVERIFY(form);
        QCOMPARE(form->Memo1->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
        const std::string blob(60000, 'B');
        QVERIFY(peer.Send(blob + "\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form).last().size(), qsizetype(blob.size() + 2), 5000);
        QCOMPARE(form->Memo1->wordWrapMode(), QTextOption::WrapAnywhere);
        // Still there after the switches show it anew.
        form->Menu1->ShowTimesAction->setChecked(true);
        QCOMPARE(form->Memo1->wordWrapMode(), QTextOption::WrapAnywhere);
        TriggerContextAction(form, form->Menu1->ClearAction);
        QCOMPARE(form->Memo1->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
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
                TriggerContextAction(form, form->Menu1->ShowTimesAction);
            if (hex)
                TriggerContextAction(form, form->Menu1->ShowHexAction);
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
        form->Menu1->ShowTimesAction->setChecked(false);
        form->Menu1->ShowHexAction->setChecked(false);
        QCOMPARE(Transcript(form), plain + QStringList{" >new"});
    }

    void switchingKeepsTheView()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, Lines("line", 0, 500), QStringLiteral(" >line 499"));
        QVERIFY(form);
        form->Menu1->ShowTimesAction->setChecked(true);
        QVERIFY(AtNewest(form));
        QVERIFY(TimePrefix.match(Transcript(form).last()).hasMatch());

        QScrollBar *bar = form->Memo1->verticalScrollBar();
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        const int top = form->Memo1->cursorForPosition(QPoint(0, 0)).blockNumber();
        form->Menu1->ShowTimesAction->setChecked(false);
        QCOMPARE(form->Memo1->cursorForPosition(QPoint(0, 0)).blockNumber(), top);
        QVERIFY(!AtNewest(form));
    }

    void findBar()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, "alpha\r\nbeta\r\ngamma ALPHA\r\n", QStringLiteral(" >gamma ALPHA"));
        QVERIFY(form);
        TFindBar *bar = form->FindBar1;
        QVERIFY(!bar->isVisible());
        QTest::keyClick(form->Edit1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(bar->isVisible());
        QCOMPARE(QApplication::focusWidget(), bar->FindEdit);

        auto current = [form] {
            const QTextCursor cursor = form->Memo1->textCursor();
            return QStringLiteral("%1:%2").arg(cursor.blockNumber()).arg(cursor.selectedText());
        };
        // Found as it is typed, case ignored; every match in view is marked.
        QTest::keyClicks(bar->FindEdit, QStringLiteral("alpha"));
        QCOMPARE(current(), QStringLiteral("1:alpha"));
        QTRY_COMPARE_WITH_TIMEOUT(form->Memo1->extraSelections().size(), 2, 5000);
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
        QTRY_COMPARE_WITH_TIMEOUT(form->Memo1->extraSelections().size(), 0, 5000);

        bar->FindEdit->setText(QStringLiteral("beta"));
        QCOMPARE(current(), QStringLiteral("2:beta"));
        QTest::keyClick(bar->FindEdit, Qt::Key_Escape);
        QVERIFY(!bar->isVisible());
        QVERIFY(form->Memo1->extraSelections().isEmpty());
        // What was found stays selected, ready to copy.
        QCOMPARE(QApplication::focusWidget(), form->Memo1);
        QCOMPARE(form->Memo1->textCursor().selectedText(), QStringLiteral("beta"));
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
        form->Menu1->ShowTimesAction->setChecked(true);

        TriggerContextAction(form, form->Menu1->SaveAsAction);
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
        form->Menu1->ShowHexAction->setChecked(true);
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

    void clearEmptiesTheTranscript()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenWith(listener, peer, Lines("line", 0, 50), QStringLiteral(" >line 49"));
        QVERIFY(form);
        TriggerContextAction(form, form->Menu1->ClearAction);
        QCOMPARE(form->Memo1->toPlainText(), QString());
        QCOMPARE(form->Transcript().Size(), 0);

        QVERIFY(peer.Send("next\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(form), QStringList{QStringLiteral(" >next")}, 5000);
        form->Menu1->ShowHexAction->setChecked(true);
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
