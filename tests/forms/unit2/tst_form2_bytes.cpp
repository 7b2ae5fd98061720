// Every byte from the send side of a connection window: escapes and the
// window's line end, pastes of several lines, files sent through the
// outgoing queue (by Ctrl+O or a drop, to a slow reader, cancelled), and
// "Save Received Bytes" giving back exactly what the peer sent.

#include "filereader.h"
#include "form2harness.h"

#include "blocksocket.h"
#include "filesend.h"
#include "sendswitches.h"
#include "socketlink.h"
#include "transcriptmenu.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

using namespace form2test;

// QTest keeps the cells of its data tables as variants, so the two types used as columns below,
// TLineEnd and std::string, are made known to Qt's meta-type system here.
Q_DECLARE_METATYPE(TLineEnd)
Q_DECLARE_METATYPE(std::string)

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in a quarantine before they are used again.
constexpr bool FreedMemoryReturns = false;
#else
// Read at the end of fileToASlowReader, which compares resident sizes only where this is true.
// Everything before that comparison runs either way.
constexpr bool FreedMemoryReturns = true;
#endif

// Formats a count as the default locale does, group separators included where it uses them:
// 50000000 becomes 50,000,000 in an English one. Expected messages are built with it, and
// BytesWaiting and the cancel tests read numbers back through the same locale.
QString Count(qint64 ABytes)
{
    return QLocale().toString(ABytes);
}

qint64 ResidentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm is the number of resident pages, hence the multiplication by the
    // page size. A file that cannot be opened or split gives 0.
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Reproducible random bytes, a piece at a time.
class RandomStream {
public:
    // The engine's output for a given seed is fixed by the C++ standard, so a test gets the same
    // file on each run.
    explicit RandomStream(std::uint64_t ASeed) : FEngine(ASeed) {}
    QByteArray Next(qint64 ASize)
    {
        // Left uninitialised because the loop below fills it to the last byte.
        QByteArray bytes(ASize, Qt::Uninitialized);
        for (qint64 i = 0; i < ASize; i += 8) {
            const std::uint64_t word = FEngine();
            // The last word is cut to what is left: for a size of 13 the first round copies 8
            // bytes and the second min(8, 13 - 8) = 5. The unused part of that word is dropped, so
            // the bytes also depend on how a stream is divided into pieces.
            std::memcpy(bytes.data() + i, &word, static_cast<std::size_t>(std::min<qint64>(8, ASize - i)));
        }
        return bytes;
    }

private:
    // The state runs on from one Next() to the next, so successive pieces differ.
    std::mt19937_64 FEngine;
};

// A file of ASize random bytes, written a megabyte at a time so that the
// test itself never holds it; AHash gets its SHA-256.
bool WriteRandomFile(const QString &APath, qint64 ASize, std::uint64_t ASeed, QByteArray *AHash = nullptr)
{
    QFile file(APath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    RandomStream stream(ASeed);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The last piece is whatever remains: 3 MiB + 5 bytes are written as three pieces of 1 MiB and
    // one of 5 bytes. The hash is fed with the very pieces that were written.
    for (qint64 done = 0; done < ASize;) {
        const QByteArray piece = stream.Next(std::min<qint64>(1024 * 1024, ASize - done));
        // A short write counts as a failure, since the hash would otherwise cover bytes the file
        // lacks.
        if (file.write(piece) != piece.size())
            return false;
        hash.addData(piece);
        done += piece.size();
    }
    if (AHash)
        *AHash = hash.result();
    // The QFile goes out of scope here, which flushes and closes it before a caller lets the
    // window open the same path.
    return true;
}

// The SHA-256 of the first ABytes of a file followed by ATail.
QByteArray HashOfPrefix(const QString &APath, qint64 ABytes, const QByteArray &ATail)
{
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 done = 0; done < ABytes;) {
        // A read may return less than was asked for, so progress is counted by what came and not
        // by the size requested.
        const QByteArray piece = file.read(std::min<qint64>(1024 * 1024, ABytes - done));
        // Nothing read before ABytes is reached means a read error or a file that is too short.
        // The empty result cannot equal a real digest, which has 32 bytes, so the caller's
        // comparison fails.
        if (piece.isEmpty())
            return QByteArray();
        hash.addData(piece);
        done += piece.size();
    }
    hash.addData(ATail);
    return hash.result();
}

// Keeps only a count and a SHA-256 of what came, so that the test
// process's memory is the window's.
class HashingReader : public TPacedReader {
public:
    // The thread writes into this class's members: it stops before they go.
    ~HashingReader() { Stop(); }

    // Hides the base class's Start and hands it a callback that feeds each piece to the hash. The
    // callback keeps this, so the object must stay where it is until Stop(). Tests that need a
    // slow peer pass a rate.
    void Start(int AFd, qint64 ABytesPerSecond = 0)
    {
        TPacedReader::Start(AFd, ABytesPerSecond, [this](QByteArrayView APiece) { FHash.addData(APiece); });
    }
    bool Finished() const { return Ended(); }
    // Waits for nothing by itself: a digest taken early covers only the bytes that have come so
    // far. Callers first wait until Count() has reached the expected size, then compare.
    QByteArray Hash() const
    {
        // The digest is fed from the reader's thread while the test's thread asks for it, hence
        // the lock of the base class.
        std::lock_guard<std::mutex> lock(FMutex);
        return FHash.result();
    }

private:
    QCryptographicHash FHash{QCryptographicHash::Sha256};
};

// A listener whose connections take next to nothing into the kernel: a
// peer that does not read holds everything back in the window's queue.
class TightListener : public Listener {
public:
    TightListener() : Listener(false)
    {
        // Linux raises such a small value to its own minimum. Accepted sockets inherit the
        // listener's buffer size, so it is set here, ahead of listen(), and holds from a
        // connection's first byte.
        const int tiny = 1;
        ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        ::listen(Fd, 16);
    }
};

// The sending half of what TightListener does for the receiving half. With the usual send buffer
// the kernel could take in a good deal by itself, and the window's own queue would say little
// about what the peer has not read. AForm must already have its Connection.
void KeepLittleInKernel(const TForm2 *AForm)
{
    // Linux doubles the requested size for its own bookkeeping, so a few kilobytes still fit into
    // the kernel.
    const int small = 4096;
    ::setsockopt(static_cast<int>(AForm->Connection->Socket()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

// The byte count Label1 shows, -1 when it shows none.
qint64 BytesWaiting(const TForm2 *AForm)
{
    const QString suffix = QStringLiteral(" bytes waiting");
    const QString text = AForm->Label1->text();
    // A hidden label may still carry the text of an earlier wait, so its text counts only while
    // the label is not hidden.
    if (AForm->Label1->isHidden() || !text.endsWith(suffix))
        return -1;
    bool ok = false;
    // Undoes the locale's grouping: in an English locale "1,048,576 bytes waiting" gives 1048576.
    const qint64 bytes = QLocale().toLongLong(text.chopped(suffix.size()), &ok);
    return ok ? bytes : -1;
}

// The field's context menu, as a right click opens it.
// Opens AButton's menu by a click and picks the entry AText there; what the
// menu had checked as it showed.
QString PickFromButtonMenu(QToolButton *AButton, const QString &AText)
{
    // The click below does not return until the menu has closed, so the picking has to be
    // scheduled first and runs inside the menu's loop. Holding this variable by reference works
    // for the same reason: it is still alive when the timer fires.
    QString checked;
    // The menu runs a loop of its own until it closes.
    QTimer::singleShot(0, AButton, [&checked, AText] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Read before anything is triggered, because triggering an entry moves the check mark and
        // the caller wants the state the menu opened with.
        for (QAction *action : menu->actions())
            if (action->isChecked())
                checked = action->text();
        // An AText that matches no entry, such as an empty string, changes nothing, so a caller
        // can use it just to learn what is checked.
        for (QAction *action : menu->actions())
            if (action->text() == AText)
                action->trigger();
        // Closing the menu ends its loop and lets the click return.
        menu->close();
    });
    // A fallback for a popup the first timer did not close: after five seconds it is closed from
    // here, so the test fails on a comparison and does not hang.
    QTimer::singleShot(5000, AButton, [] {
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
    });
    QTest::mouseClick(AButton, Qt::LeftButton);
    return checked;
}

QMenu *FieldMenu(TForm2 *AForm)
{
    // Raises the signal directly instead of going through a mouse event. The menu is still open
    // when this returns, or the result is null if none came up; the caller closes it.
    emit AForm->Edit1->customContextMenuRequested(QPoint(4, 4));
    return qobject_cast<QMenu *>(QApplication::activePopupWidget());
}

QAction *LineEndAction(const TForm2 *AForm, TLineEnd AEnd)
{
    // Each action carries its line end as an integer in data(), so the lookup does not depend on
    // the entry's wording. Null means that no action has that value.
    for (QAction *action : AForm->Switches1->LineEndActions())
        if (static_cast<TLineEnd>(action->data().toInt()) == AEnd)
            return action;
    return nullptr;
}

// Sends a drag of AData over AWidget and drops it there, as the window
// system does; true when the widget took both.
bool DropOn(QWidget *AWidget, QMimeData *AData)
{
    const QPoint at = AWidget->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, AData, Qt::LeftButton, Qt::NoModifier);
    // Delivered synchronously, so the answer can be read from the event right after. As in a real
    // drag, the drop follows only if the widget took the enter event.
    QCoreApplication::sendEvent(AWidget, &enter);
    if (!enter.isAccepted())
        return false;
    // AData stays the caller's: the events merely refer to it, and the tests delete it after
    // DropOn has returned.
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, AData, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(AWidget, &drop);
    return drop.isAccepted();
}

} // namespace

// QTest runs each private slot as a test, once per row where a slot of the same name with _data
// exists. FMain lasts for the whole run, while FOwner is replaced around every test and row, so
// windows made under it do not outlive their test.
class TestForm2Bytes : public Form2TestBase {
    Q_OBJECT

    // A shown, active window joined to APeer: window shortcuts reach it.
    TForm2 *OpenActive(Listener &AListener, Peer &APeer)
    {
        // The peer is examined before the window is waited for, and either failure gives null. A
        // caller therefore has to verify the result before using it.
        TForm2 *form = OpenConnected(AListener, APeer);
        if (!APeer.Valid() || !QTest::qWaitForWindowActive(form))
            return nullptr;
        // Puts the focus into the field, where the key presses of the tests are sent.
        QTest::mouseClick(form->Edit1, Qt::LeftButton);
        return form;
    }

    // Ctrl+O, then the dialog's Open with APath.
    static bool SendFileByDialog(TForm2 *AForm, const QString &APath)
    {
        // The shortcut opens the dialog without blocking, so it can be looked up by its object
        // name and waited for. False means that no dialog came up within five seconds.
        QTest::keyClick(AForm->Edit1, Qt::Key_O, Qt::ControlModifier);
        auto *dialog = AForm->findChild<QFileDialog *>(QStringLiteral("SendFileDialog"));
        if (!dialog || !QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 5000))
            return false;
        dialog->selectFile(APath);
        // QFileDialog declares accept() protected, while in QDialog it is public. The call is
        // virtual, so the cast gets past the access rule and QFileDialog's own accept still runs.
        static_cast<QDialog *>(dialog)->accept();
        return true;
    }

private slots:
    void initTestCase() { FMain = std::make_unique<TLoggingForm>(); }
    void init() { FOwner = std::make_unique<QWidget>(); }
    void cleanup()
    {
        FOwner.reset();
        // The clipboard belongs to the whole process, and what one paste test put there would
        // otherwise be waiting for the next test.
        QApplication::clipboard()->clear();
    }
    void cleanupTestCase() { FMain.reset(); }

    // Walks one window through each way of switching (context menu, key, button, button menu)
    // while a second window stands by. The steps build on each other: the line end goes from CR LF
    // to LF to CR, and each later expectation relies on the step before it.
    void switchesShowAndBelongToTheWindow()
    {
        Listener listener;
        Peer peer;
        Peer otherPeer;
        // The other first: the window shown last is the active one.
        TForm2 *other = OpenConnected(listener, otherPeer);
        QVERIFY(otherPeer.Valid() && QTest::qWaitForWindowActive(other));
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        TSendSwitches *switches = form->Switches1;
        QCOMPARE(switches->ToolButton1->text(), QStringLiteral("CR LF"));
        QCOMPARE(switches->ToolButton1->accessibleName(), QStringLiteral("Line end CR LF"));
        QCOMPARE(switches->ToolButton2->accessibleName(), QStringLiteral("Escapes"));
        QVERIFY(!switches->ToolButton2->isChecked());
        QVERIFY(switches->ToolButton1->isVisible() && switches->ToolButton2->isVisible());
        // A window that sends no file has no file controls.
        QVERIFY(!form->findChild<QProgressBar *>());
        // Kept ahead of the next line, where ProgressBar1() and Button1() return widgets although
        // no such child is found up to here.
        QVERIFY(!form->findChild<QPushButton *>(QStringLiteral("CancelFileButton")));
        QVERIFY(form->FileSend1->ProgressBar1()->isHidden() && form->FileSend1->Button1()->isHidden());

        // The field's own menu, with the line ends as a radio group, the
        // switch and the file entries after it.
        QMenu *menu = FieldMenu(form);
        QVERIFY(menu);
        QStringList entries;
        // The ampersand that marks a mnemonic is removed from a copy of the text, so the action
        // itself keeps it.
        for (const QAction *action : menu->actions())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text().remove(QLatin1Char('&')));
        const qsizetype at = entries.indexOf(QStringLiteral("Line end CR LF"));
        // An index of 0 would leave no room for the separator expected just before, and -1 means
        // that the entry is missing. The whole list is printed on failure.
        QVERIFY2(at > 0, qPrintable(entries.join(QLatin1Char('|'))));
        QCOMPARE(entries.at(at - 1), QStringLiteral("-"));
        // Comparing everything from that index to the end checks the order as well and allows no
        // entry after the last one.
        QCOMPARE(entries.mid(at),
                 (QStringList{"Line end CR LF", "Line end LF", "Line end CR", "No line end",
                              "Escapes \\r \\n \\t \\0 \\\\ \\xHH \\uHHHH", "Send File…", "Cancel Sending the File"}));
        // A tab divides an entry's label from the shortcut text shown at its right, and the native
        // form of that shortcut differs between platforms.
        QVERIFY(entries.contains(QStringLiteral("Paste\t") + QKeySequence(QKeySequence::Paste).toString(QKeySequence::NativeText)));
        QVERIFY(LineEndAction(form, TLineEnd::CRLF)->isChecked());
        QVERIFY(LineEndAction(form, TLineEnd::CRLF)->actionGroup()->isExclusive());
        // With no file under way there is nothing to cancel.
        QVERIFY(!form->FileSend1->CancelAction()->isEnabled());
        LineEndAction(form, TLineEnd::LF)->trigger();
        menu->close();
        QCOMPARE(switches->ToolButton1->text(), QStringLiteral("LF"));
        QCOMPARE(switches->ToolButton1->accessibleName(), QStringLiteral("Line end LF"));
        QVERIFY(!LineEndAction(form, TLineEnd::CRLF)->isChecked());

        // Ctrl+E in the field switches, and the button shows it.
        QTest::keyClick(form->Edit1, Qt::Key_E, Qt::ControlModifier);
        QVERIFY(switches->EscapesAction()->isChecked());
        QVERIFY(switches->ToolButton2->isChecked());
        // The shortcut must not leave a character in the field.
        QCOMPARE(form->Edit1->text(), QString());
        // The button switches back.
        QTest::mouseClick(switches->ToolButton2, Qt::LeftButton);
        QVERIFY(!switches->EscapesAction()->isChecked());

        // The other window keeps its own.
        QCOMPARE(other->Switches1->LineEnd(), TLineEnd::CRLF);
        QCOMPARE(other->Switches1->ToolButton1->text(), QStringLiteral("CR LF"));
        QVERIFY(!other->Switches1->Escapes());
        // Tab reaches the buttons; a click on one leaves the focus where it was.
        QCOMPARE(switches->ToolButton1->focusPolicy(), Qt::TabFocus);
        QCOMPARE(form->FileSend1->Button1()->focusPolicy(), Qt::TabFocus);

        // The line end button's menu, one for the whole process, shows and
        // sets the line end of the window whose button opened it.
        QToolButton *button = switches->ToolButton1;
        QCOMPARE(button->menu()->objectName(), QStringLiteral("LineEndMenu"));
        QCOMPARE(button->popupMode(), QToolButton::InstantPopup);
        // The result is what was checked before the pick: LF, set through the context menu above.
        // The pick itself then moves this window to CR.
        QCOMPARE(PickFromButtonMenu(button, QStringLiteral("Line end CR")), QStringLiteral("Line end LF"));
        QCOMPARE(switches->LineEnd(), TLineEnd::CR);
        QCOMPARE(button->text(), QStringLiteral("CR"));
        QCOMPARE(button->accessibleName(), QStringLiteral("Line end CR"));
        QVERIFY(LineEndAction(form, TLineEnd::CR)->isChecked());
        // The same menu opened from the other window has to show CR LF, not the CR just chosen
        // here, so its check mark must be brought up to date at each opening.
        QCOMPARE(PickFromButtonMenu(other->Switches1->ToolButton1, QStringLiteral("No line end")),
                 QStringLiteral("Line end CR LF"));
        QCOMPARE(other->Switches1->LineEnd(), TLineEnd::None);
        QCOMPARE(switches->LineEnd(), TLineEnd::CR);
        // Picks nothing. It shows that the other window's change to no line end did not reach this
        // window's state.
        QCOMPARE(PickFromButtonMenu(button, QString()), QStringLiteral("Line end CR"));
        // A line goes with the chosen end.
        form->Edit1->setText(QStringLiteral("hi"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(peer.Receive(3, 5000), std::string("hi\r"));
    }

    // In each row, wire is exactly what the peer must receive, shown the new transcript line and
    // status the panel text. A line with CR LF is shown as " <" and its text alone, LF and CR are
    // spelled out at the end, and a line without an end starts with "]<". The status leaves out
    // the end that the window adds.
    void sendsEveryByte_data()
    {
        QTest::addColumn<TLineEnd>("end");
        QTest::addColumn<bool>("escapes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<std::string>("wire");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("status");

        using std::string_literals::operator""s;
        QTest::newRow("CR LF") << TLineEnd::CRLF << false << "hello" << false << "hello\r\n"s << " <hello"
                               << "Sent hello";
        QTest::newRow("LF") << TLineEnd::LF << false << "hello" << false << "hello\n"s << " <hello\\n" << "Sent hello";
        QTest::newRow("CR") << TLineEnd::CR << false << "hello" << false << "hello\r"s << " <hello\\r" << "Sent hello";
        QTest::newRow("no line end") << TLineEnd::None << false << "hello" << false << "hello"s << "]<hello"
                                     << "Sent hello";
        // The window is set to LF, yet Shift+Enter sends the three bytes of "raw" and nothing
        // more, leaving the setting itself as it is.
        QTest::newRow("Shift+Enter sends no line end") << TLineEnd::LF << false << "raw" << true << "raw"s << "]<raw"
                                                       << "Sent raw";
        QTest::newRow("escapes off: a backslash is a backslash")
            << TLineEnd::CRLF << false << "a\\x00b" << false << "a\\x00b\r\n"s << " <a\\x00b" << "Sent a\\x00b";
        // The s suffix takes the length from the literal, so the string goes on past its NUL: a,
        // NUL, b, CR, LF are five bytes, where a plain C string would end after the a.
        QTest::newRow("escapes: NUL") << TLineEnd::CRLF << true << "a\\x00b" << false << "a\0b\r\n"s << " <a\\0b"
                                      << "Sent a\\0b";
        QTest::newRow("escapes: bytes that are no UTF-8, LF")
            << TLineEnd::LF << true << "\\xff\\xFE" << false << "\xff\xfe\n"s << " <\\xFF\\xFE\\n" << "Sent \\xFF\\xFE";
        // The typed escapes become C3 A9, a tab, a backslash, NUL, CR and LF, and the window adds
        // its own CR LF, nine bytes in all. The transcript shows the typed CR LF as part of the
        // text and leaves the added one unmarked.
        QTest::newRow("escapes: every kind")
            << TLineEnd::CRLF << true << "\\u00e9\\t\\\\\\0\\r\\n" << false << "\xc3\xa9\t\\\0\r\n\r\n"s
            << " <\u00e9\t\\\\0\\r\\n" << "Sent \u00e9\t\\\\0\\r\\n";
        QTest::newRow("escapes: a line end of its own, none added")
            << TLineEnd::None << true << "line\\r\\n" << false << "line\r\n"s << "]<line\\r\\n" << "Sent line\\r\\n";
        QTest::newRow("escapes with Shift+Enter") << TLineEnd::CRLF << true << "\\x01" << true << "\x01"s << "]<\\x01"
                                                  << "Sent \\x01";
        // The expected literal is split before the e because a hex escape takes every hex digit
        // that follows: written in one piece, \x9fe would be read as a single, too large value.
        QTest::newRow("escapes: UTF-8 typed stays UTF-8")
            << TLineEnd::CR << true << "gr\u00fc\u00dfe" << false << "gr\xc3\xbc\xc3\x9f" "e\r"s
            << " <gr\u00fc\u00dfe\\r" << "Sent gr\u00fc\u00dfe";
    }
    void sendsEveryByte()
    {
        QFETCH(TLineEnd, end);
        QFETCH(bool, escapes);
        QFETCH(QString, text);
        QFETCH(bool, shift);
        QFETCH(std::string, wire);
        QFETCH(QString, shown);
        QFETCH(QString, status);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        LineEndAction(form, end)->trigger();
        if (escapes)
            QTest::keyClick(form->Edit1, Qt::Key_E, Qt::ControlModifier);
        QCOMPARE(form->Switches1->Escapes(), escapes);
        QCOMPARE(form->Switches1->LineEnd(), end);
        // Created after the switches are set, so it holds just the messages of the send itself.
        LogCapture log;

        form->Edit1->setText(text);
        QTest::keyClick(form->Edit1, Qt::Key_Return, shift ? Qt::ShiftModifier : Qt::NoModifier);

        QCOMPARE(peer.Receive(wire.size(), 5000), wire);
        // Waits a little longer for one more byte, since the first comparison alone would not
        // notice bytes sent beyond the expected ones.
        QCOMPARE(peer.Receive(1, 200), std::string());
        QCOMPARE(LastShown(form), shown);
        const TTranscriptLine line = form->Transcript().At(form->Transcript().Size() - 1);
        QCOMPARE(line.Kind, TLineKind::Sent);
        QCOMPARE(line.End, shift ? TLineEnd::None : end);
        // The transcript stores the text and its line end apart; put together they must give the
        // bytes on the wire, NULs included.
        QCOMPARE(std::string(line.Bytes.data(), line.Bytes.size()) + std::string(LineEndBytes(line.End)), wire);
        QCOMPARE(Panel(form, 1), status);
        QCOMPARE(log.Messages(), QStringList{status});
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
        QCOMPARE(form->Edit1->text(), QString());
        // Up gives back what was typed, escapes and all.
        QTest::keyClick(form->Edit1, Qt::Key_Up);
        QCOMPARE(form->Edit1->text(), text);
    }

    void malformedEscapeSendsNothing_data()
    {
        // The column is that of the offending backslash, counted from 1. In "ok \q" three
        // characters come before it, so it is 4; in "\x41\x4" the first escape is complete and the
        // second starts at 5.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("column");
        QTest::newRow("unknown letter") << QStringLiteral("ok \\q") << 4;
        QTest::newRow("one hex digit") << QStringLiteral("\\x41\\x4") << 5;
        QTest::newRow("a backslash at the end") << QStringLiteral("end\\") << 4;
    }
    void malformedEscapeSendsNothing()
    {
        QFETCH(QString, text);
        QFETCH(int, column);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        QTest::keyClick(form->Edit1, Qt::Key_E, Qt::ControlModifier);
        QVERIFY(form->Switches1->Escapes());
        const QStringList before = Transcript(form);
        TickClock ticks(form);
        LogCapture log;

        form->Edit1->setText(text);
        QTest::keyClick(form->Edit1, Qt::Key_Return);

        // Parsed again here so that the window's message is compared with the parser's own, while
        // the lines below pin down the wording and column independently.
        const TParsedSend parsed = ParseEscapes(text);
        QVERIFY(!parsed.Ok());
        QCOMPARE(Panel(form, 1), parsed.Error);
        QVERIFY2(Panel(form, 1).startsWith(QStringLiteral("Malformed escape")), qPrintable(Panel(form, 1)));
        QVERIFY(Panel(form, 1).contains(QStringLiteral("column %1").arg(column)));
        QCOMPARE(log.Entries, (QList<LogCapture::Entry>{{TEventType::Error, parsed.Error}}));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(form->Edit1->text(), text);
        // Cursor positions count from 0, so column - 1 puts the cursor right before the faulty
        // backslash, ready for mending.
        QCOMPARE(form->Edit1->cursorPosition(), column - 1);
        QCOMPARE(Transcript(form), before);
        QCOMPARE(peer.Receive(1, 300), std::string());
        // The red stays until the next action.
        Settle(ticks);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        // A well-formed line shows that the refusal left the connection and the field usable: \x41
        // goes out as A, followed by CR LF.
        form->Edit1->setText(QStringLiteral("\\x41"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(peer.Receive(3, 5000), std::string("A\r\n"));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
    }

    // The columns field and cursor describe the field before the paste, kept and keptCursor after
    // it. A pasted line goes out once its break is there; text after the last break stays in the
    // field to be finished.
    void pasteOfSeveralLines_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<TLineEnd>("end");
        QTest::addColumn<bool>("escapes");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("paste");
        QTest::addColumn<std::string>("wire");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<int>("keptCursor");

        using std::string_literals::operator""s;
        const auto none = TLineEnd::None;
        const auto crlf = TLineEnd::CRLF;
        QTest::newRow("Ctrl+V") << "ctrl+v" << crlf << false << "" << 0 << "one\ntwo\nthree" << "one\r\ntwo\r\n"s
                                << QStringList{" <one", " <two"} << "three" << 5;
        QTest::newRow("Shift+Insert") << "shift+insert" << crlf << false << "" << 0 << "one\ntwo\nthree"
                                      << "one\r\ntwo\r\n"s << QStringList{" <one", " <two"} << "three" << 5;
        QTest::newRow("the menu's Paste") << "menu" << crlf << false << "" << 0 << "one\ntwo\nthree"
                                          << "one\r\ntwo\r\n"s << QStringList{" <one", " <two"} << "three" << 5;
        // The field is split at position 5. "say: " goes in front of the first pasted line, and
        // "tail" ends up behind the unfinished last one, with the cursor between b and tail, at 1.
        QTest::newRow("joined to the field at the cursor")
            << "ctrl+v" << crlf << false << "say: tail" << 5 << "a\r\nb" << "say: a\r\n"s << QStringList{" <say: a"}
            << "btail" << 1;
        // A lone CR, a CR LF pair and a lone LF each end one line, so the pair must not count as
        // two breaks. Each line goes out with the window's LF, whatever break was pasted, and
        // nothing is left over.
        QTest::newRow("every kind of break, LF sent") << "ctrl+v" << TLineEnd::LF << false << "" << 0 << "a\rb\r\nc\n"
                                                      << "a\nb\nc\n"s
                                                      << QStringList{" <a\\n", " <b\\n", " <c\\n"} << "" << 0;
        // An empty line is sent as well: two breaks before the x give two bare CR LF.
        QTest::newRow("empty lines") << "ctrl+v" << crlf << false << "" << 0 << "\n\nx" << "\r\n\r\n"s
                                     << QStringList{" <", " <"} << "x" << 1;
        // The peer gets "pq" without any boundary, yet the transcript still has two lines.
        QTest::newRow("no line end") << "ctrl+v" << none << false << "" << 0 << "p\nq\n" << "pq"s
                                     << QStringList{"]<p", "]<q"} << "" << 0;
        QTest::newRow("escapes read in every line")
            << "ctrl+v" << crlf << true << "" << 0 << "\\x41\n\\x00\n" << "A\r\n\0\r\n"s << QStringList{" <A", " <\\0"}
            << "" << 0;
        // The first line has already gone when the second turns out to be malformed. That line and
        // all after it stay with their original CR LF breaks, and the cursor stands at 3, before
        // the backslash.
        QTest::newRow("a malformed line stops there, the rest stays as it was")
            << "ctrl+v" << crlf << true << "" << 0 << "\\x41\r\nok \\q\r\nlast\r\npart" << "A\r\n"s
            << QStringList{" <A"} << "ok \\q\r\nlast\r\npart" << 3;
    }
    void pasteOfSeveralLines()
    {
        QFETCH(QString, how);
        QFETCH(TLineEnd, end);
        QFETCH(bool, escapes);
        QFETCH(QString, field);
        QFETCH(int, cursor);
        QFETCH(QString, paste);
        QFETCH(std::string, wire);
        QFETCH(QStringList, shown);
        QFETCH(QString, kept);
        QFETCH(int, keptCursor);
        Listener listener;
        Peer peer;
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        LineEndAction(form, end)->trigger();
        form->Switches1->EscapesAction()->setChecked(escapes);
        form->Edit1->setText(field);
        form->Edit1->setCursorPosition(cursor);
        const QStringList before = Transcript(form);
        QApplication::clipboard()->setText(paste);
        LogCapture log;

        if (how == QLatin1String("ctrl+v")) {
            QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
        } else if (how == QLatin1String("shift+insert")) {
            QTest::keyClick(form->Edit1, Qt::Key_Insert, Qt::ShiftModifier);
        } else {
            QMenu *menu = FieldMenu(form);
            QVERIFY(menu);
            QAction *pasteAction = nullptr;
            // Matched by its beginning, because the shortcut follows the label after a tab.
            for (QAction *action : menu->actions())
                if (action->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Paste")))
                    pasteAction = action;
            QVERIFY(pasteAction);
            pasteAction->trigger();
            menu->close();
        }

        QCOMPARE(peer.Receive(wire.size(), 5000), wire);
        QCOMPARE(peer.Receive(1, 200), std::string());
        // Each line its own transcript line and status.
        QCOMPARE(Transcript(form), before + shown);
        QStringList statuses = log.Starting(QStringLiteral("Sent "));
        QCOMPARE(statuses.size(), shown.size());
        QCOMPARE(form->Edit1->text(), kept);
        QCOMPARE(form->Edit1->cursorPosition(), keptCursor);
        // Applies to the malformed row alone. Besides the message it covers the way out: once
        // mended, the kept text can be sent with one Enter.
        if (kept.contains(QStringLiteral("\\q"))) {
            QVERIFY2(Panel(form, 1).startsWith(QStringLiteral("Malformed escape \\q at column 4")),
                     qPrintable(Panel(form, 1)));
            QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
            // Mended, Enter sends what is left line by line, the last too.
            form->Edit1->setText(QStringLiteral("ok \\\\q\r\nlast\r\npart"));
            QTest::keyClick(form->Edit1, Qt::Key_Return);
            // The doubled backslash is sent as a single one. Enter also ends the last line, so
            // "part" goes out with CR LF, although a paste would have left it in the field.
            const std::string rest = "ok \\q\r\nlast\r\npart\r\n";
            QCOMPARE(peer.Receive(rest.size(), 5000), rest);
            QCOMPARE(form->Edit1->text(), QString());
        }
    }

    // A paste too long for one turn of the event loop has to be worked off in portions. The second
    // window proves that the loop gets its turn in between, and the hash at the end that no line
    // was lost, doubled or reordered.
    void aPasteOfManyLinesLetsTheWindowsAnswer()
    {
        Listener listener;
        Peer peer;
        Peer otherPeer;
        TForm2 *other = OpenConnected(listener, otherPeer);
        QVERIFY(otherPeer.Valid() && QTest::qWaitForWindowActive(other));
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        HashingReader reader;
        // The peer reads from the start, so that the paste does not run into the queue's bound.
        // The reader is declared after the peer and so destroyed first, which stops its thread
        // while the peer still exists.
        reader.Start(peer.Fd);
        const int count = 300000;
        QString paste;
        QByteArray wire;
        for (int i = 0; i < count; ++i) {
            paste += QStringLiteral("line %1\n").arg(i);
            wire += "line " + QByteArray::number(i) + "\r\n";
        }
        paste += QStringLiteral("unfinished");
        form->Edit1->setText(QStringLiteral("first "));
        QApplication::clipboard()->setText(paste);

        QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
        wire.prepend("first ");
        // More than a turn's worth: the rest follows turn by turn, and the
        // field takes no keys meanwhile.
        QVERIFY(form->Edit1->isReadOnly());
        // None of these keys may leave a trace. A typed letter, a line sent early or a recalled
        // line would show up in the field's text or in the hash below.
        QTest::keyClicks(form->Edit1, QStringLiteral("typed"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QTest::keyClick(form->Edit1, Qt::Key_Up);
        QVERIFY(otherPeer.Send("ping\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(other), QStringLiteral(" >ping"), 5000);
        // Without this the answer above would prove nothing: a paste already finished would let
        // the other window answer in any case.
        QVERIFY2(form->Edit1->isReadOnly(), "the paste was done before the other window answered");

        QTRY_VERIFY_WITH_TIMEOUT(!form->Edit1->isReadOnly(), 120000);
        QCOMPARE(form->Edit1->text(), QStringLiteral("unfinished"));
        QCOMPARE(form->Edit1->cursorPosition(), 10);
        QCOMPARE(LastShown(form), QStringLiteral(" <line %1").arg(count - 1));
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), qint64(wire.size()), 30000);
        QCOMPARE(reader.Hash(), QCryptographicHash::hash(wire, QCryptographicHash::Sha256));
        // The field works as before.
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(form->Edit1->text(), QString());
        // The last line adds 12 bytes: the ten letters of "unfinished" and CR LF.
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), qint64(wire.size() + 12), 5000);
    }

    // Text without a break sends nothing. It goes in at cursor position 1 like typed text, making
    // "ab" into "aXYZb".
    void singleLinePasteOnlyInserts()
    {
        Listener listener;
        Peer peer;
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        form->Edit1->setText(QStringLiteral("ab"));
        form->Edit1->setCursorPosition(1);
        QApplication::clipboard()->setText(QStringLiteral("XYZ"));
        QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form->Edit1->text(), QStringLiteral("aXYZb"));
        QCOMPARE(peer.Receive(1, 200), std::string());
    }

    // Fills the window's queue against a peer that does not read, then pastes lines of which the
    // first fits exactly. accepted gathers what the window took, and at the end the peer must have
    // received just that, in order.
    void pastedLinesThatDoNotFitStay()
    {
        TightListener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        KeepLittleInKernel(form);
        // The queue filled to within a few kilobytes of its bound.
        const QString filler(60000, QLatin1Char('f'));
        std::string accepted;
        for (int i = 0; i < 1000; ++i) {
            form->Edit1->setText(filler);
            QTest::keyClick(form->Edit1, Qt::Key_Return);
            // A line that was accepted leaves the field empty, and a refused one stays there. The
            // loop ends at the first refusal, and that line is not added to accepted.
            if (!form->Edit1->text().isEmpty())
                break;
            accepted += filler.toStdString() + "\r\n";
        }
        QCOMPARE(Panel(form, 1), QStringLiteral("E10055: No Buffer space available"));
        form->Edit1->clear();
        // Nothing more leaves while the peer does not read.
        qint64 waiting = BytesWaiting(form);
        // The room computed next holds only if the queue no longer drains, so the count has to
        // stand still for a moment first.
        QTest::qWait(200);
        QCOMPARE(BytesWaiting(form), waiting);
        const qint64 room = TSocketLink::MaxQueued - waiting;
        // At least 2 bytes are needed for the CR LF of the line built below. Less than 60002 must
        // be free, because a filler line of 60000 characters and CR LF was just refused.
        QVERIFY(room >= 2 && room < 60002);

        // The first line fills the queue to the byte; the second does not
        // fit, and it and all after it stay, breaks and all.
        const QString first(room - 2, QLatin1Char('a'));
        const QString rest = QStringLiteral("b\r\nc\nd");
        QApplication::clipboard()->setText(first + QStringLiteral("\n") + rest);
        QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
        accepted += first.toStdString() + "\r\n";
        QCOMPARE(BytesWaiting(form), TSocketLink::MaxQueued);
        QCOMPARE(form->Edit1->text(), rest);
        QCOMPARE(Panel(form, 1), QStringLiteral("E10055: No Buffer space available"));
        QCOMPARE(LastShown(form), TForm2::SentLine + first);

        // Once the peer reads, Enter sends the rest line by line.
        HashingReader reader;
        reader.Start(peer.Fd);
        // Waits until the label is gone before pressing Enter, so that the three remaining lines
        // meet a queue with room for them.
        QTRY_VERIFY_WITH_TIMEOUT(form->Label1->isHidden(), 30000);
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QCOMPARE(form->Edit1->text(), QString());
        accepted += "b\r\nc\r\nd\r\n";
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), qint64(accepted.size()), 10000);
        QCOMPARE(reader.Hash(), QCryptographicHash::hash(QByteArray::fromStdString(accepted), QCryptographicHash::Sha256));
        QCOMPARE(Transcript(form).mid(Transcript(form).size() - 3),
                 (QStringList{QStringLiteral(" <b"), QStringLiteral(" <c"), QStringLiteral(" <d")}));
    }

    void fileToASlowReader_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("whole") << false;
        QTest::newRow("cancelled") << true;
    }
    // Streams 50 MB to a peer that takes 12 MB a second, which lasts about four seconds. That
    // leaves time to watch both windows, the progress and the memory, and in the cancelled row to
    // stop midway. Both rows share the checks at the end through note, expected and expectedCount.
    void fileToASlowReader()
    {
        QFETCH(bool, cancel);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("fifty.bin"));
        const qint64 size = 50 * 1000 * 1000;
        QByteArray fileHash;
        QVERIFY(WriteRandomFile(path, size, 23, &fileHash));
        Listener listener;
        Peer peer;
        Peer otherPeer;
        // The other first: the window shown last is the active one.
        TForm2 *other = OpenConnected(listener, otherPeer);
        QVERIFY(otherPeer.Valid() && QTest::qWaitForWindowActive(other));
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        HashingReader reader;
        reader.Start(peer.Fd, 12'000'000);
        // Taken after the windows are open and before the file is chosen, so that the growth
        // measured is that of sending.
        const qint64 rssBefore = ResidentBytes();
        qint64 rssMost = rssBefore;
        QTimer sampler;
        // The timer fires on the test's own thread whenever the waits below run the event loop, so
        // rssMost needs no lock.
        connect(&sampler, &QTimer::timeout, this, [&] { rssMost = std::max(rssMost, ResidentBytes()); });
        sampler.start(20);
        LogCapture log;

        QVERIFY(SendFileByDialog(form, path));
        QCOMPARE(Panel(form, 1), QStringLiteral("Sending file %1 (%2 bytes)").arg(path, Count(size)));
        QVERIFY(form->FileSend1->Sending());
        QProgressBar *bar = form->FileSend1->ProgressBar1();
        QVERIFY(bar->isVisible() && form->FileSend1->Button1()->isVisible());
        QCOMPARE(bar->accessibleName(), QStringLiteral("File sent"));
        QCOMPARE(form->FileSend1->Button1()->accessibleName(), QStringLiteral("Cancel sending the file"));

        // Both windows answer while the file streams.
        QVERIFY(otherPeer.Send("ping\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(other), QStringLiteral(" >ping"), 5000);
        QVERIFY(peer.Send("pong\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(form), QStringLiteral(" >pong"), 5000);
        // The two answers count as given during the transfer only if it is still going on here.
        QVERIFY(form->FileSend1->Sending());
        // The progress counts bytes, and moves.
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= 100, 30000);
        QVERIFY2(bar->accessibleDescription().endsWith(QStringLiteral(" of %1 bytes sent").arg(Count(size))),
                 qPrintable(bar->accessibleDescription()));

        QString note;
        QByteArray expected = fileHash;
        qint64 expectedCount = size;
        if (cancel) {
            QTest::mouseClick(form->FileSend1->Button1(), Qt::LeftButton);
            QVERIFY(!form->FileSend1->Sending());
            // The path and the count are escaped because dots and other special characters in them
            // would otherwise act as pattern syntax. The group captures how many bytes of the file
            // had gone to the connection.
            const QRegularExpression cancelled(
                QStringLiteral("^Sending file %1 cancelled after (.+) of %2 bytes$")
                    .arg(QRegularExpression::escape(path), QRegularExpression::escape(Count(size))));
            const QRegularExpressionMatch match = cancelled.match(LastShown(form));
            QVERIFY2(match.hasMatch(), qPrintable(LastShown(form)));
            bool ok = false;
            const qint64 fed = QLocale().toLongLong(match.captured(1), &ok);
            // A cancel before the first byte or after the last would not test the case meant here.
            QVERIFY(ok && fed > 0 && fed < size);
            note = LastShown(form);
            // The connection stays usable: a line typed now follows what of
            // the file was queued.
            form->Edit1->setText(QStringLiteral("after"));
            QTest::keyClick(form->Edit1, Qt::Key_Return);
            QCOMPARE(form->Edit1->text(), QString());
            // Bytes already queued are not taken back. The peer must get the first fed bytes of
            // the file and then the typed line, whose five letters and CR LF make the 7 added to
            // the count.
            expected = HashOfPrefix(path, fed, "after\r\n");
            expectedCount = fed + 7;
        } else {
            note = QStringLiteral("Sent file %1 (%2 bytes)").arg(path, Count(size));
            QTRY_COMPARE_WITH_TIMEOUT(LastShown(form), note, 60000);
        }
        QCOMPARE(Panel(form, 1), cancel ? QStringLiteral("Sent after") : note);
        QVERIFY(log.Messages().contains(note));
        QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), expectedCount, 60000);
        // A short extra wait catches bytes that arrive after the expected count was reached.
        QTest::qWait(100);
        QCOMPARE(reader.Count(), expectedCount);
        QCOMPARE(reader.Hash(), expected);
        QVERIFY(bar->isHidden() && form->FileSend1->Button1()->isHidden());
        QCOMPARE(form->Connection->LastError(), 0);
        // One note for the file, none of its bytes.
        QCOMPARE(Transcript(form).filter(QStringLiteral("fifty.bin")), QStringList{note});
        sampler.stop();
        // Never the file, at most the queue's bound and a little.
        const qint64 grown = rssMost - rssBefore;
        qInfo("resident memory grew by %.1f MiB while sending", grown / 1048576.0);
        // Placed after the other checks, so the skip leaves out only the comparison of memory
        // sizes.
        if (!FreedMemoryReturns)
            QSKIP("AddressSanitizer holds freed memory back: the resident size tells nothing here");
        // The file is far larger than what is allowed here: the queue's bound plus 4 MiB for
        // everything else. Holding the whole file in memory would show.
        QVERIFY2(grown < TSocketLink::MaxQueued + 4 * 1024 * 1024, qPrintable(QString::number(grown)));
    }

    // Closing the window while a file streams to a slow reader: bytes
    // already queued get the linger's time to leave, and what the log says
    // left is exactly what the peer got; the rest is named as not delivered.
    void closeDuringAFileSendTellsWhatLeft()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("ten.bin"));
        const qint64 size = 10 * 1000 * 1000;
        QVERIFY(WriteRandomFile(path, size, 7, nullptr));
        Listener listener;
        Peer peer;
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        // Keeps the unsent bytes in the window's queue and out of the kernel, so that closing
        // finds megabytes there still to be delivered.
        KeepLittleInKernel(form);
        HashingReader reader;
        // At 512 KiB a second the 10 MB would take about 19 seconds, far longer than the window is
        // given to disappear below, so part of the file is certain to remain.
        reader.Start(peer.Fd, 512 * 1024);
        LogCapture log;
        QVERIFY(SendFileByDialog(form, path));
        // Well under way, with megabytes still queued behind the reader.
        QTRY_VERIFY_WITH_TIMEOUT(reader.Count() > 256 * 1024, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(form->FileSend1->Sending() && BytesWaiting(form) > 1024 * 1024, 10000);
        // Becomes null when the window is deleted, which makes its end observable without touching
        // a dead object.
        const QPointer<TForm2> window(form);
        form->close();
        // Gone once the linger has run out.
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 5000);
        // The peer sees the end of the stream after what left.
        QTRY_VERIFY_WITH_TIMEOUT(reader.Finished(), 60000);
        const QRegularExpression told(QStringLiteral("^Sending file %1 cancelled after (.+) of %2 bytes; (.+) bytes not delivered$")
                                          .arg(QRegularExpression::escape(path), QRegularExpression::escape(Count(size))));
        QStringList messages = log.Messages().filter(told);
        QCOMPARE(messages.size(), 1);
        const QRegularExpressionMatch match = told.match(messages.first());
        bool ok = false;
        const qint64 left = QLocale().toLongLong(match.captured(1), &ok);
        QVERIFY(ok);
        const qint64 lost = QLocale().toLongLong(match.captured(2), &ok);
        QVERIFY(ok && lost > 0);
        QCOMPARE(reader.Count(), left);
        // An upper bound and not an equality: the two numbers together must not claim more than
        // the file holds.
        QVERIFY(left + lost <= size);
        // Said once, as an error: nothing of it was "cancelled" at once.
        QCOMPARE(log.Messages().filter(QStringLiteral("cancelled")).size(), 1);
    }

    void droppedFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("files");
        // The files column is the number of files in the drop, and 0 stands for the folder itself.
        QTest::newRow("on the window") << "window" << 1;
        QTest::newRow("on the send field") << "field" << 1;
        QTest::newRow("on the transcript") << "transcript" << 1;
        QTest::newRow("two files") << "window" << 2;
        QTest::newRow("a folder") << "field" << 0;
    }
    void droppedFile()
    {
        QFETCH(QString, target);
        QFETCH(int, files);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("dropped.bin"));
        // Not a multiple of a megabyte, so that an odd last piece has to get through too.
        const qint64 size = 3 * 1024 * 1024 + 5;
        QByteArray hash;
        QVERIFY(WriteRandomFile(path, size, 29, &hash));
        Listener listener;
        Peer peer;
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        form->Edit1->setText(QStringLiteral("draft"));
        HashingReader reader;
        reader.Start(peer.Fd);

        auto *data = new QMimeData;
        QList<QUrl> urls;
        if (files == 0)
            urls << QUrl::fromLocalFile(folder.path());
        // The row with two files uses the same path twice, as the refusal goes by the number of
        // files dropped.
        for (int i = 0; i < files; ++i)
            urls << QUrl::fromLocalFile(path);
        data->setUrls(urls);
        // File managers offer the names as text too, which the field would take.
        data->setText(urls.first().toString());
        QWidget *widget = form;
        // The same drop has to work wherever it lands. A scroll area receives its drops at the
        // viewport, so for the transcript the events go there.
        if (target == QLatin1String("field"))
            widget = form->Edit1;
        else if (target == QLatin1String("transcript"))
            widget = form->Memo1->viewport();
        // True is expected in the refused rows as well: the window takes the drop and then says in
        // its panel why nothing is sent.
        QVERIFY(DropOn(widget, data));
        delete data;

        // The draft must survive, which shows that the field did not take the offered text as
        // input.
        QCOMPARE(form->Edit1->text(), QStringLiteral("draft"));
        if (files == 1) {
            const QString note = QStringLiteral("Sent file %1 (%2 bytes)").arg(path, Count(size));
            QTRY_COMPARE_WITH_TIMEOUT(LastShown(form), note, 30000);
            QTRY_COMPARE_WITH_TIMEOUT(reader.Count(), size, 30000);
            QCOMPARE(reader.Hash(), hash);
        } else {
            const QString error = files == 2
                ? QStringLiteral("Drop one file at a time: 2 files were dropped")
                : QStringLiteral("Cannot send %1: it is a folder").arg(folder.path());
            QCOMPARE(Panel(form, 1), error);
            QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
            QVERIFY(!form->FileSend1->Sending());
            QTest::qWait(200);
            QCOMPARE(reader.Count(), 0);
        }
    }

    void fileRefusedBeforeTheConnection()
    {
        Listener listener(false);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("early.bin"));
        QVERIFY(WriteRandomFile(path, 1000, 31));
        TForm2 *form = TForm2::Connect(FOwner.get(), QStringLiteral("127.0.0.1"), listener.PortText());
        form->show();
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        // Nothing here waits for a connection, and both events are delivered synchronously, so the
        // drop arrives while the window is still unconnected. It is accepted and answered with an
        // error.
        QVERIFY(DropOn(form, data));
        delete data;
        QCOMPARE(Panel(form, 1), QStringLiteral("E10057: Socket is not connected"));
        QVERIFY(!form->FileSend1->Sending());
    }

    void saveReceivedBytes_data()
    {
        QTest::addColumn<QList<QByteArray>>("reads");
        // The size is given explicitly, less the literal's closing NUL, because the text has a NUL
        // in its middle at which a plain C string would end. The byte C3 followed by a parenthesis
        // is not valid UTF-8.
        static const char Mixed[] = "cr lf\r\nlf\ncr\rlf cr\n\rnul\0x\r\n\xff\xfe\xc3( end\r\n";
        QTest::newRow("every line end, NUL, no UTF-8") << QList<QByteArray>{QByteArray(Mixed, sizeof Mixed - 1)};
        // The CR of the first line and its LF come in different reads, and so do the LF after
        // "two" and the CR after it. The file must have them in the same order, with none added or
        // merged.
        QTest::newRow("CR LF and LF CR split across reads")
            << QList<QByteArray>{"one\r", "\ntwo\n", "\rthree\r\n"};
        QTest::newRow("an unended last piece") << QList<QByteArray>{"line\r\nno end \x01"};
    }
    void saveReceivedBytes()
    {
        QFETCH(QList<QByteArray>, reads);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("received.bin"));
        Listener listener;
        Peer peer;
        TForm2 *form = OpenActive(listener, peer);
        QVERIFY(form);
        // What the window sent is no part of it.
        form->Edit1->setText(QStringLiteral("sent by us"));
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QByteArray all;
        for (const QByteArray &read : reads) {
            QVERIFY(peer.Send(read.toStdString()));
            all += read;
            // The total after this read. Without waiting for it, TCP could join two sends into one
            // read, and a line end split between them would no longer be tested.
            const qsizetype held = all.size();
            // The window has taken this read before the next is sent.
            QVERIFY(QTest::qWaitFor([&] {
                QByteArray got;
                form->Transcript().ForEachReceived([&](QByteArrayView APiece) {
                    got += APiece;
                    return true;
                });
                return got.size() == held;
            }, 5000));
        }

        QTest::keyClick(form->Edit1, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        auto *dialog = form->findChild<QFileDialog *>(QStringLiteral("SaveReceivedDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 5000);
        dialog->selectFile(path);
        // Goes through QDialog for the same reason as in SendFileByDialog.
        static_cast<QDialog *>(dialog)->accept();
        QTRY_COMPARE_WITH_TIMEOUT(Panel(form, 1),
                                  QStringLiteral("Saved %1 received bytes to %2").arg(Count(all.size()), path), 5000);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compares the raw bytes, so a changed line end, a lost NUL or replaced invalid UTF-8
        // would all fail here.
        QCOMPARE(file.readAll(), all);
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Action));
    }

    void saveReceivedBytesPastTheCap()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("received.bin"));
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        std::string wire;
        // 500 lines more than the transcript holds, so the oldest have to give way and the saved
        // file can begin only after them.
        const int count = TForm2::MaxTranscriptLines + 500;
        // Even numbers end in CR LF and odd ones in LF, as in "0\r\n1\n2\r\n", so the dropped
        // bytes come out right only if each line's own end is counted.
        for (int i = 0; i < count; ++i)
            wire += std::to_string(i) + (i % 2 ? "\n" : "\r\n");
        QVERIFY(peer.Send(wire));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(form), QStringLiteral(" >%1").arg(count - 1), 60000);
        const qint64 dropped = form->Transcript().DroppedReceivedBytes();
        QVERIFY(dropped > 0);

        QVERIFY(form->SaveReceived(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        // What was saved and what was dropped must add up to what was sent. The next line then
        // requires the saved part to be the unbroken end of the stream, starting right after the
        // dropped bytes.
        QCOMPARE(qint64(saved.size()) + dropped, qint64(wire.size()));
        QVERIFY(saved == QByteArray::fromStdString(wire.substr(dropped)));
        QCOMPARE(Panel(form, 1), QStringLiteral("Saved %1 received bytes to %2; %3 bytes received earlier are no longer held")
                                     .arg(Count(saved.size()), path, Count(dropped)));
    }

    void saveReceivedBytesFailure()
    {
        QTemporaryDir folder;
        Listener listener;
        Peer peer;
        TForm2 *form = OpenConnected(listener, peer);
        QVERIFY(peer.Valid());
        QVERIFY(peer.Send("kept\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(LastShown(form), QStringLiteral(" >kept"), 5000);
        const QStringList lines = Transcript(form);
        // A folder cannot be opened for writing, which makes the save fail without depending on
        // permissions. The failure must leave the transcript as it was and the window still
        // polling.
        QVERIFY(!form->SaveReceived(folder.path()));
        QCOMPARE(Panel(form, 1),
                 QStringLiteral("Cannot save %1: Filename refers to a directory").arg(folder.path()));
        QCOMPARE(WindowColor(form), TLoggingForm::ColorOf(TStatus::Error));
        QCOMPARE(Transcript(form), lines);
        QVERIFY(form->Polling());
    }
};

int main(int argc, char **argv)
{
    // Comes before the QApplication, whose constructor chooses and loads the platform plugin.
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    // Built after the application because its tests create widgets, and destroyed before it. The
    // value returned by qExec becomes the exit code and is 0 when no test failed.
    TestForm2Bytes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form2_bytes.moc"
