// Records shared by the ui_*.cpp files of the user-interface layer: panels,
// controls, the dispatch of events to callbacks and the popup stack. Nothing
// outside platform/ includes this file.
#pragma once

#include "userint.h"

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QTimer;
class QEventLoop;

namespace uil {

enum class Kind {
    Command,       // QPushButton, QToolButton
    Switch,        // QCheckBox, QRadioButton
    Numeric,       // QSpinBox
    NumericDouble, // QDoubleSpinBox (read-only: a readout)
    Ring,          // QComboBox
    ListBox,       // list view built for QListWidget
    String,        // QLineEdit
    TextMsg,       // QLabel
    Led,           // QLabel, cviKind "led"
    PictureRing,   // QLabel, cviKind "picturering"
    Timer,         // hidden QWidget, cviKind "timer"
    Decoration,    // anything else: attributes only
};

struct Animation {
    QTimer *timer = nullptr;
    double delay = 0.1;
    bool playOnce = false;
    bool running = false;
};

struct Control {
    int id = 0;
    Kind kind = Kind::Decoration;
    QPointer<QWidget> widget;
    QPointer<QLabel> label; // the buddy label that names the control
    CtrlCallbackPtr cb = nullptr;
    void *cbData = nullptr;
    bool inputOn = true;
    bool sizeToText = false;
    // Timer controls.
    QTimer *timer = nullptr;
    bool timerEnabled = false;
    double interval = 1.0;
    // LEDs.
    int ledOn = 0;
    QColor onColor = QColor(0, 220, 0);
    // Picture rings.
    std::vector<QString> pictures; // resource paths, decoded when shown
    int pictureIndex = 0;
    int shownPicture = -1; // the index the label holds decoded
    std::unique_ptr<Animation> anim;
};

struct Panel {
    int handle = 0;
    int parent = 0; // 0: top-level window
    QPointer<QWidget> widget;
    std::string bundle; // ":/<bundle>" root of the panel's resources
    CtrlCallbackPtr cb = nullptr;
    void *cbData = nullptr;
    std::map<int, std::unique_ptr<Control>> controls;
    bool positioned = false;    // top-level: placed already (by the program or centred)
    bool programPlaced = false; // top-level: the program chose its place
    // A loaded panel's widgets are built when the panel is first used (see
    // LoadPanel); until then pendingUi names its form and timerHost holds
    // its timers, which run before the rest exists.
    QString pendingUi;
    QWidget *timerHost = nullptr;
    // Controls that Enter and Esc press anywhere on the panel, as a dialog's
    // default and cancel buttons (the form's enterControl and escapeControl).
    int enterCtrl = 0;
    int escapeCtrl = 0;
};

// ---- state owned by ui_core.cpp --------------------------------------------
// The program has put up the busy cursor (SetMouseCursor): it waits on the unit.
extern bool g_busyCursor;
bool AppReady();
// The panel, built first when it was loaded but not used yet.
Panel *FindPanel(int handle);
// The panel's record as it is, built or not.
Panel *PanelRecord(int handle);
// The control, or null with *err set to the UI error code.
Control *FindCtrl(int panel, int control, int *err);
// A new panel record with the next free handle.
Panel *NewPanelRecord(int parent, QWidget *widget);
// Forgets the panel and its child panels; their widgets are deleted (later
// when a callback is running).
void ForgetPanel(int handle, bool parentDeletesWidget = false);
void RegisterWidget(QWidget *w, int panel, int control);
void UnregisterWidget(QWidget *w);
CtrlCallbackPtr LookupCallback(const std::string &name, bool *found);
int IdForName(const std::string &name); // generated or run-time id
int NewDynamicId(void);
const char *NameForId(int id);

// Calls the control's (or, with control 0, the panel's) callback unless
// callbacks are suppressed. Returns the callback's result, 0 when none ran.
int Dispatch(int panel, int control, int event, int data1, int data2);
// True when the control would take user input now: not dimmed, input mode on,
// visible, and inside the active popup if there is one.
bool CtrlReacts(int panel, int control);
bool BlockedByPopup(int panel);
int ActivePopup(void);
void RemoveFromPopups(int panel);
void PushPopup(int panel); // moves it on top when already there
extern int g_suppressCallbacks;
extern int g_dispatchDepth;
extern bool g_quitRequested;
extern bool g_programmatic; // a value is being set by the program

// Modal loops (RunUserInterface, popups): QuitUserInterface ends them all.
void PushLoop(QEventLoop *loop);
void PopLoop(QEventLoop *loop);

// ---- ui_panels.cpp -----------------------------------------------------------
// Builds the widgets of a loaded panel; false (with the record left without
// widgets) when the form cannot be built.
bool BuildPanel(Panel *p);
// The window that a dialog about to be shown blocks: the active popup's
// window, else the active window, else the top-level panel shown last; only
// a visible window, never the dialog itself. Null when no window is up.
QWidget *DialogOwner(const QWidget *dialog);
// Makes a top-level widget a dialog of owner (may be null): a dialog window
// with a title and a close button only, transient for owner. Called before
// every show: a window system may learn the parent only when it is shown.
void MakeDialogOf(QWidget *dialog, QWidget *owner);
// Centres a dialog on the window it blocks, inside the screen's free area.
void CentreOnOwner(QWidget *dialog, QWidget *owner);

// ---- ui_controls.cpp ---------------------------------------------------------
int SetupControl(Panel *p, QWidget *w, int id, std::string *badCallback);
void SizeTextToFit(Control *c);
void GrowTextDown(Control *c);
// Marks a button that has the keyboard focus with a clear ring.
void ShowFocusRing(QWidget *button);
void StopControlTimers(Control *c);
QRect CtrlRectInPanel(Panel *p, Control *c);
// ui_xmove.cpp: moves a text message to `to` (in its panel) drawing it
// with the X server; false when that cannot be done here (not X11, the panel
// holds more than the label, something covers it...) and Qt must move it.
bool MoveTextOnServer(Control *c, const QPoint &to);
QRect CtrlRectWithLabel(Panel *p, Control *c);
void MoveCtrlTo(Panel *p, Control *c, int top, int left);
QFont FontFromName(const char *name);
// Reads a picture of a bundle. PNG is read directly: Qt's reader would
// otherwise load every image plugin installed to ask each whether it wants
// the file. Other formats go through the plugins.
QImage ReadPicture(const QString &path);
// Copies a UTF-8 text into a C buffer of size bytes (size > 0), cut at a
// character boundary, NUL-terminated.
void CopyBounded(const QByteArray &text, char *out, size_t size);

// ---- ui_lists.cpp ------------------------------------------------------------
// The list view that stands in for a QListWidget of the .ui files.
QWidget *CreateListView(QWidget *parent);
bool IsListView(QWidget *w);
void SetupListView(QWidget *w, int panel, int control);
// Visible text of an item (colour escapes removed) and the colour of its
// text after the last escape (the list's text colour when there is none).
QString ListItemDisplay(QWidget *w, int index, unsigned *rgb);

// ---- ui_popups.cpp -----------------------------------------------------------
void DismissAllDialogs(void);

} // namespace uil

// ---- testapi.cpp: the popup script -------------------------------------------
struct PopupAnswer;
namespace uil {
bool PopupScriptOn(void);
// Records the popup (kind, title, text); true with *answer set when an
// answer was queued for it (answer null: record only, consume nothing).
// Calls the test's hook before returning.
bool ScriptPopup(const char *kind, const QString &title, const QString &text, ::PopupAnswer *answer,
                 const QString &defaultButton = QString());
// Popups waiting for an answer now (dialogs, or scripted ones in their hook).
extern int g_popupsWaiting;
// Time, beeps and the fixed clock of the tests (utility.cpp).
extern double g_delayScale;
extern double g_delayedSeconds;
extern int g_beepCount;
std::vector<std::string> LoadedBundleRoots(void);
void ReleaseSound(void); // before the application object goes
// A sound playing or about to start; never loads the sound module.
bool SoundPlaying(void);
// The machine has an audio output (loads the sound module).
bool SoundOutputExists(void);
// Where the sound module is loaded from; empty: beside the program.
extern QString g_soundModulePath;
// The input filter's handling of one event (the test API sends presses that
// must not reach some widgets through it). True: the event is eaten.
bool FilterInput(QObject *o, QEvent *e);
} // namespace uil

namespace uil {
// The fixed clock of the tests.
struct FixedClock {
    bool on = false;
    bool fail = false;
    int month = 1, day = 1, year = 2000, hour = 0, minute = 0, second = 0;
};
extern FixedClock g_clock;
} // namespace uil
