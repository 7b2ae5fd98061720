#include "eventlogspy.h"
#include "formprobes.h"
#include "lineview.h"
#include "statusbar.h"
#include "testpeers.h"
#include "tlssetup.h"
#include "unit1.h"
#include "unit2.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QStringListModel>
#include <QTest>
#include <QToolButton>

using testpeers::BoundSocket;

using namespace probes;

class TestForm1 : public QObject {
    Q_OBJECT
private slots:
    // The main window opens and draws without loading OpenSSL, which costs a
    // tenth of the start, and reads the system's certificates (megabytes)
    // only once TLS is in sight: the connect box's TLS ticked. First, before
    // any test here speaks TLS.
    void startLoadsNoTls()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::qWait(300);
        QFile maps(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        QVERIFY(!mapped.isEmpty());
        QVERIFY2(!mapped.contains("/libssl.so"), "libssl is loaded");
        QVERIFY2(!mapped.contains("/libcrypto.so"), "libcrypto is loaded");
        QVERIFY(!tlssetup::SystemClientReady());

        QTest::mouseClick(form.CheckBox2, Qt::LeftButton);
        QVERIFY(form.CheckBox2->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(tlssetup::SystemClientReady(), 10000);
    }

    void design()
    {
        TForm1 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("LineTalk"));
        // As designed, and wider where the buttons need it.
        QCOMPARE(form.height(), 278);
        QVERIFY(form.width() >= 337);
        // Moved in from the screen's right edge where it would stick out.
        const QRect area = form.screen()->availableGeometry();
        if (245 + form.width() <= area.right() + 1) {
            QCOMPARE(form.pos(), QPoint(245, 296));
        } else {
            QCOMPARE(form.pos().y(), 296);
            QVERIFY(form.pos().x() < 245);
            QVERIFY(area.contains(form.frameGeometry()));
        }
        QVERIFY(form.StatusBar1);

        auto text = [&](const char *AName) {
            auto *edit = form.findChild<QLineEdit *>(QLatin1String(AName));
            return edit ? edit->text() : QStringLiteral("<missing>");
        };
        QCOMPARE(text("Edit1"), QStringLiteral("Port"));
        QCOMPARE(text("Edit2"), QStringLiteral("IP/Host"));
        QCOMPARE(text("Edit3"), QStringLiteral("Port"));
        QCOMPARE(form.findChild<QGroupBox *>(QStringLiteral("GroupBox1"))->title(), QStringLiteral("Smart controls"));
        QCOMPARE(form.findChild<QGroupBox *>(QStringLiteral("GroupBox2"))->title(), QStringLiteral("Connect to..."));
        QCOMPARE(form.Button1->text(), QStringLiteral("&Start"));
        QCOMPARE(form.Button2->text(), QStringLiteral("St&op"));
        QCOMPARE(form.Button3->text(), QStringLiteral("&ToSelf"));
        QCOMPARE(form.Button4->text(), QStringLiteral("&Connections"));
        QVERIFY(form.Button1->isEnabled());
        QVERIFY(!form.Button2->isEnabled());
        QVERIFY(form.Button3->isEnabled());
        // The log is read-only, not disabled: readable, selectable,
        // scrollable, focused by a click and passed over by Tab.
        QVERIFY(form.Memo1->isEnabled());
        QVERIFY(AccessibleState(form.Memo1).readOnly && !AccessibleState(form.Memo1).editable);
        QVERIFY(AccessibleState(form.Memo1).selectableText);
        QCOMPARE(form.Memo1->focusPolicy(), Qt::ClickFocus);
        QCOMPARE(form.Memo1->toPlainText(), QStringLiteral("Log"));
        // Lines wrap at the view's width: nothing scrolls sideways.
        QCOMPARE(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(form.Log().MaxLines(), 100000);
        QVERIFY(!form.Timer1->isActive());
        QCOMPARE(form.Timer1->interval(), 100);
        QVERIFY(!form.Listener->Active());

        // Tab goes through the connect box first, then the listener controls.
        QList<QWidget *> order;
        QWidget *w = form.Edit2;
        for (int i = 0; i < 11 && w; ++i) {
            order << w;
            do {
                w = w->nextInFocusChain();
            } while (w && w != form.Edit2
                     && (!(w->focusPolicy() & Qt::TabFocus)
                         // The listen address's field stands for its box.
                         || w->focusProxy() == w->parentWidget()));
        }
        QCOMPARE(order, (QList<QWidget *>{form.Edit2, form.Edit3, form.CheckBox2, form.ComboBox1, form.Edit1, form.Button1,
                                          form.CheckBox1, form.ToolButton1, form.Button2, form.Button3, form.Button4}));
    }

    void logMemoTakesEveryMessageButDebug()
    {
        EventLogSpy log;
        TForm1 form;
        form.Status(QStringLiteral("first"), TStatus::Action);
        form.Status(QStringLiteral("hidden"), TStatus::Debug);
        form.Status(QString(), TStatus::alRight);
        form.Status(QStringLiteral("E10061: Connection refused"), TStatus::Error, ResumeHint);
        form.Status(QStringLiteral("Listening closed"), TStatus::Reset);
        QCOMPARE(Lines(form.Memo1), (QStringList{QStringLiteral("Log"), QStringLiteral("first"),
                                                 QStringLiteral("E10061: Connection refused"),
                                                 QStringLiteral("Listening closed")}));
        QCOMPARE(form.StatusBar1->PanelText(1), QStringLiteral("Listening closed"));
    }

    // An error reads as one in the log too: its line is drawn in the error
    // colour, the other messages in the text colour.
    void logShowsErrorsInTheErrorColour()
    {
        EventLogSpy log;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Status(QStringLiteral("Listening on 0.0.0.0:1234"), TStatus::alRight);
        form.Status(QStringLiteral("E10048: Address already in use"), TStatus::Error, ResumeHint);
        form.Status(QStringLiteral("Connection#7 accepted"), TStatus::Action);
        QCOMPARE(Lines(form.Memo1), (QStringList{QStringLiteral("Log"), QStringLiteral("Listening on 0.0.0.0:1234"),
                                                 QStringLiteral("E10048: Address already in use"),
                                                 QStringLiteral("Connection#7 accepted")}));

        const QImage image = form.Memo1->viewport()->grab().toImage();
        const TLineColors &colors = form.Memo1->Colors();
        auto distance = [](const QColor &A, const QColor &B) {
            return std::abs(A.red() - B.red()) + std::abs(A.green() - B.green()) + std::abs(A.blue() - B.blue());
        };
        for (int line = 0; line < 4; ++line) {
            // The pixel farthest from the background is the text at its fullest.
            QRect rect;
            const QString text = Lines(form.Memo1).at(line);
            for (int column = 0; column < text.size(); ++column)
                rect |= form.Memo1->CharRect({line, column});
            QVERIFY(!rect.isEmpty());
            QColor ink = colors.Base;
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                for (int x = rect.left(); x <= rect.right(); ++x)
                    if (distance(image.pixelColor(x, y), colors.Base) > distance(ink, colors.Base))
                        ink = image.pixelColor(x, y);
            const QColor wanted = colors.Of(line == 2 ? TLineRole::Error : TLineRole::Plain);
            const QColor other = colors.Of(line == 2 ? TLineRole::Plain : TLineRole::Error);
            QVERIFY2(distance(ink, wanted) < distance(ink, other),
                     qPrintable(QStringLiteral("line %1: %2").arg(line).arg(ink.name())));
        }
    }

    // A click clears a field only while it shows its own design text, the
    // hint it opens with; whatever else it holds stays (a typed port, the
    // other field's hint). A double click always empties the host field.
    void editClicks_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("doubleClick");
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<QString>("after");

        const Qt::MouseButton left = Qt::LeftButton;
        const Qt::MouseButton right = Qt::RightButton;
        const struct {
            const char *Field;
            const char *Design;
        } fields[] = {{"Edit1", "Port"}, {"Edit2", "IP/Host"}, {"Edit3", "Port"}};
        for (const auto &f : fields) {
            const QString design = QLatin1String(f.Design);
            const QString other = design == QLatin1String("Port") ? QStringLiteral("IP/Host") : QStringLiteral("Port");
            const QString typed = design == QLatin1String("Port") ? QStringLiteral("6667") : QStringLiteral("example.org");
            const auto row = [&](const char *AWhat) { return QByteArray(f.Field) + ' ' + AWhat; };
            QTest::newRow((row("click on its design text")).constData()) << f.Field << design << false << left << "";
            QTest::newRow((row("click on a typed text")).constData()) << f.Field << typed << false << left << typed;
            QTest::newRow((row("click on the design text with a space")).constData()) << f.Field << design + QLatin1Char(' ')
                                                                        << false << left << design + QLatin1Char(' ');
            QTest::newRow((row("click on the other field's design text")).constData()) << f.Field << other << false << left << other;
            QTest::newRow((row("click on an empty field")).constData()) << f.Field << "" << false << left << "";
            QTest::newRow((row("right click on its design text")).constData()) << f.Field << design << false << right << design;
            QTest::newRow((row("right click on a typed text")).constData()) << f.Field << typed << false << right << typed;
        }
        QTest::newRow("Edit2 double-click on typed host") << "Edit2" << "example.org" << true << left << "";
        QTest::newRow("Edit2 right double-click on typed host") << "Edit2" << "example.org" << true << right
                                                                << "example.org";
        QTest::newRow("Edit3 double-click on typed port") << "Edit3" << "6667" << true << left << "6667";
    }
    void editClicks()
    {
        QFETCH(QString, field);
        QFETCH(QString, before);
        QFETCH(bool, doubleClick);
        QFETCH(Qt::MouseButton, button);
        QFETCH(QString, after);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto *edit = form.findChild<QLineEdit *>(field);
        edit->setText(before);
        if (doubleClick)
            QTest::mouseDClick(edit, button);
        else
            QTest::mouseClick(edit, button);
        // A right click may open the field's own menu; not wanted here.
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        QCOMPARE(edit->text(), after);
        // The connect box's port follows the listening port, cleared or not.
        if (field == QLatin1String("Edit1"))
            QCOMPARE(form.Edit3->text(), after);
    }

    // Typed into the connect box's port, a port stays through clicks
    // elsewhere and back, and Enter connects to it.
    void typedPortSurvivesClicks()
    {
        EventLogSpy log;
        BoundSocket server;
        server.Listen();
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTest::mouseClick(form.Edit2, Qt::LeftButton);
        QTest::keyClicks(form.Edit2, QStringLiteral("127.0.0.1"));
        QTest::mouseClick(form.Edit3, Qt::LeftButton);
        QTest::keyClicks(form.Edit3, QString::number(server.Port));
        QTest::mouseClick(form.Edit2, Qt::LeftButton);
        QTest::mouseClick(form.Edit3, Qt::LeftButton);
        QCOMPARE(form.Edit3->text(), QString::number(server.Port));
        QTest::keyClick(form.Edit3, Qt::Key_Return);
        const QList<TForm2 *> windows = ConnectionWindows(form);
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.first()->windowTitle(), QStringLiteral("127.0.0.1:%1").arg(server.Port));
        QTRY_COMPARE_WITH_TIMEOUT(form.StatusBar1->PanelText(1),
                                  QStringLiteral("Connected to 127.0.0.1:%1").arg(server.Port), 10000);
    }

    // With the list of recent hosts open, a click into the port field
    // closes the list and goes to the port field: it takes the focus, its
    // hint goes, and the keys typed next land there.
    void clickBesideRecentHostsReachesThePortField()
    {
        TForm1 form;
        static_cast<QStringListModel *>(form.Completer1()->model())
            ->setStringList({QStringLiteral("example.org"), QStringLiteral("example.net")});
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTest::keyClicks(form.Edit2, QStringLiteral("exa"));
        QWidget *popup = form.Completer1()->popup();
        QTRY_VERIFY_WITH_TIMEOUT(popup->isVisible(), 5000);
        // As the window system delivers it: to the window, where the open
        // list gets it first.
        const QPoint at = form.Edit3->mapTo(&form, form.Edit3->rect().center());
        QTest::mouseClick(form.windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), 5000);
        QCOMPARE(QApplication::focusWidget(), form.Edit3);
        QCOMPARE(form.Edit3->text(), QString());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("6667"));
        QCOMPARE(form.Edit3->text(), QStringLiteral("6667"));
        QCOMPARE(form.Edit2->text(), QStringLiteral("exa"));
    }

    // The host field's hint goes as soon as the field has the focus, so a
    // host typed at once is the host alone; the port fields keep "Port"
    // until clicked.
    void hintsOnFocus_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("reached");
        QTest::addColumn<QString>("after");
        QTest::newRow("host field at start-up") << "Edit2" << "" << "";
        QTest::newRow("host field by Shift+Tab") << "Edit2" << "Edit3" << "";
        QTest::newRow("port field by Tab") << "Edit3" << "Edit2" << "Port";
        QTest::newRow("listening port field by Tab") << "Edit1" << "Edit3" << "Port";
    }
    void hintsOnFocus()
    {
        QFETCH(QString, field);
        QFETCH(QString, reached);
        QFETCH(QString, after);
        TForm1 form;
        auto *edit = form.findChild<QLineEdit *>(field);
        if (!reached.isEmpty())
            form.findChild<QLineEdit *>(reached)->setFocus();
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        if (!reached.isEmpty()) {
            // Tab passes the connect box's TLS box and the listen address on
            // its way to the listening port.
            const Qt::Key key = field == QLatin1String("Edit2") ? Qt::Key_Backtab : Qt::Key_Tab;
            for (int i = 0; i < 3 && QApplication::focusWidget() != edit; ++i)
                QTest::keyClick(QApplication::focusWidget(), key);
        }
        QCOMPARE(QApplication::focusWidget(), edit);
        QCOMPARE(edit->text(), after);
        if (field == QLatin1String("Edit2")) {
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("127.0.0.1"));
            QCOMPARE(edit->text(), QStringLiteral("127.0.0.1"));
        }
    }

    // Shift+F10 and the Menu key open the log's menu while the log has the
    // focus, as a right click there does.
    void menuKeysOpenTheLogMenu_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
        QTest::newRow("Menu") << int(Qt::Key_Menu) << int(Qt::NoModifier);
    }
    void menuKeysOpenTheLogMenu()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.Memo1->setFocus(Qt::ShortcutFocusReason);
        QTest::keyClick(form.Memo1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), 5000);
        QWidget *menu = QApplication::activePopupWidget();
        QCOMPARE(menu->objectName(), QStringLiteral("CopyMenu"));
        menu->close();
    }

    void logFollowsUnlessScrolledUp()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        for (int i = 0; i < 200; ++i)
            form.Status(QStringLiteral("message %1").arg(i), TStatus::Action);
        QScrollBar *bar = form.Memo1->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 5000);
        QCOMPARE(bar->value(), bar->maximum());

        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        const int top = bar->value();
        for (int i = 0; i < 200; ++i)
            form.Status(QStringLiteral("more %1").arg(i), TStatus::Action);
        QCOMPARE(bar->value(), top);

        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        form.Status(QStringLiteral("last"), TStatus::Action);
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(LastLine(form.Memo1), QStringLiteral("last"));

        // The log can be selected and copied.
        QApplication::clipboard()->clear();
        QTest::mouseClick(form.Memo1->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTest::keyClick(form.Memo1, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(form.Memo1, Qt::Key_Home, Qt::ShiftModifier);
        QTest::keyClick(form.Memo1, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("last"));
    }

    void otherKeysPassThrough()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Edit2->clear();
        QTest::keyClicks(form.Edit2, QStringLiteral("host-1.local"));
        QCOMPARE(form.Edit2->text(), QStringLiteral("host-1.local"));
        QVERIFY(ConnectionWindows(form).isEmpty());
    }

    void enterConnects_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("key");
        QTest::newRow("Return in host field") << "Edit2" << int(Qt::Key_Return);
        QTest::newRow("Return in port field") << "Edit3" << int(Qt::Key_Return);
        QTest::newRow("keypad Enter in port field") << "Edit3" << int(Qt::Key_Enter);
    }
    void enterConnects()
    {
        QFETCH(QString, field);
        QFETCH(int, key);
        EventLogSpy log;
        BoundSocket server;
        server.Listen();
        const QString port = QString::number(server.Port);

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(port);
        auto *edit = form.findChild<QLineEdit *>(field);
        QTest::keyClick(edit, Qt::Key(key));

        // Enter is never typed into the field.
        QCOMPARE(edit->text(), field == QLatin1String("Edit2") ? QStringLiteral("127.0.0.1") : port);
        const QList<TForm2 *> windows = ConnectionWindows(form);
        QCOMPARE(windows.size(), 1);
        TForm2 *window = windows.first();
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("127.0.0.1:") + port);

        // Reported once the connection is up.
        const QString expected = QStringLiteral("Connected to 127.0.0.1:") + port;
        QTRY_COMPARE_WITH_TIMEOUT(form.StatusBar1->PanelText(1), expected, 5000);
        QCOMPARE(WindowColor(form), QColor(255, 255, 0));
        QCOMPARE(LastLine(form.Memo1), expected);
        QVERIFY(log.Entries.contains(EventLogSpy::Entry(TEventType::Plain, expected)));

        // Outgoing windows open 350 pixels right of the main window, plus a
        // small random offset, unless that would leave the screen.
        const QRect area = form.screen()->availableGeometry();
        const int left = std::min(form.x() + form.frameGeometry().width() + 350,
                                  area.right() + 1 - window->frameGeometry().width());
        QVERIFY2(window->x() >= left && window->x() < left + 50, qPrintable(QString::number(window->x())));
        QVERIFY(window->y() >= form.y() && window->y() < form.y() + 50);
        QVERIFY(area.contains(window->frameGeometry()));

        testpeers::Peer accepted(server.Accept());
        QVERIFY(accepted.Fd >= 0);
    }

    void failedConnectIsReportedAsFailure_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("portText"); // empty: a port where nothing listens
        QTest::addColumn<QStringList>("expectedErrors");
        // Where no name server can be reached the resolver says "try again".
        const QStringList hostErrors{QStringLiteral("E11001: Host not found"),
                                     QStringLiteral("E11002: Non authoritative - host not found")};
        const QStringList notAPort{QStringLiteral("E10109: Other Winsock error (10109)")};
        QTest::newRow("nothing listens") << "127.0.0.1" << "" << QStringList{QStringLiteral("E10061: Connection refused")};
        QTest::newRow("design text as host") << "IP/Host" << "" << hostErrors;
        // With both fields wrong the host is what needs fixing first.
        QTest::newRow("design texts in both fields") << "IP/Host" << "Port" << hostErrors;
        QTest::newRow("design text as port") << "127.0.0.1" << "Port" << notAPort;
        QTest::newRow("port out of range") << "::1" << "70000" << notAPort;
    }
    void failedConnectIsReportedAsFailure()
    {
        QFETCH(QString, host);
        QFETCH(QString, portText);
        QFETCH(QStringList, expectedErrors);
        EventLogSpy log;
        BoundSocket reserved; // bound, never listening: nothing answers there
        const QString port = portText.isEmpty() ? QString::number(reserved.Port) : portText;

        TForm1 form;
        form.Edit2->setText(host);
        form.Edit3->setText(port);
        QTest::keyClick(form.Edit2, Qt::Key_Return);

        const QString prefix = QStringLiteral("Connect to %1:%2 failed: ").arg(host, port);
        QTRY_VERIFY_WITH_TIMEOUT(form.StatusBar1->PanelText(1).startsWith(prefix), 10000);
        const QString text = form.StatusBar1->PanelText(1);
        QVERIFY2(text.startsWith(prefix), qPrintable(text));
        QVERIFY2(expectedErrors.contains(text.mid(prefix.size())), qPrintable(text));
        QCOMPARE(WindowColor(form), QColor(255, 0, 0));
        QCOMPARE(LastLine(form.Memo1), text);
        QCOMPARE(log.Entries.last(), EventLogSpy::Entry(TEventType::Error, text));

        // The connection window still opens and shows the failure itself.
        const QList<TForm2 *> windows = ConnectionWindows(form);
        QCOMPARE(windows.size(), 1);
        QVERIFY(windows.first()->isVisible());
        QVERIFY(windows.first()->StatusBar1->PanelText(1).endsWith(ResumeHint));
    }

    void placementOffsetsVaryWithinTheirBand()
    {
        BoundSocket server;
        server.Listen();
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit3->setText(QString::number(server.Port));
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(form.Edit2, Qt::Key_Return);
        const QList<TForm2 *> windows = ConnectionWindows(form);
        QCOMPARE(windows.size(), 5);
        // The band, moved in from the right edge of this small screen.
        const QRect area = form.screen()->availableGeometry();
        const int left = std::min(form.x() + form.frameGeometry().width() + 350,
                                  area.right() + 1 - windows.first()->frameGeometry().width());
        QSet<QString> spots;
        for (TForm2 *w : windows) {
            QVERIFY(w->x() >= left);
            QVERIFY(w->y() >= form.y());
            QVERIFY(area.contains(w->frameGeometry()));
            spots << QStringLiteral("%1,%2").arg(w->x()).arg(w->y());
        }
        // Stacked windows never hide each other exactly.
        QCOMPARE(spots.size(), windows.size());
    }

    void closingMainWindowDestroysConnectionWindows()
    {
        BoundSocket server;
        server.Listen();
        QPointer<TForm2> window;
        {
            TForm1 form;
            form.Edit2->setText(QStringLiteral("127.0.0.1"));
            form.Edit3->setText(QString::number(server.Port));
            QTest::keyClick(form.Edit2, Qt::Key_Return);
            QCOMPARE(ConnectionWindows(form).size(), 1);
            window = ConnectionWindows(form).first();
            QTRY_VERIFY_WITH_TIMEOUT(window->Polling(), 5000);
        }
        QVERIFY(window.isNull());
        // Its socket went with it: the server's side sees the stream end.
        testpeers::Peer accepted(server.Accept());
        QVERIFY(accepted.SeesEndOfStream());
    }
};

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
