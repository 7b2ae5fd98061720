#pragma once

#include <QComboBox>
#include <QObject>

class QAction;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;

// Where to listen: a combo box that a screen reader knows by its name
// ("Listen address"), not by the address it holds, which is its value.
class TListenAddressBox : public QComboBox {
    Q_OBJECT
public:
    explicit TListenAddressBox(QWidget *AParent = nullptr);
};

// The main window's controls for TLS and for where to listen, put into its
// design next to the controls they go with: the listen address before the
// listen port, a "TLS" check box and the certificate's button after Start,
// a "TLS" check box after the connect box's port. Made in code rather than
// in the design, so that they keep their places whatever the design's
// layouts are called.
class TListenControls : public QObject {
    Q_OBJECT
public:
    TListenControls(QWidget *AWindow, QLineEdit *AListenPort, QPushButton *AStart, QLineEdit *AConnectPort);

    // Where to listen: every IPv4 address, every IPv6 address (IPv4 mapped
    // in), or one local address the user types.
    QComboBox *ComboBox1 = nullptr;
    // Listen with TLS.
    QCheckBox *CheckBox1 = nullptr;
    // The listener's certificate: the user's files or the self-signed one.
    QToolButton *ToolButton1 = nullptr;
    QAction *CertificateFilesAction = nullptr;
    QAction *SelfSignedAction = nullptr;
    // Connect with TLS.
    QCheckBox *CheckBox2 = nullptr;

    static inline const QString EveryIPv4 = QStringLiteral("0.0.0.0");
    static inline const QString EveryIPv6 = QStringLiteral("[::]");
};
