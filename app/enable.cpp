// Control enablement: which main-panel controls the user may work in the
// busy, no-unit, transmitter-ready and receiver-ready states.
#include "app/kv520.h"
#include "app/unit.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstddef>

namespace {
// Commands that need no unit. The update check is here because a newer
// program may be exactly what a unit that does not answer needs; Quit so the
// user can always leave. About shows the unit's firmware text, so it is the
// unit-bound one (the software version stays visible in the marquee).
const int kUnitIndependent[] = {MAIN_READ, MAIN_SETTINGS, MAIN_UPDATE, MAIN_REGISTER, MAIN_QUIT};
const int kUnitBound[] = {MAIN_PROGRAM, MAIN_ABOUT};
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
    if (failed)
        StatusSetUnit(false);
    else
        ShowLinkStatus();
}
