// A serial line with a test at the other end: a pseudo-terminal in raw mode,
// whose slave device the program under test opens.
#pragma once

#include "proc.h"
#include "sim.h"

#include <chrono>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

struct PtyLine {
    int master = -1;
    std::string device;
    PtyLine() {
        int slave = -1;
        // A number that a lock file of an earlier, killed test process still
        // claims would look busy to a program that runs as another user.
        if (OpenFreePty(&master, &slave) != 0)
            return;
        const char *name = ttyname(slave);
        device = name ? name : "";
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);
    }
    ~PtyLine() {
        if (master >= 0)
            close(master);
    }
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    // True once the program has sent text, within ms. The program's output
    // is collected meanwhile, so that a failure can show what it said.
    bool WaitFor(const std::string &text, int ms, Proc *program = nullptr) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (program)
                program->Pump(1);
            // Until the program opens its side, the line polls as hung up.
            struct pollfd p = {master, POLLIN, 0};
            ssize_t n = 0;
            char b[256];
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN))
                n = read(master, b, sizeof b);
            if (n > 0)
                got.append(b, static_cast<size_t>(n));
            else
                usleep(20000);
            if (got.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};
