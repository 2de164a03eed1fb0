// The program run as a process, the way users start it: options answered
// without a display, no display at all, and a broken installation.
#include "proc.h"

#include <gtest/gtest.h>

#include <functional>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Writes the bytes exactly as given, creating or truncating the file. The temporary stream closes
// at the end of the statement, so the data is on disk before the next line runs. A file that
// cannot be opened is skipped without any error.
void Spit(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Bare variable names with no "=value", unlike the "DISPLAY=:7391" entry in the display test. Each
// option case starts from this list, so an option that needs a display fails here.
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// One command line, the exit code it must give, the stream to search, and substrings that must all
// appear in that stream.
struct OptionCase {
    std::vector<std::string> args;
    int code;
    const char *stream; // "out" or "err"
    std::vector<std::string> says;
};

// Each case starts a fresh process. Every failure message begins with the case's first argument,
// so the failing row can be told apart. The "-style Fusion --version" row checks that an option
// taking a value, placed first, still lets --version answer.
TEST(ProgramProcess, OptionsAnswerWithoutADisplay) {
    const std::vector<OptionCase> cases = {
        {{"--help"},
         0,
         "out",
         {"Usage: kv520", "--version", "KV520_COMn", "KV520_UPDATE_SERVER", "XDG_CONFIG_HOME",
          "Torva/KV520.ini", "hist.dat"}},
        {{"-h"}, 0, "out", {"Usage: kv520"}},
        {{"--version"}, 0, "out", {"kv520 1.0.3"}},
        {{"-style", "Fusion", "--version"}, 0, "out", {"kv520 1.0.3"}},
        {{"--bogus"}, 2, "err", {"unknown option '--bogus'", "kv520 --help"}},
        {{"stray"}, 2, "err", {"unexpected argument 'stray'"}},
        {{"-style"}, 2, "err", {"missing value for '-style'"}},
    };
    for (const OptionCase &c : cases) {
        // The binary sits in BinDir() beside the tests, and the case's arguments follow it as
        // argv[1..].
        std::vector<std::string> args = {BinDir() + "/kv520"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Proc p;
        ASSERT_TRUE(p.Start(args, kNoDisplay));
        // ASSERT rather than EXPECT: a process still running after 10 s ends the whole test, and
        // the later cases are not run.
        ASSERT_TRUE(p.Wait(10000)) << c.args[0];
        EXPECT_EQ(p.ExitCode(), c.code) << c.args[0];
        const std::string &text = std::string(c.stream) == "out" ? p.out : p.err;
        for (const std::string &s : c.says)
            EXPECT_NE(text.find(s), std::string::npos) << c.args[0] << " lacks " << s << "\n"
                                                       << text;
    }
}

// Runs with no display at all, and with a display name that cannot be opened. Each must fail with
// a single stderr line that starts with "kv520: ", names the cause and mentions xvfb-run.
TEST(ProgramProcess, WithoutADisplayItSaysSoInOneLine) {
    struct {
        std::vector<std::string> env;
        const char *says;
    } cases[] = {
        {kNoDisplay, "no display: set DISPLAY"},
        {{"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY=:7391"},
         "cannot open the display \":7391\""},
    };
    for (const auto &c : cases) {
        Proc p;
        ASSERT_TRUE(p.Start({BinDir() + "/kv520"}, c.env));
        ASSERT_TRUE(p.Wait(10000));
        EXPECT_NE(p.ExitCode(), 0);
        EXPECT_EQ(p.err.find("kv520: "), 0u) << p.err;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("xvfb-run"), std::string::npos) << p.err;
        // The output is one line only when its first newline is its last byte. For example, a
        // 40-byte message ending in '\n' gives find = 39 = size() - 1.
        EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << "more than one line:\n" << p.err;
    }
}

// A copy of the program folder in which one panel file is broken.
class BrokenInstall : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX in tmpl itself, so dir_ takes the name of the directory it
    // created. The mkdir results are not checked.
    void SetUp() override {
        char tmpl[] = "/tmp/kv520-install.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mkdir((dir_ + "/bin").c_str(), 0755);
        mkdir((dir_ + "/work").c_str(), 0755);
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        for (const char *f : {"kv520", "libkv520sound.so", "kv520.uir", "history.uir", "ftp.uir"})
            Copy(BinDir() + "/" + f, dir_ + "/bin/" + f);
        // Copy writes through an ofstream, which does not carry the execute bit across, so the
        // copied binary is made runnable here.
        chmod((dir_ + "/bin/kv520").c_str(), 0755);
        // Known contents, so the test can prove that a failed start leaves both files unchanged
        // byte for byte.
        Spit(dir_ + "/config/Torva/KV520.ini", kSettings);
        Spit(dir_ + "/work/hist.dat", kLog);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Reads the whole file into memory and writes it out again. File modes are not copied.
    static void Copy(const std::string &from, const std::string &to) { Spit(to, Slurp(from)); }
    const std::string kSettings = "COM=2\nHIST=0\nSOUND=0\n";
    const std::string kLog = "an earlier run's line\n";
    std::string dir_;
};

TEST_F(BrokenInstall, NamesTheFileAndTheFaultAndTouchesNothing) {
    const std::string good = Slurp(BinDir() + "/kv520.uir");
    // Over 1000 bytes, so the "half" and "100 bytes short" cuts are both non-empty and differ from
    // each other.
    ASSERT_GT(good.size(), 1000u);
    struct Case {
        const char *file;
        std::function<void(const std::string &)> breakIt;
        const char *fault;
    };
    const std::vector<Case> cases = {
        {"kv520.uir", [](const std::string &p) { unlink(p.c_str()); }, "not found"},
        {"kv520.uir", [](const std::string &p) { Spit(p, ""); }, "is empty"},
        {"kv520.uir", [&](const std::string &p) { Spit(p, good.substr(0, good.size() / 2)); },
         "is truncated or damaged"},
        {"kv520.uir", [&](const std::string &p) { Spit(p, good.substr(0, good.size() - 100)); },
         "is truncated or damaged"},
        {"kv520.uir", [](const std::string &p) { Spit(p, "<RCC>not a bundle</RCC>\n"); },
         "is not a resource bundle"},
        {"kv520.uir",
         [](const std::string &p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0755);
         },
         "is not a file"},
        {"history.uir", [](const std::string &p) { Spit(p, ""); }, "is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.fault);
        const std::string path = dir_ + "/bin/" + c.file;
        // rm -rf rather than Copy alone: the "is not a file" case leaves a directory at this path,
        // and Spit cannot write over a directory.
        std::system(("rm -rf '" + path + "'").c_str());
        Copy(BinDir() + "/" + c.file, path);
        c.breakIt(path);

        Proc p;
        ASSERT_TRUE(p.Start({dir_ + "/bin/kv520"},
                            {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + dir_ + "/config"},
                            dir_ + "/work"));
        // The message box waits for the user; stderr has the text already.
        ASSERT_TRUE(p.Pump(15000, "Reinstall")) << p.err;
        EXPECT_NE(p.err.find(c.file), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(c.fault), std::string::npos) << p.err;
        // The box never closes by itself, so SIGTERM ends the run, and the exit code must still be
        // nonzero.
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(5000));
        EXPECT_NE(p.ExitCode(), 0);
        EXPECT_EQ(Slurp(dir_ + "/config/Torva/KV520.ini"), kSettings);
        EXPECT_EQ(Slurp(dir_ + "/work/hist.dat"), kLog);

        // Puts back a good copy, so the next case finds only its own broken file.
        std::system(("rm -rf '" + path + "'").c_str());
        Copy(BinDir() + "/" + c.file, path);
    }
}

} // namespace
