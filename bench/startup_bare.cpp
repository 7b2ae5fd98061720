// The yardstick for bench/startup.py: the least a Qt Widgets program does to
// put a window of the main window's size on the screen with something to
// read and somewhere to type, a label and a line edit.
//
//   startup_bare [WIDTHxHEIGHT[+X+Y]]
//
// The size and place are the main window's as measured by the caller: that
// window grows with its controls and its font, and a yardstick of a size
// fixed once would compare a smaller window's pixels with a larger one's;
// one put elsewhere would not lie under the pointer as it does, and would
// be spared what a window under the pointer is told as it maps.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Host:"), &window));
    layout->addWidget(new QLineEdit(&window));
    layout->addStretch();
    // Read with the C library: the yardstick pays for nothing it need not.
    int width = 337;
    int height = 278;
    int x = 0;
    int y = 0;
    const int given = argc > 1 ? std::sscanf(argv[1], "%dx%d+%d+%d", &width, &height, &x, &y) : 0;
    window.resize(width, height);
    if (given == 4)
        window.move(x, y);
    window.show();
    return application.exec();
}
