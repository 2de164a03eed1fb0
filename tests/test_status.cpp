// The status line at the foot of the main panel: the port, its device and
// adapter, the line settings, the unit once identified, and what to do while
// there is none; through identification, unplugging and plugging in again.
#include "devtree.h"
#include "unitenv.h"

#include "app/dialogs.h"
#include "app/unit.h"
#include "platform/portwatch.h"

#include <QElapsedTimer>

#include <memory>
#include <string>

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
    EXPECT_EQ(TextVal(MAIN_PORT), "COM1 " + tree_->Path("ttyUSB0") + kDot + kAdapter + kDot +
                                      "number kept for this adapter" + kDot + "115200 8N1");
}
