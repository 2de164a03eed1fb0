// Runs a program as a separate process, as a user or a session manager
// would: its own environment and working folder, its output collected, and a
// signal sent once its output shows a given text.
#pragma once

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct Proc {
    pid_t pid = -1;
    int outFd = -1, errFd = -1;
    std::string out, err;
    int status = -1;  // the waitpid status once ended
    int stdinFd = -1; // the program's standard input when set (else /dev/null)

    // env: variables to set ("NAME=value") or to remove ("NAME").
    bool Start(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               const std::string &dir = "") {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            if (!dir.empty() && chdir(dir.c_str()) != 0)
                _exit(126);
            for (const std::string &v : env) {
                const size_t eq = v.find('=');
                if (eq == std::string::npos)
                    unsetenv(v.c_str());
                else
                    setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
            }
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        outFd = o[0];
        errFd = e[0];
        return pid > 0;
    }

    // Collects output for up to ms milliseconds, until the process ends or
    // (when given) stderr or stdout holds the text. True when that happened.
    bool Pump(int ms, const std::string &until = "") {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (!until.empty() &&
                (err.find(until) != std::string::npos || out.find(until) != std::string::npos))
                return true;
            if (Ended())
                return until.empty();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return false;
            struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(std::min<long long>(left, 50)));
            Drain();
        }
    }

    // Waits up to ms milliseconds for the end; false when it did not end.
    bool Wait(int ms) {
        Pump(ms);
        return Ended();
    }

    void Signal(int sig) {
        if (pid > 0 && status < 0)
            kill(pid, sig);
    }

    ~Proc() {
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (outFd >= 0)
            close(outFd);
        if (errFd >= 0)
            close(errFd);
    }

    int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

  private:
    void Drain() {
        char b[4096];
        for (int fd : {outFd, errFd}) {
            for (;;) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP)))
                    break;
                const ssize_t n = read(fd, b, sizeof b);
                if (n <= 0)
                    break;
                (fd == outFd ? out : err).append(b, static_cast<size_t>(n));
            }
        }
    }
    bool Ended() {
        if (status >= 0)
            return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = st;
            Drain();
            return true;
        }
        return false;
    }
};

// The folder of the running test program (the build's bin folder).
inline std::string BinDir() {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string s(path, n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.rfind('/'));
}

// A whole file's bytes ("" when it cannot be read).
inline std::string Slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
