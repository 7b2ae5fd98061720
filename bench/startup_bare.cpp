// The yardstick for bench/startup.py: the least a Qt Widgets program does to
// put a window of the main window's size on the screen.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(337, 278);
    window.show();
    return application.exec();
}
