/*
 * Gives each test a fresh temporary folder as working directory and settings home, clears port and
 * server variables inherited from the shell, and starts the run-time once per process; TearDown
 * deletes the folders again, keeping the test folder when the test failed. The locale helpers
 * compile a locale into a folder under /tmp and reach it through LOCPATH. RunUntil turns the event
 * loop while a test waits on a condition, and EventLogLines reads the history list that the
 * fixtures load into historyHandle.
 */
#include "testenv.h"

#include <QLocale>
#include <clocale>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "app/callbacks.h"
#include "app/kv520.h"
#include "platform/rs232.h"
#include "platform/testapi.h"
#include "platform/userint.h"
#include "sim.h"
#include "ui_ids.h"

#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

extern char **environ;

void StartRuntimeForTests() {
    // The flag is set before InitCVIRTE runs, so a failed start aborts the process instead of
    // being tried again by the next test.
    static bool started = false;
    if (started)
        return;
    started = true;
    // Static, so the argument vector outlives this call.
    static char arg0[] = "kv520-test";
    static char *argv[] = {arg0, nullptr};
    // The 0 keeps a value already set, such as the xcb platform that StartPrivateXvfb sets before
    // the first set-up.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("KV520_TEST_SOURCE_DIR", KV520_SOURCE_DIR, 0);
    // A return of 0 means the run-time did not start; no test could run, so the process stops.
    if (InitCVIRTE(nullptr, argv, nullptr) == 0)
        std::abort();
    RegisterProgramCallbacks();
    TestUsePopupScript(true);
    // With a factor of 0.01, a scripted delay runs at a hundredth of its length.
    TestSetDelayScale(0.01);
}

void TestEnv::SetUp() {
    char tmpl[] = "/tmp/kv520test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created folder's name afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Relative file names used by the program then land in this test's folder.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    // The instance lock's private folder, apart from the test's files.
    char run[] = "/tmp/kv520run.XXXXXX";
    ASSERT_NE(mkdtemp(run), nullptr);
    runDir_ = run;
    setenv("XDG_RUNTIME_DIR", runDir_.c_str(), 1);
    // Port mappings of the developer's shell must not leak into tests.
    for (int n = 1; n <= 64; ++n)
        unsetenv(("KV520_COM" + std::to_string(n)).c_str());
    // Values from the shell could otherwise steer update checks, registration or the dev folder.
    unsetenv("KV520_UPDATE_SERVER");
    unsetenv("KV520_REGISTER");
    unsetenv("KV520_DEV_DIR");
    // Runs after the variables above, so the first test's start of the run-time sees this test's
    // environment.
    StartRuntimeForTests();
    TestClearPopups();
}

void TestEnv::TearDown() {
    if (!runDir_.empty())
        std::system(("rm -rf '" + runDir_ + "'").c_str());
    // A failed test keeps its folder for inspection; the runtime folder is removed either way.
    if (!dir_.empty() && !HasFailure()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
    }
}

std::string TestEnv::Path(const std::string &name) const {
    return dir_ + "/" + name;
}

void TestEnv::WriteFile(const std::string &name, const std::string &content) const {
    std::ofstream out(Path(name), std::ios::binary);
    out << content;
}

std::string TestEnv::ReadFile(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void StopSimulatedUnit(Sim *&sim, int port) {
    CloseCom(port);
    // CloseCom runs even when there is no simulated unit.
    if (sim)
        SimStop(sim);
    sim = nullptr;
}

std::string CompileTestLocale(const std::string &name) {
    const std::string dir = "/tmp/kv520-test-locales";
    // The LC_NUMERIC file marks a compiled locale, so localedef runs once; the folder stays in
    // /tmp for later runs.
    if (access((dir + "/" + name + "/LC_NUMERIC").c_str(), R_OK) != 0) {
        mkdir(dir.c_str(), 0755);
        // The part before the first dot, e.g. "de_DE.UTF-8" gives "de_DE".
        const std::string source = name.substr(0, name.find('.'));
        // The command counts as a success when localedef fails yet the LC_NUMERIC file exists.
        const std::string cmd = "localedef -c -i " + source + " -f UTF-8 '" + dir + "/" + name +
                                "' >/dev/null 2>&1 || [ -e '" + dir + "/" + name + "/LC_NUMERIC' ]";
        if (std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "could not compile the " << name
                          << " locale (scripts/setup installs the locales package)";
            return "";
        }
    }
    return dir;
}

std::string DecimalPointOf(const std::string &locpath, const std::string &name) {
    // An empty saved path means LOCPATH was unset, and it is unset again at the end.
    const std::string oldPath = getenv("LOCPATH") ? getenv("LOCPATH") : "";
    const std::string oldLocale = setlocale(LC_NUMERIC, nullptr);
    setenv("LOCPATH", locpath.c_str(), 1);
    std::string point;
    if (setlocale(LC_NUMERIC, name.c_str())) {
        char probe[16];
        snprintf(probe, sizeof probe, "%.1f", 1.5);
        // "%.1f" of 1.5 prints "1.5" or "1,5"; the character at index 1 is the decimal separator.
        point = std::string(probe).substr(1, 1);
    }
    setlocale(LC_NUMERIC, oldLocale.c_str());
    if (oldPath.empty())
        unsetenv("LOCPATH");
    else
        setenv("LOCPATH", oldPath.c_str(), 1);
    return point;
}

bool UseDecimalCommaLocale() {
    const std::string name = "de_DE.UTF-8";
    const std::string dir = CompileTestLocale(name);
    if (dir.empty())
        return false;
    // Set in the environment too, so processes started later inherit the locale.
    setenv("LOCPATH", dir.c_str(), 1);
    setenv("LANG", name.c_str(), 1);
    setenv("LC_ALL", name.c_str(), 1);
    if (!setlocale(LC_ALL, name.c_str())) {
        ADD_FAILURE() << "setlocale(" << name << ") failed";
        return false;
    }
    // setlocale changes only the C library's formatting; QLocale objects made afterwards use
    // German formatting as well.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    // Records a failure, while the return value lets the caller stop early.
    EXPECT_STREQ(probe, "1,5") << "the locale has no decimal comma";
    return std::string(probe) == "1,5";
}

bool RunUntil(const std::function<bool()> &done, int boundMs) {
    QElapsedTimer t;
    t.start();
    // The condition is checked before each round of events, so one that already holds returns true
    // without running the loop.
    while (!done()) {
        if (t.elapsed() > boundMs)
            return false;
        ProcessSystemEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> EventLogLines() {
    std::vector<std::string> lines;
    // Stays 0 when the count cannot be read, giving an empty list.
    int count = 0;
    GetNumListItems(historyHandle, HIST_LIST, &count);
    for (int i = 0; i < count; ++i)
        lines.push_back(TestListItemText(historyHandle, HIST_LIST, i));
    return lines;
}
