// A private PostgreSQL server for a test: a cluster in a temporary folder,
// listening on a Unix socket in that folder (and, when asked, on a loopback
// TCP port), stopped and removed at the end. initdb and pg_ctl refuse to run as root, so under root
// they run as the user nobody (setpriv), who owns the folder.
#pragma once

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class PgServer {
  public:
    static constexpr const char *kBin = "/usr/lib/postgresql/15/bin";
    ~PgServer() { Destroy(); }

    // Before Create: listen on 127.0.0.1:port too (the socket takes the
    // same port number in its name).
    void ListenOnLoopback(int port) { port_ = port; }

    // Creates the cluster and a database "kv520" owned by the user "kv520";
    // false (Error() says why) when it cannot.
    bool Create() {
        char tmpl[] = "/tmp/kv520pg.XXXXXX";
        if (!mkdtemp(tmpl)) {
            error_ = "no temporary folder";
            return false;
        }
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        if (getuid() == 0) {
            const passwd *pw = getpwnam("nobody");
            if (!pw || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                error_ = "cannot give the folder to the user nobody";
                return false;
            }
            as_ = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
        }
        if (!Sh(as_ + kBin + "/initdb -D " + dir_ + "/data -A trust -U kv520 -N --no-instructions" +
                " >" + dir_ + "/initdb.log 2>&1")) {
            error_ = "initdb failed: " + Log("initdb.log");
            return false;
        }
        if (!Start())
            return false;
        if (!Sh(std::string(kBin) + "/createdb -h " + dir_ + " -p " + Port() + " -U kv520 kv520")) {
            error_ = "createdb failed";
            return false;
        }
        return true;
    }
    bool Start() {
        bool ok =
            Sh(as_ + kBin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -s" +
               " -o \"-k " + dir_ + " -c listen_addresses='" + (port_ != 5432 ? "127.0.0.1" : "") +
               "' -p " + Port() + " -c fsync=off\" start");
        if (!ok)
            error_ = "the test server did not start: " + Log("server.log");
        return ok;
    }
    bool Stop() { return Sh(as_ + kBin + "/pg_ctl -D " + dir_ + "/data -w -s -m fast stop"); }
    void Destroy() {
        if (dir_.empty())
            return;
        Stop();
        Sh("rm -rf '" + dir_ + "'");
        dir_.clear();
    }
    // The register's address of this server: the socket folder, %2F-encoded.
    std::string Url() const {
        std::string host;
        for (char c : dir_)
            host += c == '/' ? std::string("%2F") : std::string(1, c);
        return "postgresql://kv520@" + host + (port_ != 5432 ? ":" + Port() : "") + "/kv520";
    }
    // The address over TCP, after ListenOnLoopback.
    std::string TcpUrl() const { return "postgresql://kv520@127.0.0.1:" + Port() + "/kv520"; }
    // Runs SQL with psql; its unaligned output.
    std::string Sql(const std::string &sql) const {
        std::string out;
        std::string cmd = std::string(kBin) + "/psql -X -h " + dir_ + " -p " + Port() +
                          " -U kv520 -d kv520 -At -F '|' -c \"" + sql + "\" 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
    const std::string &Dir() const { return dir_; }
    const std::string &Error() const { return error_; }

  private:
    bool Sh(const std::string &cmd) const {
        std::string full = "cd '" + dir_ + "' && " + cmd;
        return std::system(full.c_str()) == 0;
    }
    std::string Log(const char *name) const {
        std::string out, cmd = "cat '" + dir_ + "/" + name + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
    std::string Port() const { return std::to_string(port_); }
    std::string dir_, as_, error_;
    int port_ = 5432;
};
