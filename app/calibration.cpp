// RH sensor calibration of a receiver: the two reference points, and the
// factory calibration.
#include "app/memory.h"

#include "app/notify.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "platform/cvi.h"
#include "ui_ids.h"

namespace {

enum { kTagWindow = 50 };
// Command numbers passed to SendMsg as its first argument; the factory command carries no
// reference value and is sent with 0.0.
enum { kCmdCal33 = 9, kCmdCal75 = 10, kCmdCalFactory = 11 };

// How long GetPort waits for the reply; nothing read in that time fails the command.
const float kCalReadTimeout = 0.2f;

// Sends one calibration command and reads the reply; true when the unit
// accepted it with "_ok" (any case) within the first 50 bytes.
bool CalCommandAccepted(int command, float value) {
    if (!SendMsg(command, value))
        return false;
    // A result of zero or below means nothing was read, so the command fails without MsgRx being
    // searched at all.
    if (GetPort(kCalReadTimeout) <= 0)
        return false;
    return FindPattern(MsgRx, 0, kTagWindow, "_ok", 0, 0) >= 0;
}

} // namespace

int CalibrationSet(int panel, int control, int event, void *callbackData, int eventData1,
                   int eventData2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    // Only a commit acts; every other event returns 0 with the unit untouched.
    if (event != EVENT_COMMIT)
        return 0;

    // The values on the panel when the button was pressed.
    float ref33 = 0.0f;
    float ref75 = 0.0f;
    GetCtrlVal(mainPanel, MAIN_CAL_REF33, &ref33);
    GetCtrlVal(mainPanel, MAIN_CAL_REF75, &ref75);

    // Declining returns before the busy scope exists, so nothing is sent and the unit is never
    // marked busy.
    if (!ConfirmDestructivePopup("Calibration", "Changing the sensor calibration will affect its "
                                                "operation.\nAre you sure you want to proceed?"))
        return 0;
    // A changing exchange raises the depth that StopWaiting checks, so a quit arriving between the
    // two points waits. The scope's destructor runs on every return below, the failure returns
    // included.
    UnitBusyScope busy(kExchangeChanges);

    DisplayMagicMsg("Calibrating at 33%...", 1.0);
    // A refusal at 33% returns before the 75% command is sent.
    if (!CalCommandAccepted(kCmdCal33, ref33)) {
        MyMessageBox("Warning", "Sensor calibration failed.", false, 0);
        return 0;
    }
    DisplayMagicMsg("Point set!", 0.5);

    DisplayMagicMsg("Calibrating at 75%...", 1.0);
    if (!CalCommandAccepted(kCmdCal75, ref75)) {
        MyMessageBox("Warning", "Sensor calibration failed.", false, 0);
        return 0;
    }
    DisplayMagicMsg("Point set!", 0.5);
    // The site register is told only after both points were accepted; the factory reset passes
    // true here instead.
    SiteRegisterCalibrated(false);
    MyMessageBox("Calibration", "Sensor re-calibrated successfully.", false, 0);
    return 0;
}

int CalibrationReset(int panel, int control, int event, void *callbackData, int eventData1,
                     int eventData2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;

    if (!ConfirmDestructivePopup("Calibration", "Sensor calibration will be restored to factory "
                                                "defaults.\nAre you sure you want to proceed?"))
        return 0;
    UnitBusyScope busy(kExchangeChanges);

    // A failed or unconfirmed reset leaves the panel's reference fields as they were.
    if (!CalCommandAccepted(kCmdCalFactory, 0.0f)) {
        MyMessageBox("Warning", "Sensor calibration may have not been restored.", false, 0);
        return 0;
    }
    // The unit has confirmed; the messages that follow send nothing.
    SetCtrlVal(mainPanel, MAIN_CAL_REF33, 33.0);
    // The reference fields return to the nominal 33 and 75, so the next Set sends those values
    // unless the user edits them.
    SetCtrlVal(mainPanel, MAIN_CAL_REF75, 75.0);
    DisplayMagicMsg("Resetting at 33%...", 0.5);
    DisplayMagicMsg("Resetting at 75%...", 0.75);
    SiteRegisterCalibrated(true);
    MyMessageBox("Calibration", "Factory calibration restored successfully.", false, 0);
    return 0;
}
