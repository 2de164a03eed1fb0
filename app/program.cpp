// Parameter programming: the Read and Program commands and the callbacks that
// keep comMgr in step with the parameter controls.
#include "app/notify.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/userint.h"
#include "ui_ids.h"

namespace {

const char kProgramFailed[] = "Could not save some or all of the parameters.";
const char kBroadcastQuestion[] =
    "When you select this option, the signal will be received by all of the receivers that\n"
    "are within range, including those that are already connected to their own transmitter,\n"
    "and may cause recorded data to be inconsistent. Do you want to proceed?";

struct ProgramStep {
    bool receiverToo; // receivers take this parameter as well
    int command;      // SendMsg command number
    int32_t *field;
    float wait; // seconds for the acknowledgement
    const char *ack;
    const char *warning;
};

// The channel goes last: the unit restarts its radio after it.
const ProgramStep kSteps[] = {
    {false, 5, &comMgr.sourceId, 0.1f, "ok", "Source ID may have not been programmed."},
    {false, 6, &comMgr.destId, 0.1f, "ok", "Destination ID may have not been programmed."},
    {false, 8, &comMgr.txInterval, 0.1f, "ok", "TX interval may have not been programmed."},
    {true, 7, &comMgr.channel, 2.0f, "resetting", "RF frequency may have not been programmed."},
};

int ProgramFailed(void) {
    DisableFind(1);
    MyMessageBox("Warning", kProgramFailed, true, LOG_WARN);
    return 0;
}

// Copies an integer control's committed value into a comMgr field.
void TakeCtrlValue(int panel, int control, int32_t *field) {
    int value = 0;
    if (GetCtrlVal(panel, control, &value) >= 0)
        *field = value;
}

} // namespace

int ReadCB(int, int, int event, void *, int, int) {
    if (event != EVENT_COMMIT || unitBusy)
        return 0;
    if (FindUnit() == 1 && comMgr.isReceiver == 0)
        QueryUnit();
    return 0;
}

int ProgramCB(int, int, int event, void *, int, int) {
    if (event != EVENT_COMMIT || unitBusy)
        return 0;
    // The radio plan is checked against the site register before anything
    // is sent; a conflict is the user's call.
    if (!SiteRegisterAllowsProgram())
        return 0;
    UnitBusyScope busy(kExchangeChanges);
    DisableUser(1);
    for (const ProgramStep &step : kSteps) {
        if (comMgr.isReceiver && !step.receiverToo)
            continue;
        // A frame that could not be written means the link is gone (the
        // link has reported why): the steps after it would fail the same way.
        if (!SendMsg(step.command, static_cast<float>(*step.field)))
            return ProgramFailed();
        if (GetPort(step.wait) <= 0)
            return ProgramFailed();
        if (FindReplyTag(step.ack) < 0)
            MyMessageBox("Warning", step.warning, false, LOG_WARN);
    }
    SiteRegisterProgrammed();
    DisableUser(0);
    return 0;
}

int SIDSelect(int panel, int control, int event, void *, int, int) {
    if (event == EVENT_COMMIT)
        TakeCtrlValue(panel, control, &comMgr.sourceId);
    return 0;
}

int IntervalSelect(int panel, int control, int event, void *, int, int) {
    if (event == EVENT_COMMIT)
        TakeCtrlValue(panel, control, &comMgr.txInterval);
    return 0;
}

int FreqSelect(int panel, int control, int event, void *, int, int) {
    if (event == EVENT_COMMIT)
        TakeCtrlValue(panel, control, &comMgr.channel);
    return 0;
}

int DIDSelect(int panel, int control, int event, void *, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    int value = 0;
    if (GetCtrlVal(panel, control, &value) < 0)
        return 0;
    if (value != 0) {
        comMgr.destId = value;
        return 0;
    }
    // 0 sends to every receiver in range: only on the user's say-so.
    if (ConfirmDestructivePopup("Warning", kBroadcastQuestion) == 1)
        comMgr.destId = 0;
    else
        SetCtrlVal(panel, control, comMgr.destId);
    return 0;
}
