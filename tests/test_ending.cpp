// The program as a process under the faults users and session managers bring:
// a unit that floods or falls silent, a quit from outside while a popup or an
// exchange waits, settings and logs that cannot be written, two instances.
#include "proc.h"
#include "ptyline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

long RssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

using Line = PtyLine;

class Ending : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv520-ending.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mkdir((dir_ + "/work").c_str(), 0755);
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        std::ofstream(dir_ + "/config/Torva/KV520.ini") << "COM=1\nHIST=0\nSOUND=0\n";
        mkdir((dir_ + "/run").c_str(), 0700);
    }
    void TearDown() override {
        if (!mounted_.empty())
            std::system(("umount '" + mounted_ + "'").c_str());
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Starts the program on the line as COM1, working in folder (default
    // "work"), with the test's settings and data folders.
    bool Start(Proc &p, const Line &line, const std::string &folder = "work",
               std::vector<std::string> env = {}) {
        env.insert(env.end(),
                   {"QT_QPA_PLATFORM=offscreen", "KV520_COM1=" + line.device,
                    "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_DATA_HOME=" + dir_ + "/data",
                    "XDG_RUNTIME_DIR=" + dir_ + "/run"});
        return p.Start({BinDir() + "/kv520"}, env, dir_ + "/" + folder);
    }
    std::string Log(const std::string &folder = "work") {
        return Slurp(dir_ + "/" + folder + "/hist.dat");
    }
    std::string dir_;
    std::string mounted_;
};

// A unit that sends without end: what the program holds of it stays
// bounded, and it still quits.
TEST_F(Ending, AFloodingUnitLeavesMemoryFlat) {
    Line line;
    ASSERT_GE(line.master, 0);
    fcntl(line.master, F_SETFL, O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::atomic<long long> sent{0};
    std::thread flood([&] {
        std::string chunk(4096, 'x');
        while (!stop) {
            const ssize_t n = write(line.master, chunk.data(), chunk.size());
            if (n > 0)
                sent += n;
            else
                usleep(1000);
        }
    });
    Proc p;
    ASSERT_TRUE(Start(p, line));
    p.Pump(2500);
    const long before = RssKb(p.pid);
    const long long sentBefore = sent;
    p.Pump(3000);
    const long after = RssKb(p.pid);
    stop = true;
    flood.join();
    ASSERT_GT(before, 0);
    // Unbounded, the program took in hundreds of megabytes a second here.
    EXPECT_LT(after - before, 8 * 1024)
        << "RSS grew from " << before << " to " << after << " kB while " << (sent - sentBefore)
        << " bytes were offered";
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(3000)) << "did not quit while flooded";
    EXPECT_EQ(p.ExitCode(), 0);
}

// A quit from outside while the unit is silent: the wait for its answer is
// cut short, and the log and settings are still saved.
TEST_F(Ending, SigtermDuringASilentUnitsWaitEndsAtOnce) {
    Line line;
    Proc p;
    ASSERT_TRUE(Start(p, line));
    ASSERT_TRUE(line.WaitFor("vr\r", 15000)) << "the program never asked the unit";
    p.Signal(SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Wait(10000));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(p.ExitCode(), 0) << p.err;
    // The identify wait is 5 s; cut short, the quit takes a fraction of it.
    EXPECT_LT(took, 2.5);
    EXPECT_NE(Log().find("Program started!"), std::string::npos);
}

// Settings that cannot be written, a popup left open, then SIGTERM: the quit
// does not wait for anyone, the failure is on stderr and in the saved log.
TEST_F(Ending, SigtermWithUnwritableSettingsDoesNotWaitOnTheErrorBox) {
    // A settings file that is a folder: the first-run warning comes up and
    // stays, as if the user had walked away.
    std::system(("rm -f '" + dir_ + "/config/Torva/KV520.ini'").c_str());
    mkdir((dir_ + "/config/Torva/KV520.ini").c_str(), 0755);
    Line line;
    Proc p;
    ASSERT_TRUE(Start(p, line));
    p.Pump(4000);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(5000)) << "the quit waited on a popup";
    EXPECT_EQ(p.ExitCode(), 0);
    EXPECT_NE(p.err.find("Error: Some program information could not be saved."), std::string::npos)
        << p.err;
    EXPECT_NE(Log().find("ERR : Some program information could not be saved."), std::string::npos)
        << Log();
}

// hist.dat a named pipe: the start does not block on it, and the log goes
// to the data folder, with the user told where on stderr.
TEST_F(Ending, ANamedPipeForTheLogNeitherBlocksNorLosesTheLog) {
    ASSERT_EQ(mkfifo((dir_ + "/work/hist.dat").c_str(), 0644), 0);
    Line line;
    Proc p;
    ASSERT_TRUE(Start(p, line));
    ASSERT_TRUE(line.WaitFor("vr\r", 15000)) << "start-up blocked";
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 0);
    const std::string folder = dir_ + "/data/Torva/KV520";
    const size_t at = p.err.find("It was saved to " + folder + "/hist-");
    ASSERT_NE(at, std::string::npos) << p.err;
    const std::string path = p.err.substr(at + 16, p.err.find(" instead.", at) - at - 16);
    const std::string saved = Slurp(path);
    EXPECT_NE(saved.find("Program started!"), std::string::npos) << path;
    EXPECT_NE(saved.find("WARN: The event log hist.dat could not be read"), std::string::npos);
}

// A full disk where the log lives: the earlier log stays whole and this
// run's log goes to the data folder. The disk is a small tmpfs.
TEST_F(Ending, AFullDiskKeepsTheOldLogAndSavesTheRunElsewhere) {
    const std::string work = dir_ + "/work";
    if (std::system(("mount -t tmpfs -o size=16k tmpfs '" + work + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small disk here (not root?)";
    mounted_ = work;
    std::string old;
    for (int i = 0; i < 30; ++i)
        old += "12/13 10:00 \033fgFFFFFFSTAT: earlier line " + std::to_string(i) + "\n";
    std::ofstream(work + "/hist.dat") << old;
    std::system(("dd if=/dev/zero of='" + work + "/filler' bs=1k count=64 2>/dev/null").c_str());

    Line line;
    Proc p;
    ASSERT_TRUE(Start(p, line));
    ASSERT_TRUE(line.WaitFor("vr\r", 15000)) << p.err;
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 0) << p.err;
    EXPECT_EQ(Log(), old);
    EXPECT_NE(p.err.find("Disk is full"), std::string::npos) << p.err;
    const size_t at = p.err.find("It was saved to ");
    ASSERT_NE(at, std::string::npos) << p.err;
    const std::string path = p.err.substr(at + 16, p.err.find(" instead.", at) - at - 16);
    const std::string saved = Slurp(path);
    EXPECT_NE(saved.find("earlier line 29"), std::string::npos);
    EXPECT_NE(saved.find("Program started!"), std::string::npos);
}

// One instance per log folder; a second in another folder runs; a lock
// left by a killed instance does not block the next start.
TEST_F(Ending, OneInstancePerLogFolder) {
    mkdir((dir_ + "/other").c_str(), 0755);
    Line lineA, lineB, lineC;
    Proc a;
    ASSERT_TRUE(Start(a, lineA));
    ASSERT_TRUE(lineA.WaitFor("vr\r", 15000));

    Proc same;
    ASSERT_TRUE(Start(same, lineB));
    ASSERT_TRUE(same.Pump(10000, "already running"));
    EXPECT_NE(same.err.find("event log in " + dir_ + "/work"), std::string::npos) << same.err;
    same.Signal(SIGTERM); // its message box is up
    ASSERT_TRUE(same.Wait(5000));
    EXPECT_NE(same.ExitCode(), 0);
    EXPECT_FALSE(lineB.WaitFor("vr", 200)) << "the refused instance opened the port";

    Proc other;
    ASSERT_TRUE(Start(other, lineB, "other"));
    EXPECT_TRUE(lineB.WaitFor("vr\r", 15000)) << other.err;
    other.Signal(SIGTERM);
    ASSERT_TRUE(other.Wait(5000));

    a.Signal(SIGKILL);
    ASSERT_TRUE(a.Wait(5000));
    Proc next;
    ASSERT_TRUE(Start(next, lineC));
    EXPECT_TRUE(lineC.WaitFor("vr\r", 15000)) << next.err;
    next.Signal(SIGTERM);
    ASSERT_TRUE(next.Wait(5000));
    EXPECT_EQ(next.ExitCode(), 0);
}

} // namespace
