// The program-wide record of the connected unit and the serial link, the
// receive buffer, the panel handles and the shared texts. Everything runs on
// the one user-interface thread, so none of this is locked.
#pragma once

#include <cstdint>

// Signature of every control, timer and main callback.
#define KV520_CB(name)                                                                             \
    int name(int panel, int control, int event, void *callbackData, int eventData1, int eventData2)

struct CommManager {
    float temperature;      // last reading, degrees F as sent; readings module
    float humidity;         // last reading, %RH; readings module
    char firmwareInfo[50];  // identification text, NUL-terminated, <= 46 chars; identification
    uint8_t tempUnit;       // 0 Fahrenheit, 1 Celsius, not persisted; settings dialog
    int32_t soundEnabled;   // 1 sounds on; settings ("SOUND")
    int32_t comPort;        // COM number used by every serial call; settings ("COM")
    double writeTimeout;    // seconds set before every write; never assigned, stays 0.0
    int32_t historyVisible; // 1 log panel shown; settings ("HIST") and log viewer
    uint8_t linkReady;      // 1 once the port opened on the identify road; DisableFind only
    int32_t sourceId;       // unit's source ID; identification and programming
    int32_t destId;         // unit's destination ID; identification and programming
    int32_t channel;        // RF channel (value of a MAIN_FREQUENCY entry); identification
    int32_t txInterval;     // transmit interval as shown (the frame carries half); identification
    uint8_t isReceiver;     // 1 receiver, 0 transmitter or none yet; identification
};

enum { kMsgRxSize = 300 };

extern CommManager comMgr;
extern char MsgRx[kMsgRxSize]; // every reply lands here; zero-filled before each read

// Panel handles (negative: the load failed).
extern int mainPanel;     // panel 4 of kv520.uir
extern int historyHandle; // panel 1 of history.uir
extern int magicmsg__;    // panel 3 of kv520.uir, child of the main panel
extern int intro;         // panel 2 of kv520.uir; 0 once the intro has ended
extern int settingsPanel; // panel 6 of kv520.uir
extern int child;         // marquee strip, child of the main panel
extern int ftpPanel;      // update panel of ftp.uir (update module)

extern const char VERSION[];
// The program's folder among the user's data ($XDG_DATA_HOME/...).
inline constexpr char kUserDataFolderName[] = "Torva/KV520";
extern char buf[1024]; // scratch text: the marquee text, later messages

// Marquee (start-up module).
extern int marquee;    // text control on the marquee strip
extern int textLength; // marquee text width in pixels
extern int offset;     // marquee left position in pixels

// Start-up and shutdown.
void ShowProgramPanels(void);
void QuitRoutine(void);
KV520_CB(AppTimer);
KV520_CB(QuitCB);
KV520_CB(MainCallback);
KV520_CB(MainPanelCB); // panel callback of the main panel: window close quits
// The program's main (main.cpp calls it), so tests can run start-up too.
int KV520Main(int argc, char *argv[]);
// Answers --help and --version and checks the other arguments, before any
// display is needed. Returns the exit code, or -1 to go on and start.
int ProgramOptions(int argc, char *argv[]);
