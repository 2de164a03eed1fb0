// Control enablement: the busy, no-unit, transmitter-ready and
// receiver-ready states of the main panel.
#include "testenv.h"

#include "app/kv520.h"
#include "app/unit.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "ui_ids.h"

#include <string>
#include <vector>

namespace {
// kIndependent is usable whenever the user is not busy. kBound needs a linked unit. kTransmitter
// and kReceiver need that unit type as well.
const std::vector<int> kIndependent = {MAIN_READ, MAIN_SETTINGS, MAIN_UPDATE, MAIN_QUIT};
const std::vector<int> kBound = {MAIN_PROGRAM, MAIN_ABOUT, MAIN_FREQUENCY};
const std::vector<int> kTransmitter = {MAIN_SOURCE_ID,    MAIN_DEST_ID,     MAIN_TX_INTERVAL,
                                       MAIN_HUMIDITY,     MAIN_TEMPERATURE, MAIN_TEMP_UNIT,
                                       MAIN_HUMIDITY_UNIT};
const std::vector<int> kReceiver = {MAIN_CAL_REF33, MAIN_CAL_REF75, MAIN_UPLOAD,
                                    MAIN_ERASE,     MAIN_CALIBRATE, MAIN_CAL_RESET};

class Enable : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        // Loads both panels into the handles that the enable code reads. The settings panel holds
        // the unit selector.
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
        ASSERT_GT(mainPanel, 0);
        ASSERT_GT(settingsPanel, 0);
    }
    static int Dimmed(int panel, int control) {
        // Starts at -1, so a failed attribute read shows up as neither dimmed (1) nor usable (0).
        int dimmed = -1;
        GetCtrlAttribute(panel, control, ATTR_DIMMED, &dimmed);
        return dimmed;
    }
    // Expects every control of the group dimmed (1) or usable (0).
    static void ExpectGroup(const std::vector<int> &group, int dimmed, const char *what) {
        for (int control : group)
            EXPECT_EQ(Dimmed(mainPanel, control), dimmed) << what << " control " << control;
    }
    // The temperature-unit selector on the settings panel. Busy and no-unit states leave it as
    // they found it.
    static int UnitSelector() { return Dimmed(settingsPanel, SETTINGS_TEMP_UNIT); }
};

TEST_F(Enable, BusyDimsEveryGroupAndLeavesTheUnitSelector) {
    // Runs with the selector both dimmed and usable, so the busy state is shown to keep either
    // value.
    for (int selector : {0, 1}) {
        SetCtrlAttribute(settingsPanel, SETTINGS_TEMP_UNIT, ATTR_DIMMED, selector);
        DisableUser(1);
        ExpectGroup(kIndependent, 1, "independent");
        ExpectGroup(kBound, 1, "bound");
        ExpectGroup(kTransmitter, 1, "transmitter");
        ExpectGroup(kReceiver, 1, "receiver");
        EXPECT_EQ(UnitSelector(), selector);
    }
}

TEST_F(Enable, NoUnitLeavesOnlyTheFourIndependentCommands) {
    comMgr.linkReady = 1;
    SetCtrlAttribute(settingsPanel, SETTINGS_TEMP_UNIT, ATTR_DIMMED, 1);
    // DisableFind(1) is expected to clear linkReady and leave only the four independent commands
    // usable.
    DisableFind(1);
    EXPECT_EQ(comMgr.linkReady, 0);
    ExpectGroup(kIndependent, 0, "independent");
    ExpectGroup(kBound, 1, "bound");
    ExpectGroup(kTransmitter, 1, "transmitter");
    ExpectGroup(kReceiver, 1, "receiver");
    EXPECT_EQ(UnitSelector(), 1);
}

TEST_F(Enable, TransmitterAndReceiverReadyStates) {
    // A receiver after a transmitter, then a transmitter again.
    for (uint8_t receiver : {0, 1, 0}) {
        SCOPED_TRACE(static_cast<int>(receiver));
        comMgr.isReceiver = receiver;
        DisableFind(0);
        EXPECT_EQ(comMgr.linkReady, 1);
        ExpectGroup(kIndependent, 0, "independent");
        ExpectGroup(kBound, 0, "bound");
        ExpectGroup(kTransmitter, receiver ? 1 : 0, "transmitter");
        ExpectGroup(kReceiver, receiver ? 0 : 1, "receiver");
        EXPECT_EQ(UnitSelector(), receiver ? 1 : 0);
    }
}

TEST_F(Enable, DisableUserZeroLeavesTheLinkStateAlone) {
    comMgr.linkReady = 0;
    comMgr.isReceiver = 1;
    // With no link, DisableUser(0) still enables the group matching isReceiver and keeps the other
    // group dimmed, without setting linkReady.
    DisableUser(0);
    EXPECT_EQ(comMgr.linkReady, 0);
    ExpectGroup(kReceiver, 0, "receiver");
    ExpectGroup(kTransmitter, 1, "transmitter");
}
} // namespace
