// The About box: product, firmware of the connected unit and software
// version, as a stack of lines centred on the right-hand part of the panel.
#include "app/dialogs.h"

#include "app/notify.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstdio>

const char *aboutPanelFile = "kv520.uir";

namespace {
// The rectangle in which every line of the stack is centred; the tops of
// the lines then replace the vertical result.
const int kBandTop = 0;
const int kBandLeft = 220;
const int kBandHeight = 304;
const int kBandWidth = 260;

const char kNotice[] = "\xC2\xA9 2011 Veltranix. All rights reserved.";
const char kTitle[] = "VELTRANIX\xC2\xAE  KV520 Configurator";

// Lines are formatted into buffers of this size. The firmware line must
// hold the whole identification text, which can make it longer than the
// other lines.
const int kLineSize = 48;
const int kFirmwareLineSize = sizeof "Firmware Info: " + sizeof comMgr.firmwareInfo + 1;
static_assert(sizeof kNotice <= kLineSize && sizeof kTitle <= kLineSize, "line buffers too small");

void PlaceLine(int about, int control, const char *text, int top) {
    if (text)
        SetCtrlVal(about, control, text);
    CenterCtrl(about, control, kBandTop, kBandLeft, kBandHeight, kBandWidth);
    SetCtrlAttribute(about, control, ATTR_TOP, top);
}
} // namespace

void DisplayAbout(void) {
    int about = LoadPanel(0, aboutPanelFile, ABOUT);
    if (about < 0) {
        MyMessageBox("About", "Version Information not Available!", false, 0);
        return;
    }
    char notice[kLineSize];
    char title[kLineSize];
    char firmware[kFirmwareLineSize];
    char version[kLineSize];
    snprintf(notice, sizeof notice, "%s", kNotice);
    snprintf(title, sizeof title, "%s", kTitle);
    // The field is NUL-terminated within its bytes; the bound keeps it so.
    snprintf(firmware, sizeof firmware, "Firmware Info: %.*s ",
             static_cast<int>(sizeof comMgr.firmwareInfo - 1), comMgr.firmwareInfo);
    snprintf(version, sizeof version, "Software Version: %s", VERSION);

    PlaceLine(about, ABOUT_NOTICE, notice, 100);
    PlaceLine(about, ABOUT_TITLE, title, 130);
    PlaceLine(about, ABOUT_FIRMWARE, firmware, 160);
    PlaceLine(about, ABOUT_SW_VERSION, version, 190);
    PlaceLine(about, ABOUT_FOOTER, nullptr, 220);
    SetCtrlAttribute(about, ABOUT_SPARE, ATTR_VISIBLE, 0);
    InstallPopup(about);
}

KV520_CB(AboutCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_COMMIT)
        DisplayAbout();
    return 0;
}

KV520_CB(OkAbout) {
    (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_COMMIT)
        DiscardPanel(panel);
    return 0;
}

KV520_CB(AboutPanelCB) {
    (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_CLOSE)
        DiscardPanel(panel);
    return 0;
}
