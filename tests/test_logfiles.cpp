// The event log's file and the one-instance lock, as a user finds them on a
// shared machine: modes and owners kept, links of strangers never followed,
// a read-only folder, another user's files, two users on one folder. Each
// case runs the real program as a process in a temporary folder.
//
// Run as root, the program runs as "nobody" (setpriv) wherever a stranger is
// needed, and root plays the stranger; cases that need a stranger or another
// owner are skipped otherwise.
#include "proc.h"
#include "ptyline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace {

const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

bool IsRoot() {
    return geteuid() == 0;
}

using Line = PtyLine;

struct stat StatOf(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

const char kOld[] = "12/13 10:00 \033fgFFFFFFSTAT: an earlier run's line\n";

class LogFiles : public ::testing::Test {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/kv520-logfiles.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char *d : {"/work", "/config", "/config/Torva", "/data"})
            mkdir((dir_ + d).c_str(), 0755);
        mkdir((dir_ + "/run").c_str(), 0700);
        std::ofstream(dir_ + "/config/Torva/KV520.ini") << "COM=1\nHIST=0\nSOUND=0\n";
        work_ = dir_ + "/work";
    }
    void TearDown() override {
        if (!mounted_.empty())
            std::system(("umount '" + mounted_ + "'").c_str());
        std::system(("chmod -R u+w '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str());
    }

    // The program runs as nobody (when the test is root) rather than as the
    // test: then root is a stranger to it.
    void RunAsNobody() {
        if (!IsRoot())
            return;
        asNobody_ = true;
        std::system(("chown -R nobody:nogroup '" + dir_ + "'").c_str());
    }
    // Makes a file or folder the program's user's.
    void Own(const std::string &path) {
        if (asNobody_)
            lchown(path.c_str(), kNobody, kNogroup);
    }
    void Write(const std::string &path, const std::string &content, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        Own(path);
    }
    void Link(const std::string &to, const std::string &at) {
        ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
        Own(at);
    }

    bool Start(Proc &p, const Line &line, std::vector<std::string> env = {}) {
        if (asNobody_)
            chown(line.device.c_str(), kNobody, static_cast<gid_t>(-1));
        env.insert(env.begin(),
                   {"QT_QPA_PLATFORM=offscreen", "KV520_COM1=" + line.device,
                    "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_DATA_HOME=" + dir_ + "/data",
                    "XDG_RUNTIME_DIR=" + dir_ + "/run"});
        std::vector<std::string> args;
        if (asNobody_)
            args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        args.push_back(BinDir() + "/kv520");
        return p.Start(args, env, work_);
    }
    // Starts the program, lets it reach its unit, then quits it as a session
    // would; the exit code is checked.
    void RunOnce(Proc &p, std::vector<std::string> env = {}) {
        Line line;
        ASSERT_TRUE(Start(p, line, env));
        ASSERT_TRUE(line.WaitFor("vr\r", 40000, &p)) << p.err;
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(5000));
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
    }
    // The file the program named as the fallback ("" when it named none).
    static std::string Fallback(const Proc &p) {
        const size_t at = p.err.find("It was saved to ");
        if (at == std::string::npos)
            return "";
        return p.err.substr(at + 16, p.err.find(" instead.", at) - at - 16);
    }
    // The run-time folder's lock for the work folder.
    std::string LockName() const {
        const struct stat st = StatOf(work_);
        char name[128];
        snprintf(name, sizeof name, "/run/kv520-log-%llx-%llx.lock",
                 static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino));
        return dir_ + name;
    }
    std::string dir_, work_, mounted_;
    bool asNobody_ = false;
};

// The log's mode, owner and group after a run are those it had before.
struct RightsCase {
    const char *name;
    mode_t mode;
    bool otherOwner; // nobody:nogroup, which only root may give the new file
};
const RightsCase kRights[] = {
    {"Mode0600", 0600, false},
    {"Mode0640", 0640, false},
    {"Mode0604", 0604, false},
    {"Mode0640OwnedByNobody", 0640, true},
};

void PrintTo(const RightsCase &c, std::ostream *os) {
    *os << c.name;
}

class LogRights : public LogFiles, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(LogRights, AreKeptAfterARun) {
    const RightsCase &c = GetParam();
    if (c.otherOwner && !IsRoot())
        GTEST_SKIP() << "giving the log another owner needs root";
    const std::string log = work_ + "/hist.dat";
    Write(log, kOld, c.mode);
    if (c.otherOwner) {
        ASSERT_EQ(chown(log.c_str(), kNobody, kNogroup), 0);
    }
    const struct stat before = StatOf(log);
    Proc p;
    RunOnce(p);
    const struct stat after = StatOf(log);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    const std::string saved = Slurp(log);
    EXPECT_EQ(saved.rfind(kOld, 0), 0u) << saved;
    EXPECT_NE(saved.find("STAT: Program started!"), std::string::npos) << saved;
    EXPECT_EQ(p.err.find("could not be saved"), std::string::npos) << p.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRights, ::testing::ValuesIn(kRights),
                         [](const ::testing::TestParamInfo<RightsCase> &i) {
                             return i.param.name;
                         });

// Names in the log's folder or the run-time folder that someone planted.
struct WayCase {
    const char *name;
    bool needsStranger;
    std::function<void(LogFiles &)> plant;
    // "" when the start goes ahead; otherwise what the refusal says.
    const char *refusal;
    // Where the log of the run goes: "hist.dat", "target" (the file that
    // hist.dat links to) or "fallback".
    const char *savedTo;
    // What must hold afterwards beyond that.
    std::function<void(LogFiles &, const Proc &)> check;
};

// Written by root, the stranger, but open for the program to write.
std::string StrangersFile(const std::string &path) {
    std::ofstream(path) << "the stranger's content";
    chmod(path.c_str(), 0666);
    return path;
}

const WayCase kWays[] = {
    {"TemporaryNameLinksToTheUsersFile", false,
     [](LogFiles &f) {
         auto &a = f;
         a.Write(a.work_ + "/hist.dat", kOld);
         a.Write(a.dir_ + "/victim", "precious");
         for (const char *n : {"/hist.dat.new", "/.hist.dat.new", "/hist.dat.tmp"})
             a.Link(a.dir_ + "/victim", a.work_ + n);
     },
     "", "hist.dat",
     [](LogFiles &f, const Proc &) {
         auto &a = f;
         EXPECT_EQ(Slurp(a.dir_ + "/victim"), "precious");
         EXPECT_TRUE(S_ISLNK(StatOf(a.work_ + "/hist.dat.new").st_mode));
     }},
    {"OldLockNameIsALink", false,
     [](LogFiles &f) {
         auto &a = f;
         a.Link(a.dir_ + "/made-by-lock", a.work_ + "/.hist.lock");
     },
     "", "hist.dat",
     [](LogFiles &f, const Proc &) {
         auto &a = f;
         EXPECT_FALSE(Exists(a.dir_ + "/made-by-lock"));
     }},
    {"StrangersOldLockFile", true,
     [](LogFiles &f) {
         auto &a = f;
         std::ofstream(a.work_ + "/.hist.lock") << "";
         chmod((a.work_ + "/.hist.lock").c_str(), 0644);
     },
     "", "hist.dat", nullptr},
    {"LockInTheRunTimeFolderIsALink", false,
     [](LogFiles &f) {
         auto &a = f;
         a.Link(a.dir_ + "/made-by-lock", a.LockName());
     },
     "the lock on its event log folder", nullptr,
     [](LogFiles &f, const Proc &p) {
         auto &a = f;
         EXPECT_FALSE(Exists(a.dir_ + "/made-by-lock"));
         EXPECT_NE(p.err.find(a.work_), std::string::npos) << p.err;
         EXPECT_NE(p.err.find("is a link"), std::string::npos) << p.err;
     }},
    {"LockInTheRunTimeFolderIsAStrangersFile", true,
     [](LogFiles &f) { StrangersFile(f.LockName()); }, "the lock on its event log folder", nullptr,
     [](LogFiles &, const Proc &p) {
         EXPECT_NE(p.err.find("belongs to another user"), std::string::npos) << p.err;
     }},
    {"UsersOwnLinkToTheUsersOwnFile", false,
     [](LogFiles &f) {
         auto &a = f;
         a.Write(a.dir_ + "/real.dat", kOld, 0640);
         a.Link(a.dir_ + "/real.dat", a.work_ + "/hist.dat");
     },
     "", "target",
     [](LogFiles &f, const Proc &) {
         auto &a = f;
         EXPECT_EQ(StatOf(a.dir_ + "/real.dat").st_mode & 07777, 0640u);
     }},
    {"LinkThatAStrangerOwns", true,
     [](LogFiles &f) {
         auto &a = f;
         a.Write(a.dir_ + "/real.dat", "precious");
         ASSERT_EQ(symlink((a.dir_ + "/real.dat").c_str(), (a.work_ + "/hist.dat").c_str()), 0);
     },
     "", "fallback",
     [](LogFiles &f, const Proc &p) {
         auto &a = f;
         EXPECT_EQ(Slurp(a.dir_ + "/real.dat"), "precious");
         EXPECT_NE(p.err.find("it is a link that another user owns"), std::string::npos) << p.err;
     }},
    {"LinkToAStrangersFile", true,
     [](LogFiles &f) {
         auto &a = f;
         a.Link(StrangersFile(a.dir_ + "/strangers.dat"), a.work_ + "/hist.dat");
     },
     "", "fallback",
     [](LogFiles &f, const Proc &p) {
         auto &a = f;
         EXPECT_EQ(Slurp(a.dir_ + "/strangers.dat"), "the stranger's content");
         EXPECT_NE(p.err.find("it is a link to a file that another user owns"), std::string::npos)
             << p.err;
     }},
    {"DanglingLink", false,
     [](LogFiles &f) {
         auto &a = f;
         a.Link(a.dir_ + "/made-by-log", a.work_ + "/hist.dat");
     },
     "", "fallback",
     [](LogFiles &f, const Proc &p) {
         auto &a = f;
         EXPECT_FALSE(Exists(a.dir_ + "/made-by-log"));
         EXPECT_NE(p.err.find("it is a link to a missing file"), std::string::npos) << p.err;
     }},
};

void PrintTo(const WayCase &c, std::ostream *os) {
    *os << c.name;
}

class NamesInTheWay : public LogFiles, public ::testing::WithParamInterface<WayCase> {};

TEST_P(NamesInTheWay, AreNeverFollowed) {
    const WayCase &c = GetParam();
    if (c.needsStranger && !IsRoot())
        GTEST_SKIP() << "a stranger's files need root to make (the program then runs as nobody)";
    RunAsNobody();
    c.plant(*this);
    if (HasFatalFailure())
        return;
    const struct stat histBefore = StatOf(work_ + "/hist.dat");
    Proc p;
    if (c.refusal[0] != '\0') {
        Line line;
        ASSERT_TRUE(Start(p, line));
        ASSERT_TRUE(p.Pump(10000, c.refusal)) << p.err;
        p.Signal(SIGTERM); // its message box is up
        ASSERT_TRUE(p.Wait(5000));
        EXPECT_NE(p.ExitCode(), 0);
        EXPECT_FALSE(line.WaitFor("vr", 200)) << "the refused program went on";
    } else {
        RunOnce(p);
        const std::string where = c.savedTo;
        if (where == "fallback") {
            ASSERT_NE(Fallback(p), "") << p.err;
            EXPECT_NE(Slurp(Fallback(p)).find("STAT: Program started!"), std::string::npos);
            // hist.dat is the very link it was.
            const struct stat after = StatOf(work_ + "/hist.dat");
            EXPECT_TRUE(S_ISLNK(after.st_mode));
            EXPECT_EQ(after.st_ino, histBefore.st_ino);
        } else {
            EXPECT_EQ(Fallback(p), "") << p.err;
            const std::string saved =
                Slurp(where == "target" ? dir_ + "/real.dat" : work_ + "/hist.dat");
            EXPECT_NE(saved.find("STAT: Program started!"), std::string::npos) << saved;
            if (histBefore.st_mode != 0) {
                EXPECT_EQ(saved.rfind(kOld, 0), 0u) << saved;
            }
            EXPECT_EQ(S_ISLNK(StatOf(work_ + "/hist.dat").st_mode), where == "target");
        }
    }
    if (c.check)
        c.check(*this, p);
}

INSTANTIATE_TEST_SUITE_P(Cases, NamesInTheWay, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<WayCase> &i) { return i.param.name; });

// A read-only folder with a log the user may write: the log is written in
// place (the same file, its old lines kept), and the lock, which needs no
// write access to the folder, still keeps a second instance out.
TEST_F(LogFiles, AReadOnlyFolderWithAWritableLogIsUpdatedInPlaceAndLocked) {
    RunAsNobody();
    const std::string log = work_ + "/hist.dat";
    Write(log, kOld, 0640);
    ASSERT_EQ(chmod(work_.c_str(), 0555), 0);
    const struct stat before = StatOf(log);

    Line lineA, lineB;
    Proc a, second;
    ASSERT_TRUE(Start(a, lineA));
    ASSERT_TRUE(lineA.WaitFor("vr\r", 40000, &a)) << a.err;
    ASSERT_TRUE(Start(second, lineB));
    ASSERT_TRUE(second.Pump(10000, "already running")) << second.err;
    EXPECT_NE(second.err.find("event log in " + work_), std::string::npos) << second.err;
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.Wait(5000));
    EXPECT_NE(second.ExitCode(), 0);
    EXPECT_FALSE(lineB.WaitFor("vr", 200)) << "the refused instance opened the port";

    a.Signal(SIGTERM);
    ASSERT_TRUE(a.Wait(5000));
    EXPECT_EQ(a.ExitCode(), 0) << a.err;
    EXPECT_EQ(a.err.find("could not be saved"), std::string::npos) << a.err;
    const struct stat after = StatOf(log);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    const std::string saved = Slurp(log);
    EXPECT_EQ(saved.rfind(kOld, 0), 0u) << saved;
    EXPECT_NE(saved.find("STAT: Program started!"), std::string::npos) << saved;
}

// The same, on a disk that fills while the log is written in place: the
// whole log, the earlier runs' lines and this run's, goes to the fallback.
TEST_F(LogFiles, AFailedWriteInPlaceSendsTheWholeLogElsewhere) {
    if (!IsRoot() ||
        std::system(("mount -t tmpfs -o size=16k tmpfs '" + work_ + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root: a small disk (tmpfs) and a user for whom the folder is "
                        "read-only";
    mounted_ = work_;
    RunAsNobody();
    // Earlier lines that fill one block whole, so that any more need another.
    std::string old;
    for (int i = 0; old.size() < 4000; ++i)
        old += "12/13 10:00 \033fgFFFFFFSTAT: earlier line " + std::to_string(i) + "\n";
    Write(work_ + "/hist.dat", old);
    std::system(("dd if=/dev/zero of='" + work_ + "/filler' bs=1k count=64 2>/dev/null").c_str());
    ASSERT_EQ(chmod(work_.c_str(), 0555), 0);
    Proc p;
    RunOnce(p);
    EXPECT_NE(p.err.find("Disk is full"), std::string::npos) << p.err;
    ASSERT_NE(Fallback(p), "") << p.err;
    const std::string saved = Slurp(Fallback(p));
    EXPECT_EQ(saved.rfind(old, 0), 0u) << saved;
    EXPECT_NE(saved.find("STAT: Program started!"), std::string::npos) << saved;
}

// Two users' instances on one shared folder: the lock cannot keep them
// apart, so a save never writes over a hist.dat that changed after it was
// loaded; that run's whole log goes to the fallback and the user is told.
TEST_F(LogFiles, ALogChangedByAnotherWriterIsNotOverwritten) {
    const std::string log = work_ + "/hist.dat";
    Write(log, kOld);
    Line line;
    Proc p;
    ASSERT_TRUE(Start(p, line));
    ASSERT_TRUE(line.WaitFor("vr\r", 40000, &p)) << p.err;
    // The other user's instance quits first and saves its log.
    const std::string theirs = std::string(kOld) + "12/13 11:00 \033fgFFFFFFSTAT: their line\n";
    Write(work_ + "/theirs", theirs);
    ASSERT_EQ(rename((work_ + "/theirs").c_str(), log.c_str()), 0);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 0) << p.err;
    EXPECT_EQ(Slurp(log), theirs);
    EXPECT_NE(p.err.find("another program changed it after this one loaded it"), std::string::npos)
        << p.err;
    ASSERT_NE(Fallback(p), "") << p.err;
    const std::string saved = Slurp(Fallback(p));
    EXPECT_EQ(saved.rfind(kOld, 0), 0u) << saved;
    EXPECT_NE(saved.find("STAT: Program started!"), std::string::npos) << saved;
}

// The same with two real users: root's instance and nobody's share a folder
// that both may write. Each user has a lock of their own, so both run; the
// first to quit updates hist.dat, the second finds it changed and keeps its
// whole log in its own data folder.
TEST_F(LogFiles, TwoUsersOnOneFolderBothKeepTheirLines) {
    if (!IsRoot())
        GTEST_SKIP() << "a second user needs root (the second instance runs as nobody)";
    ASSERT_EQ(chmod(work_.c_str(), 0777), 0);
    const std::string log = work_ + "/hist.dat";
    Write(log, kOld, 0666);
    for (const char *d : {"/config-n", "/config-n/Torva", "/data-n"}) {
        mkdir((dir_ + d).c_str(), 0755);
        chown((dir_ + d).c_str(), kNobody, kNogroup);
    }
    mkdir((dir_ + "/run-n").c_str(), 0700);
    chown((dir_ + "/run-n").c_str(), kNobody, kNogroup);
    std::ofstream(dir_ + "/config-n/Torva/KV520.ini") << "COM=1\nHIST=0\nSOUND=0\n";
    chown((dir_ + "/config-n/Torva/KV520.ini").c_str(), kNobody, kNogroup);
    chown(dir_.c_str(), kNobody, kNogroup); // so that nobody may reach the folders

    Line lineRoot, lineNobody;
    Proc byRoot, byNobody;
    ASSERT_TRUE(Start(byRoot, lineRoot));
    ASSERT_TRUE(lineRoot.WaitFor("vr\r", 40000, &byRoot)) << byRoot.err;
    asNobody_ = true;
    ASSERT_TRUE(Start(byNobody, lineNobody,
                      {"XDG_CONFIG_HOME=" + dir_ + "/config-n", "XDG_DATA_HOME=" + dir_ + "/data-n",
                       "XDG_RUNTIME_DIR=" + dir_ + "/run-n"}));
    ASSERT_TRUE(lineNobody.WaitFor("vr\r", 40000, &byNobody)) << byNobody.err;

    byRoot.Signal(SIGTERM);
    ASSERT_TRUE(byRoot.Wait(5000));
    EXPECT_EQ(byRoot.ExitCode(), 0) << byRoot.err;
    const std::string rootsLog = Slurp(log);
    EXPECT_EQ(rootsLog.rfind(kOld, 0), 0u) << rootsLog;
    EXPECT_NE(rootsLog.find("STAT: Program started!"), std::string::npos) << rootsLog;

    byNobody.Signal(SIGTERM);
    ASSERT_TRUE(byNobody.Wait(5000));
    EXPECT_EQ(byNobody.ExitCode(), 0) << byNobody.err;
    EXPECT_EQ(Slurp(log), rootsLog) << "the second save wrote over the first";
    EXPECT_NE(byNobody.err.find("another program changed it"), std::string::npos) << byNobody.err;
    const std::string fallback = Fallback(byNobody);
    EXPECT_EQ(fallback.rfind(dir_ + "/data-n/", 0), 0u) << byNobody.err;
    const std::string nobodysLog = Slurp(fallback);
    EXPECT_EQ(nobodysLog.rfind(kOld, 0), 0u) << nobodysLog;
    EXPECT_NE(nobodysLog.find("STAT: Program started!"), std::string::npos) << nobodysLog;
}

// Without $XDG_RUNTIME_DIR the lock goes to a private folder in /tmp. A
// stranger who took that folder's name first neither blocks the start nor
// lets a second instance of the user in.
TEST_F(LogFiles, AStrangersFolderInTmpCannotBlockTheStart) {
    if (!IsRoot())
        GTEST_SKIP() << "a stranger's folder needs root to make (the program then runs as nobody)";
    RunAsNobody();
    const std::string tmp = dir_ + "/tmp";
    mkdir(tmp.c_str(), 01777);
    chmod(tmp.c_str(), 01777);
    const std::string taken = tmp + "/kv520-" + std::to_string(kNobody);
    mkdir(taken.c_str(), 0700); // root's: a stranger's to the program
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR", "TMPDIR=" + tmp};

    Line lineA, lineB;
    Proc a, second;
    ASSERT_TRUE(Start(a, lineA, env));
    ASSERT_TRUE(lineA.WaitFor("vr\r", 40000, &a)) << a.err;
    ASSERT_TRUE(Start(second, lineB, env));
    ASSERT_TRUE(second.Pump(10000, "already running")) << second.err;
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.Wait(5000));
    a.Signal(SIGTERM);
    ASSERT_TRUE(a.Wait(5000));
    EXPECT_EQ(a.ExitCode(), 0) << a.err;
    const struct stat used = StatOf(taken + ".1");
    EXPECT_TRUE(S_ISDIR(used.st_mode));
    EXPECT_EQ(used.st_uid, kNobody);
    EXPECT_EQ(used.st_mode & 0777, 0700u);
}

} // namespace
