// A text message moved across its panel is drawn by the X server (as the
// main panel's scrolling banner is). Run on a private Xvfb: what the X server
// shows must be what Qt paints once the moves stop, and nothing that covers
// the panel may be painted over.
#include "testenv.h"

#include "platform/userint.h"
#include "platform/utility.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

pid_t g_xvfb = 0;

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Starts Xvfb on a display it picks itself and points Qt at it (before the
// run-time starts, which the first test's setup does). Xvfb chooses the
// display (-displayfd), so test programs that run side by side never end up
// sharing, and then stopping, one server.
void StartXvfb() {
    if (!Exists("/usr/bin/Xvfb"))
        return;
    int fds[2];
    if (pipe(fds) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        freopen("/dev/null", "w", stderr);
        const std::string fd = std::to_string(fds[1]);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
              "-nolisten", "tcp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p = {fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid < 0 || number.find('\n') == std::string::npos) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        return;
    }
    g_xvfb = pid;
    setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

void StopXvfb() {
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
    }
    g_xvfb = 0;
}

void Settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        ProcessSystemEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

QWidget *WindowTitled(const QString &title) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->windowTitle() == title)
            return w;
    return nullptr;
}

// What the X server shows of a window's area, as 0xRRGGBB pixels.
QImage ServerPixels(QWidget *window, const QRect &r) {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *conn = x11->connection();
    xcb_get_image_reply_t *reply = xcb_get_image_reply(
        conn,
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_window_t>(window->winId()),
                      static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                      static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height()), ~0u),
        nullptr);
    if (!reply)
        return QImage();
    QImage image(xcb_get_image_data(reply), r.width(), r.height(), QImage::Format_RGB32);
    QImage copy = image.copy();
    free(reply);
    return copy;
}

bool AllPixels(const QImage &image, const QRect &r, QRgb colour) {
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFFu) != (colour & 0xFFFFFFu))
                return false;
    return true;
}

int BrightPixels(const QImage &image, const QRect &r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += qGray(image.pixel(x, y)) > 128;
    return n;
}

class ServerMove : public TestEnv {
  protected:
    static void SetUpTestSuite() { StartXvfb(); }
    static void TearDownTestSuite() { StopXvfb(); }

    void SetUp() override {
        if (g_xvfb <= 0)
            GTEST_SKIP() << "Xvfb is not installed";
        TestEnv::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        top_ = NewPanel(0, "move test", 50, 50, 120, 400);
        strip_ = NewPanel(top_, "", 0, 0, 25, 350);
        SetPanelAttribute(strip_, ATTR_TITLEBAR_VISIBLE, 0);
        SetPanelAttribute(strip_, ATTR_BACKCOLOR, VAL_BLACK);
        text_ = NewCtrl(strip_, CTRL_TEXT_MSG, "", 5, 50);
        SetCtrlAttribute(strip_, text_, ATTR_TEXT_COLOR, VAL_WHITE);
        SetCtrlAttribute(strip_, text_, ATTR_TEXT_BGCOLOR, VAL_BLACK);
        SetCtrlVal(strip_, text_, "Banner text that scrolls 0123456789");
        DisplayPanel(strip_);
        DisplayPanel(top_);
        window_ = WindowTitled("move test");
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(RunUntil(
            [this] { return window_->windowHandle() && window_->windowHandle()->isExposed(); }));
        // Qt's first picture of the window must be on screen before the moves
        // start: flushed later, it would cover what the X server drew.
        ASSERT_TRUE(RunUntil(
            [this] { return BrightPixels(ServerPixels(window_, stripRect_), TextRect()) > 20; }));
        Settle(200);
    }
    void TearDown() override {
        if (top_ > 0)
            DiscardPanel(top_);
        TestEnv::TearDown();
    }

    QRect TextRect() {
        int left = 0, top = 0, width = 0, height = 0;
        GetCtrlAttribute(strip_, text_, ATTR_LEFT, &left);
        GetCtrlAttribute(strip_, text_, ATTR_TOP, &top);
        GetCtrlAttribute(strip_, text_, ATTR_WIDTH, &width);
        GetCtrlAttribute(strip_, text_, ATTR_HEIGHT, &height);
        return QRect(left, top, width, height);
    }

    int top_ = 0, strip_ = 0, text_ = 0;
    QWidget *window_ = nullptr;
    const QRect stripRect_{0, 0, 350, 25};
};

TEST_F(ServerMove, ScreenShowsTheTextWhereItWasMovedAndAsQtPaintsIt) {
    struct Case {
        int left;
        const char *what;
    };
    const Case cases[] = {
        {49, "one pixel left"},          {20, "further left"},
        {-40, "partly out on the left"}, {300, "partly out on the right"},
        {400, "out of the strip"},       {10, "back in"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetCtrlAttribute(strip_, text_, ATTR_LEFT, c.left);
        const QImage moved = ServerPixels(window_, stripRect_);
        ASSERT_FALSE(moved.isNull());
        const QRect shown = TextRect() & stripRect_;
        for (const QRect &r : QRegion(stripRect_).subtracted(shown))
            EXPECT_TRUE(AllPixels(moved, r, qRgb(0, 0, 0))) << "the strip around the text is black";
        if (!shown.isEmpty()) {
            EXPECT_GT(BrightPixels(moved, shown), 20) << "the text is drawn where it now is";
        }

        // Once the moves stop, Qt paints the strip itself: the same picture.
        Settle(400);
        const QImage painted = ServerPixels(window_, stripRect_);
        EXPECT_EQ(moved, painted) << "the X server showed what Qt paints";
    }
}

TEST_F(ServerMove, NewTextIsShownAtTheNextMove) {
    SetCtrlAttribute(strip_, text_, ATTR_LEFT, 40);
    SetCtrlVal(strip_, text_, "Another text, shorter");
    SetCtrlAttribute(strip_, text_, ATTR_LEFT, 39);
    const QImage moved = ServerPixels(window_, stripRect_);
    Settle(400);
    EXPECT_EQ(moved, ServerPixels(window_, stripRect_));
}

TEST_F(ServerMove, WhatCoversTheStripIsNotPaintedOver) {
    const int cover = NewPanel(top_, "", 0, 100, 20, 60);
    SetPanelAttribute(cover, ATTR_TITLEBAR_VISIBLE, 0);
    SetPanelAttribute(cover, ATTR_BACKCOLOR, 0xFF0000);
    DisplayPanel(cover);
    Settle(100);
    for (int left = 120; left > 60; left -= 7) {
        SetCtrlAttribute(strip_, text_, ATTR_LEFT, left);
        const QImage shot = ServerPixels(window_, stripRect_);
        EXPECT_TRUE(AllPixels(shot, QRect(100, 0, 60, 20), qRgb(255, 0, 0)))
            << "the red panel over the strip stays whole at " << left;
    }
    Settle(400);
    SetCtrlAttribute(strip_, text_, ATTR_LEFT, 200);
    EXPECT_GT(BrightPixels(ServerPixels(window_, stripRect_), TextRect()), 20)
        << "the text still moves with the strip covered";
}

} // namespace
