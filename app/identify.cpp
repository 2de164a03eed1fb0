// Unit identification: the identify exchange, the reply's firmware text,
// unit type, band and radio parameters, and the reply parsing that the
// readings and programming share.
#include "app/notify.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/userint.h"
#include "ui_ids.h"

namespace {

const char kFindFailed[] = "Could not retrieve some or all of the parameters.";

int FindFailed(void) {
    DisableFind(1);
    MyMessageBox("Warning", kFindFailed, true, LOG_WARN);
    return 0;
}

} // namespace

int OpenUnitLink(void) {
    if (OpenTheComport(comMgr.comPort, 115200) == 0) {
        DisableFind(0);
        return 1;
    }
    DisableFind(1);
    return 0;
}

void EnableRx(uint8_t receiver) {
    comMgr.isReceiver = receiver;
    if (receiver) {
        // A receiver reports no readings.
        SetCtrlVal(mainPanel, MAIN_HUMIDITY, 0.0);
        SetCtrlVal(mainPanel, MAIN_TEMPERATURE, 0.0);
    }
    SetPanelAttribute(mainPanel, ATTR_TITLE,
                      receiver ? "KV520 Configurator - [Receiver]"
                               : "KV520 Configurator - [Transmitter]");
}

int TakeIdentifyReply(void) {
    ClearListCtrl(mainPanel, MAIN_FREQUENCY);
    if (!ParseIdentifyHead())
        return 0;
    EnableRx(comMgr.isReceiver);
    const BandEntry *band = UnitBand();
    for (int i = 0; i < kBandChannels; ++i)
        InsertListItem(mainPanel, MAIN_FREQUENCY, i, band[i].label, band[i].channel);
    if (!ParseIdentifyFields())
        return 0;
    SetCtrlVal(mainPanel, MAIN_SOURCE_ID, comMgr.sourceId);
    SetCtrlVal(mainPanel, MAIN_DEST_ID, comMgr.destId);
    SetCtrlVal(mainPanel, MAIN_FREQUENCY, comMgr.channel);
    SetCtrlVal(mainPanel, MAIN_TX_INTERVAL, comMgr.txInterval);
    DisableUser(0);
    StatusSetUnit(true);
    SiteRegisterIdentified();
    return 1;
}

int FindUnit(void) {
    UnitBusyScope busy;
    if (!comMgr.linkReady && !OpenUnitLink())
        return FindFailed();
    // A failed step re-opens the port once and goes on with the next step.
    if (!SendMsg(1, 0.0f) && !OpenUnitLink())
        return FindFailed();
    if (!GetMsg() && !OpenUnitLink())
        return FindFailed();
    if (!TakeIdentifyReply())
        return FindFailed();
    return 1;
}
