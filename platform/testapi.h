// Test API of the run-time layer: operate controls as a user would, answer
// popups from a script, record what the user saw, and scale time.
// Used by tests only; the program never calls it.
#pragma once

#include <string>
#include <vector>

// ---- popups --------------------------------------------------------------
// When a script is active (TestUsePopupScript(true)), no popup dialog is
// shown: each popup takes the next queued answer, and every popup is recorded
// whether or not an answer was queued. A popup with no answer queued gets
// the "dismiss" answer: OK, No, the last button, or cancel.
struct PopupRecord {
    std::string kind; // "message", "confirm", "generic", "file"
    std::string title;
    std::string text;          // message text (file popups: the default file pattern)
    std::string defaultButton; // the button that Enter presses ("Yes", "No", "OK", ...)
};
struct PopupAnswer {
    int result = 0;       // ConfirmPopup 1/0; Generic: button; File: 1/2/0
    std::string response; // Generic: the typed text; File: the chosen path
};
void TestUsePopupScript(bool on);
void TestQueuePopupAnswer(int result, const std::string &response = "");
const std::vector<PopupRecord> &TestPopups(void);
void TestClearPopups(void);
// Called right before a scripted popup returns (after it was recorded), so a
// test can act "while the popup is up" (e.g. send a signal). May be null.
void TestSetPopupHook(void (*hook)(const PopupRecord &));

// ---- controls -------------------------------------------------------------
// Each of these acts on the real widget and delivers the events a user
// would cause, through the normal dispatch (dimmed or input-blocked controls
// and controls outside the active popup do not react). Return 0, or a
// negative UI error when the control does not exist.
int TestClick(int panel, int control); // left click + commit
int TestRightClick(int panel, int control);
int TestCommitValue(int panel, int control, double v); // type value, Enter
int TestCommitValue(int panel, int control, const char *text);
int TestSelectRingIndex(int panel, int control, int index); // user pick
// Control 0: the key goes to the panel itself, as when no control has the
// keyboard focus.
int TestKeyPress(int panel, int control, int keyCode);
int TestFocus(int panel, int control);
int TestCloseWindow(int panel); // window manager close
// Delivers one tick of a timer control now, as if its interval had passed.
int TestTimerTick(int panel, int control);
// Queues a left click on the control, as a user's click waits in the
// window system's queue while the program is blocked; it arrives at the
// next turn of an event loop.
int TestPostClick(int panel, int control);
// Delivers one idle event to the main callback.
int TestIdleEvent(void);
// The desktop session's request to save state (commitData), as the session
// manager sends it before a logout.
int TestSessionSaveRequest(void);

// ---- state read-back ------------------------------------------------------
// Id of a control by its name ("MAIN_READ"), -1 when unknown.
int TestCtrlId(const char *name);
// Handle of the panel shown as the active popup, 0 when none.
int TestActivePopup(void);
// True when the panel is on screen (shown and not hidden).
bool TestPanelShown(int panel);
// Text displayed by a list item, without the colour escape, and its colour.
std::string TestListItemText(int panel, int control, int index);
unsigned TestListItemColor(int panel, int control, int index);
// Saves a picture of a top-level panel to a PNG file.
int TestGrabPanel(int panel, const char *pngPath);

// ---- time -----------------------------------------------------------------
// Delay() and timed waits of the layer sleep seconds * scale (default 1).
void TestSetDelayScale(double scale);
// Seconds Delay() would have slept since the last reset (unscaled).
double TestDelayedSeconds(void);
void TestResetDelayed(void);
// Fixed clock for GetSystemDate / CVI_GetSystemTime; fail = 1 makes both
// fail. TestClearClock returns to the system clock.
void TestSetClock(int month, int day, int year, int hour, int minute, int second);
void TestSetClockFailure(bool fail);
void TestClearClock(void);
// Number of CVI_Beep calls so far.
int TestBeepCount(void);

// ---- sounds -----------------------------------------------------------------
// True while a sound started by sndPlaySoundA plays or is about to start.
bool TestSoundPlaying(void);
// The machine has an audio output: without one no sound starts.
bool TestSoundOutput(void);
// Loads the sound module from path instead of beside the program; call it
// before the first sound.
void TestSetSoundModule(const char *path);

// ---- files ------------------------------------------------------------------
// The next CVI_CloseFile closes its file and then fails with this system
// error (errno), as a close reporting a late write error would; 0 cancels.
void TestFailNextFileClose(int systemError);

// ---- FTP --------------------------------------------------------------------
// Called at the start of every FtpReadFile, so a test can look at the screen
// between two chunks of a download. May be null.
void TestSetFtpReadHook(void (*hook)(void));
// Number of FTP handles open (sessions, connections, searches, files).
int TestFtpOpenHandles(void);
// Shared library the FTP layer opens in place of libcurl.so.4 (null: that
// one again). Affects only a load still to come: once libcurl is loaded, it
// stays.
void TestSetFtpLibrary(const char *soname);
