// A real FTP server for tests: tests/support/ftpserver.py (pyftpdlib) run by
// Debian's /usr/bin/python3 on 127.0.0.1 at a free port, anonymous, serving
// a directory read-only and logging every connection and command.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// Faults the server shows on demand.
struct FtpServerOptions {
    std::string listing; // file whose bytes answer LIST
    bool refuseRetr = false;
    long dropAfter = -1;  // bytes of a retrieval sent before the server dies
    long stallAfter = -1; // bytes of an archive sent before the server holds still
};

class FtpServer {
  public:
    using Options = FtpServerOptions;

    ~FtpServer() { Stop(); }

    // Starts the server on `root`; `work` holds its port file and log.
    // Returns false (with a test failure) when it did not come up.
    bool Start(const std::string &root, const std::string &work, const Options &opt = Options()) {
        std::string script = std::string(KV520_SOURCE_DIR) + "/tests/support/ftpserver.py";
        portFile_ = work + "/ftp.port";
        log_ = work + "/ftp.log";
        std::string out = work + "/ftp.out";
        unlink(portFile_.c_str());
        std::vector<std::string> args = {"/usr/bin/python3", script,    "--root", root,
                                         "--port-file",      portFile_, "--log",  log_};
        if (!opt.listing.empty()) {
            args.push_back("--listing");
            args.push_back(opt.listing);
        }
        if (opt.refuseRetr)
            args.push_back("--refuse-retr");
        if (opt.stallAfter >= 0) {
            args.push_back("--stall-after");
            args.push_back(std::to_string(opt.stallAfter));
        }
        if (opt.dropAfter >= 0) {
            args.push_back("--drop-after");
            args.push_back(std::to_string(opt.dropAfter));
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start the FTP server: " << rc;
            pid_ = -1;
            return false;
        }
        // Wait for the server to listen (it writes its port then).
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(portFile_);
            if (in >> port_)
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the FTP server did not come up: " << Slurp(out);
        Stop();
        return false;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    int Port() const { return port_; }
    // "127.0.0.1:<port>" as KV520_UPDATE_SERVER or the Update/Server setting.
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every connection ("CONNECT") and command line the server received.
    std::string Log() const { return Slurp(log_); }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Log());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static std::string Slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // A port on 127.0.0.1 where nothing listens (taken, then released).
    static int UnusedPort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        return port;
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string portFile_, log_;
};

// The product directory of the update server, below a server root.
inline const char *kProductDir = "public/VIZAROROVIDIvoro/products/KV520";

// Creates <root>/public/VIZAROROVIDIvoro/products/KV520 and returns it.
inline std::string MakeProductDir(const std::string &root) {
    std::string dir = root;
    mkdir(dir.c_str(), 0755);
    std::istringstream parts(kProductDir);
    for (std::string part; std::getline(parts, part, '/');) {
        dir += "/" + part;
        mkdir(dir.c_str(), 0755);
    }
    return dir;
}

// Bytes that change under any text-mode conversion (CR, LF, NUL, high bytes).
inline std::string ArchiveBytes(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(i % 97 == 0 ? '\n' : (i % 89 == 0 ? '\r' : (x >> 16)));
    }
    return s;
}

inline void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}
