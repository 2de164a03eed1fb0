// The status line at the foot of the main panel: the port, its device and
// adapter, the line settings, the unit once identified, and what to do while
// there is none; through identification, unplugging and plugging in again.
#include "devtree.h"
#include "unitenv.h"

#include "app/dialogs.h"
#include "app/unit.h"
#include "platform/porttable.h"
#include "platform/portwatch.h"

#include <QElapsedTimer>

#include <map>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const char kAdapter[] = "usb-Torva_KV520_Cable_0001-if00-port0";
const char kDot[] = " \xC2\xB7 ";
} // namespace

class StatusLine : public UnitEnv {
  protected:
    void SetUp() override {
        UnitEnv::SetUp();
        intro = 0;
        tree_ = std::make_unique<DevTree>(dir_);
        StartDeviceWatch();
    }
    void TearDown() override {
        PortWatchStop();
        ComSetLossHook(nullptr);
        UnitEnv::TearDown();
    }
    // The simulated unit behind the adapter's device, as udev shows it.
    void PlugUnit(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        tree_->Plug("ttyUSB0", SimDevice(sim_));
        tree_->Link(kAdapter, "ttyUSB0");
    }
    // The adapter pulled out: its device and link go, the line hangs up.
    void Unplug() {
        tree_->Unlink(kAdapter);
        tree_->Pull("ttyUSB0");
        SimDisconnect(sim_);
    }
    std::string PortLine() const {
        return "COM1 " + tree_->Path("ttyUSB0") + kDot + kAdapter + kDot + "115200 8N1";
    }
    // Lets the event loop run until both lines read as given (at most 1 s).
    bool LinesBecome(const std::string &status, const std::string &port) {
        return RunUntil(
            [&] { return TextVal(MAIN_STATUS) == status && TextVal(MAIN_PORT) == port; }, 1000);
    }
    std::string Lines() { return TextVal(MAIN_STATUS) + " | " + TextVal(MAIN_PORT); }
    std::unique_ptr<DevTree> tree_;
};

TEST_F(StatusLine, FollowsIdentificationUnplugAndPlugAgain) {
    PlugUnit(SimTransmitter());
    DisableFind(1);
    EXPECT_EQ(TextVal(MAIN_STATUS), "Not connected: press Read to look for a unit on COM1");
    EXPECT_EQ(TextVal(MAIN_PORT), PortLine());

    ReadOk();
    EXPECT_EQ(TextVal(MAIN_STATUS), std::string("Transmitter") + kDot +
                                        "firmware 1TX-KV520 FW 2.10" + kDot + "900 MHz band");
    EXPECT_EQ(TextVal(MAIN_PORT), PortLine());
    EXPECT_EQ(MainTitle(), "KV520 Configurator - [Transmitter]");

    // Pulled out: the port's own hang-up tells at once, without a popup.
    QElapsedTimer pulled;
    pulled.start();
    Unplug();
    ASSERT_TRUE(
        RunUntil([] { return MainTitle() == "KV520 Configurator - [COM1 unplugged]"; }, 1000))
        << MainTitle();
    EXPECT_LT(pulled.elapsed(), 300) << "the loss was not seen at once";
    EXPECT_TRUE(LinesBecome("COM1 was unplugged: plug the adapter in again, then press Read",
                            std::string("COM1") + kDot + "no serial device" + kDot + "115200 8N1"))
        << Lines();
    ExpectState(kNoUnit);
    EXPECT_TRUE(TestPopups().empty()) << PopupList();
    SimStop(sim_);
    sim_ = nullptr;

    // Plugged in again, with a receiver on the cable.
    PlugUnit(SimReceiver());
    EXPECT_TRUE(LinesBecome("Not connected: press Read to look for a unit on COM1", PortLine()))
        << Lines();
    EXPECT_EQ(MainTitle(), "KV520 Configurator");

    ReadOk();
    EXPECT_EQ(TextVal(MAIN_STATUS),
              std::string("Receiver") + kDot + "firmware KV520R0 FW 1.40" + kDot + "900 MHz band");
    EXPECT_EQ(MainTitle(), "KV520 Configurator - [Receiver]");
    EXPECT_TRUE(TestPopups().empty()) << PopupList();
}

TEST_F(StatusLine, SaysWhatToDoWithoutADevice) {
    comMgr.comPort = 3;
    DisableFind(1);
    EXPECT_EQ(TextVal(MAIN_STATUS), "Not connected: no serial device on COM3. Plug in the "
                                    "adapter, or choose a port in Settings");
    EXPECT_EQ(TextVal(MAIN_PORT),
              std::string("COM3") + kDot + "no serial device" + kDot + "115200 8N1");

    // The device appears while no unit is connected: the watch sees it.
    tree_->Plug("ttyUSB0");
    tree_->Plug("ttyUSB1");
    tree_->Plug("ttyUSB2");
    EXPECT_TRUE(LinesBecome("Not connected: press Read to look for a unit on COM3",
                            "COM3 " + tree_->Path("ttyUSB2") + kDot + "115200 8N1"))
        << Lines();
}

TEST_F(StatusLine, AKeptAdapterThatIsAbsentIsNamed) {
    mkdir((dir_ + "/config").c_str(), 0755);
    mkdir((dir_ + "/config/Torva").c_str(), 0755);
    WriteFile("config/Torva/KV520.ini", "COM=1\n[Ports]\nCOM1=" + tree_->LinkPath(kAdapter) + "\n");
    DisableFind(1);
    EXPECT_EQ(
        TextVal(MAIN_STATUS),
        "Not connected: the adapter kept as COM1 is not plugged in. Plug it in, then press Read");
    EXPECT_EQ(TextVal(MAIN_PORT), std::string("COM1") + kDot + "adapter " + kAdapter +
                                      " not plugged in" + kDot + "115200 8N1");

    PlugUnit(SimTransmitter());
    ReadOk();
    // The whole line, as the tooltip gives it (the test's long folder names
    // may not fit the bar).
    char tip[512] = "";
    ASSERT_EQ(GetCtrlAttribute(mainPanel, MAIN_PORT, ATTR_TOOLTIP_TEXT, tip), 0);
    EXPECT_EQ(tip, "COM1 " + tree_->Path("ttyUSB0") + kDot + kAdapter + kDot +
                       "number kept for this adapter" + kDot + "115200 8N1");
    EXPECT_NE(TextVal(MAIN_PORT).find("number kept for this adapter"), std::string::npos);
}

TEST_F(StatusLine, FollowsDevicesAndTheSettingsFileOneLookPerChange) {
    DisableFind(1);
    const std::string none = "Not connected: no serial device on COM1. Plug in the adapter, or "
                             "choose a port in Settings";
    EXPECT_EQ(TextVal(MAIN_STATUS), none);

    // Nothing changes: nothing is looked at, however long the program idles.
    PortLookCounts before = PortTableLookCounts();
    RunUntil([] { return false; }, 700);
    EXPECT_EQ(PortTableLookCounts().listings, before.listings);
    EXPECT_EQ(PortTableLookCounts().settingsReads, before.settingsReads);
    EXPECT_EQ(PortTableLookCounts().holderScans, before.holderScans);

    // A device and its link appear: one listing, no settings read, no scan.
    tree_->Plug("ttyUSB0");
    tree_->Link(kAdapter, "ttyUSB0");
    EXPECT_TRUE(LinesBecome("Not connected: press Read to look for a unit on COM1", PortLine()))
        << Lines();
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(PortTableLookCounts().listings, before.listings + 1);
    EXPECT_EQ(PortTableLookCounts().settingsReads, before.settingsReads);
    EXPECT_EQ(PortTableLookCounts().holderScans, before.holderScans);

    // The settings file replaced by a rename, as an editor saves it: read
    // once again, devices not listed again.
    mkdir((dir_ + "/config").c_str(), 0755);
    mkdir((dir_ + "/config/Torva").c_str(), 0755);
    before = PortTableLookCounts();
    WriteFile("config/Torva/KV520.ini.new", "[Ports]\nCOM4=" + tree_->Path("ttyUSB0") + "\n");
    ASSERT_EQ(
        rename(Path("config/Torva/KV520.ini.new").c_str(), Path("config/Torva/KV520.ini").c_str()),
        0);
    EXPECT_TRUE(
        LinesBecome(none, std::string("COM1") + kDot + "no serial device" + kDot + "115200 8N1"))
        << Lines();
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(PortTableLookCounts().settingsReads, before.settingsReads + 1);
    EXPECT_EQ(PortTableLookCounts().listings, before.listings);

    // The device goes: one listing more.
    ASSERT_EQ(unlink(Path("config/Torva/KV520.ini").c_str()), 0);
    EXPECT_TRUE(LinesBecome("Not connected: press Read to look for a unit on COM1", PortLine()))
        << Lines();
    before = PortTableLookCounts();
    tree_->Unlink(kAdapter);
    tree_->Pull("ttyUSB0");
    EXPECT_TRUE(
        LinesBecome(none, std::string("COM1") + kDot + "no serial device" + kDot + "115200 8N1"))
        << Lines();
    RunUntil([] { return false; }, 300);
    EXPECT_EQ(PortTableLookCounts().listings, before.listings + 1);
    EXPECT_EQ(PortTableLookCounts().holderScans, before.holderScans);
}

TEST_F(StatusLine, ABusyPortNamesItsHolderAfterTheOpenFails) {
    PlugUnit(SimTransmitter());
    DisableFind(1);
    const long scans = PortTableLookCounts().holderScans;
    // Before any open the port is not said to be in use, and nobody looked.
    EXPECT_EQ(TextVal(MAIN_STATUS), "Not connected: press Read to look for a unit on COM1");
    EXPECT_EQ(PortTableLookCounts().holderScans, scans);

    int ready[2], quit[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(quit), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, "portholder");
        char c = OpenComConfig(1, "", 115200, 0, 8, 1, 512, 512) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(quit[0], &c, 1) < 0)
            _exit(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    Click("MAIN_READ");
    EXPECT_EQ(TextVal(MAIN_STATUS), "COM1 is in use by portholder (process " +
                                        std::to_string(child) + "): close it, then press Read")
        << Lines();
    EXPECT_GT(PortTableLookCounts().holderScans, scans);
    ASSERT_FALSE(TestPopups().empty());
    EXPECT_NE(TestPopups()[0].text.find("portholder, process " + std::to_string(child)),
              std::string::npos)
        << TestPopups()[0].text;
    TestClearPopups();

    ASSERT_EQ(write(quit[1], &c, 1), 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    for (int fd : {ready[0], ready[1], quit[0], quit[1]})
        close(fd);
    // Released: the next Read finds the unit.
    ReadOk();
    EXPECT_EQ(TextVal(MAIN_STATUS), std::string("Transmitter") + kDot +
                                        "firmware 1TX-KV520 FW 2.10" + kDot + "900 MHz band");
}

// Where the holder's open files cannot be seen (a system service, for a
// normal user), the services known to take serial ports that run are named,
// with their fix. A folder stands for /proc with such a service in it.
TEST_F(StatusLine, AnUnseenHolderIsNamedByTheServicesThatRun) {
    PlugUnit(SimTransmitter());
    DisableFind(1);
    const std::string proc = dir_ + "/proc";
    ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((proc + "/612").c_str(), 0755), 0);
    WriteFile("proc/612/comm", "ModemManager\n");

    int ready[2], quit[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(quit), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = OpenComConfig(1, "", 115200, 0, 8, 1, 512, 512) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(quit[0], &c, 1) < 0)
            _exit(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    setenv("KV520_PROC_DIR", proc.c_str(), 1);
    Click("MAIN_READ");
    unsetenv("KV520_PROC_DIR");
    EXPECT_EQ(TextVal(MAIN_STATUS),
              "COM1 is in use, likely by ModemManager (sudo systemctl stop ModemManager)")
        << Lines();
    TestClearPopups();
    ASSERT_EQ(write(quit[1], &c, 1), 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    for (int fd : {ready[0], ready[1], quit[0], quit[1]})
        close(fd);
}

TEST_F(StatusLine, WithoutPermissionLineOneSaysSoAndNotPressRead) {
    PlugUnit(SimTransmitter());
    const std::string pty = SimDevice(sim_);
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(pty.c_str(), root ? 0600 : 0), 0);
    RunUntil([] { return false; }, 200);
    PortTableDevicesChanged();
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    DisableFind(1);
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    EXPECT_EQ(TextVal(MAIN_STATUS).rfind("No permission to open COM1", 0), 0u) << Lines();
    EXPECT_EQ(TextVal(MAIN_STATUS).find("press Read"), std::string::npos) << Lines();
    EXPECT_EQ(TextVal(MAIN_PORT), PortLine());
}

TEST_F(StatusLine, AQuitWaitingForAnExchangeComesFirst) {
    PlugUnit(SimTransmitter());
    ReadOk();
    StatusSetQuitPending(true);
    EXPECT_EQ(TextVal(MAIN_STATUS), "Quitting when the exchange ends");
    EXPECT_EQ(TextVal(MAIN_PORT), PortLine());
    StatusSetQuitPending(false);
    EXPECT_EQ(TextVal(MAIN_STATUS), std::string("Transmitter") + kDot +
                                        "firmware 1TX-KV520 FW 2.10" + kDot + "900 MHz band");
}

TEST_F(StatusLine, ALongAdapterNameLosesItsMiddleNotTheLineSettings) {
    // 60 characters and more, as real adapters name themselves.
    const std::string adapter =
        "usb-Prolific_Technology_Inc._USB-Serial_Controller_D_AB12CD34EF-if00-port0";
    tree_->Plug("ttyUSB0");
    tree_->Link(adapter, "ttyUSB0");
    std::map<std::string, PortDeviceInfo> info = {
        {tree_->Path("ttyUSB0"), {"USB-Serial Controller D with a long product name", "AB12"}}};
    PortTableSetDeviceInfo(&info);
    PortTableDevicesChanged();
    DisableFind(1);
    const std::string full = "COM1 " + tree_->Path("ttyUSB0") + kDot +
                             "USB-Serial Controller D with a long product name" + kDot + adapter +
                             kDot + "115200 8N1";
    const std::string shown = TextVal(MAIN_PORT);
    int panelWidth = 0, left = 0, width = 0;
    GetPanelAttribute(mainPanel, ATTR_WIDTH, &panelWidth);
    GetCtrlAttribute(mainPanel, MAIN_PORT, ATTR_LEFT, &left);
    const int room = panelWidth - 2 * left;
    ASSERT_EQ(GetCtrlTextWidth(mainPanel, MAIN_PORT, full.c_str(), &width), 0);
    ASSERT_GT(width, room) << "the test's line fits anyway";
    ASSERT_EQ(GetCtrlTextWidth(mainPanel, MAIN_PORT, shown.c_str(), &width), 0);
    EXPECT_LE(width, room) << shown;
    EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos) << shown;
    // Both ends of the adapter's name and the line settings stay.
    EXPECT_NE(shown.find("usb-Pro"), std::string::npos) << shown;
    EXPECT_NE(shown.find("port0" + std::string(kDot) + "115200 8N1"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 10), "115200 8N1");

    char tip[512] = "", description[512] = "";
    ASSERT_EQ(GetCtrlAttribute(mainPanel, MAIN_PORT, ATTR_TOOLTIP_TEXT, tip), 0);
    ASSERT_EQ(GetCtrlAttribute(mainPanel, MAIN_PORT, ATTR_ACCESSIBLE_DESCRIPTION, description), 0);
    EXPECT_EQ(tip, full);
    EXPECT_EQ(description, full);
    PortTableSetDeviceInfo(nullptr);
}
