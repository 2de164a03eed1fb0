// A private X server for tests that look at real windows: Xvfb picks a free
// display itself (-displayfd), so test programs that run side by side never
// share, and then stop, one server. Start it before the run-time starts (the
// first test's set-up), so that Qt connects to it.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts Xvfb with one screen of the given size and points DISPLAY and Qt at
// it. Returns its process id, or 0 when Xvfb is missing or did not start.
inline pid_t StartPrivateXvfb(const char *screen = "1280x1024x24") {
    struct stat st;
    if (stat("/usr/bin/Xvfb", &st) != 0)
        return 0;
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (!freopen("/dev/null", "w", stderr))
            _exit(127);
        const std::string fd = std::to_string(fds[1]);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen,
              "-nolisten", "tcp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p = {fds[0], POLLIN, 0};
    while (pid > 0 && number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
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
        return 0;
    }
    setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return pid;
}

inline void StopPrivateXvfb(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
