// Live readings of a transmitter and the temperature unit they are shown in.
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <cstdio>

void ChangeUnitsTemp(int unit) {
    SetCtrlVal(mainPanel, MAIN_TEMP_UNIT, unit == 1 ? "\u00B0C" : "\u00B0F");
    char line[64];
    snprintf(line, sizeof line, "Global temperature units: %s",
             unit == 1 ? "Celsius" : "Fahrenheit");
    SendStat(LOG_INFO, line, 0, 0);
}

int TakeReadingsReply(void) {
    if (!ParseReadingsReply())
        return 0;
    SetCtrlVal(mainPanel, MAIN_HUMIDITY, GetHumidity());
    SetCtrlVal(mainPanel, MAIN_TEMPERATURE, GetTemp());
    return 1;
}

int QueryUnit(void) {
    UnitBusyScope busy;
    if (!comMgr.linkReady && !OpenUnitLink())
        return 0;
    // A failed step re-opens the port once and goes on with the next step.
    if (!SendMsg(2, 0.0f) && !OpenUnitLink())
        return 0;
    if (GetPort(0.1f) < 0 && !OpenUnitLink())
        return 0;
    return TakeReadingsReply();
}

int QuartzReadout(int panel, int, int event, void *, int, int) {
    switch (event) {
    case EVENT_COMMIT:
    case EVENT_LEFT_CLICK:
    case EVENT_RIGHT_CLICK:
    case EVENT_GOT_FOCUS:
        // Keep the unit labels in front of the readouts.
        SetCtrlAttribute(panel, MAIN_TEMP_UNIT, ATTR_ZPLANE_POSITION, 0);
        SetCtrlAttribute(panel, MAIN_HUMIDITY_UNIT, ATTR_ZPLANE_POSITION, 0);
        break;
    default:
        break;
    }
    return 0;
}
