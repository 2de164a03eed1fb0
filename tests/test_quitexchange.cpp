// Quits that arrive while the program talks to the unit, through the real
// event loop and the simulated unit: an exchange that changes the unit runs
// to its end, an upload stops after its block with every byte kept, and the
// quit is carried out afterwards with the exchange's lines in the saved log.
#include "testenv.h"

#include "app/kv520.h"
#include "app/unit.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace {
const char kKey[] = "SOFTWARE\\Torva\\KV520";
const int kPort = 7;

std::function<void()> inLoop;

enum class QuitBy { Button, WindowClose, Sigterm };

void Quit(QuitBy q) {
    switch (q) {
    case QuitBy::Button:
        TestClick(mainPanel, MAIN_QUIT);
        break;
    case QuitBy::WindowClose:
        TestCloseWindow(mainPanel);
        break;
    case QuitBy::Sigterm:
        raise(SIGTERM);
        break;
    }
}

class QuitDuringExchange : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "COM", kPort, 0), 0);
        ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "HIST", 0, 0), 0);
        ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "SOUND", 0, 0), 0);
    }
    void TearDown() override {
        if (sim_)
            SimStop(sim_);
        TestEnv::TearDown();
    }
    void StartUnit(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        setenv("KV520_COM7", SimDevice(sim_).c_str(), 1);
    }
    // Runs the program; body runs in its event loop once the intro is over.
    int Run(std::function<void()> body) {
        inLoop = [body] {
            for (int i = 0; i < 11; ++i)
                TestTimerTick(mainPanel, MAIN_TIMER);
            body();
        };
        QTimer::singleShot(0, [] { inLoop(); });
        QTimer *guard = new QTimer;
        guard->setSingleShot(true);
        QObject::connect(guard, &QTimer::timeout, [] {
            ADD_FAILURE() << "event loop still running after 30 s";
            QuitUserInterface(0);
        });
        guard->start(30000);
        static char arg0[] = "kv520";
        static char *argv[] = {arg0, nullptr};
        const int code = KV520Main(1, argv);
        delete guard;
        return code;
    }
    // Quits once the unit has received `frames` frames, from inside the
    // exchange (timers run where the exchange lets events run). A click or a
    // close that meets a modal message is tried again, as a user would.
    void QuitAfterFrames(size_t frames, QuitBy by) {
        QTimer *t = new QTimer;
        QObject::connect(t, &QTimer::timeout, [this, t, frames, by] {
            if (SimFrames(sim_).size() < frames)
                return;
            char status[512] = "";
            GetCtrlVal(mainPanel, MAIN_STATUS, status);
            if (by == QuitBy::Sigterm || std::string(status).find("Quitting") == 0) {
                t->stop();
                t->deleteLater();
            }
            if (std::string(status).find("Quitting") != 0)
                Quit(by);
        });
        t->start(2);
    }
    // Records the status line once it says that a quit waits.
    static QTimer *WatchForQuitting(std::string *seen) {
        QTimer *peek = new QTimer;
        QObject::connect(peek, &QTimer::timeout, [seen, peek] {
            char text[512] = "";
            GetCtrlVal(mainPanel, MAIN_STATUS, text);
            // What the line says first; notes may follow it.
            const std::string line = text;
            if (line.find("Quitting") != std::string::npos) {
                *seen = line.substr(0, line.find(" \xC2\xB7 "));
                peek->stop();
            }
        });
        peek->start(2);
        return peek;
    }
    // hist.dat lines from the tag on ("WARN: ...").
    std::vector<std::string> SavedLog() const {
        std::vector<std::string> lines;
        const std::string content = ReadFile("hist.dat");
        for (size_t start = 0; start < content.size();) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            const std::string line = content.substr(start, end - start);
            const size_t esc = line.find('\033');
            lines.push_back(esc == std::string::npos ? line : line.substr(esc + 9));
            start = end + 1;
        }
        return lines;
    }
    static bool Has(const std::vector<std::string> &lines, const std::string &line) {
        for (const std::string &l : lines)
            if (l.find(line) != std::string::npos)
                return true;
        return false;
    }
    Sim *sim_ = nullptr;
};

// Each road of quitting, in a process of its own (the program runs once).
// Program dims the Quit button while it runs; the window's close box and
// signals still reach it.
class QuitRoads : public QuitDuringExchange, public ::testing::WithParamInterface<QuitBy> {};
class QuitProgramRoads : public QuitRoads {};

// Program sends its four frames even when a quit comes after the first, each
// answered late; the quit follows, and a warning of the exchange is logged
// before the log is saved.
TEST_P(QuitProgramRoads, ProgramRunsToItsEndThenTheProgramQuits) {
    const QuitBy by = GetParam();
    {
        SimConfig unit = SimTransmitter();
        unit.replyDelaySeconds = 0.05;
        StartUnit(unit);
        SimSetReply(sim_, "di", "%_err\r");
        std::string statusDuring;
        const int code = Run([&] {
            ASSERT_TRUE(TestPanelShown(mainPanel));
            TestClearPopups();
            SimClearFrames(sim_);
            TestCommitValue(mainPanel, MAIN_SOURCE_ID, 21.0);
            SimClearFrames(sim_);
            QuitAfterFrames(1, by);
            QTimer *peek = WatchForQuitting(&statusDuring);
            TestClick(mainPanel, MAIN_PROGRAM);
            delete peek;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"si21", "di5", "tx30", "ch187"}));
        EXPECT_EQ(statusDuring, "Quitting when the exchange ends");
        const std::vector<std::string> log = SavedLog();
        ASSERT_FALSE(log.empty()) << "the log was not saved";
        if (by == QuitBy::Sigterm) { // no box was shown: its text is in the log
            EXPECT_TRUE(Has(log, "WARN: Destination ID may have not been programmed."));
        }
    }
}

// A calibration is never left at its first point.
TEST_P(QuitRoads, CalibrationSendsBothPointsThenTheProgramQuits) {
    const QuitBy by = GetParam();
    {
        StartUnit(SimReceiver());
        std::string statusDuring;
        const int code = Run([&] {
            TestClearPopups();
            SimClearFrames(sim_);
            TestQueuePopupAnswer(1); // yes, calibrate
            QuitAfterFrames(1, by);
            QTimer *peek = WatchForQuitting(&statusDuring);
            TestClick(mainPanel, MAIN_CALIBRATE);
            delete peek;
        });
        EXPECT_EQ(code, 0);
        // A signal is heard where the exchange next lets events run, which may
        // be its last frame: then no event runs to show the status line.
        if (by != QuitBy::Sigterm) {
            EXPECT_EQ(statusDuring, "Quitting when the exchange ends");
        }
        EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"cl833.0", "cl975.0"}));
        ASSERT_FALSE(SavedLog().empty());
    }
}

std::string QuitName(const ::testing::TestParamInfo<QuitBy> &i) {
    const char *names[] = {"Button", "WindowClose", "Sigterm"};
    return names[static_cast<int>(i.param)];
}
INSTANTIATE_TEST_SUITE_P(Quit, QuitRoads,
                         ::testing::Values(QuitBy::Button, QuitBy::WindowClose, QuitBy::Sigterm),
                         QuitName);
INSTANTIATE_TEST_SUITE_P(Quit, QuitProgramRoads,
                         ::testing::Values(QuitBy::WindowClose, QuitBy::Sigterm), QuitName);

// SIGTERM half-way through an upload at line pace: the upload stops after
// its block, what arrived is a prefix of the data and stays under the chosen
// name, the log says so, and the program ends at once.
TEST_F(QuitDuringExchange, SigtermStopsAnUploadKeepingWhatArrived) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(32 * 1024);
    unit.paced = true;
    StartUnit(unit);
    QElapsedTimer sinceTerm;
    const int code = Run([&] {
        TestClearPopups();
        TestQueuePopupAnswer(2, Path("upload.txt")); // a new file
        TestQueuePopupAnswer(1);
        QTimer::singleShot(600, [&] {
            sinceTerm.start();
            raise(SIGTERM);
        });
        TestClick(mainPanel, MAIN_UPLOAD);
    });
    const qint64 exitMs = sinceTerm.elapsed();
    EXPECT_EQ(code, 0);
    EXPECT_LT(exitMs, 1500) << "the quit waited for the whole upload";
    const std::string kept = ReadFile("upload.txt");
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), unit.memory.size());
    EXPECT_TRUE(unit.memory.compare(0, kept.size(), kept) == 0) << "not a prefix of the data";
    const std::vector<std::string> log = SavedLog();
    const std::string warn = "WARN: Upload interrupted: " + std::to_string(kept.size()) +
                             " bytes were saved to " + Path("upload.txt") + ".";
    EXPECT_TRUE(Has(log, warn)) << warn;
    for (const PopupRecord &p : TestPopups())
        EXPECT_EQ(p.text.find("Upload complete"), std::string::npos);
}

// An upload over an existing file that is interrupted leaves the old file
// whole and keeps what arrived beside it.
TEST_F(QuitDuringExchange, AnInterruptedUploadOverAFileKeepsTheOldOne) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(32 * 1024);
    StartUnit(unit);
    WriteFile("upload.txt", "the old data\n");
    const int code = Run([&] {
        TestClearPopups();
        TestQueuePopupAnswer(1, Path("upload.txt")); // an existing file
        TestQueuePopupAnswer(1);                     // yes, replace it
        QTimer::singleShot(600, [] { raise(SIGTERM); });
        TestClick(mainPanel, MAIN_UPLOAD);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile("upload.txt"), "the old data\n");
    const std::string partial = ReadFile("upload.txt.partial");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_TRUE(unit.memory.compare(0, partial.size(), partial) == 0);
    EXPECT_TRUE(Has(SavedLog(), "WARN: Upload interrupted: " + std::to_string(partial.size()) +
                                    " bytes were saved to " + Path("upload.txt.partial") + "; " +
                                    Path("upload.txt") + " is unchanged."));
}

// The upload shows its progress and offers Cancel. Cancel stops it after its
// block with every byte kept, and a Read right after, while the unit still
// streams, waits for the line to fall silent, then gets the unit's own answer.
TEST_F(QuitDuringExchange, CancelStopsAnUploadAndTheNextReadWaitsForTheStream) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(24 * 1024);
    StartUnit(unit);
    std::vector<std::string> progress;
    std::string magicAfterRead;
    const int code = Run([&] {
        TestClearPopups();
        TestQueuePopupAnswer(2, Path("upload.txt"));
        TestQueuePopupAnswer(1);
        QTimer *watch = new QTimer;
        QObject::connect(watch, &QTimer::timeout, [&progress, watch] {
            char text[256] = "";
            GetCtrlVal(magicmsg__, MSG_TEXT, text);
            const std::string line = text;
            // Before the stream starts the message says "Setting link...".
            if (line.rfind("Uploading data...", 0) != 0)
                return;
            if (progress.empty() || progress.back() != line)
                progress.push_back(line);
            if (progress.size() >= 3) {
                watch->stop();
                // Cancel lies inside the message, under its text.
                int pw = 0, ph = 0, top = 0, left = 0, w = 0, h = 0, textBottom = 0, th = 0;
                GetPanelAttribute(magicmsg__, ATTR_WIDTH, &pw);
                GetPanelAttribute(magicmsg__, ATTR_HEIGHT, &ph);
                GetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_TOP, &top);
                GetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_LEFT, &left);
                GetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_WIDTH, &w);
                GetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_HEIGHT, &h);
                GetCtrlAttribute(magicmsg__, MSG_TEXT, ATTR_TOP, &textBottom);
                GetCtrlAttribute(magicmsg__, MSG_TEXT, ATTR_HEIGHT, &th);
                EXPECT_TRUE(left >= 0 && left + w <= pw && top + h <= ph) << left << "," << top;
                EXPECT_GE(top, textBottom + th);
                TestClick(magicmsg__, MSG_CANCEL);
            }
        });
        watch->start(20);
        TestClick(mainPanel, MAIN_UPLOAD);
        delete watch;
        EXPECT_LT(SimBytesSent(sim_), static_cast<long>(unit.memory.size()));
        EXPECT_FALSE(TestPanelShown(magicmsg__));
        TestClearPopups();
        SimClearFrames(sim_);
        TestClick(mainPanel, MAIN_READ);
        char text[256] = "";
        GetCtrlVal(magicmsg__, MSG_TEXT, text);
        magicAfterRead = text;
        EXPECT_FALSE(TestPanelShown(magicmsg__));
        EXPECT_GE(SimBytesSent(sim_), static_cast<long>(unit.memory.size()))
            << "the Read did not wait for the stream to end";
        for (const PopupRecord &p : TestPopups())
            ADD_FAILURE() << "popup: " << p.title << ": " << p.text;
        int sid = -1;
        GetCtrlVal(mainPanel, MAIN_SOURCE_ID, &sid);
        EXPECT_EQ(sid, unit.sid);
        QuitUserInterface(0);
    });
    EXPECT_EQ(code, 0);
    // The progress line changed while the upload ran, at one length.
    ASSERT_GE(progress.size(), 3u);
    for (const std::string &p : progress) {
        EXPECT_EQ(p.rfind("Uploading data... ", 0), 0u) << p;
        EXPECT_EQ(p.size(), progress.front().size()) << p;
    }
    const std::string kept = ReadFile("upload.txt");
    EXPECT_GT(kept.size(), 0u);
    EXPECT_TRUE(unit.memory.compare(0, kept.size(), kept) == 0);
    EXPECT_TRUE(Has(SavedLog(), "WARN: Upload interrupted: " + std::to_string(kept.size()) +
                                    " bytes were saved to " + Path("upload.txt") + "."));
    EXPECT_EQ(magicAfterRead.rfind("Waiting for the unit to end its upload", 0), 0u)
        << magicAfterRead;
}

// The desktop session's save request before a logout that may still be
// cancelled: settings and log are saved, and the program goes on.
TEST_F(QuitDuringExchange, ASessionSaveRequestSavesAndKeepsRunning) {
    StartUnit(SimTransmitter());
    ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "COM", 3, 0), 0);
    ASSERT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "COM", kPort, 0), 0);
    bool stillRunning = false;
    const int code = Run([&] {
        comMgr.soundEnabled = 1;
        TestSessionSaveRequest();
        EXPECT_TRUE(Has(SavedLog(), "STAT: Program started!"));
        unsigned sound = 0;
        RegReadULong(REGKEY_HKLM, kKey, "SOUND", &sound, 0);
        EXPECT_EQ(sound, 1u);
        QTimer::singleShot(50, [&] {
            stillRunning = !QuitRequested() && TestPanelShown(mainPanel);
            TestClick(mainPanel, MAIN_READ); // the unit is still served
            QuitUserInterface(0);
        });
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(stillRunning);
}

} // namespace
