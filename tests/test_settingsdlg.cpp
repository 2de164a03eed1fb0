// The settings dialog: opened with the Settings button, worked with its own
// controls, closed with OK, Cancel or the window's close button.
#include "devtree.h"
#include "testenv.h"

#include "app/dialogs.h"
#include "app/kv520.h"
#include "app/unit.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/porttable.h"
#include "platform/portwatch.h"
#include "platform/rs232.h"
#include "platform/testapi.h"
#include "ui_ids.h"

#include <QApplication>
#include <QLabel>

#include <cstdlib>
#include <map>
#include <memory>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// What a popup shown while OK is applying saw of the dialog and the
// message panel.
struct Seen {
    bool magicShown = false;
    std::string magicText;
};
// Written only by LookWhileApplying and read only by PleaseWaitStaysUpWhileApplying. Between those
// tests it keeps whatever the last hook call stored.
Seen seen;

// Installed as the popup hook, so it runs at the moment a popup appears. It ignores the popup
// record and snapshots the wait panel's visibility and text. This lets a test check what was on
// screen during OK's apply step, which has finished by the time TestClick returns. The text is
// read into a 64-byte buffer.
void LookWhileApplying(const PopupRecord &) {
    seen.magicShown = TestPanelShown(magicmsg__);
    char text[64] = "";
    GetCtrlVal(magicmsg__, MSG_TEXT, text);
    seen.magicText = text;
}

// Each test starts with all four panels loaded and the main and history panels shown. comMgr's
// port, sound and log settings are taken from the dialog's own defaults. The clock is pinned, so
// every log line carries the same time stamp and the tests can compare log lines literally.
class SettingsDlg : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        // The port table gets a pointer to an empty found-device list. With no MapPort call, the
        // port ring then has no entries at all (see NoPortsAtAllKeepTheSetting).
        PortTableSetFoundDevices(&noDevices_);
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        historyHandle = LoadPanel(0, "history.uir", HIST);
        // The wait-message panel is loaded as a child of the main panel, not as a top-level panel
        // like the other three.
        magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
        settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
        // These asserts run only after all four loads, so a failed load stops the test before any
        // handle is used.
        ASSERT_GT(mainPanel, 0);
        ASSERT_GT(historyHandle, 0);
        ASSERT_GT(magicmsg__, 0);
        ASSERT_GT(settingsPanel, 0);
        // Defaults from the dialog, as start-up takes them.
        GetCtrlVal(settingsPanel, SETTINGS_COM_PORT, &comMgr.comPort);
        GetCtrlVal(settingsPanel, SETTINGS_SOUND, &comMgr.soundEnabled);
        GetCtrlVal(settingsPanel, SETTINGS_SHOW_LOG, &comMgr.historyVisible);
        DisplayPanel(mainPanel);
        DisplayPanel(historyHandle);
        // Fixed clock: every log line the tests expect starts with the same "MM/DD 09:07" prefix.
        TestSetClock(12, 14, 2024, 9, 7, 0);
    }
    void TearDown() override {
        // The hook is cleared first, so a test that failed while the hook was set cannot leave it
        // running into later code.
        TestSetPopupHook(nullptr);
        // Every COM number any test here maps or opens is closed. The port-table pointer is then
        // cleared before the fixture, and noDevices_ with it, is destroyed.
        for (int port : {1, 3, 4, 5, 9})
            CloseCom(port);
        PortTableSetFoundDevices(nullptr);
        // Both pty ends are closed only after the COM ports using them are closed.
        for (int fd : fds_)
            close(fd);
        TestEnv::TearDown();
    }
    // Maps COMn to a new pseudo-terminal.
    void MapPort(int number) {
        // openpty returns both ends of a pseudo-terminal. The slave's path is put in KV520_COMn,
        // so opening COMn opens that pty. Both descriptors stay open until TearDown, so the device
        // exists for the whole test. setenv's last argument 1 makes a second MapPort of the same
        // number replace the earlier path.
        int master = -1, slave = -1;
        char name[128] = "";
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        fds_.push_back(master);
        fds_.push_back(slave);
        setenv(("KV520_COM" + std::to_string(number)).c_str(), name, 1);
    }
    static void OpenDialog() {
        // Clicking Settings must leave the settings panel as the active popup. An ASSERT failure
        // inside this helper returns only from the helper, not from the calling test.
        ASSERT_EQ(TestClick(mainPanel, MAIN_SETTINGS), 0);
        ASSERT_EQ(TestActivePopup(), settingsPanel);
    }
    static void PickRingValue(int control, int value) {
        // The entry is found by its value, not its position, so a test does not need to know where
        // a port sits in the list. If no entry has the value, the test fails.
        int count = 0;
        GetNumListItems(settingsPanel, control, &count);
        for (int i = 0; i < count; ++i) {
            int v = -1;
            GetValueFromIndex(settingsPanel, control, i, &v);
            if (v == value) {
                ASSERT_EQ(TestSelectRingIndex(settingsPanel, control, i), 0);
                return;
            }
        }
        FAIL() << "no entry with value " << value;
    }
    static int Value(int panel, int control) {
        // -100 is what comes back if GetCtrlVal does not write v. No control value the tests
        // expect is negative, so the sentinel shows up as a mismatch.
        int v = -100;
        GetCtrlVal(panel, control, &v);
        return v;
    }
    static std::vector<std::string> Log() { return EventLogLines(); }
    static bool TestCtrlDimmed(int control) {
        // Starting from -1 means a failed attribute read counts as "not dimmed".
        int dimmed = -1;
        GetCtrlAttribute(settingsPanel, control, ATTR_DIMMED, &dimmed);
        return dimmed == 1;
    }
    static void ExpectClosed() {
        // After OK, Cancel or the close button, neither the dialog nor the wait panel may be
        // visible, and no popup may be active.
        EXPECT_FALSE(TestPanelShown(settingsPanel));
        EXPECT_FALSE(TestPanelShown(magicmsg__));
        EXPECT_EQ(TestActivePopup(), 0);
    }
    // Handed to the port table by address in SetUp, so it must outlive that use; TearDown clears
    // the pointer first.
    std::vector<std::string> noDevices_;
    // Holds the master and slave descriptor of every pty MapPort made.
    std::vector<int> fds_;
};

TEST_F(SettingsDlg, OpensWithTheCurrentSettings) {
    MapPort(3);
    MapPort(5);
    // comMgr is set before opening, so the values checked below show the dialog loads its controls
    // from comMgr when it opens. COM5 is mapped, so no "not found" popup appears.
    comMgr.comPort = 5;
    comMgr.soundEnabled = 0;
    comMgr.historyVisible = 1;
    comMgr.tempUnit = 1;
    OpenDialog();
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 5);
    EXPECT_EQ(Value(settingsPanel, SETTINGS_SOUND), 0);
    EXPECT_EQ(Value(settingsPanel, SETTINGS_SHOW_LOG), 1);
    EXPECT_EQ(Value(settingsPanel, SETTINGS_TEMP_UNIT), 1);
    EXPECT_TRUE(TestPopups().empty());
}

TEST_F(SettingsDlg, OkWithoutChangesLogsNothingAndKeepsThePort) {
    MapPort(3);
    comMgr.comPort = 3;
    // COM3 is opened before the dialog. The write check below then shows that an OK with nothing
    // changed neither closes nor reopens the port.
    ASSERT_EQ(OpenComConfig(3, "", 115200, 0, 8, 1, 512, 512), 0);
    OpenDialog();
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
    ExpectClosed();
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(comMgr.comPort, 3);
    EXPECT_EQ(ComWrt(3, "x", 1), 1) << "the open port was closed";
    EXPECT_TRUE(TestPanelShown(historyHandle));
    EXPECT_TRUE(TestPopups().empty());
}

TEST_F(SettingsDlg, ThreeChangesLogThreeLinesInOrder) {
    MapPort(3);
    MapPort(5);
    comMgr.comPort = 3;
    comMgr.soundEnabled = 1;
    comMgr.tempUnit = 0;
    ASSERT_EQ(OpenComConfig(3, "", 115200, 0, 8, 1, 512, 512), 0);
    OpenDialog();
    // Three settings change: port 3 to 5, sound toggled from 1 to 0, and units from 0 to 1. Each
    // produces one log line, in the order listed in expected.
    PickRingValue(SETTINGS_COM_PORT, 5);
    TestClick(settingsPanel, SETTINGS_SOUND);
    PickRingValue(SETTINGS_TEMP_UNIT, 1);
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
    ExpectClosed();
    std::vector<std::string> expected = {
        "12/14 09:07 INFO: Global COM port change to: COM5",
        "12/14 09:07 INFO: Global sound enable change: DISABLED",
        "12/14 09:07 INFO: Global temperature units: Celsius",
    };
    EXPECT_EQ(Log(), expected);
    EXPECT_EQ(comMgr.comPort, 5);
    EXPECT_EQ(comMgr.soundEnabled, 0);
    EXPECT_EQ(comMgr.tempUnit, 1);
    // A negative write result on COM3 shows OK closed the old port before, or as well as, opening
    // COM5.
    EXPECT_LT(ComWrt(3, "x", 1), 0) << "the old port stayed open";
    EXPECT_EQ(ComWrt(5, "x", 1), 1) << "the new port was not opened";
    EXPECT_TRUE(TestPopups().empty());

    // And back: sound on is logged as ENABLED.
    OpenDialog();
    // The sound checkbox toggles on each click, so a second click after the 0 from above brings it
    // back to 1.
    TestClick(settingsPanel, SETTINGS_SOUND);
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
    EXPECT_EQ(Log().back(), "12/14 09:07 INFO: Global sound enable change: ENABLED");
    EXPECT_EQ(comMgr.soundEnabled, 1);
}

TEST_F(SettingsDlg, CancelChangesNothing) {
    MapPort(3);
    MapPort(5);
    comMgr.comPort = 3;
    comMgr.soundEnabled = 1;
    comMgr.historyVisible = 1;
    comMgr.tempUnit = 0;
    OpenDialog();
    // All four controls are changed before Cancel, so the checks below cover every setting at
    // once.
    PickRingValue(SETTINGS_COM_PORT, 5);
    TestClick(settingsPanel, SETTINGS_SOUND);
    TestClick(settingsPanel, SETTINGS_SHOW_LOG);
    PickRingValue(SETTINGS_TEMP_UNIT, 1);
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_CANCEL), 0);
    ExpectClosed();
    EXPECT_EQ(comMgr.comPort, 3);
    EXPECT_EQ(comMgr.soundEnabled, 1);
    EXPECT_EQ(comMgr.historyVisible, 1);
    EXPECT_EQ(comMgr.tempUnit, 0);
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(TestPanelShown(historyHandle));
    // COM5 was mapped but never opened, because Cancel applies nothing.
    EXPECT_LT(ComWrt(5, "x", 1), 0) << "the port was opened";

    // The cancelled choices are forgotten.
    OpenDialog();
    // The dialog shows comMgr's values again, not the choices left in the controls at Cancel.
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 3);
    EXPECT_EQ(Value(settingsPanel, SETTINGS_SOUND), 1);
    EXPECT_EQ(Value(settingsPanel, SETTINGS_SHOW_LOG), 1);
    EXPECT_EQ(Value(settingsPanel, SETTINGS_TEMP_UNIT), 0);
}

TEST_F(SettingsDlg, ClosingTheWindowIsCancel) {
    MapPort(3);
    MapPort(5);
    comMgr.comPort = 3;
    comMgr.tempUnit = 0;
    OpenDialog();
    PickRingValue(SETTINGS_COM_PORT, 5);
    PickRingValue(SETTINGS_TEMP_UNIT, 1);
    // The window's close button must behave exactly like Cancel: no settings change and no log
    // lines.
    ASSERT_EQ(TestCloseWindow(settingsPanel), 0);
    ExpectClosed();
    EXPECT_EQ(comMgr.comPort, 3);
    EXPECT_EQ(comMgr.tempUnit, 0);
    EXPECT_TRUE(Log().empty());
    // The main panel takes input again.
    OpenDialog();
}

TEST_F(SettingsDlg, UnitChangeShowsTheLastReadingAtOnce) {
    MapPort(1);
    comMgr.comPort = 1;
    // The reading is stored in Fahrenheit (unit 0). Switching to Celsius shows (72.5 − 32) × 5 / 9
    // = 40.5 × 5 / 9 = 22.5 without waiting for a new reading.
    comMgr.temperature = 72.5f;
    comMgr.tempUnit = 0;
    SetCtrlVal(mainPanel, MAIN_TEMPERATURE, 72.5);
    OpenDialog();
    PickRingValue(SETTINGS_TEMP_UNIT, 1);
    TestClick(settingsPanel, SETTINGS_OK);
    double shown = 0;
    GetCtrlVal(mainPanel, MAIN_TEMPERATURE, &shown);
    EXPECT_NEAR(shown, 22.5, 1e-9);
    char unit[16] = "";
    GetCtrlVal(mainPanel, MAIN_TEMP_UNIT, unit);
    EXPECT_STREQ(unit, "\u00B0C");
    EXPECT_EQ(Log().back(), "12/14 09:07 INFO: Global temperature units: Celsius");

    OpenDialog();
    PickRingValue(SETTINGS_TEMP_UNIT, 0);
    TestClick(settingsPanel, SETTINGS_OK);
    GetCtrlVal(mainPanel, MAIN_TEMPERATURE, &shown);
    EXPECT_NEAR(shown, 72.5, 1e-9);
    EXPECT_EQ(Log().back(), "12/14 09:07 INFO: Global temperature units: Fahrenheit");
    // Only the display is converted: the stored reading keeps its Fahrenheit value through both
    // unit changes.
    EXPECT_EQ(comMgr.temperature, 72.5f);
}

TEST_F(SettingsDlg, LogSwitchShowsOrHidesTheLogPanel) {
    MapPort(1);
    comMgr.comPort = 1;
    comMgr.historyVisible = 1;
    OpenDialog();
    // The log checkbox toggles historyVisible and shows or hides the history panel. Unlike the
    // other settings, this change writes no log line.
    TestClick(settingsPanel, SETTINGS_SHOW_LOG);
    TestClick(settingsPanel, SETTINGS_OK);
    EXPECT_EQ(comMgr.historyVisible, 0);
    EXPECT_FALSE(TestPanelShown(historyHandle));
    EXPECT_TRUE(Log().empty());

    OpenDialog();
    TestClick(settingsPanel, SETTINGS_SHOW_LOG);
    TestClick(settingsPanel, SETTINGS_OK);
    EXPECT_EQ(comMgr.historyVisible, 1);
    EXPECT_TRUE(TestPanelShown(historyHandle));
}

TEST_F(SettingsDlg, SavedPortMissingOffersCom1) {
    MapPort(1);
    MapPort(3);
    // The saved COM7 is not among the mapped ports 1 and 3. The dialog beeps, shows one message
    // popup and preselects COM1, but comMgr keeps 7 until OK is pressed.
    comMgr.comPort = 7;
    int beeps = TestBeepCount();
    OpenDialog();
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].kind, "message");
    EXPECT_EQ(TestPopups()[0].title, "Settings");
    EXPECT_EQ(TestPopups()[0].text, "Your original COM port selection was not found, using COM1");
    EXPECT_EQ(TestBeepCount(), beeps + 1);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 1);
    EXPECT_EQ(comMgr.comPort, 7);
    // The dialog is still up; OK makes the offer the setting.
    EXPECT_EQ(TestActivePopup(), settingsPanel);
    TestClick(settingsPanel, SETTINGS_OK);
    EXPECT_EQ(comMgr.comPort, 1);
    // Accepting the offered COM1 counts as a change and is logged.
    EXPECT_EQ(Log(), std::vector<std::string>{"12/14 09:07 INFO: Global COM port change to: COM1"});
}

TEST_F(SettingsDlg, WithoutSavedPortOrCom1TheFirstEntryShows) {
    // Neither the saved COM7 nor COM1 exists. COM3 shows even though COM4 was mapped first, so the
    // list starts at COM3 whatever order the ports were mapped in.
    MapPort(4);
    MapPort(3);
    comMgr.comPort = 7;
    OpenDialog();
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 3);
}

TEST_F(SettingsDlg, NoPortsAtAllKeepTheSetting) {
    // With no ports at all, the popup still appears and the ring is empty. OK then leaves
    // comMgr.comPort unchanged and logs nothing.
    comMgr.comPort = 2;
    OpenDialog();
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Settings");
    int count = -1;
    GetNumListItems(settingsPanel, SETTINGS_COM_PORT, &count);
    EXPECT_EQ(count, 0);
    TestClick(settingsPanel, SETTINGS_OK);
    ExpectClosed();
    EXPECT_EQ(comMgr.comPort, 2);
    EXPECT_TRUE(Log().empty());
}

TEST_F(SettingsDlg, StoredNumbersNoPortHasStillOpenTheDialog) {
    MapPort(1);
    // Negative, zero and INT_MAX stored port numbers each fall back to COM1 with one popup. Cancel
    // leaves each stored value in place. Popups are cleared at the top of each pass so the count
    // covers only that pass.
    for (int stored : {-1, 0, 2147483647}) {
        TestClearPopups();
        comMgr.comPort = stored;
        OpenDialog();
        ASSERT_EQ(TestPopups().size(), 1u);
        EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 1);
        TestClick(settingsPanel, SETTINGS_CANCEL);
        EXPECT_EQ(comMgr.comPort, stored);
    }
}

TEST_F(SettingsDlg, PleaseWaitStaysUpWhileApplying) {
    MapPort(1);
    // COM9 points at a path that does not exist, so opening it during OK fails.
    setenv("KV520_COM9", Path("no-such-device").c_str(), 1);
    comMgr.comPort = 1;
    // The link flag is recorded so the test can show that the failed open leaves it unchanged.
    uint8_t link = comMgr.linkReady;
    OpenDialog();
    PickRingValue(SETTINGS_COM_PORT, 9);
    // The new port fails to open: its error shows while OK is applying.
    TestSetPopupHook(LookWhileApplying);
    TestClick(settingsPanel, SETTINGS_OK);
    TestSetPopupHook(nullptr);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Error");
    EXPECT_TRUE(seen.magicShown);
    EXPECT_EQ(seen.magicText, "Please wait...");
    ExpectClosed();
    // The new port number is stored and logged even though opening it failed.
    EXPECT_EQ(comMgr.comPort, 9);
    EXPECT_EQ(comMgr.linkReady, link);
    std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "12/14 09:07 INFO: Global COM port change to: COM9");
    // rfind with start position 0 matches only at the beginning, so this checks that the second
    // log line begins with the error prefix.
    EXPECT_EQ(log[1].rfind("12/14 09:07 ERR : ", 0), 0u) << log[1];
}
} // namespace

// ---- the port list while the dialog is open ---------------------------------

class SettingsPortList : public SettingsDlg {
  protected:
    // The found-device list is cleared, so ports come from the DevTree built in dir_. That tree
    // has two ttyUSB devices with a named link for each. The device watch is started last, after
    // the tree exists.
    void SetUp() override {
        SettingsDlg::SetUp();
        PortTableSetFoundDevices(nullptr);
        tree_ = std::make_unique<DevTree>(dir_);
        tree_->Plug("ttyUSB0");
        tree_->Plug("ttyUSB1");
        tree_->Link("usb-Acme_Serial_A1-if00-port0", "ttyUSB0");
        tree_->Link("usb-Acme_Serial_B2-if00-port0", "ttyUSB1");
        comMgr.comPort = 1;
        StartDeviceWatch();
    }
    void TearDown() override {
        // The watch is stopped before the base TearDown closes ports and descriptors.
        PortWatchStop();
        SettingsDlg::TearDown();
    }
    // The ring as "label=value", device paths relative to the tree.
    std::vector<std::string> Ring() const {
        // Each entry is rendered as "label=value", with the first occurrence of the tree's
        // directory plus "/" cut from the label. A label naming "<dir>/ttyACM0" then reads
        // "ttyACM0", so expectations do not depend on the temporary directory. Labels are read
        // into a 520-byte buffer.
        std::vector<std::string> out;
        int count = 0;
        GetNumListItems(settingsPanel, SETTINGS_COM_PORT, &count);
        for (int i = 0; i < count; ++i) {
            char label[520] = "";
            int value = -1;
            GetLabelFromIndex(settingsPanel, SETTINGS_COM_PORT, i, label);
            GetValueFromIndex(settingsPanel, SETTINGS_COM_PORT, i, &value);
            std::string text = label;
            size_t at = text.find(tree_->dir + "/");
            if (at != std::string::npos)
                text.erase(at, tree_->dir.size() + 1);
            out.push_back(text + "=" + std::to_string(value));
        }
        return out;
    }
    static std::string Note() {
        char text[1024] = "";
        GetCtrlVal(settingsPanel, SETTINGS_PORT_NOTE, text);
        return text;
    }
    // Lets the event loop run until the ring shows the entries (at most 1 s:
    // the device watch tells the dialog at once).
    bool RingBecomes(const std::vector<std::string> &entries) {
        // The ring is polled while the event loop runs, and the result is false if it does not
        // match within 1000 ms.
        return RunUntil([&] { return Ring() == entries; }, 1000);
    }
    std::string RingText() const {
        // Gives the current ring one entry per line, for failure messages.
        std::string text;
        for (const std::string &e : Ring())
            text += e + "\n";
        return text;
    }
    std::string Ports() const {
        // Returns the ini file from "[Ports]" to its end, or "" when that section is absent. An
        // empty result therefore means no kept numbers are stored.
        std::string ini = ReadFile("config/Torva/KV520.ini");
        size_t at = ini.find("[Ports]");
        return at == std::string::npos ? "" : ini.substr(at);
    }
    std::unique_ptr<DevTree> tree_;
};

TEST_F(SettingsPortList, TheListFollowsPluggingAndKeepsTheSelection) {
    OpenDialog();
    EXPECT_EQ(Ring(), (std::vector<std::string>{"COM1 ttyUSB0 (usb-Acme_Serial_A1-if00-port0)=1",
                                                "COM2 ttyUSB1 (usb-Acme_Serial_B2-if00-port0)=2"}));
    PickRingValue(SETTINGS_COM_PORT, 2);
    // The listing count before plugging, so each port-list rebuild can be counted exactly.
    const long listings = PortTableLookCounts().listings;

    // Plugged in: the device watch tells the dialog, one listing for it.
    tree_->Plug("ttyACM0");
    // The new device gets the next number, COM3. The selection stays on value 2, and exactly one
    // listing was done.
    ASSERT_TRUE(RingBecomes({"COM1 ttyUSB0 (usb-Acme_Serial_A1-if00-port0)=1",
                             "COM2 ttyUSB1 (usb-Acme_Serial_B2-if00-port0)=2", "COM3 ttyACM0=3"}))
        << RingText();
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 2);
    EXPECT_EQ(PortTableLookCounts().listings, listings + 1);

    // The chosen port pulled out: the ring shows what is there...
    tree_->Pull("ttyUSB1");
    tree_->Unlink("usb-Acme_Serial_B2-if00-port0");
    // With ttyUSB1 gone, ttyACM0 moves down to COM2. The second listing is counted.
    ASSERT_TRUE(RingBecomes({"COM1 ttyUSB0 (usb-Acme_Serial_A1-if00-port0)=1", "COM2 ttyACM0=2"}))
        << RingText();
    EXPECT_EQ(PortTableLookCounts().listings, listings + 2);
    // ...and plugged in again, the selection is back on it.
    tree_->Plug("ttyUSB1");
    // ttyUSB1 comes back as COM2 but without its named link, which stays removed, and the
    // selection is again value 2.
    ASSERT_TRUE(RingBecomes(
        {"COM1 ttyUSB0 (usb-Acme_Serial_A1-if00-port0)=1", "COM2 ttyUSB1=2", "COM3 ttyACM0=3"}))
        << RingText();
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 2);
    // The streamed popup text is evaluated only if the expectation fails, and then TestPopups() is
    // non-empty.
    EXPECT_TRUE(TestPopups().empty()) << TestPopups()[0].text;

    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_CANCEL), 0);
    // Closed, the dialog's list no longer follows; nothing is looked at while
    // nothing changes.
    const PortLookCounts before = PortTableLookCounts();
    // The loop runs for 600 ms with the dialog closed. None of the three look counters may grow
    // during that time.
    RunUntil([] { return false; }, 600);
    EXPECT_EQ(PortTableLookCounts().listings, before.listings);
    EXPECT_EQ(PortTableLookCounts().settingsReads, before.settingsReads);
    EXPECT_EQ(PortTableLookCounts().holderScans, before.holderScans);
}

TEST_F(SettingsPortList, KeepAndReleaseAnAdaptersNumber) {
    comMgr.comPort = 2; // OK then changes no port
    OpenDialog();
    PickRingValue(SETTINGS_COM_PORT, 2);
    // With an unkept USB adapter selected, Keep is enabled and Release is dimmed.
    EXPECT_EQ(Note(), "USB adapter usb-Acme_Serial_B2-if00-port0. Keep number makes it COM2 in "
                      "any socket.");
    EXPECT_FALSE(TestCtrlDimmed(SETTINGS_KEEP_PORT));
    EXPECT_TRUE(TestCtrlDimmed(SETTINGS_RELEASE_PORT));

    // Keep number waits for OK, as every setting of the dialog does.
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_KEEP_PORT), 0);
    // The ini has no [Ports] section yet, because Keep is applied only by OK. The two buttons swap
    // their dimmed state.
    EXPECT_EQ(Ports(), "");
    EXPECT_EQ(Note(), "COM2 will be kept for the adapter usb-Acme_Serial_B2-if00-port0 in "
                      "whatever socket it is plugged, once you press OK.");
    EXPECT_TRUE(TestCtrlDimmed(SETTINGS_KEEP_PORT));
    EXPECT_FALSE(TestCtrlDimmed(SETTINGS_RELEASE_PORT)) << "Release takes the press back";
    EXPECT_TRUE(Log().empty());
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
    // OK stores the adapter's named link path under COM2 and writes one log line.
    EXPECT_EQ(Ports(), "[Ports]\nCOM2=" + tree_->LinkPath("usb-Acme_Serial_B2-if00-port0") + "\n");
    EXPECT_EQ(Log(),
              (std::vector<std::string>{
                  "12/14 09:07 INFO: COM2 kept for the adapter usb-Acme_Serial_B2-if00-port0"}));

    OpenDialog();
    // After reopening, the kept number is marked in the ring and the note, and only Release is
    // enabled.
    EXPECT_EQ(Ring(), (std::vector<std::string>{"COM1 ttyUSB0 (usb-Acme_Serial_A1-if00-port0)=1",
                                                "COM2 ttyUSB1 (usb-Acme_Serial_B2-if00-port0) "
                                                "\xC2\xB7 number kept for this adapter=2"}));
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 2);
    EXPECT_EQ(Note(), "COM2 is kept for the adapter usb-Acme_Serial_B2-if00-port0 in whatever "
                      "socket it is plugged.");
    EXPECT_TRUE(TestCtrlDimmed(SETTINGS_KEEP_PORT));
    EXPECT_FALSE(TestCtrlDimmed(SETTINGS_RELEASE_PORT));

    // The adapters swap sockets: the kept number goes with its adapter.
    tree_->Link("usb-Acme_Serial_A1-if00-port0", "ttyUSB1");
    tree_->Link("usb-Acme_Serial_B2-if00-port0", "ttyUSB0");
    ASSERT_TRUE(RingBecomes(
        {"COM1 ttyUSB1 (usb-Acme_Serial_A1-if00-port0)=1",
         "COM2 ttyUSB0 (usb-Acme_Serial_B2-if00-port0) \xC2\xB7 number kept for this adapter=2"}))
        << RingText();
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 2);

    // Pulled out, it keeps its number, marked as not plugged in.
    tree_->Pull("ttyUSB0");
    tree_->Unlink("usb-Acme_Serial_B2-if00-port0");
    ASSERT_TRUE(RingBecomes(
        {"COM1 ttyUSB1 (usb-Acme_Serial_A1-if00-port0)=1",
         "COM2 usb-Acme_Serial_B2-if00-port0 (not plugged in, number kept for this adapter)=2"}))
        << RingText();
    EXPECT_EQ(Value(settingsPanel, SETTINGS_COM_PORT), 2);
    EXPECT_EQ(Note(), "COM2 is kept for the adapter usb-Acme_Serial_B2-if00-port0, which is not "
                      "plugged in. Plug it in, or release the number.");

    // The ini before Release. It must be unchanged until OK.
    const std::string kept = Ports();
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_RELEASE_PORT), 0);
    EXPECT_EQ(Ports(), kept);
    EXPECT_EQ(Note(), "COM2 will no longer be kept for the adapter "
                      "usb-Acme_Serial_B2-if00-port0, once you press OK.");
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
    // Releasing the only kept number removes the whole [Ports] section.
    EXPECT_EQ(Ports(), "");
    EXPECT_EQ(Log().back(),
              "12/14 09:07 INFO: COM2 released from the adapter usb-Acme_Serial_B2-if00-port0");
    comMgr.comPort = 1; // COM2 is gone
    OpenDialog();
    // With nothing kept and the device gone, only COM1 is left. Because the stored port is now
    // COM1, no "not found" popup appears.
    EXPECT_EQ(Ring(), (std::vector<std::string>{"COM1 ttyUSB1 (usb-Acme_Serial_A1-if00-port0)=1"}));
    EXPECT_TRUE(TestPopups().empty()) << TestPopups()[0].text;
}

TEST_F(SettingsPortList, IdenticalAdaptersAreNamedByTheirSocketsAndKeptBySocket) {
    const std::string byPath = tree_->dir + "/serial/by-path";
    // The by-path directory is created here, and both by-id links are removed. One generic by-id
    // link is added for ttyUSB1 only. Then a by-path link is added for each device, relative to
    // serial/by-path.
    ASSERT_EQ(mkdir(byPath.c_str(), 0755), 0);
    tree_->Unlink("usb-Acme_Serial_A1-if00-port0");
    tree_->Unlink("usb-Acme_Serial_B2-if00-port0");
    tree_->Link("usb-1a86_USB_Serial-if00-port0", "ttyUSB1");
    const std::string socket0 = "pci-0000:00:14.0-usb-0:1:1.0-port0";
    const std::string socket1 = "pci-0000:00:14.0-usb-0:2:1.0-port0";
    ASSERT_EQ(symlink("../../ttyUSB0", (byPath + "/" + socket0).c_str()), 0);
    ASSERT_EQ(symlink("../../ttyUSB1", (byPath + "/" + socket1).c_str()), 0);
    // Both devices get the same "USB Serial" description with an empty second field, so only their
    // sockets tell them apart in labels and notes.
    std::map<std::string, PortDeviceInfo> info = {{tree_->Path("ttyUSB0"), {"USB Serial", ""}},
                                                  {tree_->Path("ttyUSB1"), {"USB Serial", ""}}};
    PortTableSetDeviceInfo(&info);
    OpenDialog();
    EXPECT_EQ(Ring(),
              (std::vector<std::string>{"COM1 ttyUSB0 (USB Serial, socket " + socket0 + ")=1",
                                        "COM2 ttyUSB1 (USB Serial, socket " + socket1 + ")=2"}));
    PickRingValue(SETTINGS_COM_PORT, 2);
    EXPECT_EQ(Note(), "USB Serial in the socket " + socket1 +
                          ". Keep number makes it COM2 for this socket: such a number follows the "
                          "socket, not the adapter, since adapters of this kind have no serial "
                          "number to tell them apart.");
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_KEEP_PORT), 0);
    // Set after Keep but before OK, so OK writes the kept number without also switching ports.
    comMgr.comPort = 2; // OK then changes no port
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
    // Kept by socket: the ini stores the by-path link, not a by-id link.
    EXPECT_EQ(Ports(), "[Ports]\nCOM2=" + byPath + "/" + socket1 + "\n");
    OpenDialog();
    EXPECT_EQ(Ring()[1], "COM2 ttyUSB1 (USB Serial, socket " + socket1 +
                             ") \xC2\xB7 number kept for this socket=2");
    EXPECT_EQ(Log().back(), "12/14 09:07 INFO: COM2 kept for the socket " + socket1);
    // The device-info pointer is cleared before the local map goes out of scope.
    PortTableSetDeviceInfo(nullptr);
}

// Cancel forgets Keep number and Release as it forgets every other change;
// each button also takes back the other's press.
TEST_F(SettingsPortList, KeepAndReleaseWaitForOk) {
    const std::string adapter = tree_->LinkPath("usb-Acme_Serial_B2-if00-port0");
    struct Case {
        const char *what;
        // A close value of 0 means the window's close button instead of a button click.
        std::vector<int> presses; // buttons pressed in order, then the closing one
        int close;
        std::string portsAfter;
    };
    // The cases run in this order on one fixture. The first three leave the ini without [Ports],
    // so each case starts with nothing kept. Only the last leaves a kept COM2.
    const Case cases[] = {
        {"Keep number, then Cancel", {SETTINGS_KEEP_PORT}, SETTINGS_CANCEL, ""},
        {"Keep number, then the window closed", {SETTINGS_KEEP_PORT}, 0, ""},
        {"Keep number taken back by Release, then OK",
         {SETTINGS_KEEP_PORT, SETTINGS_RELEASE_PORT},
         SETTINGS_OK,
         ""},
        {"Keep number, then OK",
         {SETTINGS_KEEP_PORT},
         SETTINGS_OK,
         "[Ports]\nCOM2=" + adapter + "\n"},
    };
    comMgr.comPort = 2; // OK then changes no port
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OpenDialog();
        PickRingValue(SETTINGS_COM_PORT, 2);
        for (int button : c.presses)
            ASSERT_EQ(TestClick(settingsPanel, button), 0);
        if (c.close != 0)
            ASSERT_EQ(TestClick(settingsPanel, c.close), 0);
        else
            ASSERT_EQ(TestCloseWindow(settingsPanel), 0);
        ExpectClosed();
        EXPECT_EQ(Ports(), c.portsAfter);
        // The first log line names "COM2 kept" only when OK applied a Keep press. This must hold
        // exactly in the cases that leave a [Ports] section.
        const bool keptLogged =
            !Log().empty() && Log().front().find("COM2 kept") != std::string::npos;
        EXPECT_EQ(keptLogged, !c.portsAfter.empty());
    }
    EXPECT_TRUE(TestPopups().empty()) << TestPopups()[0].text;
}

// The note under the port list shows all of its text for every kind of
// port: it grows with its text, and what lies below it moves down, inside
// the dialog.
namespace {

// A linear search over every application widget by object name. It returns the first match, or
// nullptr if none is found.
QWidget *DialogWidget(const char *name) {
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String(name))
            return w;
    return nullptr;
}

void ExpectNoteWhole(const std::string &what) {
    // Two checks are made. First, the note's height must be at least the height its wrapped text
    // needs at its current width. Second, each listed control must start below the note's bottom
    // edge and lie inside the dialog's rectangle.
    SCOPED_TRACE(what);
    auto *note = qobject_cast<QLabel *>(DialogWidget("SETTINGS_PORT_NOTE"));
    QWidget *dialog = DialogWidget("SETTINGS");
    ASSERT_NE(note, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(note->text().isEmpty());
    EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "the note's last line is cut";
    const int noteBottom = note->geometry().bottom();
    for (const char *below : {"lblTempUnit", "SETTINGS_TEMP_UNIT", "SETTINGS_SOUND",
                              "SETTINGS_SHOW_LOG", "SETTINGS_OK", "SETTINGS_CANCEL"}) {
        QWidget *w = DialogWidget(below);
        ASSERT_NE(w, nullptr) << below;
        EXPECT_GT(w->geometry().top(), noteBottom) << below << " lies under the note";
        EXPECT_TRUE(dialog->rect().contains(w->geometry())) << below << " is outside the dialog";
    }
}

} // namespace

TEST_F(SettingsPortList, TheNoteShowsAllItsTextForEveryKindOfPort) {
    comMgr.comPort = 2; // OK then changes no port
    OpenDialog();
    PickRingValue(SETTINGS_COM_PORT, 2);
    // The note is checked in four states: unkept adapter, Keep pressed, kept, and kept but
    // unplugged.
    ExpectNoteWhole("a USB adapter");
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_KEEP_PORT), 0);
    ExpectNoteWhole("to be kept once OK is pressed");
    ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
    OpenDialog();
    ExpectNoteWhole("kept");
    tree_->Pull("ttyUSB1");
    tree_->Unlink("usb-Acme_Serial_B2-if00-port0");
    ASSERT_TRUE(RingBecomes(
        {"COM1 ttyUSB0 (usb-Acme_Serial_A1-if00-port0)=1",
         "COM2 usb-Acme_Serial_B2-if00-port0 (not plugged in, number kept for this adapter)=2"}))
        << RingText();
    ExpectNoteWhole("kept, not plugged in");
    // The notes of a port the user may not open, or that another program
    // holds, end with the command that fixes it.
    struct stat st = {};
    st.st_gid = 20;
    const std::string device =
        tree_->LinkPath("usb-Acme_Industrial_USB_Serial_A1B2C3D4-if00-port0");
    const std::string fixes[] = {
        "USB adapter usb-Acme_Industrial_USB_Serial_A1B2C3D4-if00-port0. Keep number makes it "
        "COM2 in any socket.\n" +
            RS232PermissionText(device, &st),
        "USB adapter usb-Acme_Industrial_USB_Serial_A1B2C3D4-if00-port0. Keep number makes it "
        "COM2 in any socket.\nCOM2 (" +
            device +
            ") is in use by another program (ModemManager, pid 812). Close the program that "
            "holds it and try again.",
        "", // and back to no note at all
    };
    // The note text is set directly, bypassing the port logic. Each non-empty text is checked,
    // traced by up to 40 characters after its first line break. The empty text is not checked for
    // fit.
    for (const std::string &text : fixes) {
        SetCtrlVal(settingsPanel, SETTINGS_PORT_NOTE, text.c_str());
        if (!text.empty())
            ExpectNoteWhole(text.substr(text.find('\n') + 1, 40));
    }
    // With the note empty again, the dialog is back to the size it was drawn at.
    EXPECT_EQ(DialogWidget("SETTINGS")->height(), 286);
}
