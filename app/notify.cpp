// User notifications: the message box that beeps and may log, the magic
// message floating over the main panel, and the intro sound.
#include "app/notify.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstring>

namespace {
// 1 while the last DisplayMagicMsg left the message panel up.
int magicShown = 0;
// The text sits in a band of this height at the top of the message panel.
const int kMagicBand = 75;
const int kMagicTextTop = 25;
const int kMagicPixelsPerChar = 10;
} // namespace

void MyMessageBox(const char *title, const char *message, bool log, int level) {
    CVI_Beep();
    if (log)
        SendStat(level, message, 0, 0);
    else if (EndTaskRequested())
        // After a quit from outside no box is shown: what it says is kept
        // in the log as well as on the error output.
        SendStat(strcmp(title, "Warning") == 0 || strcmp(title, "Error") == 0 ? LOG_WARN : LOG_INFO,
                 message, 0, 0);
    MessagePopup(title, message);
}

void DisplayMagicMsg(const char *message, double seconds) {
    int width = kMagicPixelsPerChar * static_cast<int>(strlen(message));
    if (magicShown)
        HidePanel(magicmsg__);

    SetPanelAttribute(magicmsg__, ATTR_WIDTH, width);
    int mainWidth = 0, mainHeight = 0, height = 0;
    GetPanelAttribute(mainPanel, ATTR_WIDTH, &mainWidth);
    GetPanelAttribute(mainPanel, ATTR_HEIGHT, &mainHeight);
    GetPanelAttribute(magicmsg__, ATTR_HEIGHT, &height);
    SetPanelPos(magicmsg__, (mainHeight - height) / 2, (mainWidth - width) / 2);

    SetCtrlVal(magicmsg__, MSG_TEXT, message);
    CenterCtrl(magicmsg__, MSG_TEXT, 0, 0, kMagicBand, width);
    SetCtrlAttribute(magicmsg__, MSG_TEXT, ATTR_TOP, kMagicTextTop);

    InstallPopup(magicmsg__);
    magicShown = 1;

    if (seconds > 0.0) {
        // Delay paints the screen before it blocks, so the text stays visible.
        Delay(seconds);
        HidePanel(magicmsg__);
        magicShown = 0;
    }
}

void HideMagicMsg(void) {
    HidePanel(magicmsg__);
}

int16_t PlaySoundEx(const char *fileName, int16_t async, int16_t loop, int16_t useDefault,
                    int16_t stopCurrent) {
    unsigned flags = 0;
    if (loop)
        flags |= SND_ASYNC | SND_LOOP;
    else if (async)
        flags |= SND_ASYNC;
    if (!useDefault)
        flags |= SND_NODEFAULT;
    if (!stopCurrent)
        flags |= SND_NOSTOP;
    return static_cast<int16_t>(sndPlaySoundA(fileName, flags));
}
