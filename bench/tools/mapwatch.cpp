// mapwatch TITLE PROGRAM [ARG...]: starts PROGRAM and prints the seconds from
// its exec to the moment a top-level window titled TITLE ("*": any) is
// mapped on the X display, then ends the program with SIGTERM. Exit status 1 when no such
// window appeared within 30 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Qt writes the title as UTF-8 text into WM_NAME and _NET_WM_NAME.
bool TitleIs(Display *display, Window window, const char *title) {
    if (strcmp(title, "*") == 0)
        return true;
    Atom names[] = {XA_WM_NAME, XInternAtom(display, "_NET_WM_NAME", False)};
    for (Atom atom : names) {
        XTextProperty prop;
        if (!XGetTextProperty(display, window, &prop, atom) || !prop.value)
            continue;
        bool match = prop.nitems == strlen(title) && memcmp(prop.value, title, prop.nitems) == 0;
        XFree(prop.value);
        if (match)
            return true;
    }
    return false;
}
} // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: mapwatch TITLE PROGRAM [ARG...]\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "mapwatch: no X display\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    double mapped = -1;
    int fd = ConnectionNumber(display);
    while (mapped < 0 && Now() - start < 30.0) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && TitleIs(display, event.xmap.window, argv[1])) {
                mapped = Now();
                break;
            }
        }
        if (mapped >= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    XCloseDisplay(display);
    if (mapped < 0)
        return 1;
    printf("%.4f\n", mapped - start);
    return 0;
}
