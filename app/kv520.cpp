// The program's spine: the global record, start-up, the marquee and the
// shutdown sequence.
#include "app/kv520.h"

#include "app/callbacks.h"
#include "app/notify.h"
#include "app/settings.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstdint>
#include <cstdio>

int mainPanel;
int historyHandle;
int magicmsg__;
int intro;
int settingsPanel;
int child;
int ftpPanel;

char buf[1024];

int marquee;
int textLength;
int offset;

namespace {
// The intro sound, looked up by the sound layer as given.
const char kIntroSound[] = "Vorer Erivov.wav";
// Marquee: the fixed head, then our web address and slogan.
const char kMarqueeTemplate[] = "VELTRANIX\xC2\xAE  KV520 Configurator  _Version %s  -  "
                                "www.veltranix.example Measure what matters";
const int kMarqueeRestart = 400;

// Set once the event log has loaded "hist.dat"; a quit before that point
// must load it first, or saving would replace earlier runs' lines.
bool historyStarted = false;
// The shutdown sequence runs once, whichever road leads to it: the Quit
// button, closing the main window, or a termination signal (which can
// arrive while a popup of an earlier quit is still open).
bool quitDone = false;
} // namespace

// A panel file that cannot be loaded is a broken installation: say which
// file and what is wrong with it, before anything of the user's is touched.
static int ReportBrokenInstall(void) {
    snprintf(buf, sizeof buf, "The program cannot start: %s.\nReinstall the program.",
             GetLoadPanelErrorDetail());
    fprintf(stderr, "kv520: %s\n", buf);
    MessagePopup("KV520 Configurator", buf);
    CloseCVIRTE();
    return -1;
}

// Two instances with one log folder would each write "hist.dat" at the end,
// and only the last one's log would survive. The lock dies with the process,
// so a killed instance does not block the next start; a lock that cannot be
// taken refuses the start rather than let two instances run.
static bool LockLogFolder(void) {
    std::string why;
    const int locked = LockHistoryFolder(&why);
    if (locked == 1)
        return true;
    std::string folder = HistFilePath("");
    folder = folder.substr(0, folder.size() - 1);
    if (locked == 0)
        snprintf(buf, sizeof buf,
                 "Another KV520 Configurator is already running with its event log in %s.\n"
                 "Use that one, or start this one from another folder.",
                 folder.c_str());
    else
        snprintf(buf, sizeof buf,
                 "The program cannot start: the lock on its event log folder %s cannot be "
                 "taken (%s).",
                 folder.c_str(), why.c_str());
    fprintf(stderr, "kv520: %s\n", buf);
    MessagePopup("KV520 Configurator", buf);
    CloseCVIRTE();
    return false;
}

int KV520Main(int argc, char *argv[]) {
    (void)argc;
    if (InitCVIRTE(nullptr, argv, nullptr) == 0) {
        fprintf(stderr, "kv520: %s\n", GetInitCVIRTEErrorString());
        return -1;
    }
    if (!LockLogFolder())
        return -1;
    RegisterProgramCallbacks();

    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    if (mainPanel < 0)
        return ReportBrokenInstall();
    historyHandle = LoadPanel(0, "history.uir", HIST);
    if (historyHandle < 0) {
        DiscardPanel(mainPanel);
        return ReportBrokenInstall();
    }
    magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
    intro = LoadPanel(0, "kv520.uir", INTRO);
    settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);

    // Defaults come from the settings dialog's initial values.
    GetCtrlVal(settingsPanel, SETTINGS_COM_PORT, &comMgr.comPort);
    GetCtrlVal(settingsPanel, SETTINGS_SOUND, &comMgr.soundEnabled);
    GetCtrlVal(settingsPanel, SETTINGS_SHOW_LOG, &comMgr.historyVisible);

    SetCtrlAttribute(mainPanel, MAIN_TIMER, ATTR_ENABLED, 1);
    GetStartUpParms();

    if (intro) {
        AnimateCtrl_ConvertFromPictRing(intro, INTRO_ANIMATION);
        AnimateCtrl_SetAttribute(intro, INTRO_ANIMATION, ATTR_ANIMATE_DELAY, 0.0625);
        AnimateCtrl_SetAttribute(intro, INTRO_ANIMATION, ATTR_ANIMATE_PLAY_ONCE, 1);
        DisplayPanel(intro);
        PlaySoundEx(kIntroSound, 1, 0, 0, 1);
    }
    if (intro == 0)
        ShowProgramPanels();

    RunUserInterface();

    // The loop can also end without the Quit sequence: a termination signal
    // before the main callback is installed makes the run-time quit on its
    // own. Settings and log are saved on that road too.
    if (!quitDone) {
        if (!historyStarted)
            InitHistoryViewer(1, 0);
        QuitRoutine();
    }

    DiscardPanel(mainPanel);
    CloseCom(comMgr.comPort);
    CloseCVIRTE();
    return 0;
}

void ShowProgramPanels(void) {
    child = NewPanel(mainPanel, "", 0, 0, 25, 350);
    SetPanelAttribute(child, ATTR_TITLEBAR_VISIBLE, 0);
    SetPanelAttribute(child, ATTR_BACKCOLOR, VAL_BLACK);

    snprintf(buf, sizeof buf, kMarqueeTemplate, VERSION);
    marquee = NewCtrl(child, CTRL_TEXT_MSG, "", 5, 50);
    SetCtrlAttribute(child, marquee, ATTR_TEXT_FONT, VAL_APP_META_FONT);
    SetCtrlAttribute(child, marquee, ATTR_TEXT_COLOR, VAL_WHITE);
    SetCtrlAttribute(child, marquee, ATTR_TEXT_BGCOLOR, VAL_BLACK);
    SetCtrlVal(child, marquee, buf);
    GetCtrlVal(child, marquee, buf);
    int height = 0;
    GetTextDisplaySize(buf, VAL_APP_META_FONT, &height, &textLength);

    DisplayPanel(child);
    InstallMainCallback(MainCallback, nullptr, 1);
    SetIdleEventRate(25);

    InitHistoryViewer(1, 0);
    historyStarted = true;
    SetPanelPos(historyHandle, 35, 35);
    SendStat(LOG_STAT, "Program started!", 0, 0);
    if (comMgr.historyVisible)
        ShowHistoryPanel();
    // No unit is known yet: its commands stay dimmed, also while a port
    // error's message is up.
    DisableFind(1);
    DisplayPanel(mainPanel);
    StartDeviceWatch();

    if (OpenTheComport(comMgr.comPort, 115200) != 0) {
        DisableFind(1);
        return;
    }
    if (!FindUnit() || comMgr.isReceiver)
        return;
    QueryUnit();
    DisableFind(0);
}

KV520_CB(AppTimer) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    static int8_t countdown = 10;
    // Timers tick inside popups too: the intro holds while one is up (the
    // first-run warning comes before the intro), or start-up would run from
    // inside the popup and then once more after it.
    if (event != EVENT_TIMER_TICK || intro == 0 || PopupWaiting())
        return 0;
    if (--countdown < 0) {
        DiscardPanel(intro);
        intro = 0;
        ShowProgramPanels();
    }
    return 0;
}

KV520_CB(MainCallback) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_IDLE) {
        SiteRegisterWindowShown(); // the first idle moment: the window is up
        if (--offset <= -textLength)
            offset = kMarqueeRestart;
        SetCtrlAttribute(child, marquee, ATTR_LEFT, offset);
    } else if (event == EVENT_END_TASK) {
        // SIGTERM, SIGINT, SIGHUP: leave as Quit does, but never in the
        // middle of an exchange with the unit. Nonzero keeps the loop running
        // until then.
        if (unitBusy) {
            QuitAfterExchange(true);
            return 1;
        }
        QuitRoutine();
    } else if (event == EVENT_SAVE_STATE) {
        // The desktop session saves before a logout that may be cancelled.
        SaveStartUpParms();
        SaveHistoryNow();
    }
    return 0;
}

// A Quit while an exchange waits on the unit must not run in the middle of
// it: it is carried out when the exchange ends.
static void QuitOrQuitAfterExchange(void) {
    if (unitBusy)
        QuitAfterExchange(false);
    else
        QuitRoutine();
}

// Panel callback of the main panel: closing its window is a Quit.
KV520_CB(MainPanelCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_CLOSE)
        QuitOrQuitAfterExchange();
    return 0;
}

KV520_CB(QuitCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_COMMIT)
        QuitOrQuitAfterExchange();
    return 0;
}

void QuitRoutine(void) {
    if (quitDone) {
        QuitUserInterface(0);
        return;
    }
    quitDone = true;
    SaveStartUpParms();
    CloseHistory();
    StopPCSound();
    SetCtrlAttribute(mainPanel, MAIN_TIMER, ATTR_ENABLED, 0);
    QuitUserInterface(0);
}
