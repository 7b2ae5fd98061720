// The yardstick for bench/startup.py: the least a Qt Widgets program does to
// put a window of the main window's size on the screen with something to
// read and somewhere to type, a label and a line edit.
#include <QApplication>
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
    window.resize(337, 278);
    window.show();
    return application.exec();
}
