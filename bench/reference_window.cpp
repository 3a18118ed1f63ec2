// The yardstick for start-up time and memory: the least a Qt 6 Widgets
// program does to put a window of the same size on the screen, built with the
// same compiler and flags as the program it is compared with. With
// --with-text it also holds one radio button, which shows what the first
// piece of text (font set-up, shaping) costs on its own.

#include <QApplication>
#include <QRadioButton>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Lautomat reference window"));
    window.resize(400, 168);
    if (argc > 1 && std::strcmp(argv[1], "--with-text") == 0) {
        auto* button = new QRadioButton(QStringLiteral("x dB"), &window);
        button->setGeometry(20, 60, 120, 20);
    }
    window.show();
    return app.exec();
}
