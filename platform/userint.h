// User-interface part of the run-time layer: panels loaded from the .uir
// bundles, controls addressed by panel handle and control id, callbacks bound
// by name, the event loop, timers, idle events and popups.
//
// Conventions kept from the original run-time: handles are >= 0 (panel
// handles start at 1), functions return 0 or a positive value on success and
// a negative UI error code on failure (texts from GetUILErrorString). No
// exception crosses this interface.
//
// Panel files (.ui, packed into the .uir bundles as panel<N>.ui):
// - The top-level QWidget is named as the panel constant (MAIN, HIST, ...);
//   its windowTitle is the panel's title; an optional dynamic property
//   "callback" names the panel callback, which receives EVENT_CLOSE when the
//   window manager closes the window (the window stays; a panel without a
//   callback is hidden instead), and EVENT_KEYPRESS for a key pressed while
//   none of the panel's controls has the keyboard focus.
// - A widget whose name looks like a control name (MAIN_READ: capitals, an
//   underscore) is a control; its id comes from the generated ui_ids.h.
//   Its dynamic property "callback" names its callback (RegisterCallback).
// - Kinds: QPushButton command button (EVENT_COMMIT on click); QSpinBox
//   integer input, QDoubleSpinBox float input (readOnly: a readout); inputs
//   commit when a changed value is entered (Enter, leaving the field, the
//   arrows), never per keystroke; QComboBox ring (item values from the
//   property "itemValues" = "1,3,6", else the item's index); QCheckBox on/off
//   switch; QLineEdit string input; QListWidget list box; QLabel text message,
//   or with "cviKind" = "led" an LED (round lamp, property "onColor"
//   "#RRGGBB"), or with "cviKind" = "picturering" a picture ring (property
//   "pictures": a stringlist of paths inside the bundle); a hidden QWidget
//   with "cviKind" = "timer", "interval" (double, seconds) and "timerEnabled"
//   (bool) is a timer control.
// - A text message takes the width of its text whenever its text or font
//   changes (its height grows when the text needs more), as the original's
//   size-to-text labels did, so that CenterCtrl centres the text itself; it
//   keeps its left edge, its centre (AlignHCenter) or its right edge
//   (AlignRight). A QLabel with wordWrap or the property "sizeToText" = false
//   keeps its size.
// - A QLabel whose buddy is a control is that control's label: it moves,
//   hides and dims with it and counts in CenterCtrl and ATTR_LABEL_*.
// - Relative pixmap paths in a panel file are looked up inside its bundle.
#pragma once

#include <cstddef>

// ---- events -------------------------------------------------------------
enum {
    EVENT_NONE = 0,
    EVENT_COMMIT = 1,      // button pressed, input value committed (Enter/leave)
    EVENT_VAL_CHANGED = 2, // value changed by the user (every change)
    EVENT_LEFT_CLICK = 3,
    EVENT_RIGHT_CLICK = 5,
    EVENT_KEYPRESS = 7, // eventData1 = key code (VAL_*_VKEY or character)
    EVENT_GOT_FOCUS = 8,
    EVENT_LOST_FOCUS = 9,
    EVENT_IDLE = 10,       // to the main callback only
    EVENT_CLOSE = 11,      // panel callback: the window manager closes the panel
    EVENT_TIMER_TICK = 15, // timer controls; eventData2 unused
    EVENT_END_TASK = 16,   // main callback: SIGTERM/SIGINT/SIGHUP or session end
    // Our addition, to the main callback: the desktop session asks the program
    // to save its state (before a logout that may still be cancelled).
    EVENT_SAVE_STATE = 17,
};

// Key codes passed with EVENT_KEYPRESS.
enum {
    VAL_UP_ARROW_VKEY = 0x0600,
    VAL_DOWN_ARROW_VKEY = 0x0700,
    VAL_LEFT_ARROW_VKEY = 0x0800,
    VAL_RIGHT_ARROW_VKEY = 0x0900,
    VAL_ENTER_VKEY = 0x0500,
    VAL_ESC_VKEY = 0x0400,
};

// Callback signature shared by control, panel, timer and main callbacks.
typedef int (*CtrlCallbackPtr)(int panel, int control, int event, void *callbackData,
                               int eventData1, int eventData2);
typedef CtrlCallbackPtr PanelCallbackPtr;
typedef CtrlCallbackPtr MainCallbackPtr;

// ---- UI error codes (negative) -----------------------------------------
enum {
    UIENoError = 0,
    UIEErrorLoadingPanelsFile = -1, // .uir missing, unreadable or corrupt
    UIEPanelNotFound = -2,          // no panel with that number in the file
    UIEBadCallbackName = -3,        // a control names an unregistered callback
    UIEInvalidPanel = -4,           // handle does not name a live panel
    UIEInvalidControl = -5,         // id does not name a control of the panel
    UIEInvalidAttribute = -6,       // attribute not valid for that control
    UIEInvalidValue = -7,           // value out of range / wrong type
    UIEIndexOutOfRange = -8,        // list or ring index
    UIEItemNotFound = -9,           // ring value not among its items
    UIENotInitialized = -10,        // InitCVIRTE not called
    UIENoPrinter = -11,             // no default printer configured
    UIEPrintFailed = -12,           // printer or PDF could not be written
    UIEFileNotFound = -13,          // file to print missing
    UIEOutOfMemory = -14,
    UIEBufferTooSmall = -15, // a string result does not fit
};
const char *GetUILErrorString(int code);

// ---- run-time start and event loop -----------------------------------
// Creates the application object. argv is kept for the session. Returns 1 on
// success, 0 on failure (no display, for instance).
int InitCVIRTE(void *hInstance, char *argv[], void *reserved);
// Our addition: why the last InitCVIRTE failed, in one line ("no display:
// set DISPLAY ..."); empty when it did not.
const char *GetInitCVIRTEErrorString(void);
void CloseCVIRTE(void);
// Runs the event loop until QuitUserInterface; returns its code (at once
// when QuitUserInterface was called before the loop started).
int RunUserInterface(void);
// Ends the event loop and every loop nested in it: open popups return their
// dismiss answer (OK, No, the last button, cancel), and popups opened later
// return it at once without being shown.
int QuitUserInterface(int returnCode);
// Our addition: true once a quit from outside has arrived (SIGTERM, SIGINT,
// SIGHUP, the desktop session ending), also before the event loop has handed
// it to the main callback as EVENT_END_TASK. From then on popups are not
// shown: their text goes to stderr and they return their dismiss answer; and
// serial reads and writes stop waiting.
bool EndTaskRequested(void);
// Turns readable when such a signal arrives, for waits outside the event
// loop that must end at once; -1 before the user interface is up.
int EndTaskWakeDescriptor(void);
// Our addition: true once QuitUserInterface has been called or a quit from
// outside has arrived: blocking waits (serial reads and writes, Delay) stop
// early, since the program is about to end.
bool QuitRequested(void);
// Our addition: true while a callback runs (the serial layer tells a
// program that is reading from one that is not).
bool CallbackRunning(void);
// Calls fn(data) from the event loop once no callback is running: a call
// posted from inside a callback (or a popup it opened) waits until that
// callback has returned. The calls run in the order they were posted.
typedef void (*DeferredCallbackPtr)(void *callbackData);
int PostDeferredCall(DeferredCallbackPtr fn, void *callbackData);
// Our addition: closes every popup that waits for the user, as if the user
// had dismissed it (Esc), without ending the event loop.
void DismissPopups(void);
// Dispatches pending events (paint, timers, input) once and returns.
int ProcessSystemEvents(void);
// Brings what is on screen up to date (layout, painting) without running any
// callback or taking user input, for work that processes no events.
int ProcessDrawEvents(void);
// The main callback receives EVENT_IDLE (when asked for) at the idle rate
// while the loop has nothing else to do, and EVENT_END_TASK when the process
// gets SIGTERM or SIGINT: answering 0 lets the run-time end the loop with
// QuitUserInterface(0), nonzero keeps it running. Without a main callback
// those signals end the loop directly. Works while popups are open.
int InstallMainCallback(MainCallbackPtr fn, void *callbackData, int getIdleEvents);
int SetIdleEventRate(int milliseconds); // default 100 ms

// Binds a callback name used in the .ui files to a function. Must be called
// before LoadPanel; a panel naming an unregistered callback fails to load
// with UIEBadCallbackName.
int RegisterCallback(const char *name, CtrlCallbackPtr fn);
// Binds (or, with fn null, unbinds) a callback at run time, as the .ui
// property would; callbackData is passed to it with every event.
int InstallCtrlCallback(int panel, int control, CtrlCallbackPtr fn, void *callbackData);
int InstallPanelCallback(int panel, PanelCallbackPtr fn, void *callbackData);

// ---- panels -------------------------------------------------------------
// parent 0 = top-level window (centred on the screen when first shown unless
// placed before); otherwise a child panel drawn inside the parent panel.
// fileName is a bundle such as "kv520.uir", looked up beside the executable,
// then in the current directory (a name with a '/' is used as given).
// Failures: UIEErrorLoadingPanelsFile (bundle missing, unreadable, damaged,
// or the panel's XML damaged), UIEPanelNotFound, UIEBadCallbackName; nothing
// is created or shown then. Panels are hidden until displayed.
int LoadPanel(int parentPanel, const char *fileName, int panelResourceId);
// Our addition: the file and the fault of the last LoadPanel that failed,
// for a message that tells a broken installation apart ("/usr/lib/kv520/
// kv520.uir: is empty"). Empty before any failure.
const char *GetLoadPanelErrorDetail(void);
int NewPanel(int parentPanel, const char *title, int top, int left, int height, int width);
int DisplayPanel(int panel);
// Shows a hidden top-level panel without giving it the focus, under the
// window of the panel `above`, which stays in front. A panel already shown
// is left where it is. (Not in the original run-time.)
int DisplayPanelBehind(int panel, int above);
int HidePanel(int panel);    // a hidden popup stops being the popup
int DiscardPanel(int panel); // discards child panels too
// Shows the panel and makes it the active modal popup: until RemovePopup,
// only its own controls take user input. Returns at once.
int InstallPopup(int panel);
int RemovePopup(int removeAll); // 0: the active popup only; hides, keeps it
// Child panels: relative to the parent panel; top-level panels: relative to
// the screen's available area (client area, without the frame).
int SetPanelPos(int panel, int top, int left);
int SetPanelAttribute(int panel, int attribute, int value);
int SetPanelAttribute(int panel, int attribute, const char *value);
int GetPanelAttribute(int panel, int attribute, int *value);
// String attributes (ATTR_TITLE): at most size-1 bytes and a NUL.
int GetPanelAttributeStr(int panel, int attribute, char *value, size_t size);
template <size_t N> int GetPanelAttribute(int panel, int attribute, char (&value)[N]) {
    return GetPanelAttributeStr(panel, attribute, value, N);
}
// Switches user input on (1) or off (0) for one control or, with
// control -1 (VAL_ALL_CONTROLS), every control of the panel.
int SetInputMode(int panel, int control, int mode);
enum { VAL_ALL_CONTROLS = -1 };

// ---- controls -----------------------------------------------------------
enum {
    CTRL_TEXT_MSG = 1, // NewCtrl: a text message (label)
};
int NewCtrl(int panel, int style, const char *label, int top, int left);
int DiscardCtrl(int panel, int control);

// Values of the control's own kind: numbers for inputs (clamped to the
// control's range), the item value for rings and lists (UIEItemNotFound
// when no item has it; the selection stays), 0/1 for switches and LEDs, the
// picture index for picture rings, text for text messages and string inputs.
// Setting a value never sends an event.
int SetCtrlVal(int panel, int control, int value);
int SetCtrlVal(int panel, int control, double value);
int SetCtrlVal(int panel, int control, const char *value);
int GetCtrlVal(int panel, int control, int *value);
int GetCtrlVal(int panel, int control, unsigned char *value);
int GetCtrlVal(int panel, int control, float *value);
int GetCtrlVal(int panel, int control, double *value);
// Text controls: copies at most size-1 characters and a terminating NUL.
int GetCtrlValStr(int panel, int control, char *value, size_t size);
template <size_t N> int GetCtrlVal(int panel, int control, char (&value)[N]) {
    return GetCtrlValStr(panel, control, value, N);
}

// Attributes. Integer attributes unless noted.
enum {
    ATTR_DIMMED = 1,
    ATTR_VISIBLE = 2,
    ATTR_TOP = 3,
    ATTR_LEFT = 4,
    ATTR_WIDTH = 5,
    ATTR_HEIGHT = 6,
    ATTR_ENABLED = 7,         // timer controls
    ATTR_INTERVAL = 8,        // timer controls, double seconds
    ATTR_ZPLANE_POSITION = 9, // 0 = front
    ATTR_TEXT_COLOR = 10,     // 0xRRGGBB
    ATTR_TEXT_BGCOLOR = 11,
    ATTR_TEXT_FONT = 12,  // string
    ATTR_LABEL_TEXT = 13, // string
    ATTR_TITLE = 20,      // panel, string
    ATTR_BACKCOLOR = 21,  // panel
    ATTR_TITLEBAR_VISIBLE = 22,
    ATTR_SIZABLE = 23,
    ATTR_LABEL_WIDTH = 24, // read-only: width of the control's label
    ATTR_LABEL_HEIGHT = 25,
    ATTR_LABEL_TOP = 26,
    ATTR_LABEL_LEFT = 27,
    // Our additions: the text a pointer resting on the control shows, and
    // the description screen readers give (strings).
    ATTR_TOOLTIP_TEXT = 40,
    ATTR_ACCESSIBLE_DESCRIPTION = 41,
};
#define VAL_APP_META_FONT "NIAppMetaFont"
enum { VAL_BLACK = 0x000000, VAL_WHITE = 0xFFFFFF, VAL_TRANSPARENT = 0x1000000 };

int SetCtrlAttribute(int panel, int control, int attribute, int value);
int SetCtrlAttribute(int panel, int control, int attribute, double value);
int SetCtrlAttribute(int panel, int control, int attribute, const char *value);
int GetCtrlAttribute(int panel, int control, int attribute, int *value);
int GetCtrlAttribute(int panel, int control, int attribute, double *value);
// String attributes (ATTR_LABEL_TEXT, ATTR_TEXT_FONT): at most size-1 bytes
// and a NUL.
int GetCtrlAttributeStr(int panel, int control, int attribute, char *value, size_t size);
// Our addition: the width in pixels that text takes in the control's own
// font, so that a caller can shorten what does not fit. 0 or a UI error.
int GetCtrlTextWidth(int panel, int control, const char *text, int *width);
template <size_t N> int GetCtrlAttribute(int panel, int control, int attribute, char (&value)[N]) {
    return GetCtrlAttributeStr(panel, control, attribute, value, N);
}

// Size in pixels of text drawn in the given font (VAL_APP_META_FONT or a
// family name).
int GetTextDisplaySize(const char *text, const char *font, int *height, int *width);

// ---- lists and rings ----------------------------------------------------
// Items carry a label and an integer value. index -1 appends. Labels may
// hold the colour escape ESC "fg" RRGGBB: it is kept in the stored label and
// the rest of the label is drawn in that colour.
int InsertListItem(int panel, int control, int index, const char *label, int value);
int DeleteListItem(int panel, int control, int index, int count);
int ClearListCtrl(int panel, int control);
int GetNumListItems(int panel, int control, int *count);
int GetLabelFromIndexStr(int panel, int control, int index, char *label, size_t size);
template <size_t N> int GetLabelFromIndex(int panel, int control, int index, char (&label)[N]) {
    return GetLabelFromIndexStr(panel, control, index, label, N);
}
int GetValueFromIndex(int panel, int control, int index, int *value);
int GetCtrlIndex(int panel, int control, int *index); // -1 when empty
int SetCtrlIndex(int panel, int control, int index);  // selects + scrolls

// ---- popups (modal; each waits for the user) ----------------------------
// Real application-modal dialogs, each in a loop of its own (timers and idle
// events go on meanwhile). With the test script on (testapi.h) no dialog is
// shown. After QuitUserInterface they return their dismiss answer at once.
int MessagePopup(const char *title, const char *message); // 0
int ConfirmPopup(const char *title, const char *message); // 1 = Yes, 0 = No
// Our addition: ConfirmPopup with No as the default button, so that Enter
// answers No, for questions whose Yes destroys or overwrites something.
int ConfirmDestructivePopup(const char *title, const char *message);
// Our addition: 1 while a popup waits for the user's answer. Timers and idle
// events go on inside popups; steps that must not run from there check it.
int PopupWaiting(void);
enum {
    VAL_GENERIC_POPUP_NO_CTRL = 0,
    VAL_GENERIC_POPUP_BTN1 = 1,
    VAL_GENERIC_POPUP_BTN2 = 2,
    VAL_GENERIC_POPUP_BTN3 = 3,
    VAL_GENERIC_POPUP_INPUT_STRING = 4,
};
// Returns the number of the button pressed (1..3); Enter presses enterButton,
// Esc escapeButton; closing the window otherwise gives the last button.
// responseBuffer (may be null: no response field) receives at most
// maxResponseLength bytes (never a cut character) and a NUL; it must hold
// maxResponseLength + 1 bytes. The button alignment is not honoured.
int GenericMessagePopup(const char *title, const char *message, const char *button1,
                        const char *button2, const char *button3, char *responseBuffer,
                        int maxResponseLength, int buttonAlignment, int activeControl,
                        int enterButton, int escapeButton);
enum { VAL_OK_BUTTON = 0, VAL_SAVE_BUTTON = 1, VAL_SELECT_BUTTON = 2, VAL_LOAD_BUTTON = 3 };
enum { VAL_NO_FILE_SELECTED = 0, VAL_EXISTING_FILE_SELECTED = 1, VAL_NEW_FILE_SELECTED = 2 };
// Returns 1 existing file, 2 new file, 0 cancelled, negative on error (a
// chosen path that does not fit in pathSize is an error, never cut; pathName
// is then empty). The file type list ("*.zip;*.txt" or ".zip") and a default
// pattern with wildcards become the name filters; a plain default pattern is the
// file offered, except an extension alone (".txt"): that is a file type, no
// name is offered, and with the extension restricted a name typed without an
// extension gets it. An empty default directory is the current folder, or the
// documents folder (else home) when the current folder is the program's data
// folder, where the desktop menu starts it. The dialog never asks before a
// file is replaced: the caller knows from the result 1. Unlike the original,
// the directory is never restricted and the dialog can always be cancelled.
int FileSelectPopupStr(const char *defaultDirectory, const char *defaultFileSpec,
                       const char *fileTypeList, const char *title, int buttonLabel,
                       int restrictDirectory, int restrictExtension, int allowCancel,
                       int allowMakeDirectory, char *pathName, size_t pathSize);
template <size_t N>
int FileSelectPopup(const char *defaultDirectory, const char *defaultFileSpec,
                    const char *fileTypeList, const char *title, int buttonLabel,
                    int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, char (&pathName)[N]) {
    return FileSelectPopupStr(defaultDirectory, defaultFileSpec, fileTypeList, title, buttonLabel,
                              restrictDirectory, restrictExtension, allowCancel, allowMakeDirectory,
                              pathName, N);
}

// ---- cursor, printing ---------------------------------------------------
enum { VAL_DEFAULT_CURSOR = 0, VAL_HOUR_GLASS_CURSOR = 1 };
int SetMouseCursor(int cursor);
// Prints a text file in a fixed-pitch font. outputFile "" or nullptr: the
// default printer (UIENoPrinter when none is configured); otherwise a PDF
// written to that path (an addition of ours). 0, or UIEFileNotFound,
// UIENoPrinter, UIEPrintFailed.
int PrintTextFile(const char *fileName, const char *outputFile);

// ---- Programmer's Toolbox pieces that work on controls ------------------
// Centres the control, label included, in the rectangle of the panel.
int CenterCtrl(int panel, int control, int top, int left, int height, int width);
// Animated picture ring: pictures shown in order by a timer of its own, so
// it moves only while events are processed (never inside Delay). Converting
// starts it (0.1 s a picture); a play-once animation stops on its last
// picture and, started again from there, replays from the first. Reading
// the current frame of a ring without pictures is an error (a caller that
// waits for a frame must not wait forever).
int AnimateCtrl_ConvertFromPictRing(int panel, int control); // starts it
enum {
    ATTR_ANIMATE_DELAY = 100,         // double, seconds per picture
    ATTR_ANIMATE_PLAY_ONCE = 101,     // int: stop on the last picture
    ATTR_ANIMATE_RUNNING = 102,       // int
    ATTR_ANIMATE_CURRENT_FRAME = 103, // int, read: index of the picture shown
    ATTR_ANIMATE_FRAME_COUNT = 104,   // int, read
};
int AnimateCtrl_SetAttribute(int panel, int control, int attribute, int value);
int AnimateCtrl_SetAttribute(int panel, int control, int attribute, double value);
int AnimateCtrl_GetAttribute(int panel, int control, int attribute, int *value);
