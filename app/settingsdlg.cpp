// The settings dialog: COM port, sounds, log panel and temperature unit.
// The dialog is refilled from comMgr each time it opens; OK applies what
// changed (numbers kept or released included) and logs each change, Cancel
// forgets everything.
#include "app/dialogs.h"

#include "app/notify.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstdio>

namespace {
const long kBaudRate = 115200;

void ApplyPort(int port) {
    if (port == comMgr.comPort)
        return;
    CloseCom(comMgr.comPort);
    comMgr.comPort = port;
    // Whatever was identified was on the old port.
    StatusSetUnit(false);
    char line[64];
    snprintf(line, sizeof line, "Global COM port change to: COM%d", comMgr.comPort);
    SendStat(LOG_INFO, line, 0, 0);
    // A port that does not open is reported by the serial link itself.
    OpenTheComport(comMgr.comPort, kBaudRate);
}

void ApplySound(int sound) {
    if (sound == comMgr.soundEnabled)
        return;
    comMgr.soundEnabled = sound;
    if (sound == 1) {
        SendStat(LOG_INFO, "Global sound enable change: ENABLED", 0, 0);
    } else {
        StopPCSound();
        SendStat(LOG_INFO, "Global sound enable change: DISABLED", 0, 0);
    }
}

void ApplyUnit(int unit) {
    if (unit == comMgr.tempUnit)
        return;
    comMgr.tempUnit = static_cast<uint8_t>(unit);
    ChangeUnitsTemp(unit);
    // The last reading, shown again in the new unit without asking the unit.
    SetCtrlVal(mainPanel, MAIN_TEMPERATURE, GetTemp());
}

void CloseDialog(int panel) {
    StopPortList();
    HidePanel(panel);
}
} // namespace

// Selects the ring entry whose value is the port; false when there is none.
bool SelectPortInRing(int port) {
    int count = 0;
    if (GetNumListItems(settingsPanel, SETTINGS_COM_PORT, &count) < 0)
        return false;
    for (int index = 0; index < count; ++index) {
        int value = 0;
        if (GetValueFromIndex(settingsPanel, SETTINGS_COM_PORT, index, &value) >= 0 &&
            value == port) {
            SetCtrlIndex(settingsPanel, SETTINGS_COM_PORT, index);
            return true;
        }
    }
    return false;
}

KV520_CB(SettingsCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    // Opening the dialog is when the user wants the facts as they are now.
    PortTableSettingsChanged();
    ScanHolders();
    DetectSerialPorts();
    bool found = SelectPortInRing(comMgr.comPort);
    SetCtrlVal(settingsPanel, SETTINGS_SOUND, comMgr.soundEnabled);
    SetCtrlVal(settingsPanel, SETTINGS_SHOW_LOG, comMgr.historyVisible);
    SetCtrlVal(settingsPanel, SETTINGS_TEMP_UNIT, static_cast<int>(comMgr.tempUnit));
    InstallPopup(settingsPanel);
    if (!found) {
        MyMessageBox("Settings", "Your original COM port selection was not found, using COM1",
                     false, 0);
        // Without a COM1 the ring keeps showing its first entry.
        SetCtrlVal(settingsPanel, SETTINGS_COM_PORT, 1);
    }
    StartPortList();
    return 0;
}

KV520_CB(SettingsOkCB) {
    (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    DisplayMagicMsg("Please wait...", 0.0);
    SetInputMode(panel, VAL_ALL_CONTROLS, 0);
    ProcessSystemEvents();

    // A control that cannot be read (an empty port list) leaves its setting
    // as it is.
    int port = comMgr.comPort;
    int sound = comMgr.soundEnabled;
    int unit = comMgr.tempUnit;
    GetCtrlVal(panel, SETTINGS_COM_PORT, &port);
    GetCtrlVal(panel, SETTINGS_SOUND, &sound);
    GetCtrlVal(panel, SETTINGS_TEMP_UNIT, &unit);
    GetCtrlVal(panel, SETTINGS_SHOW_LOG, &comMgr.historyVisible);

    ApplyPortBindings();
    ApplyPort(port);
    ApplySound(sound);
    ApplyUnit(unit);
    // The log window comes up behind the main window: OK is not a request
    // to work in the log, and the main panel stays in view and in focus.
    if (comMgr.historyVisible != 0)
        DisplayPanelBehind(historyHandle, mainPanel);
    else
        HidePanel(historyHandle);

    SetInputMode(panel, VAL_ALL_CONTROLS, 1);
    HideMagicMsg();
    CloseDialog(panel);
    ShowLinkStatus();
    return 0;
}

KV520_CB(Cancel) {
    (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    CloseDialog(panel);
    return 0;
}

KV520_CB(SettingsPanelCB) {
    (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_CLOSE)
        CloseDialog(panel);
    return 0;
}
