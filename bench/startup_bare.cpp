// The yardstick for bench/startup.py: the least a Qt Widgets program does to
// put a window of the main window's size on the screen with something to
// read and somewhere to type, a label and a line edit.
//
//   startup_bare [WIDTHxHEIGHT]
//
// The size is the main window's as measured by the caller: that window grows
// with its controls and its font, and a yardstick of a size fixed once
// would compare a smaller window's pixels with a larger one's.
#include <QApplication>
#include <QByteArray>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Host:"), &window));
    layout->addWidget(new QLineEdit(&window));
    layout->addStretch();
    int width = 337;
    int height = 278;
    if (argc > 1) {
        const QList<QByteArray> size = QByteArray(argv[1]).split('x');
        bool wide = false;
        bool high = false;
        if (size.size() == 2) {
            const int w = size[0].toInt(&wide);
            const int h = size[1].toInt(&high);
            if (wide && high && w > 0 && h > 0) {
                width = w;
                height = h;
            }
        }
    }
    window.resize(width, height);
    window.show();
    return application.exec();
}
