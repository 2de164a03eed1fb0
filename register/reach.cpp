#include "register/reach.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Attempt {
    int fd = -1; // our end of the pair; the thread writes its answer to the other
    QSocketNotifier *notifier = nullptr;
    std::function<void(bool, const std::string &)> done;
} attempt;

// One non-blocking connect to one address, bounded by ms. "" when it was
// reached, else the reason.
std::string ConnectWithin(const addrinfo *a, int ms) {
    const int s =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0)
        return std::strerror(errno);
    std::string why;
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
        } else {
            struct pollfd p = {s, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (poll(&p, 1, ms) <= 0)
                why = "no answer within " + std::to_string(ms / 1000) + " s";
            else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                why = std::strerror(error != 0 ? error : errno);
        }
    }
    close(s);
    return why;
}

// Runs on the thread: "+address" when reached, "-reason" when not.
std::string Reach(const std::string &host, int port, int seconds) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        return "-" + std::string(gai_strerror(rc));
    std::string why = "no address";
    for (const addrinfo *a = found; a; a = a->ai_next) {
        why = ConnectWithin(a, seconds * 1000);
        if (why.empty()) {
            char address[NI_MAXHOST] = "";
            getnameinfo(a->ai_addr, a->ai_addrlen, address, sizeof address, nullptr, 0,
                        NI_NUMERICHOST);
            freeaddrinfo(found);
            return "+" + std::string(address);
        }
    }
    freeaddrinfo(found);
    return "-" + why;
}

void Finish(void) {
    // Off before its descriptor closes; deleted later, since this may run
    // from its own signal.
    if (attempt.notifier) {
        attempt.notifier->setEnabled(false);
        attempt.notifier->deleteLater();
    }
    attempt.notifier = nullptr;
    if (attempt.fd >= 0)
        close(attempt.fd);
    attempt.fd = -1;
    attempt.done = nullptr;
}

void Answered(void) {
    char text[1100] = "";
    const ssize_t n = recv(attempt.fd, text, sizeof text - 1, 0);
    std::function<void(bool, const std::string &)> done = attempt.done;
    Finish();
    const std::string answer = n > 0 ? std::string(text, static_cast<size_t>(n)) : "-no answer";
    if (done)
        done(answer[0] == '+', answer.substr(1));
}

} // namespace

bool ReachInBackground(const std::string &host, int port, int seconds,
                       std::function<void(bool reached, const std::string &text)> done) {
    if (attempt.fd >= 0)
        return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    try {
        // The thread owns its end and copies of what it needs, so it may
        // outlive a cancelled attempt; its answer to a closed end is lost.
        std::thread([fd = pair[1], host, port, seconds] {
            const std::string answer = Reach(host, port, seconds);
            ssize_t sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            (void)sent;
            close(fd);
        }).detach();
    } catch (...) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    attempt.fd = pair[0];
    attempt.done = std::move(done);
    attempt.notifier = new QSocketNotifier(pair[0], QSocketNotifier::Read);
    QObject::connect(attempt.notifier, &QSocketNotifier::activated, attempt.notifier,
                     [] { Answered(); });
    return true;
}

void ReachCancel(void) {
    Finish();
}
