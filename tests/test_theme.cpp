// The panels in a light and in a dark desktop theme: the Fusion style with
// the palette the desktop hands over (a Plasma desktop gives Qt programs its
// colour scheme's palette; Breeze Dark's is the dark one here). In every
// state the user meets, each text on each panel stands out from what is
// drawn behind it. The panels are drawn with and without each text, and the
// pixels the text changes are measured against the pixels behind them.
//
// With KV520_PANEL_SHOTS=<folder> in the environment the pictures of the
// panels are left there (<case>-<theme>-<panel>.png) to be looked at.
#include "testenv.h"

#include "app/dialogs.h"
#include "app/kv520.h"
#include "app/notify.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"
#include "update/ftpint.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- themes -------------------------------------------------------------

struct RoleColour {
    QPalette::ColorRole role;
    QRgb active;
    QRgb disabled;
};

// The palette Qt 6 builds for a program on a Plasma desktop with the Breeze
// Dark colour scheme (inactive as active).
QPalette BreezeDarkPalette() {
    static const RoleColour roles[] = {
        {QPalette::WindowText, 0xfcfcfc, 0x626c76},
        {QPalette::Button, 0x31363b, 0x31363b},
        {QPalette::Light, 0x181b1d, 0x181b1d},
        {QPalette::Midlight, 0x25292c, 0x25292c},
        {QPalette::Dark, 0x626c76, 0x626c76},
        {QPalette::Mid, 0x41484e, 0x41484e},
        {QPalette::Text, 0xfcfcfc, 0x626c76},
        {QPalette::BrightText, 0xffffff, 0xffffff},
        {QPalette::ButtonText, 0xfcfcfc, 0x626c76},
        {QPalette::Base, 0x1b1e20, 0x31363b},
        {QPalette::Window, 0x2a2e32, 0x31363b},
        {QPalette::Shadow, 0x767676, 0xb1b1b1},
        {QPalette::Highlight, 0x3daee9, 0x41484e},
        {QPalette::HighlightedText, 0xfcfcfc, 0x25292c},
        {QPalette::Link, 0x1d99f3, 0x1d99f3},
        {QPalette::LinkVisited, 0x9b59b6, 0x9b59b6},
        {QPalette::AlternateBase, 0x232629, 0x232629},
        {QPalette::ToolTipBase, 0x31363b, 0x31363b},
        {QPalette::ToolTipText, 0xfcfcfc, 0xfcfcfc},
        {QPalette::PlaceholderText, 0xa1a9b1, 0x626c76},
    };
    QPalette p;
    for (const RoleColour &r : roles) {
        p.setColor(QPalette::Active, r.role, QColor(r.active));
        p.setColor(QPalette::Inactive, r.role, QColor(r.active));
        p.setColor(QPalette::Disabled, r.role, QColor(r.disabled));
    }
    return p;
}

// Sets the style and palette before any panel exists, as the desktop does at
// start-up.
void ApplyTheme(const std::string &theme) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    if (theme == "dark")
        QApplication::setPalette(BreezeDarkPalette());
    else
        QApplication::setPalette(QApplication::style()->standardPalette());
}

// ---- contrast -----------------------------------------------------------

double Luminance(QRgb c) {
    auto channel = [](int v) {
        double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double ContrastRatio(QRgb a, QRgb b) {
    double la = Luminance(a), lb = Luminance(b);
    if (la < lb)
        std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// A text on a control, and how to take it away and put it back.
struct TextSpot {
    QWidget *widget;
    std::string name;
    std::function<void()> remove;
    std::function<void()> restore;
};

std::string NameOf(QWidget *w) {
    for (QWidget *v = w; v; v = v->parentWidget())
        if (!v->objectName().isEmpty() && !v->objectName().startsWith("qt_"))
            return v->objectName().toStdString();
    return w->metaObject()->className();
}

// Every text the user can see on the panel.
std::vector<TextSpot> TextsOf(QWidget *panel) {
    std::vector<TextSpot> spots;
    for (QWidget *w : panel->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(panel) || w->size().isEmpty())
            continue;
        if (auto *label = qobject_cast<QLabel *>(w)) {
            if (label->text().trimmed().isEmpty() || !label->pixmap().isNull())
                continue;
            const QString text = label->text();
            spots.push_back({w, NameOf(w), [label] { label->setText(""); },
                             [label, text] { label->setText(text); }});
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->text().isEmpty())
                continue;
            const QString text = button->text();
            spots.push_back({w, NameOf(w), [button] { button->setText(""); },
                             [button, text] { button->setText(text); }});
        } else if (auto *box = qobject_cast<QGroupBox *>(w)) {
            if (box->title().isEmpty())
                continue;
            const QString title = box->title();
            spots.push_back({w, NameOf(w), [box] { box->setTitle(""); },
                             [box, title] { box->setTitle(title); }});
        } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
            // Also the editor inside a numeric control: with the control's
            // signals blocked it does not take the empty text as a value.
            if (edit->text().isEmpty())
                continue;
            const QString text = edit->text();
            QWidget *owner = edit->parentWidget();
            auto set = [edit, owner](const QString &t) {
                const bool was = owner->blockSignals(true);
                edit->blockSignals(true);
                edit->setText(t);
                edit->blockSignals(false);
                owner->blockSignals(was);
            };
            spots.push_back({w, NameOf(w), [set] { set(""); }, [set, text] { set(text); }});
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            if (combo->currentText().isEmpty() || combo->isEditable())
                continue;
            const int index = combo->currentIndex();
            const QString text = combo->currentText();
            auto set = [combo, index](const QString &t) {
                const bool was = combo->blockSignals(true);
                combo->setItemText(index, t);
                combo->blockSignals(was);
            };
            spots.push_back({w, NameOf(w), [set] { set(""); }, [set, text] { set(text); }});
        }
    }
    return spots;
}

// The strongest contrast between a pixel of the text and the pixel behind
// it, within the control's rectangle; 1 when the text leaves no trace.
double TextContrast(QWidget *panel, TextSpot &spot) {
    const QRect area = QRect(spot.widget->mapTo(panel, QPoint(0, 0)), spot.widget->size())
                           .intersected(panel->rect());
    const QImage with = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    spot.remove();
    const QImage without = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    spot.restore();
    double best = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            QRgb a = with.pixel(x, y), b = without.pixel(x, y);
            if (a != b)
                best = std::max(best, ContrastRatio(a, b));
        }
    return best;
}

// ---- the states the user meets --------------------------------------------

QWidget *ShownPanel(const char *name) {
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == name && w->isVisible())
            return w;
    return nullptr;
}

struct Scene {
    const char *name;
    // Brings the program into the state; the panels it shows are checked.
    std::function<void()> enter;
};

void StartWith(const SimConfig *config, Sim **sim) {
    if (config) {
        *sim = SimStart(*config);
        ASSERT_NE(*sim, nullptr);
        setenv("KV520_COM1", SimDevice(*sim).c_str(), 1);
    } else {
        // Not a serial device: the unit cannot be reached.
        setenv("KV520_COM1", "/dev/null", 1);
    }
    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    ASSERT_GT(mainPanel, 0);
    historyHandle = LoadPanel(0, "history.uir", HIST);
    ASSERT_GT(historyHandle, 0);
    magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
    settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
    ASSERT_GT(settingsPanel, 0);
    comMgr.comPort = 1;
    comMgr.historyVisible = 1;
    comMgr.soundEnabled = 0;
    intro = 0;
    ShowProgramPanels();
    // Lines of every level in the log.
    SendStat(LOG_INFO, "Global temperature units: Fahrenheit", 0, 0);
    SendStat(LOG_WARN, "Some program information could not be retrieved.", 0, 0);
    SendStat(LOG_ERR, "Time-out: the unit did not answer in time.", 0, 0);
}

class Theme : public TestEnv, public ::testing::WithParamInterface<std::tuple<const char *, int>> {
  protected:
    void TearDown() override {
        if (sim_)
            SimStop(sim_);
        sim_ = nullptr;
        TestEnv::TearDown();
    }
    Sim *sim_ = nullptr;
};

const char *const kThemes[] = {"light", "dark"};

std::vector<Scene> Scenes(Sim **sim) {
    static SimConfig transmitter = SimTransmitter();
    static SimConfig receiver = SimReceiver();
    return {
        {"transmitter", [sim] { StartWith(&transmitter, sim); }},
        {"receiver", [sim] { StartWith(&receiver, sim); }},
        {"noUnit", [sim] { StartWith(nullptr, sim); }},
        {"about",
         [sim] {
             StartWith(&transmitter, sim);
             DisplayAbout();
         }},
        {"settings",
         [sim] {
             StartWith(&transmitter, sim);
             ASSERT_EQ(TestClick(mainPanel, MAIN_SETTINGS), 0);
         }},
        {"update",
         [sim] {
             StartWith(nullptr, sim);
             TestQueuePopupAnswer(0); // no internet connection
             SoftwareUpdate();
         }},
        {"message",
         [sim] {
             StartWith(&receiver, sim);
             DisplayMagicMsg("Uploading recorded data...", 0);
         }},
    };
}

const int kSceneCount = 7;

std::string SceneName(const ::testing::TestParamInfo<std::tuple<const char *, int>> &info) {
    Sim *none = nullptr;
    return std::string(Scenes(&none)[std::get<1>(info.param)].name) + "_" + std::get<0>(info.param);
}

// WCAG's least contrast for body text; dimmed controls need only stay legible.
const double kEnabledContrast = 4.5;
const double kDimmedContrast = 1.5;

TEST_P(Theme, EveryTextStandsOut) {
    const std::string theme = std::get<0>(GetParam());
    const Scene scene = Scenes(&sim_)[std::get<1>(GetParam())];
    ApplyTheme(theme);
    scene.enter();
    ASSERT_FALSE(HasFatalFailure());
    QCoreApplication::processEvents();

    const char *shots = std::getenv("KV520_PANEL_SHOTS");
    int checked = 0;
    for (const char *name : {"MAIN", "HIST", "SETTINGS", "ABOUT", "FTP", "MSG"}) {
        QWidget *panel = ShownPanel(name);
        if (!panel)
            continue;
        if (shots) {
            const std::string file =
                std::string(shots) + "/" + scene.name + "-" + theme + "-" + name + ".png";
            panel->grab().save(QString::fromStdString(file), "PNG");
        }
        for (TextSpot &spot : TextsOf(panel)) {
            const double ratio = TextContrast(panel, spot);
            const double least = spot.widget->isEnabled() ? kEnabledContrast : kDimmedContrast;
            EXPECT_GE(ratio, least)
                << name << ": " << spot.name << (spot.widget->isEnabled() ? "" : " (dimmed)")
                << " \"" << spot.widget->property("text").toString().toStdString() << "\"";
            ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "no panel with text on the screen";
}

INSTANTIATE_TEST_SUITE_P(Panels, Theme,
                         ::testing::Combine(::testing::ValuesIn(kThemes),
                                            ::testing::Range(0, kSceneCount)),
                         SceneName);

} // namespace

// ---- the log's selected line -------------------------------------------------
// The newest line is always selected: its text must read as well as any
// other line's, whatever its level's colour. The colours come from the list's
// own palette and the levels' colours; the pixels from the list as drawn.
namespace {

class LogSelection : public TestEnv {};

TEST_F(LogSelection, ReadsForEveryLevel) {
    Sim *none = nullptr;
    StartWith(nullptr, &none);
    ASSERT_FALSE(HasFatalFailure());
    QWidget *panel = ShownPanel("HIST");
    ASSERT_NE(panel, nullptr);
    auto *list = panel->findChild<QAbstractItemView *>("HIST_LIST");
    ASSERT_NE(list, nullptr);
    const QPalette palette = list->palette();
    const QRgb base = palette.color(QPalette::Base).rgb();
    struct Level {
        int level;
        const char *name;
    };
    const Level levels[] = {{LOG_DONE, "DONE"},
                            {LOG_INFO, "INFO"},
                            {LOG_WARN, "WARN"},
                            {LOG_ERR, "ERR"},
                            {LOG_STAT, "STAT"}};
    for (const Level &l : levels) {
        SCOPED_TRACE(l.name);
        SendStat(l.level, "A line of this level", 0, 0);
        int count = 0;
        GetNumListItems(historyHandle, HIST_LIST, &count);
        const int row = count - 1;
        const QRgb colour = TestListItemColor(historyHandle, HIST_LIST, row) | 0xFF000000u;
        // Selected (as the newest line is) and not, drawn.
        SetCtrlIndex(historyHandle, HIST_LIST, row);
        QCoreApplication::processEvents();
        const QRect r = list->visualRect(list->model()->index(row, 0));
        ASSERT_FALSE(r.isEmpty());
        const QImage selected =
            list->viewport()->grab(r).toImage().convertToFormat(QImage::Format_RGB32);
        list->selectionModel()->clearSelection();
        const QImage plain =
            list->viewport()->grab(r).toImage().convertToFormat(QImage::Format_RGB32);
        SetCtrlIndex(historyHandle, HIST_LIST, row);
        // What lies behind the text of the selected line: its most common
        // colour.
        std::map<QRgb, int> seen;
        for (int y = 0; y < selected.height(); ++y)
            for (int x = 0; x < selected.width(); ++x)
                ++seen[selected.pixel(x, y)];
        QRgb behind = base;
        int most = 0;
        for (const auto &kv : seen)
            if (kv.second > most) {
                most = kv.second;
                behind = kv.first;
            }
        EXPECT_GE(ContrastRatio(colour, behind), 4.5)
            << std::hex << "text " << colour << " on " << behind;
        EXPECT_GE(ContrastRatio(colour, base), 4.5) << "on the list's background";
        EXPECT_GT(seen[colour], 0) << "the line is not drawn in its level's colour";
        // The selection shows: pixels that differ from the unselected line
        // and stand out from it.
        int marked = 0;
        for (int y = 0; y < selected.height(); ++y)
            for (int x = 0; x < selected.width(); ++x)
                if (ContrastRatio(selected.pixel(x, y), plain.pixel(x, y)) >= 3.0)
                    ++marked;
        EXPECT_GE(marked, r.width()) << "the selected line looks like any other";
    }
}

} // namespace

// ---- number fields and readouts -------------------------------------------------
// Each shows its widest value whole in every style and theme, at 100 % and
// 200 % (the scale is taken when the run-time starts: one case a process).
namespace {

struct FieldCase {
    const char *style;
    const char *theme;
    const char *scale;
};

class NumberFields : public TestEnv, public ::testing::WithParamInterface<FieldCase> {
  protected:
    void SetUp() override {
        setenv("QT_SCALE_FACTOR", GetParam().scale, 1);
        TestEnv::SetUp();
    }
};

TEST_P(NumberFields, ShowTheirWidestValueWhole) {
    const FieldCase &c = GetParam();
    QStyle *style = QStyleFactory::create(c.style);
    if (!style)
        GTEST_SKIP() << "no " << c.style << " style here";
    QApplication::setStyle(style);
    QApplication::setPalette(std::string(c.theme) == "dark" ? BreezeDarkPalette()
                                                            : style->standardPalette());
    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    ASSERT_GT(mainPanel, 0);
    DisplayPanel(mainPanel);
    QWidget *panel = ShownPanel("MAIN");
    ASSERT_NE(panel, nullptr);
    const QList<QAbstractSpinBox *> fields = panel->findChildren<QAbstractSpinBox *>();
    ASSERT_GE(fields.size(), 7);
    for (QAbstractSpinBox *field : fields) {
        QLineEdit *edit = field->findChild<QLineEdit *>();
        ASSERT_NE(edit, nullptr);
        auto *whole = qobject_cast<QSpinBox *>(field);
        auto *real = qobject_cast<QDoubleSpinBox *>(field);
        for (int end = 0; end < 2; ++end) {
            if (whole)
                whole->setValue(end ? whole->maximum() : whole->minimum());
            if (real)
                real->setValue(end ? real->maximum() : real->minimum());
            QCoreApplication::processEvents();
            const QFontMetrics fm(edit->font());
            const int room = edit->contentsRect().width() - edit->textMargins().left() -
                             edit->textMargins().right() - 4; // the editor's own margin
            EXPECT_LE(fm.horizontalAdvance(edit->text()), room)
                << field->objectName().toStdString() << ": \"" << edit->text().toStdString()
                << "\" is cut";
        }
        // Nothing covers it: the field stays clear of its neighbours.
        for (QWidget *other :
             panel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (other == field || !other->isVisible() || other->objectName().startsWith("card") ||
                other->objectName().startsWith("header") || other->objectName() == "statusBand")
                continue;
            EXPECT_FALSE(field->geometry().intersects(other->geometry()))
                << field->objectName().toStdString() << " runs into "
                << other->objectName().toStdString();
        }
    }
}

void PrintTo(const FieldCase &c, std::ostream *os) {
    *os << c.style << " " << c.theme << " x" << c.scale;
}

const FieldCase kFieldCases[] = {
    {"Fusion", "light", "1"}, {"Fusion", "dark", "1"},   {"Fusion", "light", "2"},
    {"Fusion", "dark", "2"},  {"Windows", "light", "1"}, {"Windows", "light", "2"},
};

std::string FieldCaseName(const ::testing::TestParamInfo<FieldCase> &info) {
    return std::string(info.param.style) + "_" + info.param.theme + "_x" + info.param.scale;
}

INSTANTIATE_TEST_SUITE_P(Themes, NumberFields, ::testing::ValuesIn(kFieldCases), FieldCaseName);

} // namespace

// ---- keyboard -----------------------------------------------------------------
namespace {

// The windows worked from the keyboard: the main panel's buttons and the
// Settings controls each carry an Alt+letter, unique in its window.
TEST_F(LogSelection, AltLettersAreUniquePerWindow) {
    Sim *none = nullptr;
    StartWith(nullptr, &none);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(TestClick(mainPanel, MAIN_SETTINGS), 0);
    struct Window {
        const char *name;
        bool labels; // labels that name a control count too
    };
    for (const Window &w : {Window{"MAIN", false}, Window{"SETTINGS", true}}) {
        SCOPED_TRACE(w.name);
        QWidget *panel = ShownPanel(w.name);
        ASSERT_NE(panel, nullptr);
        std::map<QString, QString> taken; // key -> what has it
        auto check = [&taken](const QString &text, const QString &what) {
            const QKeySequence key = QKeySequence::mnemonic(text);
            EXPECT_FALSE(key.isEmpty()) << what.toStdString() << " has no Alt+letter";
            if (key.isEmpty())
                return;
            const QString name = key.toString();
            EXPECT_EQ(taken.count(name), 0u)
                << what.toStdString() << " and " << taken[name].toStdString() << " share "
                << name.toStdString();
            taken[name] = what;
        };
        for (QAbstractButton *b : panel->findChildren<QAbstractButton *>())
            if (b->isVisibleTo(panel) && !b->text().isEmpty())
                check(b->text(), b->objectName());
        if (w.labels)
            for (QLabel *l : panel->findChildren<QLabel *>())
                if (l->buddy())
                    check(l->text(), l->objectName());
        EXPECT_GE(taken.size(), 6u);
    }
}

// Every button of the main panel and of Settings shows where the keyboard
// focus is: moved there with Tab, the button's look changes, and the change
// stands out (3:1) from what was there.
class FocusRing : public TestEnv, public ::testing::WithParamInterface<const char *> {};

TEST_P(FocusRing, EveryButtonShowsTheKeyboardFocus) {
    ApplyTheme(GetParam());
    Sim *none = nullptr;
    StartWith(nullptr, &none);
    ASSERT_FALSE(HasFatalFailure());
    for (const char *name : {"MAIN", "SETTINGS"}) {
        if (std::string(name) == "SETTINGS") {
            ASSERT_EQ(TestClick(mainPanel, MAIN_SETTINGS), 0);
        }
        QWidget *panel = ShownPanel(name);
        ASSERT_NE(panel, nullptr);
        QApplication::setActiveWindow(panel->window());
        panel->window()->setAttribute(Qt::WA_KeyboardFocusChange, true);
        for (QPushButton *b : panel->findChildren<QPushButton *>()) {
            if (!b->isVisibleTo(panel) || !b->isEnabled())
                continue;
            SCOPED_TRACE(b->objectName().toStdString());
            // The focus on another button first: a window always has one.
            for (QPushButton *other : panel->findChildren<QPushButton *>())
                if (other != b && other->isVisibleTo(panel) && other->isEnabled()) {
                    other->setFocus(Qt::TabFocusReason);
                    break;
                }
            QCoreApplication::processEvents();
            ASSERT_FALSE(b->hasFocus());
            const QImage before = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
            b->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            ASSERT_TRUE(b->hasFocus());
            const QImage after = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
            int marked = 0;
            for (int y = 0; y < before.height(); ++y)
                for (int x = 0; x < before.width(); ++x)
                    if (ContrastRatio(before.pixel(x, y), after.pixel(x, y)) >= 3.0)
                        ++marked;
            // At least a line along the button's length.
            EXPECT_GE(marked, b->width()) << name << ": the focus is hard to see";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, FocusRing, ::testing::ValuesIn(kThemes));

} // namespace
