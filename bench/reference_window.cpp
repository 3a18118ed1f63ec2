// The yardstick for start-up time and memory: the least a Qt 6 Widgets
// program does to put a window of the same size on the screen, built with the
// same compiler and flags as the program it is compared with.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Lautomat reference window"));
    window.resize(400, 168);
    window.show();
    return app.exec();
}
