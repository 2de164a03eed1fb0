// Test API: operates controls through the same input path as a user (the
// widget receives the mouse and key events, the layer's input filter decides
// what reaches the callbacks), answers popups from a script and scales time.
#include "testapi.h"

#include "ui_internal.h"
#include "utility.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionButton>

#include <deque>

using namespace uil;

namespace {

// Read by the popup code through PopupScriptOn. The answer queue and the records below are kept
// across calls until TestClearPopups; turning the script off does not empty them.
bool g_scriptOn = false;
// Answers queued by TestQueuePopupAnswer, used first in, first out: each popup that passes an
// answer slot takes the front one.
std::deque<PopupAnswer> g_answers;
// Every scripted popup in the order it came, answered or not. TestPopups hands out a reference to
// this vector, so a later popup's push_back can move its elements under a reference or iterator a
// test still holds.
std::vector<PopupRecord> g_records;
// Test hook run inside ScriptPopup after the popup is recorded and its answer taken; null means
// none.
void (*g_hook)(const PopupRecord &) = nullptr;

// The point a user would click: a check box's box, else the middle.
QPoint ClickPoint(QWidget *w) {
    // For a check box the style is asked for the indicator rectangle, with the text set so the
    // layout matches what is drawn. Every other widget is clicked at the centre of its rectangle,
    // in its own coordinates.
    if (auto *cb = qobject_cast<QCheckBox *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(cb);
        opt.text = cb->text();
        return cb->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, cb).center();
    }
    return w->rect().center();
}

// With throughWidget the press and release go to the widget itself, so its own handling and any
// event filters run. Otherwise only FilterInput sees them and the widget's own mouse handling
// never runs. The press carries the button in its button state and the release an empty state, as
// a real click does.
void SendMouse(QWidget *w, Qt::MouseButton button, bool throughWidget) {
    const QPoint local = ClickPoint(w);
    const QPointF global = w->mapToGlobal(QPointF(local));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), global, button, button,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local), global, button, Qt::NoButton,
                        Qt::NoModifier);
    if (throughWidget) {
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
    } else {
        FilterInput(w, &press);
        FilterInput(w, &release);
    }
}

// Maps the layer's key codes to a Qt key and the text the key types. Arrow keys type nothing,
// Enter types a carriage return and Escape the escape character. Any other code is taken as one
// UTF-16 character: its text is the character and its key the upper-case code, so 'a' (97) types
// "a" as key 65, Qt::Key_A.
int QtKey(int keyCode, QString *text) {
    switch (keyCode) {
    case VAL_UP_ARROW_VKEY:
        return Qt::Key_Up;
    case VAL_DOWN_ARROW_VKEY:
        return Qt::Key_Down;
    case VAL_LEFT_ARROW_VKEY:
        return Qt::Key_Left;
    case VAL_RIGHT_ARROW_VKEY:
        return Qt::Key_Right;
    case VAL_ENTER_VKEY:
        *text = QStringLiteral("\r");
        return Qt::Key_Return;
    case VAL_ESC_VKEY:
        *text = QString(QChar(27));
        return Qt::Key_Escape;
    default:
        break;
    }
    const QChar ch(static_cast<char16_t>(keyCode));
    *text = QString(ch);
    return ch.toUpper().unicode();
}

void SendKey(QWidget *w, int keyCode) {
    // Each press has a time of its own, as the window system's have: the
    // layer tells a new press from one travelling up the widgets by it.
    static quint64 time = 0;
    // The stamp counter is shared by all sends. The press and release of one key carry the same
    // stamp, and the next key gets the next one.
    QString text;
    const int key = QtKey(keyCode, &text);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    press.setTimestamp(++time);
    release.setTimestamp(time);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

// Selects the field's text, types the new text key by key and presses Enter.
void TypeAndEnter(QWidget *w, const QString &text) {
    // Selecting first makes the typed characters replace the old value instead of being inserted
    // at the cursor.
    if (auto *s = qobject_cast<QAbstractSpinBox *>(w))
        s->selectAll();
    else if (auto *e = qobject_cast<QLineEdit *>(w))
        e->selectAll();
    for (QChar ch : text)
        SendKey(w, ch.unicode());
    // Enter is what commits. The spin boxes track no keystrokes and report their value only on
    // Enter or focus loss, and a line edit's editingFinished fires on Enter.
    SendKey(w, VAL_ENTER_VKEY);
}

Control *Ctrl(int panel, int control, int *err) {
    return FindCtrl(panel, control, err);
}

// True when the panel is unknown or has no widget, or when the control or one of its ancestors up
// to the panel widget is hidden. The actions below then do nothing and still return 0, as a user
// could not reach the control.
bool HiddenFromUser(int panel, Control *c) {
    Panel *p = FindPanel(panel);
    return !p || !p->widget || !c->widget->isVisibleTo(p->widget);
}

// A list view takes mouse input on its viewport, so clicks are sent there; every other control
// gets them itself.
QWidget *InputWidget(Control *c) {
    if (auto *v = qobject_cast<QListView *>(c->widget))
        return v->viewport();
    return c->widget;
}

} // namespace

namespace uil {

bool PopupScriptOn(void) {
    return g_scriptOn;
}

// Records the popup, then takes the front queued answer when the caller gave a slot for one. The
// result tells whether an answer was taken; a caller with no slot consumes nothing from the queue.
bool ScriptPopup(const char *kind, const QString &title, const QString &text, PopupAnswer *answer,
                 const QString &defaultButton) {
    PopupRecord rec;
    rec.kind = kind;
    rec.title = title.toStdString();
    rec.text = text.toStdString();
    rec.defaultButton = defaultButton.toStdString();
    g_records.push_back(rec);
    bool answered = false;
    if (answer && !g_answers.empty()) {
        *answer = g_answers.front();
        g_answers.pop_front();
        answered = true;
    }
    // While the hook runs, the popup counts as up, as a dialog would.
    if (g_hook) {
        ++g_popupsWaiting;
        g_hook(rec);
        --g_popupsWaiting;
    }
    return answered;
}

} // namespace uil

void TestUsePopupScript(bool on) {
    g_scriptOn = on;
}

void TestQueuePopupAnswer(int result, const std::string &response) {
    PopupAnswer a;
    a.result = result;
    a.response = response;
    g_answers.push_back(a);
}

const std::vector<PopupRecord> &TestPopups(void) {
    return g_records;
}

// Empties the records and the queued answers together; the script switch and the hook stay as they
// are.
void TestClearPopups(void) {
    g_records.clear();
    g_answers.clear();
}

void TestSetPopupHook(void (*hook)(const PopupRecord &)) {
    g_hook = hook;
}

int TestClick(int panel, int control) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    // A timer has no on-screen widget to click, and a user cannot click a hidden control: both
    // cases succeed without sending anything.
    if (c->kind == Kind::Timer || HiddenFromUser(panel, c))
        return 0;
    // A ring's own press handling would open its drop-down list.
    SendMouse(InputWidget(c), Qt::LeftButton, c->kind != Kind::Ring);
    return 0;
}

int TestPostClick(int panel, int control) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    QWidget *w = InputWidget(c);
    const QPoint local = ClickPoint(w);
    const QPointF global = w->mapToGlobal(QPointF(local));
    // Unlike TestClick, this makes no check for timers or hidden controls, and rings get the
    // events on the widget too. The Qt event queue owns the posted events and delivers them at the
    // next event-loop turn.
    QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, QPointF(local), global,
                                                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(w,
                                new QMouseEvent(QEvent::MouseButtonRelease, QPointF(local), global,
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    return 0;
}

int TestRightClick(int panel, int control) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    if (c->kind == Kind::Timer || HiddenFromUser(panel, c))
        return 0;
    SendMouse(InputWidget(c), Qt::RightButton, c->kind != Kind::Ring);
    return 0;
}

int TestCommitValue(int panel, int control, const char *text) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    // A null text is refused before the kind check, so it gives UIEInvalidValue even for a control
    // that takes no typing.
    if (!text)
        return UIEInvalidValue;
    // Only fields a user types into can be committed this way; rings go through the double
    // overload and TestSelectRingIndex.
    if (c->kind != Kind::Numeric && c->kind != Kind::NumericDouble && c->kind != Kind::String)
        return UIEInvalidControl;
    if (HiddenFromUser(panel, c))
        return 0;
    TypeAndEnter(c->widget, QString::fromUtf8(text));
    return 0;
}

int TestCommitValue(int panel, int control, double v) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    QString text;
    // A double field gets the value in its own locale and number of decimals, as a user would type
    // it: 3.14159 with 2 decimals becomes "3.14", or "3,14" in a locale with a decimal comma.
    if (c->kind == Kind::NumericDouble) {
        auto *d = static_cast<QDoubleSpinBox *>(c->widget.data());
        text = d->locale().toString(v, 'f', d->decimals());
    } else if (c->kind == Kind::Ring) {
        auto *box = static_cast<QComboBox *>(c->widget.data());
        const int i = box->findData(static_cast<int>(v));
        if (i < 0)
            return UIEItemNotFound;
        return TestSelectRingIndex(panel, control, i);
    } else {
        // All other kinds get the value truncated toward zero, so 2.9 becomes "2". The text
        // overload then refuses kinds that take no typing.
        text = QString::number(static_cast<long long>(v));
    }
    return TestCommitValue(panel, control, text.toUtf8().constData());
}

int TestSelectRingIndex(int panel, int control, int index) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    int count = 0;
    const int r = GetNumListItems(panel, control, &count);
    if (r < 0)
        return r;
    // The index is checked against the layer's own item count before CtrlReacts decides whether
    // the control answers at all. An out-of-range index therefore fails even on a control that
    // would not react.
    if (index < 0 || index >= count)
        return UIEIndexOutOfRange;
    if (!CtrlReacts(panel, control))
        return 0;
    if (auto *box = qobject_cast<QComboBox *>(c->widget)) {
        // setCurrentIndex alone emits no activated signal, and SetupControl commits a ring only on
        // activated, so it is emitted here as a user's choice would emit it.
        box->setCurrentIndex(index);
        emit box->activated(index);
    } else if (auto *v = qobject_cast<QListView *>(c->widget)) {
        // A list box only gets its current index and selection changed; whatever watches the
        // selection model sees the change as if a user made it.
        v->selectionModel()->setCurrentIndex(v->model()->index(index, 0),
                                             QItemSelectionModel::ClearAndSelect);
    }
    return 0;
}

int TestKeyPress(int panel, int control, int keyCode) {
    // Control 0 needs a panel that exists and is shown; the key then goes to the panel widget.
    if (control == 0) {
        Panel *p = FindPanel(panel);
        if (!p || !p->widget)
            return UIEInvalidPanel;
        if (!TestPanelShown(panel))
            return 0;
        SendKey(p->widget, keyCode);
        return 0;
    }
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    if (c->kind == Kind::Timer || HiddenFromUser(panel, c))
        return 0;
    SendKey(c->widget, keyCode);
    return 0;
}

int TestFocus(int panel, int control) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    if (c->kind == Kind::Timer || HiddenFromUser(panel, c))
        return 0;
    QWidget *w = c->widget;
    // Focus is given only as a user could give it: the control must be enabled, not blocked by a
    // popup, and have input on.
    if (w->isEnabled() && !BlockedByPopup(panel) && c->inputOn)
        w->setFocus(Qt::OtherFocusReason);
    if (!w->hasFocus()) {
        // Windows that are not active take no focus; deliver what the
        // window system would.
        QFocusEvent in(QEvent::FocusIn, Qt::OtherFocusReason);
        // A dimmed control gets no focus-in event either way.
        if (w->isEnabled())
            QApplication::sendEvent(w, &in);
    }
    return 0;
}

int TestCloseWindow(int panel) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    // The event is sent, not posted, so the panel's close handling has run by the time this
    // returns.
    QCloseEvent ev;
    QApplication::sendEvent(p->widget, &ev);
    return 0;
}

int TestTimerTick(int panel, int control) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return err;
    if (c->kind != Kind::Timer)
        return UIEInvalidControl;
    // This is the same gate as the layer's own timer tick: a disabled timer or a dimmed timer
    // widget dispatches nothing. The tick is dispatched directly, so the QTimer's schedule is
    // untouched.
    if (!c->timerEnabled || !c->widget->isEnabled())
        return 0;
    Dispatch(panel, control, EVENT_TIMER_TICK, 0, 0);
    return 0;
}

bool TestPanelShown(int panel) {
    Panel *p = FindPanel(panel);
    return p && p->widget && p->widget->isVisible();
}

std::string TestListItemText(int panel, int control, int index) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    // An unknown control reads as an empty text here, and as colour 0 in TestListItemColor.
    if (!c)
        return std::string();
    return ListItemDisplay(c->widget, index, nullptr).toStdString();
}

unsigned TestListItemColor(int panel, int control, int index) {
    int err = 0;
    Control *c = Ctrl(panel, control, &err);
    if (!c)
        return 0;
    unsigned rgb = 0;
    ListItemDisplay(c->widget, index, &rgb);
    return rgb;
}

int TestGrabPanel(int panel, const char *pngPath) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    if (!pngPath)
        return UIEInvalidValue;
    // Delivers events still queued, so pending updates and layout are done before the panel is
    // rendered.
    QCoreApplication::sendPostedEvents();
    return p->widget->grab().save(QString::fromUtf8(pngPath), "PNG") ? 0 : UIEPrintFailed;
}

void TestSetDelayScale(double scale) {
    // Negative scales and NaN both become 0, since NaN fails the comparison.
    g_delayScale = scale >= 0 ? scale : 0;
}
double TestDelayedSeconds(void) {
    return g_delayedSeconds;
}
void TestResetDelayed(void) {
    g_delayedSeconds = 0;
}

void TestSetClock(int month, int day, int year, int hour, int minute, int second) {
    // The fields are stored as given, without a range check.
    g_clock.on = true;
    g_clock.month = month;
    g_clock.day = day;
    g_clock.year = year;
    g_clock.hour = hour;
    g_clock.minute = minute;
    g_clock.second = second;
}

void TestSetClockFailure(bool fail) {
    g_clock.fail = fail;
}

void TestClearClock(void) {
    // Clears the failure switch too, so a later TestSetClock starts without failures.
    g_clock.on = false;
    g_clock.fail = false;
}

int TestBeepCount(void) {
    return g_beepCount;
}

bool TestSoundPlaying(void) {
    return SoundPlaying();
}

bool TestSoundOutput(void) {
    return uil::SoundOutputExists();
}

void TestSetSoundModule(const char *path) {
    // A null path is stored as an empty path.
    g_soundModulePath = QString::fromUtf8(path ? path : "");
}
