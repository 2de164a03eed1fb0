// Start-up and shutdown of the whole program, run in-process: the intro, the
// panels, the first exchange with the unit, the marquee, and every road out
// (Quit, closing the window, SIGTERM/SIGINT) saving settings and log.
#include "testenv.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {
// The settings key the program reads and writes. kPort 7 pairs with KV520_COM7, which maps that
// port to a device path.
const char kKey[] = "SOFTWARE\\Torva\\KV520";
const int kPort = 7;

// What a test does inside the running event loop.
std::function<void()> inLoop;
// Failures noticed inside the event loop are kept here and reported only after KV520Main has
// returned.
std::vector<std::string> failures;

class Startup : public TestEnv {
  protected:
    void TearDown() override {
        if (sim_)
            SimStop(sim_);
        // The popup hook is cleared so a later test's popups are not answered by this test's hook.
        TestSetPopupHook(nullptr);
        TestEnv::TearDown();
    }
    void StartUnit(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        // The final argument 1 lets the variable overwrite a value left by an earlier test.
        setenv("KV520_COM7", SimDevice(sim_).c_str(), 1);
    }
    // COM7, and COM1 that the settings dialog offers by default, lead nowhere.
    void NoUnit() {
        setenv("KV520_COM7", (dir_ + "/no-such-tty").c_str(), 1);
        setenv("KV520_COM1", (dir_ + "/no-such-tty").c_str(), 1);
    }
    static void Settings(unsigned com, unsigned hist, unsigned sound) {
        ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "COM", com, 0), 0);
        ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "HIST", hist, 0), 0);
        ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "SOUND", sound, 0), 0);
    }
    static int SettingValues() {
        // -1 stands for a key that cannot be queried, as when no settings were ever written.
        int values = -1;
        if (RegQueryInfoOnKey(REGKEY_HKLM, kKey, nullptr, &values, nullptr, nullptr, nullptr) < 0)
            return -1;
        return values;
    }
    static unsigned Setting(const char *name) {
        // 12345 stays as the result if the read does not set the value.
        unsigned value = 12345;
        RegReadULong(REGKEY_HKLM, kKey, name, &value, 0);
        return value;
    }
    // Runs the program; `body` runs inside its event loop as soon as the
    // loop starts. A guard ends a loop that a test left running.
    int Run(std::function<void()> body) {
        // Both timers are queued before KV520Main starts its loop. The zero-delay one runs the
        // body as soon as the loop starts. The 30 s guard ends a loop the body left running and
        // records that as a failure.
        inLoop = std::move(body);
        QTimer::singleShot(0, [] {
            if (inLoop)
                inLoop();
        });
        QTimer::singleShot(30000, [] {
            failures.push_back("event loop still running after 30 s");
            QuitUserInterface(0);
        });
        static char arg0[] = "kv520";
        static char *argv[] = {arg0, nullptr};
        int code = KV520Main(1, argv);
        for (const std::string &f : failures)
            ADD_FAILURE() << f;
        return code;
    }
    static void Ticks(int n) {
        // Runs the main timer's callback directly n times, without waiting for a real timer.
        for (int i = 0; i < n; ++i)
            TestTimerTick(mainPanel, MAIN_TIMER);
    }
    static std::vector<std::string> Log() {
        std::vector<std::string> texts;
        int count = 0;
        GetNumListItems(historyHandle, HIST_LIST, &count);
        for (int i = 0; i < count; ++i) {
            std::string text = TestListItemText(historyHandle, HIST_LIST, i);
            // Without the date and time: the text from the tag on.
            size_t tag = text.find(": ");
            // Keeps the text from 4 characters before ": ", so the tag is included. In "1/5 09:07
            // STAT: Program started!" the colon inside the time is followed by a digit, so the
            // match lands after "STAT" and the result is "STAT: Program started!".
            texts.push_back(tag == std::string::npos || tag < 4 ? text : text.substr(tag - 4));
        }
        return texts;
    }
    static int Dimmed(int control) {
        int dimmed = -1;
        GetCtrlAttribute(mainPanel, control, ATTR_DIMMED, &dimmed);
        return dimmed;
    }
    // hist.dat lines, without date and escape: "STAT: Program started!".
    std::vector<std::string> SavedLog() const {
        std::vector<std::string> lines;
        std::string content = ReadFile("hist.dat");
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(start, end - start);
            size_t esc = line.find('\033');
            // Skips the escape and the eight characters after it, as in the "\033fgFFFFFF" prefix
            // written by another test.
            lines.push_back(esc == std::string::npos ? line : line.substr(esc + 9));
            start = end + 1;
        }
        return lines;
    }
    Sim *sim_ = nullptr;
};

TEST_F(Startup, IntroLastsElevenTicksThenTheProgramFindsItsUnit) {
    Settings(kPort, 1, 0);
    StartUnit(SimTransmitter());
    int code = Run([this] {
        EXPECT_GT(intro, 0);
        EXPECT_TRUE(TestPanelShown(intro));
        // The intro stays up alone for ten ticks. The eleventh tick clears intro, shows the main,
        // child and history panels, logs the start, and sends vr then rd.
        for (int tick = 1; tick <= 10; ++tick) {
            EXPECT_FALSE(TestPanelShown(mainPanel)) << tick;
            EXPECT_FALSE(TestPanelShown(historyHandle)) << tick;
            EXPECT_TRUE(Log().empty()) << tick;
            Ticks(1);
        }
        EXPECT_NE(intro, 0);
        EXPECT_FALSE(TestPanelShown(mainPanel));
        Ticks(1);
        EXPECT_EQ(intro, 0);
        EXPECT_TRUE(TestPanelShown(mainPanel));
        EXPECT_TRUE(TestPanelShown(child));
        EXPECT_TRUE(TestPanelShown(historyHandle));
        EXPECT_EQ(Log(), std::vector<std::string>{"STAT: Program started!"});
        EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"vr", "rd"}));
        EXPECT_EQ(comMgr.linkReady, 1);
        // A transmitter gets Program and Source ID enabled and Upload dimmed. Five more ticks send
        // nothing further.
        EXPECT_EQ(Dimmed(MAIN_PROGRAM), 0);
        EXPECT_EQ(Dimmed(MAIN_SOURCE_ID), 0);
        EXPECT_EQ(Dimmed(MAIN_UPLOAD), 1);
        EXPECT_TRUE(TestPopups().empty());
        // Later ticks change nothing.
        Ticks(5);
        EXPECT_EQ(SimFrames(sim_).size(), 2u);
        TestClick(mainPanel, MAIN_QUIT);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(SavedLog(), std::vector<std::string>{"STAT: Program started!"});
    // Quit leaves exactly the three values under the key.
    EXPECT_EQ(SettingValues(), 3);
}

TEST_F(Startup, ReceiverIsNotQueried) {
    Settings(kPort, 0, 0);
    StartUnit(SimReceiver());
    int code = Run([this] {
        // HIST 0 keeps the history panel hidden. A receiver is sent only vr, and its dims are the
        // reverse of a transmitter's: Upload enabled, Source ID dimmed.
        Ticks(11);
        EXPECT_TRUE(TestPanelShown(mainPanel));
        EXPECT_FALSE(TestPanelShown(historyHandle));
        EXPECT_EQ(SimFrames(sim_), std::vector<std::string>{"vr"});
        EXPECT_EQ(comMgr.isReceiver, 1);
        EXPECT_EQ(Dimmed(MAIN_UPLOAD), 0);
        EXPECT_EQ(Dimmed(MAIN_SOURCE_ID), 1);
        TestClick(mainPanel, MAIN_QUIT);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(Startup, MissingPortShowsTheErrorAndLeavesNoUnitState) {
    Settings(kPort, 1, 1);
    NoUnit();
    int code = Run([] {
        // A missing port gives one Error popup, and the log's second line repeats that popup's
        // text after "ERR : ".
        Ticks(11);
        ASSERT_EQ(TestPopups().size(), 1u);
        EXPECT_EQ(TestPopups()[0].title, "Error");
        std::vector<std::string> log = Log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "STAT: Program started!");
        EXPECT_EQ(log[1], "ERR : " + TestPopups()[0].text);
        EXPECT_EQ(comMgr.linkReady, 0);
        // Only Read, Settings, Update and Quit stay usable without a link.
        for (int control : std::vector<int>{MAIN_READ, MAIN_SETTINGS, MAIN_UPDATE, MAIN_QUIT})
            EXPECT_EQ(Dimmed(control), 0) << control;
        for (int control : std::vector<int>{MAIN_PROGRAM, MAIN_ABOUT, MAIN_FREQUENCY,
                                            MAIN_SOURCE_ID, MAIN_UPLOAD})
            EXPECT_EQ(Dimmed(control), 1) << control;
        TestClick(mainPanel, MAIN_QUIT);
    });
    EXPECT_EQ(code, 0);
    std::vector<std::string> saved = SavedLog();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].substr(0, 6), "ERR : ");
}

TEST_F(Startup, FirstRunWarnsUsesTheDialogDefaultsAndQuitWritesTheKey) {
    NoUnit();
    int defaultPort = -1, defaultSound = -1, defaultLog = -1;
    int code = Run([&] {
        // With no key, start-up takes its values from the settings dialog's controls and warns
        // before the body runs. The warning is logged ahead of the start line, and Quit stores
        // those defaults as the three values.
        GetCtrlVal(settingsPanel, SETTINGS_COM_PORT, &defaultPort);
        GetCtrlVal(settingsPanel, SETTINGS_SOUND, &defaultSound);
        GetCtrlVal(settingsPanel, SETTINGS_SHOW_LOG, &defaultLog);
        EXPECT_EQ(comMgr.comPort, defaultPort);
        EXPECT_EQ(comMgr.soundEnabled, defaultSound);
        EXPECT_EQ(comMgr.historyVisible, defaultLog);
        ASSERT_GE(TestPopups().size(), 1u);
        EXPECT_EQ(TestPopups()[0].title, "Warning");
        EXPECT_EQ(TestPopups()[0].text,
                  "Some program information could not be retrieved. Defaults will be used.");
        Ticks(11);
        std::vector<std::string> log = Log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "WARN: Some program information could not be retrieved. Defaults "
                          "will be used.");
        EXPECT_EQ(log[1], "STAT: Program started!");
        TestClick(mainPanel, MAIN_QUIT);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(SettingValues(), 3);
    EXPECT_EQ(static_cast<int>(Setting("COM")), defaultPort);
    EXPECT_EQ(static_cast<int>(Setting("HIST")), defaultLog);
    EXPECT_EQ(static_cast<int>(Setting("SOUND")), defaultSound);
}

TEST_F(Startup, AFourthValueMakesTheStartIgnoreAllThree) {
    Settings(9, 1, 0);
    // A fourth value under the key makes start-up ignore all of them: port 9 is not used, and the
    // defaults and the warning apply.
    ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "EXTRA", 1, 0), 0);
    NoUnit();
    int code = Run([] {
        int defaultPort = -1;
        GetCtrlVal(settingsPanel, SETTINGS_COM_PORT, &defaultPort);
        EXPECT_EQ(comMgr.comPort, defaultPort);
        ASSERT_GE(TestPopups().size(), 1u);
        EXPECT_EQ(TestPopups()[0].title, "Warning");
        TestClick(mainPanel, MAIN_QUIT);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(Startup, ThreeValuesWithoutSoundKeepTheDefaultSoundSilently) {
    ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "COM", 7, 0), 0);
    ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "HIST", 1, 0), 0);
    // Three values where the third is not SOUND: COM and HIST are taken, sound keeps its default,
    // and no warning is shown.
    ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "OTHER", 0, 0), 0);
    NoUnit();
    int code = Run([] {
        int defaultSound = -1;
        GetCtrlVal(settingsPanel, SETTINGS_SOUND, &defaultSound);
        EXPECT_EQ(comMgr.comPort, 7);
        EXPECT_EQ(comMgr.historyVisible, 1);
        EXPECT_EQ(comMgr.soundEnabled, defaultSound);
        EXPECT_TRUE(TestPopups().empty());
        TestClick(mainPanel, MAIN_QUIT);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(Startup, QuitSavesSettingsBeforeTheLog) {
    // The settings file cannot be written: the error of the save lands in
    // the log, so the log is written after the settings.
    std::string ini = dir_ + "/config/Torva/KV520.ini";
    // A directory at the settings file's path makes the save fail. That error being the last line
    // of hist.dat shows the log was written after the settings.
    ASSERT_EQ(system(("mkdir -p '" + ini + "'").c_str()), 0);
    NoUnit();
    int code = Run([] {
        Ticks(11);
        TestClearPopups();
        TestClick(mainPanel, MAIN_QUIT);
        ASSERT_EQ(TestPopups().size(), 1u);
        EXPECT_EQ(TestPopups()[0].title, "Error");
        EXPECT_EQ(TestPopups()[0].text, "Some program information could not be saved.");
    });
    EXPECT_EQ(code, 0);
    std::vector<std::string> saved = SavedLog();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back(), "ERR : Some program information could not be saved.");
}

TEST_F(Startup, ClosingTheMainWindowQuits) {
    Settings(kPort, 0, 0);
    NoUnit();
    int code = Run([] {
        Ticks(11);
        // Closing the window acts like Quit: the log and the three values are saved.
        TestCloseWindow(mainPanel);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(SavedLog().front(), "STAT: Program started!");
    EXPECT_EQ(SettingValues(), 3);
}

TEST_F(Startup, SigtermWhileRunningSavesSettingsAndLog) {
    Settings(kPort, 1, 0);
    StartUnit(SimTransmitter());
    int code = Run([] {
        Ticks(11);
        // SIGTERM saves the value held at that moment, so HIST becomes 0 rather than the stored 1.
        comMgr.historyVisible = 0; // a change made during the run
        raise(SIGTERM);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(SavedLog(), std::vector<std::string>{"STAT: Program started!"});
    EXPECT_EQ(Setting("HIST"), 0u);
}

TEST_F(Startup, SigintDuringTheIntroSavesSettingsAndKeepsTheEarlierLog) {
    // First run: the warning is logged before the intro; the log of the
    // earlier run is not loaded yet when the signal comes.
    NoUnit();
    WriteFile("hist.dat", "1/5 09:07 \033fgFFFFFFSTAT: Program started!\n");
    int code = Run([] {
        // The signal arrives three ticks into the intro. No new start line is logged, and the STAT
        // line saved is the earlier file's own, kept after this run's warning.
        Ticks(3);
        raise(SIGINT);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(SavedLog(), (std::vector<std::string>{
                              "WARN: Some program information could not be retrieved. Defaults "
                              "will be used.",
                              "STAT: Program started!"}));
    EXPECT_EQ(SettingValues(), 3);
}

void RaiseTermOnError(const PopupRecord &popup) {
    // Raises SIGTERM from inside an Error popup while that popup is still up.
    if (popup.title == "Error")
        raise(SIGTERM);
}

TEST_F(Startup, SigtermWhileAPopupIsOpenSavesEverything) {
    Settings(kPort, 1, 0);
    NoUnit();
    TestSetPopupHook(RaiseTermOnError);
    // Ticks(11) hits the port error, and the hook raises the signal there; both log lines and the
    // settings are still saved.
    int code = Run([] { Ticks(11); });
    EXPECT_EQ(code, 0);
    std::vector<std::string> saved = SavedLog();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], "STAT: Program started!");
    EXPECT_EQ(saved[1].substr(0, 6), "ERR : ");
    EXPECT_EQ(SettingValues(), 3);
}

// A user who leaves each popup up for a while: timers and idle events run
// inside it meanwhile, as they do in a real dialog.
void AnswerSlowly(const PopupRecord &) {
    // The event loop runs for 3 s with a condition that is never true, so timers and idle events
    // fire while the popup waits.
    RunUntil([] { return false; }, 3000);
}

// However slowly the user answers the popups of start-up, start-up runs once.
class SlowStartup : public Startup, public ::testing::WithParamInterface<int> {};

TEST_P(SlowStartup, RunsOnceHoweverSlowlyThePopupsAreAnswered) {
    // Kind 0 has no settings, and the unit sits on COM1, the dialog's default, so only the
    // first-run warning appears. Kind 1 gives a port error. Kind 2, a silent unit, gives an Error
    // and then a Warning.
    const int kind = GetParam(); // 0 first run, 1 port error, 2 silent unit
    if (kind != 0)
        Settings(kPort, 1, 0);
    if (kind == 1) {
        NoUnit();
    } else {
        SimConfig unit = SimTransmitter();
        unit.silent = kind == 2;
        StartUnit(unit);
        if (kind == 0)
            setenv("KV520_COM1", SimDevice(sim_).c_str(), 1); // the dialog's default port
    }
    TestSetPopupHook(AnswerSlowly);
    // The user's part starts once no popup is up: the slow answer's own
    // loop would otherwise run it from inside the popup.
    static std::function<void()> whenNoPopup;
    // This is static so the capture-free timer lambda can call it; it tries again every 50 ms
    // while a popup is waiting.
    whenNoPopup = [kind] {
        if (PopupWaiting()) {
            QTimer::singleShot(50, [] { whenNoPopup(); });
            return;
        }
        // The silent unit gets 14 s: its exchange waits out a timeout besides the two slow popups.
        RunUntil([] { return false; }, kind == 2 ? 14000 : 5000);
        QuitRoutine();
    };
    int code = Run([] { whenNoPopup(); });
    EXPECT_EQ(code, 0);
    std::vector<std::string> titles;
    for (const PopupRecord &p : TestPopups())
        titles.push_back(p.title);
    const std::vector<std::vector<std::string>> expected = {
        {"Warning"}, {"Error"}, {"Error", "Warning"}};
    EXPECT_EQ(titles, expected[kind]);
    int started = 0;
    for (const std::string &line : SavedLog())
        started += line == "STAT: Program started!";
    EXPECT_EQ(started, 1) << ReadFile("hist.dat");
    if (sim_) {
        int vr = 0;
        for (const std::string &f : SimFrames(sim_))
            vr += f == "vr";
        EXPECT_EQ(vr, 1);
    }
}

std::string SlowStartupName(const ::testing::TestParamInfo<int> &i) {
    // The index must stay within 0 to 2, matching the values the suite is instantiated with.
    const char *names[] = {"FirstRunWarning", "PortError", "SilentUnit"};
    return names[i.param];
}
INSTANTIATE_TEST_SUITE_P(Popups, SlowStartup, ::testing::Values(0, 1, 2), SlowStartupName);

// Quit pressed while Read waits on a silent unit: the wait is cut short, no
// other command runs in the middle of the exchange, and the program ends
// with settings and log saved.
TEST_F(Startup, QuitPressedDuringAnExchangeIsCarriedOutWhenItEnds) {
    Settings(kPort, 1, 0);
    StartUnit(SimTransmitter());
    int code = Run([this] {
        Ticks(11);
        ASSERT_EQ(intro, 0);
        SimConfig silent = SimTransmitter();
        silent.silent = true;
        SimConfigure(sim_, silent);
        SimClearFrames(sim_);
        TestClearPopups();
        // Clicks that wait in the queue while the program is blocked.
        TestPostClick(mainPanel, MAIN_SETTINGS);
        TestPostClick(mainPanel, MAIN_QUIT);
        QElapsedTimer t;
        t.start();
        TestClick(mainPanel, MAIN_READ);
        // The 5-second wait for the silent unit was cut short.
        EXPECT_LT(t.elapsed(), 2500);
        // Nothing goes to the unit after the Quit (here it came before "vr").
        EXPECT_TRUE(SimFrames(sim_).empty());
        EXPECT_FALSE(TestPanelShown(settingsPanel)) << "Settings ran inside the exchange";
    });
    EXPECT_EQ(code, 0);
    std::vector<std::string> saved = SavedLog();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(SettingValues(), 3);
}

void RaiseTermOnWarning(const PopupRecord &popup) {
    if (popup.title == "Warning")
        raise(SIGTERM);
}

TEST_F(Startup, SigtermDuringTheFirstRunWarningSavesEverything) {
    NoUnit();
    WriteFile("hist.dat", "old line\n");
    // The hook raises SIGTERM on the first-run Warning, before the empty body runs. The saved log
    // holds that warning followed by the earlier file's "old line".
    TestSetPopupHook(RaiseTermOnWarning);
    int code = Run([] {});
    EXPECT_EQ(code, 0);
    std::vector<std::string> saved = SavedLog();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], "WARN: Some program information could not be retrieved. Defaults will "
                        "be used.");
    EXPECT_EQ(saved[1], "old line");
    EXPECT_EQ(SettingValues(), 3);
}

TEST_F(Startup, MarqueeScrollsLeftAndReenters) {
    Settings(kPort, 0, 0);
    NoUnit();
    int code = Run([] {
        Ticks(11);
        char text[1024] = "";
        GetCtrlVal(child, marquee, text);
        EXPECT_EQ(std::string(text), "VELTRANIX\xC2\xAE  KV520 Configurator  _Version 1.0.3  -  "
                                     "www.veltranix.example Measure what matters");
        int height = 0, width = 0;
        GetTextDisplaySize(text, VAL_APP_META_FONT, &height, &width);
        // textLength equals the text's width in the meta font.
        EXPECT_EQ(textLength, width);
        EXPECT_GT(textLength, 0);
        int value = -1;
        GetPanelAttribute(child, ATTR_WIDTH, &value);
        EXPECT_EQ(value, 350);
        GetPanelAttribute(child, ATTR_HEIGHT, &value);
        EXPECT_EQ(value, 25);
        GetPanelAttribute(child, ATTR_BACKCOLOR, &value);
        EXPECT_EQ(value, VAL_BLACK);
        GetCtrlAttribute(child, marquee, ATTR_TOP, &value);
        EXPECT_EQ(value, 5);
        GetCtrlAttribute(child, marquee, ATTR_LEFT, &value);
        EXPECT_EQ(value, 50);
        GetCtrlAttribute(child, marquee, ATTR_TEXT_COLOR, &value);
        EXPECT_EQ(value, VAL_WHITE);

        // From offset 0, each idle event moves the marquee left by one (-1, -2). With offset at
        // -textLength+2, one event gives -textLength+1; the next event, instead of reaching
        // -textLength, re-enters at 400 and then continues at 399.
        offset = 0;
        TestIdleEvent();
        GetCtrlAttribute(child, marquee, ATTR_LEFT, &value);
        EXPECT_EQ(value, -1);
        TestIdleEvent();
        GetCtrlAttribute(child, marquee, ATTR_LEFT, &value);
        EXPECT_EQ(value, -2);
        offset = -textLength + 2;
        TestIdleEvent();
        GetCtrlAttribute(child, marquee, ATTR_LEFT, &value);
        EXPECT_EQ(value, -textLength + 1);
        TestIdleEvent();
        GetCtrlAttribute(child, marquee, ATTR_LEFT, &value);
        EXPECT_EQ(value, 400);
        TestIdleEvent();
        GetCtrlAttribute(child, marquee, ATTR_LEFT, &value);
        EXPECT_EQ(value, 399);
        TestClick(mainPanel, MAIN_QUIT);
    });
    EXPECT_EQ(code, 0);
}
} // namespace
