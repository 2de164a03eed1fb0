// Run-time start, the event loop, the dispatch of user input to callbacks,
// idle events, termination signals and the table of panels.
#include "ui_internal.h"

#include "ui_ids.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace uil {

// Any value above zero makes Dispatch and CallMain return 0 without calling a callback, so the
// program can change controls without hearing its own changes.
int g_suppressCallbacks = 0;
// Number of callbacks running now, counting nested ones: raised before each call and lowered by
// LeaveCallback. Deferred calls, the immediate deletion of panel widgets and the flushing of
// deleteLater wait for it to be zero.
int g_dispatchDepth = 0;
bool g_busyCursor = false;
// Set by QuitUserInterface and never cleared here; once set, RunUserInterface returns at once with
// the stored code.
bool g_quitRequested = false;
bool g_programmatic = false;

namespace {

struct Owner {
    int panel = 0;
    int control = 0; // 0: the panel widget itself
};

// The application object in use; null until InitCVIRTE succeeds and again after CloseCVIRTE, which
// is what AppReady reports.
QApplication *g_app = nullptr;
// True only when InitCVIRTE created the QApplication itself, so CloseCVIRTE deletes only an object
// it made.
bool g_ownApp = false;
// Handles are indices and are never reused: NewPanelRecord always appends, and ForgetPanel only
// resets the slot to null. The first panel gets handle 1.
std::vector<std::unique_ptr<Panel>> g_panels(1); // index = handle; 0 unused
// Only registered widgets are here; FindOwner climbs parents to reach the nearest registered one.
QHash<const QWidget *, Owner> g_owners;
std::map<std::string, CtrlCallbackPtr> g_callbacks;
// Ids handed out at run time to names missing from the generated table, starting at 100000 so they
// stay clear of generated ids.
std::map<std::string, int> g_dynamicIds;
int g_nextDynamicId = 100000;
// A panel appears at most once (PushPopup moves it instead); input to panels outside the top one's
// family is blocked.
std::vector<int> g_popups; // panel handles, the active one last
// Every loop here is exited by QuitUserInterface, so a quit also ends nested modal loops.
std::vector<QEventLoop *> g_loops;
int g_quitCode = 0;

MainCallbackPtr g_mainCb = nullptr;
void *g_mainData = nullptr;
bool g_idleWanted = false;
QTimer *g_idleTimer = nullptr;
int g_idleRate = 100;

// Self-pipe: the signal handler writes one byte to the write end, and the notifier on the read end
// runs EndTask from the event loop, where calling Qt and callbacks is allowed.
int g_sigPipe[2] = {-1, -1};
QSocketNotifier *g_sigNotifier = nullptr;
struct sigaction g_oldTerm, g_oldInt, g_oldHup;

QObject *g_filter = nullptr;

// Walks from a widget up to the control or panel that owns it; stops at a
// window that is not a panel (dialogs of the layer belong to no panel).
bool FindOwner(const QWidget *w, Owner *out, const QWidget **ownerWidget) {
    // The first registered widget on the way up wins, so a control's inner child widgets report
    // the control, and a panel's unregistered children report the panel.
    while (w) {
        auto it = g_owners.constFind(w);
        if (it != g_owners.constEnd()) {
            *out = it.value();
            if (ownerWidget)
                *ownerWidget = w;
            return true;
        }
        if (w->isWindow())
            return false;
        w = w->parentWidget();
    }
    return false;
}

// Maps a key to the event's key code: the arrow, Enter and Esc keys get their virtual codes, a
// printable key its first character (the key "a" gives 97), and anything else, control characters
// included, 0, which callers never dispatch.
int KeyCode(const QKeyEvent *k) {
    switch (k->key()) {
    case Qt::Key_Up:
        return VAL_UP_ARROW_VKEY;
    case Qt::Key_Down:
        return VAL_DOWN_ARROW_VKEY;
    case Qt::Key_Left:
        return VAL_LEFT_ARROW_VKEY;
    case Qt::Key_Right:
        return VAL_RIGHT_ARROW_VKEY;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VAL_ENTER_VKEY;
    case Qt::Key_Escape:
        return VAL_ESC_VKEY;
    default:
        break;
    }
    const QString t = k->text();
    if (!t.isEmpty() && t.at(0).unicode() >= 0x20)
        return t.at(0).unicode();
    return 0; // modifier keys and the like are not reported
}

// Input arrives at the deepest widget and may travel up to its parents; the
// same press must reach the callback once.
struct Seen {
    QPointer<QObject> receiver;
    int type = 0;
    quint64 timestamp = 0;
} g_seen;

// The same input reaching a parent after a child has the same type and timestamp and was last seen
// at a descendant; that copy returns true. Example: a KeyPress at timestamp 500 seen first at a
// button, then at its panel, is true for the panel. Any other event becomes the new record.
bool AlreadySeen(QObject *o, QInputEvent *e) {
    if (g_seen.receiver && g_seen.receiver != o && g_seen.type == e->type() &&
        g_seen.timestamp == e->timestamp()) {
        for (QObject *p = g_seen.receiver->parent(); p; p = p->parent())
            if (p == o)
                return true;
    }
    // Recording even a first sighting is what lets a later copy further up be recognised.
    g_seen.receiver = o;
    g_seen.type = e->type();
    g_seen.timestamp = e->timestamp();
    return false;
}

// A panel with a callback decides for itself on EVENT_CLOSE; without one, closing only hides it.
void HandleClose(int panel) {
    Panel *p = FindPanel(panel);
    if (!p)
        return;
    if (p->cb)
        Dispatch(panel, 0, EVENT_CLOSE, 0, 0);
    else
        HidePanel(panel);
}

// A key that reaches the panel itself (no control has the keyboard focus)
// goes to the panel callback; a key that a control had first does not.
bool PanelKeyPress(int panel, QObject *o, QKeyEvent *k) {
    Panel *p = FindPanel(panel);
    if (!p || !p->cb || AlreadySeen(o, k))
        return false;
    const int code = KeyCode(k);
    return code != 0 && Dispatch(panel, 0, EVENT_KEYPRESS, code, 0) != 0;
}

// Only a control can be live; the panel itself (control 0) never is. The widget must carry a true
// dynamic property named liveWhenBusy.
bool LiveWhenBusy(const Owner &own) {
    if (own.control == 0)
        return false;
    Panel *p = FindPanel(own.panel);
    if (!p)
        return false;
    auto it = p->controls.find(own.control);
    return it != p->controls.end() && it->second->widget &&
           it->second->widget->property("liveWhenBusy").toBool();
}

// Enter and Esc on a panel that names an enter or escape control press that
// control, wherever the focus is; Enter on a focused button presses that
// button instead. True when the key was taken.
bool PanelShortcut(int panel, int focusCtrl, QObject *o, QKeyEvent *k) {
    // With Ctrl or Alt held, Enter and Esc are left to the widgets.
    Panel *p = FindPanel(panel);
    if (!p || k->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
        return false;
    int target = 0;
    if (k->key() == Qt::Key_Escape)
        target = p->escapeCtrl;
    else if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter)
        target = p->enterCtrl;
    if (target == 0)
        return false;
    auto focused = p->controls.find(focusCtrl);
    // Only Enter is redirected: when a button has the focus and the panel names an enter control,
    // the focused button is pressed instead of that control.
    if (target == p->enterCtrl && focused != p->controls.end() &&
        focused->second->kind == Kind::Command)
        target = focusCtrl;
    auto it = p->controls.find(target);
    if (it == p->controls.end() || !it->second->widget || AlreadySeen(o, k))
        return false;
    Control *c = it->second.get();
    // A target that is dimmed, hidden or has input off still takes the key (true below), so the
    // key goes nowhere else, but no commit is sent.
    if (c->inputOn && c->widget->isEnabled() && c->widget->isVisible())
        Dispatch(panel, target, EVENT_COMMIT, 0, 0);
    return true;
}

// Decides for each event whether the layer eats it (true) or Qt handles it normally (false). Order
// matters: window close, popup blocking, busy cursor, panel shortcuts, then panel-level keys, and
// last the control's own clicks, keys and focus.
bool Filter(QObject *o, QEvent *e) {
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::FocusIn:
        case QEvent::Close:
            break;
        default:
            return false;
        }
        // Only widgets can be owned by a panel; events of other objects pass through.
        if (!o->isWidgetType())
            return false;
        QWidget *w = static_cast<QWidget *>(o);
        Owner own;
        const QWidget *ownerWidget = nullptr;
        if (!FindOwner(w, &own, &ownerWidget))
            return false;
        // Only the close of the panel's own window is handled; ignore() keeps the window open, so
        // the panel callback or HidePanel decides what happens.
        if (e->type() == QEvent::Close) {
            if (own.control != 0 || ownerWidget != w)
                return false;
            e->ignore();
            if (!BlockedByPopup(own.panel))
                HandleClose(own.panel);
            return true;
        }
        // While a popup above blocks this panel, all listed input is eaten, but FocusIn passes so
        // Qt's focus tracking stays consistent.
        if (BlockedByPopup(own.panel))
            return e->type() != QEvent::FocusIn;
        // Input that arrives while a callback waits on the unit (the busy
        // cursor is up) would run another command in the middle of it; only
        // controls marked liveWhenBusy (Quit) take it.
        if (g_busyCursor && g_dispatchDepth > 0 && e->type() != QEvent::FocusIn &&
            !LiveWhenBusy(own))
            return true;
        if (e->type() == QEvent::KeyPress &&
            PanelShortcut(own.panel, own.control, o, static_cast<QKeyEvent *>(e)))
            return true;
        // For the panel itself, only a key press sent to the panel widget is dispatched, not one
        // arriving at an unregistered child.
        if (own.control == 0)
            return e->type() == QEvent::KeyPress && ownerWidget == w &&
                   PanelKeyPress(own.panel, o, static_cast<QKeyEvent *>(e));
        // A key aimed at a control is that control's even when the control
        // does not take it (dimmed, input off): the panel does not hear it.
        const bool keySeen =
            e->type() == QEvent::KeyPress && AlreadySeen(o, static_cast<QKeyEvent *>(e));
        Panel *p = FindPanel(own.panel);
        Control *c = nullptr;
        if (p) {
            auto it = p->controls.find(own.control);
            if (it != p->controls.end())
                c = it->second.get();
        }
        if (!c || !c->widget)
            return false;
        // With input off the control eats all input, yet still lets focus through.
        if (!c->inputOn)
            return e->type() != QEvent::FocusIn;
        // A dimmed widget gets no callbacks; Qt's own handling of a disabled widget applies.
        if (!c->widget->isEnabled())
            return false;
        const int panel = own.panel, ctrl = own.control;
        switch (e->type()) {
        case QEvent::MouseButtonPress: {
            auto *m = static_cast<QMouseEvent *>(e);
            // A press on a widget in another top-level window than the control's own is not a
            // click on the control.
            if (w->window() != c->widget->window() || AlreadySeen(o, m))
                return false;
            // A nonzero callback result eats the press; zero lets the widget react as usual.
            if (m->button() == Qt::LeftButton)
                return Dispatch(panel, ctrl, EVENT_LEFT_CLICK, 0, 0) != 0;
            if (m->button() == Qt::RightButton)
                return Dispatch(panel, ctrl, EVENT_RIGHT_CLICK, 0, 0) != 0;
            return false;
        }
        case QEvent::KeyPress: {
            auto *k = static_cast<QKeyEvent *>(e);
            if (keySeen)
                return false;
            const int code = KeyCode(k);
            if (code == 0)
                return false;
            return Dispatch(panel, ctrl, EVENT_KEYPRESS, code, 0) != 0;
        }
        case QEvent::FocusIn:
            // Only focus reaching the control's own widget counts, not focus on one of its inner
            // children; focus is never eaten.
            if (w == c->widget)
                Dispatch(panel, ctrl, EVENT_GOT_FOCUS, 0, 0);
            return false;
        default:
            return false;
        }
    }
}

// InitCVIRTE installs it on the application, so it sees every event of every object before the
// receiver does.
class InputFilter : public QObject {
  public:
    bool eventFilter(QObject *o, QEvent *e) override { return Filter(o, e); }
};

// Calls posted with PostDeferredCall, waiting for no callback to run.
std::vector<std::pair<DeferredCallbackPtr, void *>> g_deferred;
bool g_deferredPosted = false;

// Runs queued calls first in, first out. A call may post more; they join the back and run in the
// same pass. When reached while a callback runs (a nested event loop), it stops and leaves the
// rest; LeaveCallback schedules them again once the depth returns to zero.
void RunDeferredCalls() {
    g_deferredPosted = false;
    while (g_dispatchDepth == 0 && !g_deferred.empty()) {
        // Copied before erasing, as erasing destroys the element and the call may change the
        // queue.
        const auto call = g_deferred.front();
        g_deferred.erase(g_deferred.begin());
        // The depth is raised so the call counts as a callback; it is lowered directly rather than
        // through LeaveCallback, because this loop drains the queue itself.
        ++g_dispatchDepth;
        call.first(call.second);
        --g_dispatchDepth;
    }
}

// Once the outermost callback has returned, what waited for it runs from the
// event loop (not from inside the callback's caller).
void ScheduleDeferredCalls() {
    // The flag keeps at most one queued run pending at a time.
    if (g_deferred.empty() || g_deferredPosted || !g_app)
        return;
    g_deferredPosted = true;
    QMetaObject::invokeMethod(
        g_app, [] { RunDeferredCalls(); }, Qt::QueuedConnection);
}

// Leaving the outermost callback is the point where deferred calls may start.
void LeaveCallback() {
    if (--g_dispatchDepth == 0)
        ScheduleDeferredCalls();
}

// Calls the main callback with panel and control 0; 0 when none is installed or callbacks are
// suppressed. It counts as a callback for the depth.
int CallMain(int event) {
    if (!g_mainCb || g_suppressCallbacks > 0)
        return 0;
    ++g_dispatchDepth;
    const int r = g_mainCb(0, 0, event, g_mainData, 0, 0);
    LeaveCallback();
    return r;
}

// Set by a termination signal or the session's end, and never cleared: from
// then on nothing may wait for the user or the unit.
volatile sig_atomic_t g_endRequested = 0;

// Only async-signal-safe steps: set the flag and write one byte. errno is restored because write
// may change it. When the non-blocking pipe is full the write fails and is dropped; the bytes
// already queued still wake the loop.
void SignalHandler(int sig) {
    const int saved = errno;
    g_endRequested = 1;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (g_sigPipe[1] >= 0) {
        ssize_t n = write(g_sigPipe[1], &b, 1);
        (void)n;
    }
    errno = saved;
}

// SIGTERM / SIGINT: the main callback hears EVENT_END_TASK; unless it answers
// nonzero (keep running), the event loop ends with 0.
void EndTask() {
    // Drains every byte, so several signals in a row produce one EVENT_END_TASK; a wake-up that
    // reads nothing does nothing.
    unsigned char buf[16];
    bool any = false;
    while (read(g_sigPipe[0], buf, sizeof buf) > 0)
        any = true;
    if (!any)
        return;
    // A nonzero answer keeps the program running, but g_endRequested stays set.
    if (g_mainCb) {
        if (CallMain(EVENT_END_TASK) != 0)
            return;
    }
    // A quit already requested keeps its own return code.
    if (!g_quitRequested)
        QuitUserInterface(0);
}

void InstallSignals() {
    if (g_sigPipe[0] >= 0)
        return;
    // Both ends are non-blocking: the handler never blocks, and the drain in EndTask stops when
    // the pipe is empty. When the pipe cannot be made, no handlers are installed and both
    // descriptors stay -1.
    if (pipe2(g_sigPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_sigPipe[0] = g_sigPipe[1] = -1;
        return;
    }
    g_sigNotifier = new QSocketNotifier(g_sigPipe[0], QSocketNotifier::Read, g_app);
    QObject::connect(g_sigNotifier, &QSocketNotifier::activated, g_app, [] { EndTask(); });
    struct sigaction sa = {};
    sa.sa_handler = SignalHandler;
    sigemptyset(&sa.sa_mask);
    // System calls interrupted by these signals restart instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    // The previous actions are kept so RemoveSignals can put them back.
    sigaction(SIGTERM, &sa, &g_oldTerm);
    sigaction(SIGINT, &sa, &g_oldInt);
    sigaction(SIGHUP, &sa, &g_oldHup);
    // The desktop session asks the program to save its state; the logout
    // may still be cancelled, so this is not a quit: the session ends the
    // program later with SIGTERM if it really ends.
    QObject::connect(
        g_app, &QGuiApplication::commitDataRequest, g_app,
        [](QSessionManager &) { CallMain(EVENT_SAVE_STATE); }, Qt::DirectConnection);
}

// Undoes InstallSignals; does nothing when the pipe was never made.
void RemoveSignals() {
    if (g_sigPipe[0] < 0)
        return;
    sigaction(SIGTERM, &g_oldTerm, nullptr);
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGHUP, &g_oldHup, nullptr);
    delete g_sigNotifier;
    g_sigNotifier = nullptr;
    close(g_sigPipe[0]);
    close(g_sigPipe[1]);
    g_sigPipe[0] = g_sigPipe[1] = -1;
}

// The timer runs only while a main callback is installed and idle events were asked for. Following
// QTimer's rules, a rate of 0 fires each time the event loop has nothing else to do.
void UpdateIdleTimer() {
    if (!g_idleTimer)
        return;
    g_idleTimer->setInterval(g_idleRate);
    if (g_mainCb && g_idleWanted)
        g_idleTimer->start();
    else
        g_idleTimer->stop();
}

std::string g_initError;

// True only for a variable that is set and not empty.
bool Set(const char *name) {
    const char *s = getenv(name);
    return s && *s;
}

// QApplication aborts the process when it finds no display, with several
// lines of plugin diagnostics; tell the user plainly instead. An X display
// is tried once when X is what Qt would use.
bool HasDisplay() {
    if (!Set("QT_QPA_PLATFORM") && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
        g_initError = "no display: set DISPLAY (or WAYLAND_DISPLAY), or run the program "
                      "under xvfb-run";
        return false;
    }
    const char *platform = getenv("QT_QPA_PLATFORM");
    // An explicit QT_QPA_PLATFORM decides: a value beginning with "xcb" means X. Otherwise X is
    // assumed only when DISPLAY is set and WAYLAND_DISPLAY is not; in every other case the display
    // is left to Qt.
    const bool x11 = platform && *platform ? strncmp(platform, "xcb", 3) == 0
                                           : Set("DISPLAY") && !Set("WAYLAND_DISPLAY");
    if (x11) {
        // A null display name makes xcb use DISPLAY. The connection object must be disconnected
        // even when it reports an error.
        xcb_connection_t *c = xcb_connect(nullptr, nullptr);
        const bool failed = xcb_connection_has_error(c) != 0;
        xcb_disconnect(c);
        if (failed) {
            const char *d = getenv("DISPLAY");
            g_initError = std::string("cannot open the display \"") + (d ? d : "") +
                          "\": is the X server running, and may this user use it? (or run "
                          "the program under xvfb-run)";
            return false;
        }
    }
    return true;
}

} // namespace

bool AppReady() {
    return g_app != nullptr;
}

bool FilterInput(QObject *o, QEvent *e) {
    return Filter(o, e);
}

// Null for handle 0, for handles out of range and for forgotten panels; never builds the panel.
Panel *PanelRecord(int handle) {
    if (handle <= 0 || static_cast<size_t>(handle) >= g_panels.size())
        return nullptr;
    return g_panels[static_cast<size_t>(handle)].get();
}

// Building happens at most once: BuildPanel runs only while pendingUi is non-empty. A panel whose
// build failed is still returned, without widgets.
Panel *FindPanel(int handle) {
    Panel *p = PanelRecord(handle);
    if (p && !p->pendingUi.isEmpty())
        BuildPanel(p);
    return p;
}

Control *FindCtrl(int panel, int control, int *err) {
    // The timers of a panel not built yet run on their own: using one does
    // not build the panel.
    Panel *p = PanelRecord(panel);
    if (p && !p->pendingUi.isEmpty() && !p->controls.count(control))
        p = FindPanel(panel);
    // err must point to writable storage; it is set on every path, to 0 on success.
    if (!p) {
        *err = UIEInvalidPanel;
        return nullptr;
    }
    auto it = p->controls.find(control);
    // A control whose widget Qt has already destroyed (the QPointer is null) counts as missing.
    if (it == p->controls.end() || !it->second->widget) {
        *err = UIEInvalidControl;
        return nullptr;
    }
    *err = 0;
    return it->second.get();
}

// The handle is the vector's size before the push, so it equals the record's index.
Panel *NewPanelRecord(int parent, QWidget *widget) {
    auto p = std::make_unique<Panel>();
    p->handle = static_cast<int>(g_panels.size());
    p->parent = parent;
    p->widget = widget;
    Panel *raw = p.get();
    g_panels.push_back(std::move(p));
    if (widget)
        RegisterWidget(widget, raw->handle, 0);
    return raw;
}

// Registering a widget again replaces its earlier owner.
void RegisterWidget(QWidget *w, int panel, int control) {
    Owner o;
    o.panel = panel;
    o.control = control;
    g_owners.insert(w, o);
}

void UnregisterWidget(QWidget *w) {
    g_owners.remove(w);
}

// Child panels are forgotten with parentDeletesWidget true: their widgets are only hidden and
// unregistered, because deleting the parent's widget deletes them with it.
void ForgetPanel(int handle, bool parentDeletesWidget) {
    Panel *p = PanelRecord(handle);
    if (!p)
        return;
    // Child panels first: their widgets go with the parent's widget.
    for (size_t h = 1; h < g_panels.size(); ++h)
        if (g_panels[h] && g_panels[h]->parent == handle)
            ForgetPanel(static_cast<int>(h), true);
    RemoveFromPopups(handle);
    for (auto &kv : p->controls) {
        StopControlTimers(kv.second.get());
        if (kv.second->widget)
            UnregisterWidget(kv.second->widget);
    }
    // Holds the timers of a panel not built yet; deleting null does nothing.
    delete p->timerHost;
    QWidget *w = p->widget;
    if (w) {
        UnregisterWidget(w);
        w->hide();
        if (!parentDeletesWidget) {
            // Deleting now could destroy a widget whose callback is still on the stack.
            if (g_dispatchDepth > 0)
                w->deleteLater(); // a callback of this panel may be running
            else
                delete w;
        }
    }
    // The slot stays null, so the handle is never valid again.
    g_panels[static_cast<size_t>(handle)].reset();
}

// found separates a missing name from a name that is registered.
CtrlCallbackPtr LookupCallback(const std::string &name, bool *found) {
    auto it = g_callbacks.find(name);
    *found = it != g_callbacks.end();
    return *found ? it->second : nullptr;
}

// The generated table comes first, then names seen before; an unknown name gets a new id. Example:
// the first unknown name gets 100000 and keeps it on later calls; the next unknown name gets
// 100001.
int IdForName(const std::string &name) {
    for (size_t i = 0; i < kUiCtrlNameCount; ++i)
        if (name == kUiCtrlNames[i].name)
            return kUiCtrlNames[i].id;
    auto it = g_dynamicIds.find(name);
    if (it != g_dynamicIds.end())
        return it->second;
    const int id = NewDynamicId();
    g_dynamicIds[name] = id;
    return id;
}

int NewDynamicId(void) {
    return g_nextDynamicId++;
}

// Searches the generated table, then run-time ids; an unknown id gives an empty string, never
// null.
const char *NameForId(int id) {
    for (size_t i = 0; i < kUiCtrlNameCount; ++i)
        if (kUiCtrlNames[i].id == id)
            return kUiCtrlNames[i].name;
    for (const auto &kv : g_dynamicIds)
        if (kv.second == id)
            return kv.first.c_str();
    return "";
}

// Uses PanelRecord, so an event (such as a timer tick) never builds the panel. A control id
// missing from the panel, or a missing callback, gives 0 without any call.
int Dispatch(int panel, int control, int event, int data1, int data2) {
    if (g_suppressCallbacks > 0)
        return 0;
    Panel *p = PanelRecord(panel); // a timer's tick does not build its panel
    if (!p)
        return 0;
    CtrlCallbackPtr fn = nullptr;
    void *data = nullptr;
    if (control == 0) {
        fn = p->cb;
        data = p->cbData;
    } else {
        auto it = p->controls.find(control);
        if (it == p->controls.end())
            return 0;
        fn = it->second->cb;
        data = it->second->cbData;
    }
    if (!fn)
        return 0;
    ++g_dispatchDepth;
    const int r = fn(panel, control, event, data, data1, data2);
    LeaveCallback();
    return r;
}

// A panel is free when it or one of its ancestors is the top popup. Example: with popups 3 then 7,
// panel 9 whose parent is 7 is free, while panel 3 is blocked. The walk builds any panel it meets
// that was not built yet.
bool BlockedByPopup(int panel) {
    if (g_popups.empty())
        return false;
    const int top = g_popups.back();
    for (Panel *p = FindPanel(panel); p; p = FindPanel(p->parent))
        if (p->handle == top)
            return false;
    return true;
}

// Timers are hidden widgets, so only they skip the visibility test.
bool CtrlReacts(int panel, int control) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    Panel *p = FindPanel(panel);
    if (!c || !p || !p->widget)
        return false;
    if (!c->inputOn || !c->widget->isEnabled() || BlockedByPopup(panel))
        return false;
    if (c->kind != Kind::Timer && !c->widget->isVisibleTo(p->widget))
        return false;
    return true;
}

int ActivePopup(void) {
    return g_popups.empty() ? 0 : g_popups.back();
}

// Removes every entry of the panel, not just the top one.
void RemoveFromPopups(int panel) {
    for (auto it = g_popups.begin(); it != g_popups.end();) {
        if (*it == panel)
            it = g_popups.erase(it);
        else
            ++it;
    }
    // A record never built has no widget, so its modality is left alone.
    Panel *p = PanelRecord(panel); // one never built has no modality to reset
    // Modality only changes while hidden; callers hide the panel first.
    if (p && p->widget && p->widget->isWindow() && !p->widget->isVisible())
        p->widget->setWindowModality(Qt::NonModal);
}

void PushLoop(QEventLoop *loop) {
    g_loops.push_back(loop);
}

// Removes only the first match; an unknown loop is ignored.
void PopLoop(QEventLoop *loop) {
    for (auto it = g_loops.begin(); it != g_loops.end(); ++it)
        if (*it == loop) {
            g_loops.erase(it);
            return;
        }
}

} // namespace uil

using namespace uil;

// Any code not listed, including one from another layer, gives the generic message.
const char *GetUILErrorString(int code) {
    switch (code) {
    case UIENoError:
        return "No error.";
    case UIEErrorLoadingPanelsFile:
        return "The user interface resource file is missing, unreadable or damaged.";
    case UIEPanelNotFound:
        return "The user interface resource file holds no panel with that number.";
    case UIEBadCallbackName:
        return "A control of the panel names a callback function that the program does not "
               "have.";
    case UIEInvalidPanel:
        return "The panel handle is not valid.";
    case UIEInvalidControl:
        return "The control does not exist on this panel.";
    case UIEInvalidAttribute:
        return "The attribute does not apply to this control or panel.";
    case UIEInvalidValue:
        return "The value is not valid for this control or attribute.";
    case UIEIndexOutOfRange:
        return "The list index is out of range.";
    case UIEItemNotFound:
        return "No item of the list or ring has that value.";
    case UIENotInitialized:
        return "The user interface has not been started.";
    case UIENoPrinter:
        return "No default printer is configured. Set one up in the system's printer "
               "settings and try again.";
    case UIEPrintFailed:
        return "The printout could not be produced.";
    case UIEFileNotFound:
        return "The file to print does not exist.";
    case UIEOutOfMemory:
        return "Out of memory.";
    case UIEBufferTooSmall:
        return "The text does not fit in the buffer provided.";
    default:
        return "Unknown user interface error.";
    }
}

bool EndTaskRequested(void) {
    return g_endRequested != 0;
}

// -1 while the signal pipe does not exist.
int EndTaskWakeDescriptor(void) {
    return g_sigPipe[0];
}

bool CallbackRunning(void) {
    return g_dispatchDepth > 0;
}

// True after a termination signal as well as after QuitUserInterface, so waits can stop in either
// case.
bool QuitRequested(void) {
    return g_endRequested != 0 || g_quitRequested;
}

const char *GetInitCVIRTEErrorString(void) {
    return g_initError.c_str();
}

// Returns 1 on success or when already started, and 0 on failure, with GetInitCVIRTEErrorString
// explaining a missing display. An existing application object that is not a QApplication fails.
int InitCVIRTE(void *hInstance, char *argv[], void *reserved) {
    (void)hInstance;
    (void)reserved;
    if (g_app)
        return 1;
    if (QCoreApplication::instance()) {
        g_app = qobject_cast<QApplication *>(QCoreApplication::instance());
        if (!g_app)
            return 0;
    } else {
        if (!HasDisplay())
            return 0; // QApplication would abort without a display
        static char defaultName[] = "kv520";
        static char *defaultArgv[] = {defaultName, nullptr};
        // Static because QApplication requires argc and argv to stay valid for as long as it
        // lives; argv falls back to a one-name list.
        static int argc = 0;
        char **args = argv ? argv : defaultArgv;
        argc = 0;
        while (args[argc])
            ++argc;
        g_app = new QApplication(argc, args);
        g_ownApp = true;
    }
    // The loop ends only through QuitUserInterface, not when the last window closes.
    g_app->setQuitOnLastWindowClosed(false);
    g_filter = new InputFilter;
    g_app->installEventFilter(g_filter);
    g_idleTimer = new QTimer(g_app);
    QObject::connect(g_idleTimer, &QTimer::timeout, g_app, [] { CallMain(EVENT_IDLE); });
    InstallSignals();
    return 1;
}

// Forgetting the top-level panels also forgets their children. Sound is released before the
// application goes, and widgets waiting on deleteLater are deleted while the application still
// exists.
void CloseCVIRTE(void) {
    if (!g_app)
        return;
    for (size_t h = 1; h < g_panels.size(); ++h)
        if (g_panels[h] && g_panels[h]->parent == 0)
            ForgetPanel(static_cast<int>(h));
    ReleaseSound();
    RemoveSignals();
    g_app->removeEventFilter(g_filter);
    delete g_filter;
    g_filter = nullptr;
    delete g_idleTimer;
    g_idleTimer = nullptr;
    g_mainCb = nullptr;
    if (g_ownApp) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete g_app;
    }
    g_app = nullptr;
    g_ownApp = false;
}

// Returns the code given to QuitUserInterface; the exec() result is not used.
int RunUserInterface(void) {
    if (!g_app)
        return UIENotInitialized;
    if (g_quitRequested)
        return g_quitCode; // ended before the loop started
    QEventLoop loop;
    PushLoop(&loop);
    loop.exec();
    PopLoop(&loop);
    return g_quitCode;
}

// Exits every registered loop, so nested popups end with the main loop; the flag stays set.
int QuitUserInterface(int returnCode) {
    g_quitRequested = true;
    g_quitCode = returnCode;
    for (QEventLoop *l : g_loops)
        l->exit(0);
    DismissAllDialogs();
    return 0;
}

// Inside a callback the call is only queued; LeaveCallback schedules it when the outermost
// callback returns.
int PostDeferredCall(DeferredCallbackPtr fn, void *callbackData) {
    if (!g_app)
        return UIENotInitialized;
    if (!fn)
        return UIEInvalidValue;
    g_deferred.emplace_back(fn, callbackData);
    if (g_dispatchDepth == 0)
        ScheduleDeferredCalls();
    return 0;
}

int ProcessSystemEvents(void) {
    if (!g_app)
        return UIENotInitialized;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // deleteLater widgets are deleted here only when no callback runs, since one may belong to the
    // running callback's panel.
    if (g_dispatchDepth == 0)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

// A null callback or getIdleEvents of 0 stops the idle timer.
int InstallMainCallback(MainCallbackPtr fn, void *callbackData, int getIdleEvents) {
    g_mainCb = fn;
    g_mainData = callbackData;
    g_idleWanted = getIdleEvents != 0;
    UpdateIdleTimer();
    return 0;
}

// 0 is allowed; only negative rates are refused.
int SetIdleEventRate(int milliseconds) {
    if (milliseconds < 0)
        return UIEInvalidValue;
    g_idleRate = milliseconds;
    UpdateIdleTimer();
    return 0;
}

// A name registered again takes the new function.
int RegisterCallback(const char *name, CtrlCallbackPtr fn) {
    if (!name || !*name || !fn)
        return UIEInvalidValue;
    g_callbacks[name] = fn;
    return 0;
}

int InstallCtrlCallback(int panel, int control, CtrlCallbackPtr fn, void *callbackData) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    c->cb = fn;
    c->cbData = callbackData;
    return 0;
}

int InstallPanelCallback(int panel, PanelCallbackPtr fn, void *callbackData) {
    Panel *p = FindPanel(panel);
    if (!p)
        return UIEInvalidPanel;
    p->cb = fn;
    p->cbData = callbackData;
    return 0;
}

// ---- used by testapi.cpp ---------------------------------------------------

int TestSessionSaveRequest(void) {
    // Behaves as the session's save request: the main callback hears EVENT_SAVE_STATE, unless
    // callbacks are suppressed.
    CallMain(EVENT_SAVE_STATE);
    return 0;
}

// Same condition as the idle timer: no main callback, or idle events not wanted, means no event.
int TestIdleEvent(void) {
    if (!g_mainCb || !g_idleWanted)
        return 0;
    CallMain(EVENT_IDLE);
    return 0;
}

// Unlike IdForName, never assigns an id: an unknown name or a null pointer gives -1.
int TestCtrlId(const char *name) {
    if (!name)
        return -1;
    for (size_t i = 0; i < kUiCtrlNameCount; ++i)
        if (std::string(name) == kUiCtrlNames[i].name)
            return kUiCtrlNames[i].id;
    auto it = g_dynamicIds.find(name);
    return it == g_dynamicIds.end() ? -1 : it->second;
}

int TestActivePopup(void) {
    return ActivePopup();
}

namespace uil {
// The popup stack, for the panel functions.
void PushPopup(int panel) {
    // A panel already on the stack is moved to the top, so each handle appears once.
    for (auto it = g_popups.begin(); it != g_popups.end(); ++it)
        if (*it == panel) {
            g_popups.erase(it);
            break;
        }
    g_popups.push_back(panel);
}
} // namespace uil
