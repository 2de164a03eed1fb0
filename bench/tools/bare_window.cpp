// The yardstick for start-up time: a bare Qt window that shows itself and
// waits, built with the same compiler and flags as the program.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("bare window");
    window.resize(400, 250);
    window.show();
    return app.exec();
}
