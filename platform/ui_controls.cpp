// Controls: set-up of the widgets of a loaded panel, values, attributes,
// run-time text messages, centring and the animated picture ring.
#include "ui_internal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <cstring>

namespace uil {

namespace {

// Draws an LED label as a round lamp; its state lives in the widget's
// properties cviLedOn and onColor.
class LedPainter : public QObject {
  public:
    // Only paint events are taken; returning true keeps the label's own text or pixmap from being
    // drawn. The lamp is a circle of diameter d centred in the widget: a 20 x 16 label gives d =
    // 14 at (3, 1), and anything smaller still gets d = 4.
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() != QEvent::Paint)
            return false;
        auto *w = static_cast<QWidget *>(o);
        QPainter p(w);
        p.setRenderHint(QPainter::Antialiasing);
        const int d = std::max(4, std::min(w->width(), w->height()) - 2);
        const QRectF r((w->width() - d) / 2.0, (w->height() - d) / 2.0, d, d);
        // An onColor property that is missing or names no colour gives green. Unlit, the lamp
        // shows that colour darkened to 1/3.5 of its brightness, and a dimmed LED is grey whether
        // lit or not.
        QColor on = QColor(w->property("onColor").toString());
        if (!on.isValid())
            on = QColor(0, 220, 0);
        const bool lit = w->property("cviLedOn").toBool();
        QColor face = lit ? on : on.darker(350);
        if (!w->isEnabled())
            face = QColor(128, 128, 128);
        // The gradient's bright centre sits up and to the left of the middle, which gives the lamp
        // its rounded look.
        QRadialGradient g(r.center() - QPointF(d / 6.0, d / 6.0), d / 1.6);
        g.setColorAt(0, face.lighter(lit ? 160 : 130));
        g.setColorAt(1, face);
        p.setBrush(g);
        p.setPen(QPen(QColor(40, 40, 40), 1));
        p.drawEllipse(r);
        return true;
    }
};

// One filter object is shared by every LED; it is created on first use and kept for the life of
// the process.
LedPainter *Painter() {
    static LedPainter *painter = new LedPainter;
    return painter;
}

// Relative luminance of an sRGB colour as the WCAG contrast rules define it: 0 for black, 1 for
// white.
double Luminance(const QColor &c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// WCAG contrast ratio, from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05)
// = 21.
double Contrast(const QColor &a, const QColor &b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Draws a ring in the highlight colour inside a button that has the
// keyboard focus: the styles' own focus marks are faint (Fusion's differs
// from the button by less than 3:1). The ring is darkened or lightened
// until it stands out from the button's face.
class FocusRingPainter : public QObject {
  public:
    bool eventFilter(QObject *o, QEvent *e) override {
        // painting_ lets the paint event sent to the button below pass straight through this
        // filter. The button thus paints itself once before the ring goes on top.
        if (e->type() != QEvent::Paint || painting_)
            return false;
        auto *b = static_cast<QWidget *>(o);
        // Only a focused button in a window whose focus last moved by keyboard gets a ring; a
        // mouse click leaves none.
        if (!b->hasFocus() || !b->window()->testAttribute(Qt::WA_KeyboardFocusChange))
            return false;
        painting_ = true;
        QCoreApplication::sendEvent(b, e); // the button as its style draws it
        painting_ = false;
        const QColor face = b->palette().color(QPalette::Button);
        QColor ring = b->palette().color(QPalette::Highlight);
        const bool lightFace = Luminance(face) > 0.2;
        // At most eight steps are taken, each 25 % darker on a light face or lighter on a dark
        // one. When eight are not enough, the ring is drawn with the contrast reached.
        for (int i = 0; i < 8 && Contrast(ring, face) < kRingContrast; ++i)
            ring = lightFace ? ring.darker(125) : ring.lighter(125);
        QPainter p(b);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(b->rect()).adjusted(3, 3, -3, -3), 2, 2);
        return true;
    }

  private:
    // Target contrast ratio between ring and button face, above the 3:1 that the faint style marks
    // miss.
    static constexpr double kRingContrast = 3.5;
    bool painting_ = false;
};

QColor Rgb(int value) {
    // Only the low 24 bits are taken as red, green and blue, and the colour is opaque: 0x00FF8000
    // gives orange. FromColor is the reverse and drops alpha: QColor(255, 128, 0) gives 0xFF8000.
    return QColor::fromRgb(static_cast<QRgb>(value) & 0xFFFFFFu);
}
int FromColor(const QColor &c) {
    return static_cast<int>(c.rgb() & 0xFFFFFFu);
}

// The control is looked up anew at each tick by panel handle and id, so a tick for a discarded
// control finds nothing. A dimmed timer keeps its QTimer running but dispatches no tick.
void TimerTick(int panel, int control) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c || !c->timerEnabled || !c->widget->isEnabled())
        return;
    Dispatch(panel, control, EVENT_TIMER_TICK, 0, 0);
}

// Pictures are decoded when shown, one at a time: decoding a whole ring up
// front held every frame of an animation in memory and delayed the panel.
void ShowPicture(Control *c) {
    auto *l = qobject_cast<QLabel *>(c->widget);
    if (!l)
        return;
    // An index outside the list clears the label and forgets which picture was shown, so a later
    // valid index decodes again.
    if (c->pictureIndex < 0 || static_cast<size_t>(c->pictureIndex) >= c->pictures.size()) {
        l->clear();
        c->shownPicture = -1;
        return;
    }
    // Showing the same picture again does not decode it a second time.
    if (c->shownPicture == c->pictureIndex)
        return;
    // Through QImage: QPixmap's own loader keeps every file it read in the
    // pixmap cache, up to megabytes of frames that are never shown again.
    l->setPixmap(
        QPixmap::fromImage(ReadPicture(c->pictures[static_cast<size_t>(c->pictureIndex)])));
    c->shownPicture = c->pictureIndex;
}

} // namespace

void ShowFocusRing(QWidget *button) {
    // One filter serves every button and is made on first use. The style-sheet test is made once,
    // when the button is set up.
    static FocusRingPainter *painter = new FocusRingPainter;
    // A button with a look of its own (a style sheet) draws its own focus.
    if (button->styleSheet().isEmpty())
        button->installEventFilter(painter);
}

QImage ReadPicture(const QString &path) {
    // Reading as PNG with detection off tries that one format first without probing others. When
    // that fails, QImage::load picks the format, and if both fail the result is a null image.
    QImageReader png(path, "png");
    png.setAutoDetectImageFormat(false);
    QImage image = png.read();
    if (image.isNull())
        image.load(path); // not a PNG after all: let the plugins find the format
    return image;
}

namespace {

void AnimTick(int panel, int control) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    // Returns early for a control that is gone, was never animated or is paused.
    if (!c || !c->anim || !c->anim->running)
        return;
    const int count = static_cast<int>(c->pictures.size());
    if (count == 0)
        return;
    int next = c->pictureIndex + 1;
    // Past the last picture, a looping animation goes back to the first and a play-once one stays
    // on the last. With 3 pictures at index 2, looping gives 0, while play-once gives 2 and stops
    // the timer.
    if (next >= count)
        next = c->anim->playOnce ? count - 1 : 0;
    c->pictureIndex = next;
    ShowPicture(c);
    if (c->anim->playOnce && next == count - 1) {
        c->anim->running = false;
        c->anim->timer->stop();
    }
}

// Converts seconds to whole milliseconds, rounded: 0.25 gives 250 and 0.0004 gives 0. Negative
// values, NaN (which fails ms >= 0) and anything above 2e9 ms give -1, which keeps the result
// within an int.
int IntervalMs(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms >= 0) || ms > 2.0e9)
        return -1;
    return static_cast<int>(std::lround(ms));
}

void SetTimerRunning(Control *c) {
    if (!c->timer)
        return;
    // A value IntervalMs rejects, such as a negative interval read from the .ui file, becomes 0
    // ms: a timer that fires at each turn of the event loop.
    c->timer->setInterval(std::max(0, IntervalMs(c->interval)));
    if (c->timerEnabled)
        c->timer->start();
    else
        c->timer->stop();
}

void LoadPictures(Panel *p, Control *c) {
    // A path in the "pictures" property is taken as a resource path when it starts with ":/", and
    // otherwise as relative to the panel's bundle directory.
    const QStringList paths = c->widget->property("pictures").toStringList();
    for (const QString &path : paths) {
        const QString full = path.startsWith(QLatin1String(":/"))
                                 ? path
                                 : QString::fromStdString(p->bundle) + "/" + path;
        // A missing file is warned about but still listed, so the frame numbers match the list in
        // the .ui file; showing that frame then gives an empty picture.
        if (!QFile::exists(full))
            qWarning("picture ring %s: cannot load %s", qPrintable(c->widget->objectName()),
                     qPrintable(full));
        c->pictures.push_back(full);
    }
}

// Items written in the .ui file: values from "itemValues" ("1,3,6") or the
// item's index.
void SetRingValues(QComboBox *box) {
    // The values list drops empty entries, so positions shift: with "1,,6" the second item gets 6.
    // An item beyond the list or with a non-number gets its index, so "1,x,6" with four items
    // gives the values 1, 1, 6, 3.
    const QStringList values =
        box->property("itemValues").toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (int i = 0; i < box->count(); ++i) {
        bool ok = false;
        int v = i < values.size() ? values.at(i).trimmed().toInt(&ok) : i;
        if (i < values.size() && !ok)
            v = i;
        box->setItemData(i, v);
    }
}

// A number field is at least as wide as its widest value (range, prefix and
// suffix) needs in the style, theme and font in use: a style with wider
// buttons or frames must not cut "33.0 %RH" to "33.0 %RI". It grows to the
// right, where the panels leave room.
void WidenToText(QAbstractSpinBox *box) {
    // The field only grows; one drawn wider than its size hint keeps its width.
    const int need = box->sizeHint().width();
    if (box->width() < need)
        box->resize(need, box->height());
}

void Commit(int panel, int control) {
    // A change made by the program (SetCtrlVal and the like, under Programmatic) raises no events.
    // A user's change gives a value-changed event, then a commit.
    if (g_programmatic)
        return;
    Dispatch(panel, control, EVENT_VAL_CHANGED, 0, 0);
    Dispatch(panel, control, EVENT_COMMIT, 0, 0);
}

void SetTextColour(QWidget *w, const QColor &c) {
    // All three text roles are set, so labels, edit fields and buttons all show the colour.
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    pal.setColor(QPalette::ButtonText, c);
    w->setPalette(pal);
}

void SetBackColour(Control *c, int value) {
    QWidget *w = c->widget;
    // Transparent only stops the filling. The palette keeps its last colour, which shows again
    // when auto-fill is turned back on.
    if (value == VAL_TRANSPARENT) {
        w->setAutoFillBackground(false);
        return;
    }
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Rgb(value));
    pal.setColor(QPalette::Base, Rgb(value));
    w->setPalette(pal);
    // Only these kinds need auto-fill to show a background; edit fields and spin boxes paint their
    // base colour themselves.
    if (c->kind == Kind::TextMsg || c->kind == Kind::Led || c->kind == Kind::PictureRing ||
        c->kind == Kind::Decoration)
        w->setAutoFillBackground(true);
}

// Marks the changes made in its scope as the program's. It restores the earlier flag instead of
// clearing it, so a nested guard (SetCtrlVal with text calling SetNumber) leaves the flag set
// until the outer guard ends.
struct Programmatic {
    bool old;
    Programmatic() : old(g_programmatic) { g_programmatic = true; }
    ~Programmatic() { g_programmatic = old; }
};

} // namespace

// size counts the terminating zero and must be at least 1. When the text does not fit, the cut
// moves back over UTF-8 continuation bytes: "aé" (61 C3 A9) with size 3 starts at n = 2, finds A9
// at text[2], and copies only "a".
void CopyBounded(const QByteArray &text, char *out, size_t size) {
    size_t n = static_cast<size_t>(text.size());
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(text[static_cast<int>(n)]) & 0xC0) == 0x80)
            --n; // do not cut a character in two
    }
    memcpy(out, text.constData(), n);
    out[n] = '\0';
}

QFont FontFromName(const char *name) {
    QFont f = QApplication::font();
    // A null or empty name, or one starting with NI, keeps the application font. Any other name
    // only changes the family, so the size stays the application's.
    if (!name || !*name || strncmp(name, "NI", 2) == 0)
        return f; // the meta fonts of the original are the application font
    f.setFamily(QString::fromUtf8(name));
    return f;
}

void SizeTextToFit(Control *c) {
    // Only text messages set to size to their text are fitted. The new width is the label's size
    // hint, and the height never becomes less than it was.
    if (c->kind != Kind::TextMsg || !c->sizeToText)
        return;
    auto *l = qobject_cast<QLabel *>(c->widget);
    if (!l)
        return;
    // The text stays where the panel's alignment put it: a centred text keeps
    // its centre, a right-aligned one its right edge.
    const QSize hint = l->sizeHint();
    const QRect g = l->geometry();
    const Qt::Alignment align = l->alignment() & Qt::AlignHorizontal_Mask;
    int x = g.x();
    // A centred label 200 wide at x = 100 with a hint of 80 moves to x = 160; right-aligned, it
    // would move to x = 220.
    if (align & Qt::AlignHCenter)
        x = g.x() + (g.width() - hint.width()) / 2;
    else if (align & (Qt::AlignRight | Qt::AlignTrailing))
        x = g.x() + g.width() - hint.width();
    l->setGeometry(x, g.y(), hint.width(), std::max(g.height(), hint.height()));
}

// A wrapping text marked growsWithText takes the height its text needs, and
// at least the height it was drawn with: what lies below it on its panel
// moves down with it, and the panel grows by as much.
void GrowTextDown(Control *c) {
    auto *l = qobject_cast<QLabel *>(c->widget);
    if (c->kind != Kind::TextMsg || !l || !l->wordWrap() || !l->property("growsWithText").toBool())
        return;
    QWidget *panel = l->parentWidget();
    if (!panel)
        return;
    // The first call stores the height from the panel file. Later calls grow from it or shrink
    // back to it, never below it.
    if (!l->property("cviDrawnHeight").isValid())
        l->setProperty("cviDrawnHeight", l->height());
    const int wanted =
        std::max(l->property("cviDrawnHeight").toInt(), l->heightForWidth(l->width()));
    // delta can be negative: a shorter text moves the widgets below back up and shrinks the panel.
    const int delta = wanted - l->height();
    if (delta == 0)
        return;
    // Only direct children of the panel that start below the label's last row move. A label at y =
    // 10 and 40 high ends at row 49, so with a text needing 70 a widget at y = 60 moves to y = 90
    // and the panel grows by 30.
    const int bottom = l->geometry().bottom();
    for (QWidget *w : panel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (w != l && w->y() > bottom)
            w->move(w->x(), w->y() + delta);
    l->resize(l->width(), wanted);
    const QSize size(panel->width(), panel->height() + delta);
    // A panel with a fixed size keeps a fixed size, at the new size; a plain resize would be held
    // back by its minimum and maximum.
    if (panel->minimumSize() == panel->maximumSize())
        panel->setFixedSize(size);
    else
        panel->resize(size);
}

void StopControlTimers(Control *c) {
    // Stops the control's timer and its animation timer and marks the timer disabled, so no tick
    // reaches a control that is being discarded.
    if (c->timer)
        c->timer->stop();
    if (c->anim && c->anim->timer)
        c->anim->timer->stop();
    c->timerEnabled = false;
}

QRect CtrlRectInPanel(Panel *p, Control *c) {
    // The rectangle is in panel coordinates even when the widget sits inside a group or other
    // container.
    return QRect(c->widget->mapTo(p->widget, QPoint(0, 0)), c->widget->size());
}

static QRect LabelRect(Panel *p, Control *c) {
    if (!c->label)
        return QRect();
    return QRect(c->label->mapTo(p->widget, QPoint(0, 0)), c->label->size());
}

QRect CtrlRectWithLabel(Panel *p, Control *c) {
    QRect r = CtrlRectInPanel(p, c);
    // A hidden label is left out, so centring uses only the visible parts.
    if (c->label && !c->label->isHidden())
        r = r.united(LabelRect(p, c));
    return r;
}

static void MoveBy(Control *c, const QPoint &delta) {
    if (delta.isNull())
        return;
    // A text message may be moved by MoveTextOnServer; when that reports it handled the move,
    // nothing is moved here.
    if (c->kind == Kind::TextMsg && MoveTextOnServer(c, c->widget->pos() + delta))
        return;
    c->widget->move(c->widget->pos() + delta);
    // The label keeps its place relative to the control.
    if (c->label)
        c->label->move(c->label->pos() + delta);
}

void MoveCtrlTo(Panel *p, Control *c, int top, int left) {
    // The control's own top-left goes to the point given, and the label moves by the same amount.
    MoveBy(c, QPoint(left, top) - CtrlRectInPanel(p, c).topLeft());
}

int SetupControl(Panel *p, QWidget *w, int id, std::string *badCallback) {
    auto c = std::make_unique<Control>();
    c->id = id;
    c->widget = w;
    // The callback name is resolved before anything is created. An unknown name returns
    // UIEBadCallbackName with the name in *badCallback, and the control is not registered.
    const QString cbName = w->property("callback").toString();
    if (!cbName.isEmpty()) {
        bool found = false;
        c->cb = LookupCallback(cbName.toStdString(), &found);
        if (!found) {
            *badCallback = cbName.toStdString();
            return UIEBadCallbackName;
        }
    }
    const int h = p->handle;
    const QString kind = w->property("cviKind").toString();
    // The cviKind property is tested before the widget's class, so a widget marked timer becomes a
    // hidden timer whatever it is. Further down, the order matters: QCheckBox comes before
    // QAbstractButton, and among other buttons only push and tool buttons are commands, while
    // radio buttons and the like are switches.
    if (kind == QLatin1String("timer")) {
        c->kind = Kind::Timer;
        w->hide();
        // Missing properties give a one-second interval and a running timer.
        c->interval = w->property("interval").isValid() ? w->property("interval").toDouble() : 1.0;
        c->timerEnabled =
            w->property("timerEnabled").isValid() ? w->property("timerEnabled").toBool() : true;
        c->timer = new QTimer(w);
        // The QTimer is a child of the widget and is deleted with it. The lambdas here capture the
        // panel handle and id, not the Control, and look the control up on each signal.
        QObject::connect(c->timer, &QTimer::timeout, w, [h, id] { TimerTick(h, id); });
        SetTimerRunning(c.get());
    } else if (auto *b = qobject_cast<QCheckBox *>(w)) {
        c->kind = Kind::Switch;
        // clicked comes only from a user's click or click(), not from setChecked, so values the
        // program sets raise no commit.
        QObject::connect(b, &QAbstractButton::clicked, w, [h, id] { Commit(h, id); });
    } else if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        if (qobject_cast<QPushButton *>(w) || qobject_cast<QToolButton *>(w)) {
            c->kind = Kind::Command;
            ShowFocusRing(w);
            QObject::connect(b, &QAbstractButton::clicked, w, [h, id] {
                // Command buttons report a commit only, with no value-changed event.
                if (!g_programmatic)
                    Dispatch(h, id, EVENT_COMMIT, 0, 0);
            });
        } else {
            c->kind = Kind::Switch;
            QObject::connect(b, &QAbstractButton::clicked, w, [h, id] { Commit(h, id); });
        }
    } else if (auto *s = qobject_cast<QSpinBox *>(w)) {
        c->kind = Kind::Numeric;
        s->setKeyboardTracking(false); // a value is committed, not each keystroke
        // setValue emits valueChanged too. SetNumber blocks the widget's signals and marks the
        // change as the program's, so only a user's change commits.
        QObject::connect(s, &QSpinBox::valueChanged, w, [h, id] { Commit(h, id); });
        WidenToText(s);
    } else if (auto *d = qobject_cast<QDoubleSpinBox *>(w)) {
        c->kind = Kind::NumericDouble;
        d->setKeyboardTracking(false);
        QObject::connect(d, &QDoubleSpinBox::valueChanged, w, [h, id] { Commit(h, id); });
        WidenToText(d);
    } else if (auto *box = qobject_cast<QComboBox *>(w)) {
        c->kind = Kind::Ring;
        SetRingValues(box);
        // activated comes only from a user's choice; setCurrentIndex does not emit it.
        QObject::connect(box, &QComboBox::activated, w, [h, id] { Commit(h, id); });
    } else if (IsListView(w)) {
        c->kind = Kind::ListBox;
        SetupListView(w, h, id);
    } else if (auto *e = qobject_cast<QLineEdit *>(w)) {
        c->kind = Kind::String;
        // editingFinished fires on Enter and when the field loses focus.
        QObject::connect(e, &QLineEdit::editingFinished, w, [h, id] { Commit(h, id); });
    } else if (auto *l = qobject_cast<QLabel *>(w)) {
        if (kind == QLatin1String("led")) {
            c->kind = Kind::Led;
            l->installEventFilter(Painter());
            l->setProperty("cviLedOn", false);
        } else if (kind == QLatin1String("picturering")) {
            c->kind = Kind::PictureRing;
            LoadPictures(p, c.get());
            ShowPicture(c.get());
        } else {
            c->kind = Kind::TextMsg;
            l->setTextFormat(Qt::PlainText);
            const QVariant fit = l->property("sizeToText");
            // A text message sizes to its text unless it wraps or its sizeToText property is
            // false.
            c->sizeToText = !l->wordWrap() && (!fit.isValid() || fit.toBool());
            SizeTextToFit(c.get());
        }
    } else {
        c->kind = Kind::Decoration;
    }
    RegisterWidget(w, h, id);
    // Assigning replaces any control already stored under this id.
    p->controls[id] = std::move(c);
    return 0;
}

} // namespace uil

using namespace uil;

// ---- values -----------------------------------------------------------------

namespace {

int SetRingByValue(QComboBox *box, int value) {
    // When values repeat, the first item with that value wins.
    const int i = box->findData(value);
    if (i < 0)
        return UIEItemNotFound;
    box->setCurrentIndex(i);
    return 0;
}

int SetNumber(int panel, int control, double value, bool isInt) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    // The guard and the signal blocker keep the widget's change from reaching the callbacks.
    Programmatic guard;
    QSignalBlocker block(c->widget);
    QWidget *w = c->widget;
    // Integer kinds round a double: 2.5 becomes 3 and -2.5 becomes -3.
    const int iv = isInt ? static_cast<int>(value) : static_cast<int>(std::lround(value));
    switch (c->kind) {
    case Kind::Numeric:
        static_cast<QSpinBox *>(w)->setValue(iv);
        return 0;
    case Kind::NumericDouble:
        static_cast<QDoubleSpinBox *>(w)->setValue(value);
        return 0;
    case Kind::Switch:
        static_cast<QAbstractButton *>(w)->setChecked(iv != 0);
        return 0;
    case Kind::Led:
        c->ledOn = iv != 0;
        w->setProperty("cviLedOn", iv != 0);
        w->update();
        return 0;
    case Kind::Ring:
        return SetRingByValue(static_cast<QComboBox *>(w), iv);
    case Kind::ListBox: {
        int index = -1;
        int count = 0;
        // A failed count leaves count at 0, and the search then reports UIEItemNotFound.
        GetNumListItems(panel, control, &count);
        for (int i = 0; i < count && index < 0; ++i) {
            int v = 0;
            if (GetValueFromIndex(panel, control, i, &v) == 0 && v == iv)
                index = i;
        }
        if (index < 0)
            return UIEItemNotFound;
        return SetCtrlIndex(panel, control, index);
    }
    case Kind::PictureRing:
        // With no pictures, index 0 is still accepted and clears the picture.
        if (iv < 0 || static_cast<size_t>(iv) >= std::max<size_t>(1, c->pictures.size()))
            return UIEIndexOutOfRange;
        c->pictureIndex = iv;
        ShowPicture(c);
        return 0;
    case Kind::TextMsg:
    case Kind::String: {
        // Doubles are written with up to 10 significant digits, so 1.0/3 gives "0.3333333333".
        const QString text = isInt ? QString::number(iv) : QString::number(value, 'g', 10);
        if (auto *l = qobject_cast<QLabel *>(w))
            l->setText(text);
        else
            static_cast<QLineEdit *>(w)->setText(text);
        SizeTextToFit(c);
        return 0;
    }
    default:
        return UIEInvalidValue;
    }
}

int GetNumber(int panel, int control, double *value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (!value)
        return UIEInvalidValue;
    QWidget *w = c->widget;
    switch (c->kind) {
    case Kind::Numeric:
        *value = static_cast<QSpinBox *>(w)->value();
        return 0;
    case Kind::NumericDouble:
        *value = static_cast<QDoubleSpinBox *>(w)->value();
        return 0;
    case Kind::Switch:
        *value = static_cast<QAbstractButton *>(w)->isChecked() ? 1 : 0;
        return 0;
    case Kind::Led:
        *value = c->ledOn;
        return 0;
    case Kind::Ring: {
        auto *box = static_cast<QComboBox *>(w);
        // A ring with no current item has no value.
        if (box->currentIndex() < 0)
            return UIEIndexOutOfRange;
        *value = box->currentData().toInt();
        return 0;
    }
    case Kind::ListBox: {
        int index = -1;
        GetCtrlIndex(panel, control, &index);
        if (index < 0)
            return UIEIndexOutOfRange;
        int v = 0;
        const int r = GetValueFromIndex(panel, control, index, &v);
        *value = v;
        return r;
    }
    case Kind::PictureRing:
        *value = c->pictureIndex;
        return 0;
    case Kind::TextMsg:
    case Kind::String: {
        auto *l = qobject_cast<QLabel *>(w);
        const QString text = l ? l->text() : static_cast<QLineEdit *>(w)->text();
        bool ok = false;
        // The text is parsed in the C locale after trimming spaces: " 12.5 " gives 12.5, while
        // "12,5" fails with UIEInvalidValue.
        const double v = text.trimmed().toDouble(&ok);
        if (!ok)
            return UIEInvalidValue;
        *value = v;
        return 0;
    }
    default:
        return UIEInvalidValue;
    }
}

int GetInt(int panel, int control, int *value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    double d = 0;
    const int r = GetNumber(panel, control, &d);
    if (r < 0)
        return r;
    *value = static_cast<int>(std::lround(d));
    return 0;
}

} // namespace

int SetCtrlVal(int panel, int control, int value) {
    return SetNumber(panel, control, value, true);
}

int SetCtrlVal(int panel, int control, double value) {
    return SetNumber(panel, control, value, false);
}

int SetCtrlVal(int panel, int control, const char *value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (!value)
        return UIEInvalidValue;
    const QString text = QString::fromUtf8(value);
    Programmatic guard;
    QSignalBlocker block(c->widget);
    switch (c->kind) {
    case Kind::TextMsg:
        static_cast<QLabel *>(c->widget.data())->setText(text);
        SizeTextToFit(c);
        GrowTextDown(c);
        return 0;
    case Kind::String:
        static_cast<QLineEdit *>(c->widget.data())->setText(text);
        return 0;
    case Kind::Ring: {
        auto *box = static_cast<QComboBox *>(c->widget.data());
        // Rings are set by the item's shown text, matched exactly and case-sensitively.
        const int i = box->findText(text);
        if (i < 0)
            return UIEItemNotFound;
        box->setCurrentIndex(i);
        return 0;
    }
    case Kind::Numeric:
    case Kind::NumericDouble: {
        bool ok = false;
        const double v = text.trimmed().toDouble(&ok);
        if (!ok)
            return UIEInvalidValue;
        // The text goes through SetNumber as a double, so an integer field is rounded: "7.6" sets
        // 8.
        return SetNumber(panel, control, v, false);
    }
    default:
        return UIEInvalidValue;
    }
}

int GetCtrlVal(int panel, int control, int *value) {
    if (!value)
        return UIEInvalidValue;
    return GetInt(panel, control, value);
}

int GetCtrlVal(int panel, int control, unsigned char *value) {
    if (!value)
        return UIEInvalidValue;
    int v = 0;
    const int r = GetInt(panel, control, &v);
    // Values outside 0..255 wrap modulo 256, so 300 gives 44.
    if (r == 0)
        *value = static_cast<unsigned char>(v);
    return r;
}

int GetCtrlVal(int panel, int control, float *value) {
    if (!value)
        return UIEInvalidValue;
    double d = 0;
    const int r = GetNumber(panel, control, &d);
    if (r == 0)
        *value = static_cast<float>(d);
    return r;
}

int GetCtrlVal(int panel, int control, double *value) {
    return GetNumber(panel, control, value);
}

int GetCtrlValStr(int panel, int control, char *value, size_t size) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    // A null buffer or a size of 0 fails; a text too long for the buffer is cut without an error.
    if (!value || size == 0)
        return UIEBufferTooSmall;
    QString text;
    switch (c->kind) {
    case Kind::TextMsg:
        text = static_cast<QLabel *>(c->widget.data())->text();
        break;
    case Kind::String:
        text = static_cast<QLineEdit *>(c->widget.data())->text();
        break;
    case Kind::Command:
        text = static_cast<QAbstractButton *>(c->widget.data())->text();
        break;
    case Kind::Ring:
        text = static_cast<QComboBox *>(c->widget.data())->currentText();
        break;
    case Kind::ListBox: {
        int index = -1;
        GetCtrlIndex(panel, control, &index);
        if (index < 0)
            return UIEIndexOutOfRange;
        // A list box gives the label of its current item.
        return GetLabelFromIndexStr(panel, control, index, value, size);
    }
    default: {
        double d = 0;
        const int r = GetNumber(panel, control, &d);
        if (r < 0)
            return r;
        // Other kinds give their number as text, so a switch gives "1" or "0".
        text = QString::number(d, 'g', 10);
        break;
    }
    }
    CopyBounded(text.toUtf8(), value, size);
    return 0;
}

// ---- attributes -------------------------------------------------------------

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    // ATTR_ENABLED is taken by timers only and means running; other controls are dimmed with
    // ATTR_DIMMED.
    if (attribute == ATTR_ENABLED) {
        if (c->kind != Kind::Timer)
            return UIEInvalidAttribute;
        c->timerEnabled = value != 0;
        SetTimerRunning(c);
        return 0;
    }
    Panel *p = FindPanel(panel);
    QWidget *w = c->widget;
    switch (attribute) {
    case ATTR_DIMMED:
        w->setEnabled(value == 0);
        if (c->label)
            c->label->setEnabled(value == 0);
        return 0;
    case ATTR_VISIBLE:
        if (c->kind == Kind::Timer)
            return 0;
        // Hiding only sets the widget's own flag. ATTR_VISIBLE reads that flag back, not whether
        // the panel is shown.
        w->setVisible(value != 0);
        if (c->label)
            c->label->setVisible(value != 0);
        return 0;
    case ATTR_TOP:
        // Top and left place the control's own top-left within the panel, and its label moves with
        // it.
        MoveCtrlTo(p, c, value, CtrlRectInPanel(p, c).left());
        return 0;
    case ATTR_LEFT:
        MoveCtrlTo(p, c, CtrlRectInPanel(p, c).top(), value);
        return 0;
    case ATTR_WIDTH:
    case ATTR_HEIGHT:
        if (value < 0)
            return UIEInvalidValue;
        // Width and height change the widget only; the label keeps its size and place.
        if (attribute == ATTR_WIDTH)
            w->resize(value, w->height());
        else
            w->resize(w->width(), value);
        return 0;
    case ATTR_INTERVAL:
        return SetCtrlAttribute(panel, control, attribute, static_cast<double>(value));
    case ATTR_ZPLANE_POSITION:
        // Value 0 brings the control to the front, with the widget raised last so it sits above
        // its label. Any other value sends it to the back, with the label lowered last so it sits
        // below the widget.
        if (value == 0) {
            if (c->label)
                c->label->raise();
            w->raise();
        } else {
            w->lower();
            if (c->label)
                c->label->lower();
        }
        return 0;
    case ATTR_TEXT_COLOR:
        SetTextColour(w, Rgb(value));
        return 0;
    case ATTR_TEXT_BGCOLOR:
        SetBackColour(c, value);
        return 0;
    default:
        return UIEInvalidAttribute;
    }
}

int SetCtrlAttribute(int panel, int control, int attribute, double value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (attribute == ATTR_INTERVAL) {
        if (c->kind != Kind::Timer)
            return UIEInvalidAttribute;
        // Intervals that IntervalMs rejects are refused before anything changes.
        if (IntervalMs(value) < 0)
            return UIEInvalidValue;
        c->interval = value;
        SetTimerRunning(c);
        return 0;
    }
    // Other attributes take the value rounded to the nearest integer, so 12.5 becomes 13.
    return SetCtrlAttribute(panel, control, attribute, static_cast<int>(std::lround(value)));
}

int SetCtrlAttribute(int panel, int control, int attribute, const char *value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (!value)
        return UIEInvalidValue;
    switch (attribute) {
    case ATTR_TEXT_FONT:
        c->widget->setFont(FontFromName(value));
        SizeTextToFit(c);
        return 0;
    case ATTR_LABEL_TEXT:
        // A button's label is its own text; other controls need a separate label widget.
        if (auto *b = qobject_cast<QAbstractButton *>(c->widget)) {
            b->setText(QString::fromUtf8(value));
            return 0;
        }
        if (!c->label)
            return UIEInvalidAttribute;
        c->label->setText(QString::fromUtf8(value));
        return 0;
    case ATTR_TOOLTIP_TEXT:
        c->widget->setToolTip(QString::fromUtf8(value));
        return 0;
    case ATTR_ACCESSIBLE_DESCRIPTION:
        c->widget->setAccessibleDescription(QString::fromUtf8(value));
        return 0;
    default:
        return UIEInvalidAttribute;
    }
}

int GetCtrlTextWidth(int panel, int control, const char *text, int *width) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (!text || !width)
        return UIEInvalidValue;
    *width = c->widget->fontMetrics().horizontalAdvance(QString::fromUtf8(text));
    return 0;
}

int GetCtrlAttribute(int panel, int control, int attribute, int *value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (!value)
        return UIEInvalidValue;
    Panel *p = FindPanel(panel);
    QWidget *w = c->widget;
    const QRect r = CtrlRectInPanel(p, c);
    // Without a label, the label attributes read as a 0 x 0 rectangle at the control's top-left.
    const QRect lr = c->label ? LabelRect(p, c) : QRect(r.topLeft(), QSize(0, 0));
    switch (attribute) {
    case ATTR_DIMMED:
        *value = w->isEnabledTo(w->parentWidget()) ? 0 : 1;
        return 0;
    case ATTR_VISIBLE:
        *value = w->isHidden() ? 0 : 1;
        if (c->kind == Kind::Timer)
            *value = 0;
        return 0;
    case ATTR_TOP:
        *value = r.top();
        return 0;
    case ATTR_LEFT:
        *value = r.left();
        return 0;
    case ATTR_WIDTH:
        *value = r.width();
        return 0;
    case ATTR_HEIGHT:
        *value = r.height();
        return 0;
    case ATTR_ENABLED:
        if (c->kind != Kind::Timer)
            return UIEInvalidAttribute;
        *value = c->timerEnabled ? 1 : 0;
        return 0;
    case ATTR_ZPLANE_POSITION: {
        // 0 for the control drawn in front of its siblings.
        const QObjectList &siblings = w->parentWidget()->children();
        int pos = 0;
        // Widgets after this one in the parent's child list are drawn over it, so they are
        // counted: with children a, w, b and c, w is at position 2. Non-widget children do not
        // count.
        for (int i = siblings.size() - 1; i >= 0 && siblings.at(i) != w; --i)
            if (siblings.at(i)->isWidgetType())
                ++pos;
        *value = pos;
        return 0;
    }
    case ATTR_TEXT_COLOR:
        *value = FromColor(w->palette().color(c->kind == Kind::TextMsg || c->kind == Kind::Led
                                                  ? QPalette::WindowText
                                                  : QPalette::Text));
        return 0;
    case ATTR_TEXT_BGCOLOR:
        // A text message without auto-fill reads as transparent, whatever colour its palette
        // holds.
        if (c->kind == Kind::TextMsg && !w->autoFillBackground()) {
            *value = VAL_TRANSPARENT;
            return 0;
        }
        *value = FromColor(
            w->palette().color(c->kind == Kind::TextMsg ? QPalette::Window : QPalette::Base));
        return 0;
    case ATTR_LABEL_WIDTH:
        *value = lr.width();
        return 0;
    case ATTR_LABEL_HEIGHT:
        *value = lr.height();
        return 0;
    case ATTR_LABEL_TOP:
        *value = lr.top();
        return 0;
    case ATTR_LABEL_LEFT:
        *value = lr.left();
        return 0;
    default:
        return UIEInvalidAttribute;
    }
}

int GetCtrlAttribute(int panel, int control, int attribute, double *value) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (!value)
        return UIEInvalidValue;
    // The interval is returned in seconds as stored; other attributes come from the integer
    // overload.
    if (attribute == ATTR_INTERVAL) {
        if (c->kind != Kind::Timer)
            return UIEInvalidAttribute;
        *value = c->interval;
        return 0;
    }
    int v = 0;
    const int r = GetCtrlAttribute(panel, control, attribute, &v);
    if (r == 0)
        *value = v;
    return r;
}

int GetCtrlAttributeStr(int panel, int control, int attribute, char *value, size_t size) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (!value || size == 0)
        return UIEBufferTooSmall;
    QString text;
    switch (attribute) {
    case ATTR_LABEL_TEXT:
        if (auto *b = qobject_cast<QAbstractButton *>(c->widget))
            text = b->text();
        else if (c->label)
            text = c->label->text();
        else
            return UIEInvalidAttribute;
        break;
    case ATTR_TEXT_FONT:
        // A control using the application font reports the meta font name; any other font reports
        // its family only.
        text = c->widget->font() == QApplication::font() ? QStringLiteral(VAL_APP_META_FONT)
                                                         : c->widget->font().family();
        break;
    case ATTR_TOOLTIP_TEXT:
        text = c->widget->toolTip();
        break;
    case ATTR_ACCESSIBLE_DESCRIPTION:
        text = c->widget->accessibleDescription();
        break;
    default:
        return UIEInvalidAttribute;
    }
    CopyBounded(text.toUtf8(), value, size);
    return 0;
}

int GetTextDisplaySize(const char *text, const char *font, int *height, int *width) {
    if (!AppReady())
        return UIENotInitialized;
    if (!text)
        return UIEInvalidValue;
    const QFontMetrics fm(FontFromName(font));
    // With flags 0, line breaks in the text start new lines, so a two-line text measures two lines
    // high.
    const QSize s = fm.size(0, QString::fromUtf8(text));
    // Either output may be null.
    if (height)
        *height = s.height();
    if (width)
        *width = s.width();
    return 0;
}

// ---- run-time controls ------------------------------------------------------

int NewCtrl(int panel, int style, const char *label, int top, int left) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    // Only text messages can be created at run time.
    if (style != CTRL_TEXT_MSG)
        return UIEInvalidValue;
    auto *l = new QLabel(QString::fromUtf8(label ? label : ""), p->widget);
    l->setTextFormat(Qt::PlainText);
    l->move(left, top);
    l->resize(l->sizeHint());
    l->show();
    auto c = std::make_unique<Control>();
    // The id comes from NewDynamicId, not from the panel file, and the new text sizes to its text
    // from then on.
    const int id = NewDynamicId();
    c->id = id;
    c->widget = l;
    c->kind = Kind::TextMsg;
    c->sizeToText = true;
    RegisterWidget(l, panel, id);
    p->controls[id] = std::move(c);
    return id;
}

int DiscardCtrl(int panel, int control) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    // The timers stop first so no tick arrives for a control being removed.
    StopControlTimers(c);
    QWidget *w = c->widget;
    UnregisterWidget(w);
    w->hide();
    // Inside a callback the widget may be the sender of the running signal, so its deletion waits
    // for the event loop. Otherwise it is deleted at once, together with its timers.
    if (g_dispatchDepth > 0)
        w->deleteLater();
    else
        delete w;
    // Erasing destroys the Control, so c is not used after this line.
    FindPanel(panel)->controls.erase(control);
    return 0;
}

int CenterCtrl(int panel, int control, int top, int left, int height, int width) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    Panel *p = FindPanel(panel);
    const QRect r = CtrlRectWithLabel(p, c);
    // The control with its visible label is centred in the box, and the division truncates: a box
    // 200 wide at left 0 and a control 81 wide gives left 59.
    const QPoint target(left + (width - r.width()) / 2, top + (height - r.height()) / 2);
    MoveBy(c, target - r.topLeft());
    return 0;
}

// ---- animated picture ring --------------------------------------------------

int AnimateCtrl_ConvertFromPictRing(int panel, int control) {
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    if (c->kind != Kind::PictureRing)
        return UIEInvalidControl;
    // The Animation and its timer are made once; converting again only restarts the animation.
    if (!c->anim) {
        c->anim = std::make_unique<Animation>();
        c->anim->timer = new QTimer(c->widget);
        QObject::connect(c->anim->timer, &QTimer::timeout, c->widget,
                         [panel, control] { AnimTick(panel, control); });
    }
    c->anim->running = true;
    // A delay that IntervalMs rejects, or any delay below 1 ms, runs the timer at 1 ms.
    c->anim->timer->start(std::max(1, IntervalMs(c->anim->delay)));
    return 0;
}

static Control *Animated(int panel, int control, int *err) {
    // A control that exists but was never converted fails with UIEInvalidControl; one that does
    // not exist gives FindCtrl's error.
    Control *c = FindCtrl(panel, control, err);
    if (c && !c->anim) {
        *err = UIEInvalidControl;
        return nullptr;
    }
    return c;
}

int AnimateCtrl_SetAttribute(int panel, int control, int attribute, double value) {
    int err = 0;
    Control *c = Animated(panel, control, &err);
    if (!c)
        return err;
    if (attribute == ATTR_ANIMATE_DELAY) {
        if (IntervalMs(value) < 0)
            return UIEInvalidValue;
        c->anim->delay = value;
        // A delay of 0 still runs the timer at 1 ms.
        c->anim->timer->setInterval(std::max(1, IntervalMs(value)));
        return 0;
    }
    return AnimateCtrl_SetAttribute(panel, control, attribute,
                                    static_cast<int>(std::lround(value)));
}

int AnimateCtrl_SetAttribute(int panel, int control, int attribute, int value) {
    int err = 0;
    Control *c = Animated(panel, control, &err);
    if (!c)
        return err;
    // last is -1 with no pictures, so no frame can be set then.
    const int last = static_cast<int>(c->pictures.size()) - 1;
    switch (attribute) {
    case ATTR_ANIMATE_DELAY:
        return AnimateCtrl_SetAttribute(panel, control, attribute, static_cast<double>(value));
    case ATTR_ANIMATE_PLAY_ONCE:
        c->anim->playOnce = value != 0;
        return 0;
    case ATTR_ANIMATE_RUNNING:
        // Only a change from stopped to running starts the timer; setting running again on a
        // running animation leaves its timer as it is.
        if (value && !c->anim->running) {
            // A finished play-once animation starts again from its first picture.
            if (c->anim->playOnce && c->pictureIndex >= last) {
                c->pictureIndex = 0;
                ShowPicture(c);
            }
            c->anim->timer->start(std::max(1, IntervalMs(c->anim->delay)));
        } else if (!value) {
            c->anim->timer->stop();
        }
        c->anim->running = value != 0;
        return 0;
    case ATTR_ANIMATE_CURRENT_FRAME:
        if (value < 0 || value > last)
            return UIEIndexOutOfRange;
        c->pictureIndex = value;
        ShowPicture(c);
        return 0;
    default:
        return UIEInvalidAttribute;
    }
}

int AnimateCtrl_GetAttribute(int panel, int control, int attribute, int *value) {
    int err = 0;
    Control *c = Animated(panel, control, &err);
    if (!c)
        return err;
    if (!value)
        return UIEInvalidValue;
    switch (attribute) {
    case ATTR_ANIMATE_CURRENT_FRAME:
        if (c->pictures.empty())
            return UIEIndexOutOfRange; // nothing to show: callers waiting for a frame stop
        *value = c->pictureIndex;
        return 0;
    case ATTR_ANIMATE_FRAME_COUNT:
        *value = static_cast<int>(c->pictures.size());
        return 0;
    case ATTR_ANIMATE_RUNNING:
        *value = c->anim->running ? 1 : 0;
        return 0;
    case ATTR_ANIMATE_PLAY_ONCE:
        *value = c->anim->playOnce ? 1 : 0;
        return 0;
    default:
        return UIEInvalidAttribute;
    }
}
