// List boxes and rings. A list box is a QListView over a model of its own:
// each item keeps its label exactly as the program gave it (colour escapes
// included) and an integer value; a delegate draws the label with the escapes
// turned into colours. Rings are QComboBoxes whose item data is the value.
#include "ui_internal.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>

#include <deque>

namespace uil {

namespace {

// The ASCII escape byte that opens a colour escape inside a label.
const char kEsc = 27;

// One list row: the label bytes exactly as inserted, escapes included, and the integer that
// GetValueFromIndex returns.
struct Item {
    QByteArray label;
    int value = 0;
};

// A run of label text drawn in one colour. When coloured is false the view's own text colour is
// used; otherwise colour holds the RRGGBB parsed from the escape.
struct Segment {
    QString text;
    bool coloured = false;
    QRgb colour = 0;
};

bool IsHex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Splits a label at its escapes ESC "fg" RRGGBB (text colour from there on)
// and ESC "bg" RRGGBB (ignored here). A lone ESC is dropped.
std::vector<Segment> ParseLabel(const QByteArray &label) {
    std::vector<Segment> out;
    Segment cur;
    QByteArray text;
    const int n = label.size();
    for (int i = 0; i < n; ++i) {
        if (label[i] != kEsc) {
            text.append(label[i]);
            continue;
        }
        // An escape needs nine bytes: ESC, two letters and six hex digits. The i + 9 <= n test
        // keeps label[i + 8] in range. For example, "A" ESC "fg" "FF0000" "B" (n = 11) is
        // recognised at i = 1, since 10 <= 11.
        const bool escape = i + 9 <= n && ((label[i + 1] == 'f' && label[i + 2] == 'g') ||
                                           (label[i + 1] == 'b' && label[i + 2] == 'g'));
        bool hex = escape;
        for (int k = 3; hex && k < 9; ++k)
            hex = IsHex(label[i + k]);
        // Only the ESC byte itself is skipped. The bytes after it are read as ordinary text on the
        // following iterations.
        if (!hex)
            continue; // drop the stray escape character
        // Only a text-colour escape starts a new segment. A "bg" escape is skipped whole by the i
        // += 8 below and leaves the colour unchanged.
        if (label[i + 1] == 'f') {
            cur.text = QString::fromUtf8(text);
            // An empty plain run, such as the one before an escape at the very start, is not
            // emitted. An empty coloured run between two "fg" escapes is kept. In the example
            // above, this pushes {"A", plain} and opens a segment coloured 0xFF0000.
            if (!cur.text.isEmpty() || cur.coloured)
                out.push_back(cur);
            text.clear();
            cur = Segment();
            cur.coloured = true;
            cur.colour = label.mid(i + 3, 6).toUInt(nullptr, 16);
        }
        // Skips the two letters and six digits; the loop's ++i then steps past the last digit. In
        // the example, i goes from 1 to 9, and "B" at index 10 joins the coloured segment.
        i += 8;
    }
    cur.text = QString::fromUtf8(text);
    // The last segment is pushed even when empty, so the result always holds at least one segment.
    out.push_back(cur);
    return out;
}

// Returns the label without its escapes. Labels with no ESC byte skip parsing altogether.
QString VisibleText(const QByteArray &label) {
    if (!label.contains(kEsc))
        return QString::fromUtf8(label);
    QString s;
    for (const Segment &seg : ParseLabel(label))
        s += seg.text;
    return s;
}

class ListModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;
    std::deque<Item> items;

    // A flat list: a valid parent has no child rows.
    int rowCount(const QModelIndex &parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(items.size());
    }
    // Only the display role is answered, with the escapes stripped. ColourDelegate draws the
    // colours from the raw label itself.
    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(items.size()))
            return QVariant();
        if (role == Qt::DisplayRole)
            return VisibleText(items[static_cast<size_t>(index.row())].label);
        return QVariant();
    }
    // The row must lie in 0..size; the callers check this. The begin/end calls let the view and
    // selection model follow the change.
    void Insert(int row, Item item) {
        beginInsertRows(QModelIndex(), row, row);
        items.insert(items.begin() + row, std::move(item));
        endInsertRows();
    }
    // Removes rows row through row + count - 1, so count must be at least 1 and the block must lie
    // within the list.
    void Remove(int row, int count) {
        beginRemoveRows(QModelIndex(), row, row + count - 1);
        items.erase(items.begin() + row, items.begin() + row + count);
        endRemoveRows();
    }
    // A model reset makes the view drop its current index and selection along with the rows.
    void Clear() {
        beginResetModel();
        items.clear();
        endResetModel();
    }
};

class ColourDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        // The static_cast holds because this delegate is only installed by ListView, whose model
        // is always a ListModel.
        auto *model = static_cast<const ListModel *>(index.model());
        const QByteArray &label = model->items[static_cast<size_t>(index.row())].label;
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
        // The style paints background and focus without text; the text is then drawn segment by
        // segment below.
        opt.text.clear();
        // A selected line keeps the list's background and is framed in the
        // highlight colour: a filled highlight would sit behind text of any
        // colour the program chose, and a red line on blue cannot be read.
        const bool selected = opt.state.testFlag(QStyle::State_Selected);
        opt.state &= ~QStyle::State_Selected;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        // Text starts at the same horizontal inset the style gives item text.
        const int margin =
            style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, opt.widget) + 1;
        const QColor plain = opt.palette.color(QPalette::Text);
        painter->save();
        if (selected) {
            const int frame = 2;
            painter->setPen(QPen(opt.palette.color(QPalette::Highlight), frame));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(
                QRectF(opt.rect).adjusted(frame / 2.0, frame / 2.0, -frame / 2.0, -frame / 2.0));
        }
        painter->setFont(opt.font);
        int x = textRect.left() + margin;
        // Segments are drawn one after another on a single line. x advances by each segment's
        // width, each rectangle is clipped at the text area's right edge, and drawing stops once x
        // passes that edge.
        for (const Segment &seg : ParseLabel(label)) {
            if (seg.text.isEmpty())
                continue;
            painter->setPen(seg.coloured ? QColor::fromRgb(seg.colour) : plain);
            const QRect r(x, textRect.top(), std::max(0, textRect.right() - x), textRect.height());
            painter->drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, seg.text);
            x += opt.fontMetrics.horizontalAdvance(seg.text);
            if (x > textRect.right())
                break;
        }
        painter->restore();
    }
};

class ListView : public QListView {
  public:
    // Each view owns its model and delegate through Qt parenting. Rows cannot be edited, and at
    // most one is selected.
    explicit ListView(QWidget *parent) : QListView(parent) {
        model_ = new ListModel(this);
        setModel(model_);
        setItemDelegate(new ColourDelegate(this));
        setUniformItemSizes(true);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    ListModel *Model() { return model_; }
    // Set by SetCtrlIndex while the view is hidden. showEvent scrolls to the current row once and
    // then clears the flag.
    bool scrollOnShow = false;

  protected:
    void showEvent(QShowEvent *e) override {
        QListView::showEvent(e);
        if (scrollOnShow && currentIndex().isValid())
            scrollTo(currentIndex());
        scrollOnShow = false;
    }

  private:
    ListModel *model_;
};

ListView *AsList(QWidget *w) {
    return dynamic_cast<ListView *>(w);
}

// g_programmatic is raised so that the currentChanged handler from SetupListView dispatches no
// EVENT_VAL_CHANGED. The previous value is restored, so nested calls keep the outer setting.
void SelectRow(ListView *v, int row) {
    const bool old = g_programmatic;
    g_programmatic = true;
    const QModelIndex idx = v->Model()->index(row, 0);
    v->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect);
    g_programmatic = old;
}

// A list with items always has a current item, as the original's did.
void KeepCurrent(ListView *v, int near) {
    const int count = v->Model()->rowCount(QModelIndex());
    if (count > 0 && !v->currentIndex().isValid())
        SelectRow(v, std::min(std::max(near, 0), count - 1));
}

// Resolves a list or ring control.
struct ListRef {
    Control *c = nullptr;
    ListView *list = nullptr;
    QComboBox *ring = nullptr;
};

// Returns FindCtrl's error, or UIEInvalidControl when the control is neither a list box nor a ring
// of the expected widget type. On 0, exactly one of list and ring is set.
int Resolve(int panel, int control, ListRef *ref) {
    int err = 0;
    ref->c = FindCtrl(panel, control, &err);
    if (!ref->c)
        return err;
    if (ref->c->kind == Kind::ListBox)
        ref->list = AsList(ref->c->widget);
    else if (ref->c->kind == Kind::Ring)
        ref->ring = qobject_cast<QComboBox *>(ref->c->widget);
    if (!ref->list && !ref->ring)
        return UIEInvalidControl;
    return 0;
}

int Count(const ListRef &r) {
    // Valid only after Resolve has returned 0, since one of the two pointers must be set.
    return r.list ? r.list->Model()->rowCount(QModelIndex()) : r.ring->count();
}

} // namespace

QWidget *CreateListView(QWidget *parent) {
    return new ListView(parent);
}

bool IsListView(QWidget *w) {
    return AsList(w) != nullptr;
}

// Activation sends EVENT_COMMIT and a change of the current row sends EVENT_VAL_CHANGED. Neither
// is sent while g_programmatic is set.
void SetupListView(QWidget *w, int panel, int control) {
    ListView *v = AsList(w);
    QObject::connect(v, &QAbstractItemView::activated, v, [panel, control] {
        if (!g_programmatic)
            Dispatch(panel, control, EVENT_COMMIT, 0, 0);
    });
    QObject::connect(v->selectionModel(), &QItemSelectionModel::currentChanged, v,
                     [panel, control] {
                         if (!g_programmatic)
                             Dispatch(panel, control, EVENT_VAL_CHANGED, 0, 0);
                     });
}

// Returns the visible text and, through rgb, the last text colour the label sets, or the widget's
// text colour if it sets none. The alpha byte is masked off. An out-of-range index or another
// widget type yields an empty string.
QString ListItemDisplay(QWidget *w, int index, unsigned *rgb) {
    QByteArray label;
    QColor plain;
    if (ListView *v = AsList(w)) {
        if (index < 0 || index >= v->Model()->rowCount(QModelIndex()))
            return QString();
        label = v->Model()->items[static_cast<size_t>(index)].label;
        plain = v->palette().color(QPalette::Text);
    } else if (auto *box = qobject_cast<QComboBox *>(w)) {
        if (index < 0 || index >= box->count())
            return QString();
        label = box->itemText(index).toUtf8();
        plain = box->palette().color(QPalette::Text);
    } else {
        return QString();
    }
    const std::vector<Segment> segs = ParseLabel(label);
    QString text;
    QRgb colour = plain.rgb();
    for (const Segment &s : segs) {
        text += s.text;
        if (s.coloured)
            colour = s.colour;
    }
    if (rgb)
        *rgb = colour & 0xFFFFFFu;
    return text;
}

} // namespace uil

using namespace uil;

int InsertListItem(int panel, int control, int index, const char *label, int value) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    const int count = Count(r);
    // Both -1 and index == count append at the end.
    if (index == -1)
        index = count;
    if (index < 0 || index > count)
        return UIEIndexOutOfRange;
    const QByteArray text(label ? label : "");
    // The QSignalBlocker keeps the combo box from emitting change signals for this insert.
    if (r.ring) {
        QSignalBlocker block(r.ring);
        r.ring->insertItem(index, QString::fromUtf8(text), value);
        return 0;
    }
    r.list->Model()->Insert(index, Item{text, value});
    // Gives a list that was empty or had no current row a current row 0, without an event.
    KeepCurrent(r.list, 0);
    return 0;
}

int DeleteListItem(int panel, int control, int index, int count) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    const int total = Count(r);
    if (index < 0 || index >= total)
        return UIEIndexOutOfRange;
    // A negative count or one running past the end removes up to the end. For example, with total
    // 5, index 3 and count 10, two items go.
    if (count < 0 || index + count > total)
        count = total - index; // -1: to the end
    if (r.ring) {
        QSignalBlocker block(r.ring);
        for (int i = 0; i < count; ++i)
            r.ring->removeItem(index);
        return 0;
    }
    // When the removed block held the current row, the row that followed the block becomes
    // current, or the last row if the block ran to the end. A current row after the block is moved
    // by the model and stays current.
    const int current = r.list->currentIndex().row();
    r.list->Model()->Remove(index, count);
    KeepCurrent(r.list, current >= index + count ? current - count : index);
    return 0;
}

int ClearListCtrl(int panel, int control) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    if (r.ring) {
        QSignalBlocker block(r.ring);
        r.ring->clear();
    } else {
        // No KeepCurrent is needed here because the list is now empty.
        r.list->Model()->Clear();
    }
    return 0;
}

int GetNumListItems(int panel, int control, int *count) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    if (!count)
        return UIEInvalidValue;
    *count = Count(r);
    return 0;
}

int GetLabelFromIndexStr(int panel, int control, int index, char *label, size_t size) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    if (index < 0 || index >= Count(r))
        return UIEIndexOutOfRange;
    if (!label || size == 0)
        return UIEBufferTooSmall;
    // A list returns the raw label with its escapes; a ring returns its item text.
    const QByteArray text = r.ring ? r.ring->itemText(index).toUtf8()
                                   : r.list->Model()->items[static_cast<size_t>(index)].label;
    CopyBounded(text, label, size);
    return 0;
}

int GetValueFromIndex(int panel, int control, int index, int *value) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    if (index < 0 || index >= Count(r))
        return UIEIndexOutOfRange;
    if (!value)
        return UIEInvalidValue;
    *value = r.ring ? r.ring->itemData(index).toInt()
                    : r.list->Model()->items[static_cast<size_t>(index)].value;
    return 0;
}

int GetCtrlIndex(int panel, int control, int *index) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    if (!index)
        return UIEInvalidValue;
    // Both paths report -1 when there is no current item.
    if (r.ring) {
        *index = r.ring->currentIndex();
    } else {
        const QModelIndex cur = r.list->currentIndex();
        *index = cur.isValid() ? cur.row() : -1;
    }
    return 0;
}

int SetCtrlIndex(int panel, int control, int index) {
    ListRef r;
    const int err = Resolve(panel, control, &r);
    if (err)
        return err;
    if (index < 0 || index >= Count(r))
        return UIEIndexOutOfRange;
    // Neither path dispatches an event: the ring is signal-blocked, and SelectRow raises
    // g_programmatic.
    if (r.ring) {
        QSignalBlocker block(r.ring);
        r.ring->setCurrentIndex(index);
        return 0;
    }
    SelectRow(r.list, index);
    // A hidden view defers the scroll until it is shown, through scrollOnShow.
    if (r.list->isVisible())
        r.list->scrollTo(r.list->currentIndex());
    else
        r.list->scrollOnShow = true;
    return 0;
}
