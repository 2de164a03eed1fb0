// Control enablement: which main-panel controls the user may work in the
// busy, no-unit, transmitter-ready and receiver-ready states.
#include "app/kv520.h"
#include "app/unit.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstddef>

namespace {
// Commands that need no unit. About and Quit are here so that the user can
// always leave the program and see what it is, whatever the link does; the
// update check is the unit-bound one, offered only once a unit answers.
const int kUnitIndependent[] = {MAIN_READ, MAIN_SETTINGS, MAIN_ABOUT, MAIN_QUIT};
const int kUnitBound[] = {MAIN_PROGRAM, MAIN_UPDATE};
const int kFrequency[] = {MAIN_FREQUENCY};
const int kTransmitterOnly[] = {MAIN_SOURCE_ID,   MAIN_DEST_ID,   MAIN_TX_INTERVAL,  MAIN_HUMIDITY,
                                MAIN_TEMPERATURE, MAIN_TEMP_UNIT, MAIN_HUMIDITY_UNIT};
const int kReceiverOnly[] = {MAIN_CAL_REF33, MAIN_CAL_REF75, MAIN_UPLOAD,
                             MAIN_ERASE,     MAIN_CALIBRATE, MAIN_CAL_RESET};

template <size_t N> void Dim(const int (&group)[N], int dimmed) {
    for (int control : group)
        SetCtrlAttribute(mainPanel, control, ATTR_DIMMED, dimmed);
}

void DimAll(int dimmed) {
    Dim(kUnitIndependent, dimmed);
    Dim(kUnitBound, dimmed);
    Dim(kFrequency, dimmed);
    Dim(kTransmitterOnly, dimmed);
    Dim(kReceiverOnly, dimmed);
}
} // namespace

void DisableUser(uint8_t dim) {
    if (dim) {
        DimAll(1);
        return;
    }
    DimAll(0);
    if (comMgr.isReceiver) {
        Dim(kTransmitterOnly, 1);
        SetCtrlAttribute(settingsPanel, SETTINGS_TEMP_UNIT, ATTR_DIMMED, 1);
    } else {
        Dim(kReceiverOnly, 1);
        SetCtrlAttribute(settingsPanel, SETTINGS_TEMP_UNIT, ATTR_DIMMED, 0);
    }
}

void DisableFind(uint8_t failed) {
    if (failed) {
        comMgr.linkReady = 0;
        DisableUser(1);
        Dim(kUnitIndependent, 0);
    } else {
        comMgr.linkReady = 1;
        DisableUser(0);
    }
}
