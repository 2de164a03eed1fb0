// The three persistent settings: read at start-up, written at every Quit,
// with the warning and error boxes the user sees when that goes wrong.
#include "testenv.h"

#include "app/kv520.h"
#include "app/settings.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "ui_ids.h"

#include <climits>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
const char kKey[] = "SOFTWARE\\Torva\\KV520";
const char kWarning[] = "Some program information could not be retrieved. Defaults will be used.";
const char kError[] = "Some program information could not be saved.";

struct Defaults {
    int comPort, historyVisible, soundEnabled;
};

class Settings : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        TestSetClock(12, 14, 2024, 9, 7, 0);
        Load();
    }
    // The panels and defaults as start-up has them before the settings.
    void Load() {
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        historyHandle = LoadPanel(0, "history.uir", HIST);
        settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
        ASSERT_GT(mainPanel, 0);
        ASSERT_GT(historyHandle, 0);
        ASSERT_GT(settingsPanel, 0);
        GetCtrlVal(settingsPanel, SETTINGS_COM_PORT, &comMgr.comPort);
        GetCtrlVal(settingsPanel, SETTINGS_SOUND, &comMgr.soundEnabled);
        GetCtrlVal(settingsPanel, SETTINGS_SHOW_LOG, &comMgr.historyVisible);
        defaults_ = {comMgr.comPort, comMgr.historyVisible, comMgr.soundEnabled};
    }
    void WriteIni(const std::string &content) {
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        WriteFile("config/Torva/KV520.ini", content);
    }
    static std::vector<std::string> Log() { return EventLogLines(); }
    // Names of the settings key's values.
    static std::set<std::string> ValueNames() {
        std::set<std::string> names;
        int values = 0;
        if (RegQueryInfoOnKey(REGKEY_HKLM, kKey, nullptr, &values, nullptr, nullptr, nullptr) < 0)
            return names;
        for (int i = 0; i < values; ++i) {
            char name[260] = "";
            unsigned char data[512];
            int nameLen = sizeof name, dataLen = sizeof data, type = 0;
            if (RegEnumerateValue(REGKEY_HKLM, kKey, i, name, &nameLen, data, &dataLen, &type) == 0)
                names.insert(name);
        }
        return names;
    }
    static unsigned Stored(const char *name) {
        unsigned value = 0xDEADBEEF;
        RegReadULong(REGKEY_HKLM, kKey, name, &value, 0);
        return value;
    }
    void ExpectDefaults() {
        EXPECT_EQ(comMgr.comPort, defaults_.comPort);
        EXPECT_EQ(comMgr.historyVisible, defaults_.historyVisible);
        EXPECT_EQ(comMgr.soundEnabled, defaults_.soundEnabled);
    }
    void ExpectOneWarning() {
        ASSERT_EQ(TestPopups().size(), 1u);
        EXPECT_EQ(TestPopups()[0].kind, "message");
        EXPECT_EQ(TestPopups()[0].title, "Warning");
        EXPECT_EQ(TestPopups()[0].text, kWarning);
        EXPECT_EQ(Log(), std::vector<std::string>{std::string("12/14 09:07 WARN: ") + kWarning});
    }
    Defaults defaults_{};
};

TEST_F(Settings, FirstRunWarnsOnceAndQuitWritesTheThreeValues) {
    int beeps = TestBeepCount();
    GetStartUpParms();
    ExpectOneWarning();
    EXPECT_EQ(TestBeepCount(), beeps + 1);
    ExpectDefaults();

    comMgr.comPort = 4;
    comMgr.historyVisible = 0;
    comMgr.soundEnabled = 1;
    TestClearPopups();
    QuitRoutine();
    EXPECT_TRUE(TestPopups().empty());
    EXPECT_EQ(ValueNames(), (std::set<std::string>{"COM", "HIST", "SOUND"}));
    EXPECT_EQ(Stored("COM"), 4u);
    EXPECT_EQ(Stored("HIST"), 0u);
    EXPECT_EQ(Stored("SOUND"), 1u);

    // The next start reads them back without a word.
    Load();
    GetStartUpParms();
    EXPECT_TRUE(TestPopups().empty());
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(comMgr.comPort, 4);
    EXPECT_EQ(comMgr.historyVisible, 0);
    EXPECT_EQ(comMgr.soundEnabled, 1);
}

TEST_F(Settings, UnchangedSettingsAreWrittenToo) {
    WriteIni("COM=6\nHIST=1\nSOUND=0\n");
    GetStartUpParms();
    ASSERT_TRUE(TestPopups().empty());
    EXPECT_EQ(comMgr.comPort, 6);
    // Whatever the file says by now, Quit writes what the program holds.
    WriteIni("COM=1\nHIST=0\nSOUND=1\n");
    SaveStartUpParms();
    EXPECT_EQ(Stored("COM"), 6u);
    EXPECT_EQ(Stored("HIST"), 1u);
    EXPECT_EQ(Stored("SOUND"), 0u);
    EXPECT_TRUE(TestPopups().empty());
}

TEST_F(Settings, AFourthValueDiscardsAllThree) {
    WriteIni("COM=6\nHIST=0\nSOUND=0\nEXTRA=1\n");
    GetStartUpParms();
    ExpectOneWarning();
    ExpectDefaults();
}

TEST_F(Settings, ThreeValuesWithoutSoundKeepTheDefaultSound) {
    WriteIni("COM=6\nHIST=0\nOTHER=1\n");
    comMgr.soundEnabled = 1;
    defaults_.soundEnabled = 1;
    GetStartUpParms();
    EXPECT_TRUE(TestPopups().empty());
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(comMgr.comPort, 6);
    EXPECT_EQ(comMgr.historyVisible, 0);
    EXPECT_EQ(comMgr.soundEnabled, 1);
}

TEST_F(Settings, SubkeysDoNotCountAsValues) {
    WriteIni("COM=2\nHIST=0\nSOUND=0\n[Ports]\nCOM2=/dev/ttyUSB0\n[Update]\nServer=x\n");
    GetStartUpParms();
    EXPECT_TRUE(TestPopups().empty());
    EXPECT_EQ(comMgr.comPort, 2);
    EXPECT_EQ(comMgr.soundEnabled, 0);
}

TEST_F(Settings, AnUnwritableFileGivesOneErrorBox) {
    // Root ignores file modes: a folder where the file belongs stops writes.
    mkdir((dir_ + "/config").c_str(), 0755);
    mkdir((dir_ + "/config/Torva").c_str(), 0755);
    ASSERT_EQ(mkdir((dir_ + "/config/Torva/KV520.ini").c_str(), 0755), 0);
    int beeps = TestBeepCount();
    SaveStartUpParms();
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].kind, "message");
    EXPECT_EQ(TestPopups()[0].title, "Error");
    EXPECT_EQ(TestPopups()[0].text, kError);
    EXPECT_EQ(TestBeepCount(), beeps + 1);
    EXPECT_EQ(Log(), std::vector<std::string>{std::string("12/14 09:07 ERR : ") + kError});

    // The next start cannot read them either, and says so.
    TestClearPopups();
    ClearListCtrl(historyHandle, HIST_LIST);
    GetStartUpParms();
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Warning");
    ExpectDefaults();
}

// A hand-edited file whose group header lost its closing bracket: Qt cannot
// parse it. Start-up warns; Quit keeps it aside and writes the three values
// without an error box, although the file was read earlier in the run.
TEST_F(Settings, AnUnparsableFileIsKeptAsideAtQuitWithoutAnError) {
    const std::string edited = "COM=2\nHIST=1\nSOUND=1\n[Ports\nCOM3=/dev/ttyUSB1\n";
    WriteIni(edited);
    GetStartUpParms();
    ExpectOneWarning();
    ExpectDefaults();

    TestClearPopups();
    SaveStartUpParms();
    EXPECT_TRUE(TestPopups().empty());
    EXPECT_EQ(ReadFile("config/Torva/KV520.ini.corrupt"), edited);
    EXPECT_EQ(ValueNames(), (std::set<std::string>{"COM", "HIST", "SOUND"}));
    EXPECT_EQ(Stored("COM"), static_cast<unsigned>(defaults_.comPort));
}

TEST_F(Settings, QuitWithAnUnwritableFileStillEnds) {
    mkdir((dir_ + "/config").c_str(), 0755);
    mkdir((dir_ + "/config/Torva").c_str(), 0755);
    ASSERT_EQ(mkdir((dir_ + "/config/Torva/KV520.ini").c_str(), 0755), 0);
    InitHistoryViewer(1, 0);
    QuitRoutine();
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Error");
    // The log was still saved, with the error in it.
    EXPECT_NE(ReadFile("hist.dat").find(kError), std::string::npos);
}

// Damaged or foreign settings files: each field gets its default or the
// number stored, never anything else, and nothing crashes.
const long long D = LLONG_MIN; // the field keeps its default

TEST_F(Settings, BadFilesGiveDefaultsOrStoredNumbers) {
    struct Case {
        const char *content;
        bool warns;
        long long com, hist, sound;
    } cases[] = {
        {"\x01\x02garbage\xff\xfe\n[[[\n=\n", true, D, D, D},
        {"COM=-3\nHIST=1\nSOUND=0\n", false, D, 1, 0},
        {"COM=99999999999\nHIST=0\nSOUND=1\n", false, D, 0, 1},
        // The largest DWORD is stored as is: as a signed field it reads -1.
        {"COM=4294967295\nHIST=2\nSOUND=7\n", false, -1, 2, 7},
        {"COM=abc\nHIST=1.5\nSOUND=\n", false, D, D, D},
        {"COM=3\nHIST=@Variant(\\0\\0\\0\\x7f)\nSOUND=1,2\n", false, 3, D, D},
        {"COM=\"5\"\nHIST= 1\nSOUND=0x1\n", false, 5, 1, D},
        {"COM=1\nHIST=1\n", true, D, D, D},
        {"", true, D, D, D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        TestClearPopups();
        ClearListCtrl(historyHandle, HIST_LIST);
        comMgr.comPort = defaults_.comPort;
        comMgr.historyVisible = defaults_.historyVisible;
        comMgr.soundEnabled = defaults_.soundEnabled;
        WriteIni(c.content);
        GetStartUpParms();
        EXPECT_EQ(TestPopups().size(), c.warns ? 1u : 0u);
        EXPECT_EQ(comMgr.comPort, c.com == D ? defaults_.comPort : c.com);
        EXPECT_EQ(comMgr.historyVisible, c.hist == D ? defaults_.historyVisible : c.hist);
        EXPECT_EQ(comMgr.soundEnabled, c.sound == D ? defaults_.soundEnabled : c.sound);
    }
    // Whatever was read, the next Quit writes a clean key.
    TestClearPopups();
    SaveStartUpParms();
    EXPECT_TRUE(TestPopups().empty());
    EXPECT_EQ(ValueNames(), (std::set<std::string>{"COM", "HIST", "SOUND"}));
}
} // namespace
