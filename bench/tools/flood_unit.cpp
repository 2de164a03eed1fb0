// A unit that answers identification and readings like a transmitter, then
// sends bytes without end: a faulty or miswired device. Prints the line
// KV520_COM1=<device> that binds it, and floods until SIGTERM.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

int main() {
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return 1;
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    printf("KV520_COM1=%s\n", name);
    fflush(stdout);

    // Keep the slave open so that the line does not hang up between opens.
    std::string got;
    bool flooding = false;
    const std::string chunk(4096, 'x');
    for (;;) {
        struct pollfd p = {master, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) < 0)
            return 1;
        if (p.revents & POLLIN) {
            char b[256];
            const ssize_t n = read(master, b, sizeof b);
            if (n > 0)
                got.append(b, static_cast<size_t>(n));
        }
        size_t cr;
        while (!flooding && (cr = got.find('\r')) != std::string::npos) {
            const std::string frame = got.substr(0, cr);
            got.erase(0, cr + 1);
            std::string reply;
            if (frame == "vr")
                reply = "%1TX-KV520 FW 2.10;SID:12;DID:5;CHN:187;ITX:60;\r";
            else if (frame == "rd") {
                reply = "%_RH:523;T:725;\r";
                flooding = true;
            }
            if (write(master, reply.data(), reply.size()) < 0)
                return 1;
        }
        if (flooding && (p.revents & POLLOUT)) {
            if (write(master, chunk.data(), chunk.size()) < 0)
                usleep(1000);
        }
    }
}
