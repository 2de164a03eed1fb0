// The yardsticks for idle CPU: a bare Qt window that wakes every 25 ms and
// does nothing ("timer"), and one that moves a line of text by a pixel each
// time, the plain Qt way ("marquee"). Built with the same compiler and flags
// as the program.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstring>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const bool move = argc > 1 && std::strcmp(argv[1], "marquee") == 0;
    QWidget window;
    window.setWindowTitle("bare marquee");
    window.resize(600, 400);
    QWidget strip(&window);
    strip.setGeometry(0, 0, 600, 25);
    QLabel text("A line of text that scrolls along the strip at the top of the window", &strip);
    text.move(600, 5);
    window.show();
    int left = 600;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!move)
            return;
        if (--left < -text.width())
            left = 600;
        text.move(left, 5);
    });
    timer.start(25);
    return app.exec();
}
