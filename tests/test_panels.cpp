// The panels of the three bundles as the user meets them: each loads, carries
// every control the program works, starts with the values the program takes
// as its defaults, keeps its controls inside the window and apart (also with
// the longest texts the program puts in them), leaves the marquee strip free,
// and shows its texts and pictures unclipped.
#include "testenv.h"

#include "platform/testapi.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QResource>
#include <QUiLoader>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One panel as the program loads it: file is the bundle holding it, number its index in that
// bundle, and name both the panel constant and the prefix of its control names.
struct PanelSpec {
    const char *file;
    int number;
    const char *name;
    std::vector<const char *> controls; // every control the program names
};

// Built once on the first call; each entry's control list is what the loading test checks against
// the loaded panel.
const std::vector<PanelSpec> &Panels() {
    static const std::vector<PanelSpec> panels = {
        {"kv520.uir",
         1,
         "ABOUT",
         {"ABOUT_NOTICE", "ABOUT_TITLE", "ABOUT_FIRMWARE", "ABOUT_SW_VERSION", "ABOUT_FOOTER",
          "ABOUT_SPARE", "ABOUT_OK"}},
        {"kv520.uir", 2, "INTRO", {"INTRO_ANIMATION"}},
        {"kv520.uir", 3, "MSG", {"MSG_TEXT"}},
        {"kv520.uir", 4, "MAIN", {"MAIN_READ",        "MAIN_PROGRAM",       "MAIN_SETTINGS",
                                  "MAIN_UPLOAD",      "MAIN_ERASE",         "MAIN_CALIBRATE",
                                  "MAIN_CAL_RESET",   "MAIN_UPDATE",        "MAIN_ABOUT",
                                  "MAIN_QUIT",        "MAIN_SOURCE_ID",     "MAIN_DEST_ID",
                                  "MAIN_TX_INTERVAL", "MAIN_FREQUENCY",     "MAIN_CAL_REF33",
                                  "MAIN_CAL_REF75",   "MAIN_TEMPERATURE",   "MAIN_HUMIDITY",
                                  "MAIN_TEMP_UNIT",   "MAIN_HUMIDITY_UNIT", "MAIN_TIMER",
                                  "MAIN_REGISTER"}},
        {"kv520.uir",
         6,
         "SETTINGS",
         {"SETTINGS_COM_PORT", "SETTINGS_SOUND", "SETTINGS_SHOW_LOG", "SETTINGS_TEMP_UNIT",
          "SETTINGS_OK", "SETTINGS_CANCEL"}},
        {"kv520.uir",
         7,
         "REG",
         {"REG_FILTER", "REG_SORT", "REG_COUNT", "REG_LIST", "REG_HISTORY", "REG_EXPORT",
          "REG_CLOSE"}},
        {"history.uir",
         1,
         "HIST",
         {"HIST_LIST", "HIST_LED_DONE", "HIST_LED_INFO", "HIST_LED_WARN", "HIST_LED_ERR",
          "HIST_TIMER", "HIST_HIDE", "HIST_ERASE", "HIST_FIND", "HIST_PRINT"}},
        {"ftp.uir", 1, "FTP", {"FTP_STATUS", "FTP_DOWNLOAD", "FTP_EXIT", "FTP_ANIMATION"}},
    };
    return panels;
}

// Linear lookup by panel name; an unknown name records a test failure and returns an empty spec
// with number 0 instead of throwing.
const PanelSpec &Spec(const char *name) {
    for (const PanelSpec &p : Panels())
        if (std::strcmp(p.name, name) == 0)
            return p;
    static const PanelSpec none{"", 0, "", {}};
    ADD_FAILURE() << "no panel " << name;
    return none;
}

// Resolves a control constant by name; a negative id means the name is not among the generated
// ones and is reported as a failure, but still returned.
int Id(const char *name) {
    const int id = TestCtrlId(name);
    EXPECT_GE(id, 0) << name << " is not a control of any panel";
    return id;
}

// The control names that belong to a panel: its name and an underscore.
std::vector<std::string> GeneratedControlsOf(const char *panel) {
    std::vector<std::string> names;
    // Matching on the name plus an underscore means that for "MAIN" only names starting with
    // "MAIN_" are taken.
    const std::string prefix = std::string(panel) + "_";
    for (size_t i = 0; i < kUiCtrlNameCount; ++i)
        if (std::strncmp(kUiCtrlNames[i].name, prefix.c_str(), prefix.size()) == 0)
            names.push_back(kUiCtrlNames[i].name);
    return names;
}

// Reads the four geometry attributes into a QRect; QRect's right edge is left + width - 1, so two
// controls that merely touch do not count as intersecting.
QRect CtrlRect(int panel, int ctrl) {
    int left = 0, top = 0, width = 0, height = 0;
    EXPECT_EQ(GetCtrlAttribute(panel, ctrl, ATTR_LEFT, &left), 0);
    EXPECT_EQ(GetCtrlAttribute(panel, ctrl, ATTR_TOP, &top), 0);
    EXPECT_EQ(GetCtrlAttribute(panel, ctrl, ATTR_WIDTH, &width), 0);
    EXPECT_EQ(GetCtrlAttribute(panel, ctrl, ATTR_HEIGHT, &height), 0);
    return QRect(left, top, width, height);
}

// Panel size in pixels, used as the bounds that controls must fit within.
QSize PanelSize(int panel) {
    int width = 0, height = 0;
    EXPECT_EQ(GetPanelAttribute(panel, ATTR_WIDTH, &width), 0);
    EXPECT_EQ(GetPanelAttribute(panel, ATTR_HEIGHT, &height), 0);
    return QSize(width, height);
}

// A failed read of ATTR_VISIBLE is reported and then counted as hidden.
bool Visible(int panel, int ctrl) {
    int visible = 0;
    EXPECT_EQ(GetCtrlAttribute(panel, ctrl, ATTR_VISIBLE, &visible), 0);
    return visible != 0;
}

// Every visible control of the panel lies inside it and no two overlap.
void ExpectInsideAndApart(int panel, const char *name) {
    // Controls are measured in panel-relative coordinates, so the panel's own area starts at 0,0.
    const QRect inside(QPoint(0, 0), PanelSize(panel));
    struct Shown {
        std::string name;
        QRect rect;
    };
    std::vector<Shown> shown;
    // Hidden controls are skipped entirely, so they may lie outside the panel or overlap others.
    for (const std::string &n : GeneratedControlsOf(name)) {
        const int id = TestCtrlId(n.c_str());
        if (!Visible(panel, id))
            continue;
        const QRect r = CtrlRect(panel, id);
        EXPECT_TRUE(inside.contains(r)) << n << " reaches outside its panel: " << r.x() << ","
                                        << r.y() << " " << r.width() << "x" << r.height();
        // Each control is checked against every visible one seen before it, so each pair is
        // compared once.
        for (const Shown &s : shown)
            EXPECT_FALSE(s.rect.intersects(r)) << n << " overlaps " << s.name;
        shown.push_back({n, r});
    }
}

// Fixture whose Load turns a panel name into a loaded handle through that panel's spec.
class PanelTest : public TestEnv {
  protected:
    // Loads the named panel as a top-level panel; on a negative handle the failure message adds
    // the library's text for that error code.
    int Load(const char *name) {
        const PanelSpec &p = Spec(name);
        const int handle = LoadPanel(0, p.file, p.number);
        EXPECT_GE(handle, 0) << p.file << " panel " << p.number << ": "
                             << GetUILErrorString(handle);
        return handle;
    }
};

// ---- loading and controls --------------------------------------------------

TEST_F(PanelTest, EveryPanelLoadsWithEveryControlTheProgramNames) {
    for (const PanelSpec &p : Panels()) {
        SCOPED_TRACE(p.name);
        const int panel = Load(p.name);
        ASSERT_GE(panel, 0);
        // A control counts as present when reading its visibility from this panel succeeds; the
        // value read is ignored.
        for (const char *name : p.controls) {
            const int id = Id(name);
            int visible = 0;
            EXPECT_EQ(GetCtrlAttribute(panel, id, ATTR_VISIBLE, &visible), 0)
                << name << " is not on panel " << p.name;
        }
        // Windows without an icon of their own show the program's.
        EXPECT_FALSE(QApplication::windowIcon().isNull()) << "the program's icon";
        EXPECT_EQ(DiscardPanel(panel), 0);
    }
}

TEST_F(PanelTest, GeneratedNamesMatchThePanelsTheyBelongTo) {
    // Panel constants and numbers as the program uses them.
    for (const PanelSpec &p : Panels()) {
        bool listed = false;
        // Each panel of the spec must appear in the generated panel table with the same bundle
        // file and number.
        for (size_t i = 0; i < kUiPanelNameCount; ++i)
            if (std::strcmp(kUiPanelNames[i].name, p.name) == 0) {
                listed = true;
                EXPECT_STREQ(kUiPanelNames[i].file, p.file);
                EXPECT_EQ(kUiPanelNames[i].number, p.number);
            }
        EXPECT_TRUE(listed) << p.name;
    }
    // Every control of a panel is named after it, so no control sits on a
    // panel where the program would not look for it.
    for (const PanelSpec &p : Panels()) {
        const int panel = Load(p.name);
        ASSERT_GE(panel, 0);
        // Every generated name with this panel's prefix must resolve on this panel.
        for (const std::string &n : GeneratedControlsOf(p.name)) {
            int visible = 0;
            EXPECT_EQ(GetCtrlAttribute(panel, TestCtrlId(n.c_str()), ATTR_VISIBLE, &visible), 0)
                << n << " is not on panel " << p.name;
        }
        DiscardPanel(panel);
    }
    // If each control name carries exactly one panel prefix, the per-panel counts add up to the
    // whole table; a name outside every prefix makes the sum fall short.
    size_t counted = 0;
    for (const PanelSpec &p : Panels())
        counted += GeneratedControlsOf(p.name).size();
    EXPECT_EQ(counted, kUiCtrlNameCount) << "a control is named after no panel";
}

// ---- what the program takes from the panels --------------------------------

TEST_F(PanelTest, SettingsDialogGivesTheDefaults) {
    const int panel = Load("SETTINGS");
    ASSERT_GE(panel, 0);
    // unit starts at -1 so a read that leaves it untouched cannot pass for the default 0.
    int port = 0, sound = 0, log = 0, unit = -1;
    EXPECT_EQ(GetCtrlVal(panel, Id("SETTINGS_COM_PORT"), &port), 0);
    EXPECT_EQ(GetCtrlVal(panel, Id("SETTINGS_SOUND"), &sound), 0);
    EXPECT_EQ(GetCtrlVal(panel, Id("SETTINGS_SHOW_LOG"), &log), 0);
    EXPECT_EQ(GetCtrlVal(panel, Id("SETTINGS_TEMP_UNIT"), &unit), 0);
    // Defaults: port 1, sound and log on, temperature unit value 0.
    EXPECT_EQ(port, 1);
    EXPECT_EQ(sound, 1);
    EXPECT_EQ(log, 1);
    EXPECT_EQ(unit, 0);

    // The unit ring: Fahrenheit 0, Celsius 1.
    const struct {
        const char *label;
        int value;
    } units[] = {{"Fahrenheit", 0}, {"Celsius", 1}};
    int count = 0;
    EXPECT_EQ(GetNumListItems(panel, Id("SETTINGS_TEMP_UNIT"), &count), 0);
    ASSERT_EQ(count, 2);
    // Labels and values are read by index and compared with the table in order, so the order of
    // the ring matters as well as the pairs.
    for (int i = 0; i < count; ++i) {
        char label[40] = "";
        int value = -1;
        EXPECT_EQ(GetLabelFromIndex(panel, Id("SETTINGS_TEMP_UNIT"), i, label), 0);
        EXPECT_EQ(GetValueFromIndex(panel, Id("SETTINGS_TEMP_UNIT"), i, &value), 0);
        EXPECT_STREQ(label, units[i].label);
        EXPECT_EQ(value, units[i].value);
    }
}

TEST_F(PanelTest, MainPanelStartsWithItsReferencesUnitsAndIntroTimer) {
    const int panel = Load("MAIN");
    ASSERT_GE(panel, 0);
    double ref33 = 0, ref75 = 0;
    EXPECT_EQ(GetCtrlVal(panel, Id("MAIN_CAL_REF33"), &ref33), 0);
    EXPECT_EQ(GetCtrlVal(panel, Id("MAIN_CAL_REF75"), &ref75), 0);
    EXPECT_DOUBLE_EQ(ref33, 33.0);
    EXPECT_DOUBLE_EQ(ref75, 75.0);
    char unit[16] = "", humidity[16] = "";
    EXPECT_EQ(GetCtrlVal(panel, Id("MAIN_TEMP_UNIT"), unit), 0);
    EXPECT_EQ(GetCtrlVal(panel, Id("MAIN_HUMIDITY_UNIT"), humidity), 0);
    // Compared byte for byte, so the control must hold exactly these bytes.
    EXPECT_STREQ(unit, "\xC2\xB0"
                       "F");
    EXPECT_STREQ(humidity, "%RH");
    int count = -1;
    EXPECT_EQ(GetNumListItems(panel, Id("MAIN_FREQUENCY"), &count), 0);
    // Empty at load time.
    EXPECT_EQ(count, 0) << "the frequency list is filled when a unit is found";

    // Start-up switches the timer on; the intro lasts 11 of its ticks.
    int enabled = 1;
    double interval = 0;
    EXPECT_EQ(GetCtrlAttribute(panel, Id("MAIN_TIMER"), ATTR_ENABLED, &enabled), 0);
    EXPECT_EQ(GetCtrlAttribute(panel, Id("MAIN_TIMER"), ATTR_INTERVAL, &interval), 0);
    // The timer is stored disabled and hidden; once start-up switches it on it ticks every 0.18 s,
    // so an 11-tick intro lasts 11 × 0.18 = 1.98 s.
    EXPECT_EQ(enabled, 0);
    EXPECT_DOUBLE_EQ(interval, 0.18);
    EXPECT_FALSE(Visible(panel, Id("MAIN_TIMER")));
}

TEST_F(PanelTest, InputsStayWithinTheirRanges) {
    const int panel = Load("MAIN");
    ASSERT_GE(panel, 0);
    // The allowed range of each numeric input.
    const struct {
        const char *name;
        double low, high;
    } ranges[] = {
        {"MAIN_SOURCE_ID", 0, 255},   {"MAIN_DEST_ID", 0, 255},     {"MAIN_TX_INTERVAL", 1, 3600},
        {"MAIN_CAL_REF33", 0, 100.0}, {"MAIN_CAL_REF75", 0, 100.0},
    };
    for (const auto &r : ranges) {
        SCOPED_TRACE(r.name);
        const int id = Id(r.name);
        // In range: taken as typed.
        const double mid = std::floor((r.low + r.high) / 2);
        EXPECT_EQ(TestCommitValue(panel, id, mid), 0);
        double v = -1;
        EXPECT_EQ(GetCtrlVal(panel, id, &v), 0);
        EXPECT_DOUBLE_EQ(v, mid);
        // Beyond either end: the value stays inside the range.
        for (const double typed : {r.high + 1, r.low - 1}) {
            // One past each end, for example 256 and -1 for the ids; the return value is not
            // checked, since the stored value must end inside the range whether the control clamps
            // the typed value or refuses it.
            TestCommitValue(panel, id, typed);
            EXPECT_EQ(GetCtrlVal(panel, id, &v), 0);
            EXPECT_GE(v, r.low) << "typed " << typed;
            EXPECT_LE(v, r.high) << "typed " << typed;
        }
    }
}

TEST_F(PanelTest, LogPanelTimerBlinksAndUpdateButtonsStartDimmed) {
    const int hist = Load("HIST");
    ASSERT_GE(hist, 0);
    int enabled = 0;
    double interval = 0;
    EXPECT_EQ(GetCtrlAttribute(hist, Id("HIST_TIMER"), ATTR_ENABLED, &enabled), 0);
    EXPECT_EQ(GetCtrlAttribute(hist, Id("HIST_TIMER"), ATTR_INTERVAL, &interval), 0);
    // The log panel's timer runs from load, every 0.5 s.
    EXPECT_EQ(enabled, 1);
    EXPECT_DOUBLE_EQ(interval, 0.5);
    // All four LEDs start off.
    for (const char *led : {"HIST_LED_DONE", "HIST_LED_INFO", "HIST_LED_WARN", "HIST_LED_ERR"}) {
        int on = 1;
        EXPECT_EQ(GetCtrlVal(hist, Id(led), &on), 0);
        EXPECT_EQ(on, 0) << led;
    }

    const int ftp = Load("FTP");
    ASSERT_GE(ftp, 0);
    // Download and Exit start dimmed on the update panel.
    for (const char *button : {"FTP_DOWNLOAD", "FTP_EXIT"}) {
        int dimmed = 0;
        EXPECT_EQ(GetCtrlAttribute(ftp, Id(button), ATTR_DIMMED, &dimmed), 0);
        EXPECT_EQ(dimmed, 1) << button;
    }
    // Preset to "x" so that a read which writes nothing fails the empty-string check.
    char status[100] = "x";
    EXPECT_EQ(GetCtrlVal(ftp, Id("FTP_STATUS"), status), 0);
    EXPECT_STREQ(status, "");
}

TEST_F(PanelTest, AnimationsHaveTheirPicturesAndTheIntroEndsOnItsLastOne) {
    const int ftp = Load("FTP");
    ASSERT_GE(ftp, 0);
    // Converts the picture ring into an animation control so that its frame count can be read.
    ASSERT_EQ(AnimateCtrl_ConvertFromPictRing(ftp, Id("FTP_ANIMATION")), 0);
    int frames = 0;
    EXPECT_EQ(AnimateCtrl_GetAttribute(ftp, Id("FTP_ANIMATION"), ATTR_ANIMATE_FRAME_COUNT, &frames),
              0);
    // 24 frames means that indices 0 through 23 exist.
    EXPECT_GE(frames, 24) << "the download waits for picture 23";

    // The intro animation, one picture every 0.0625 s, has reached its last
    // picture before the intro's 11 timer ticks are over.
    const int intro = Load("INTRO");
    const int main = Load("MAIN");
    ASSERT_GE(intro, 0);
    ASSERT_GE(main, 0);
    ASSERT_EQ(AnimateCtrl_ConvertFromPictRing(intro, Id("INTRO_ANIMATION")), 0);
    EXPECT_EQ(
        AnimateCtrl_GetAttribute(intro, Id("INTRO_ANIMATION"), ATTR_ANIMATE_FRAME_COUNT, &frames),
        0);
    double tick = 0;
    EXPECT_EQ(GetCtrlAttribute(main, Id("MAIN_TIMER"), ATTR_INTERVAL, &tick), 0);
    EXPECT_GE(frames, 12);
    // With the 0.18 s tick, 11 ticks last 1.98 s; at 0.0625 s per picture that allows at most 31
    // pictures (31 × 0.0625 = 1.9375, while 32 would take 2.0).
    EXPECT_LE(frames * 0.0625, 11 * tick);
}

// ---- geometry ----------------------------------------------------------------

TEST_F(PanelTest, ControlsStayInsideTheirPanelsAndApart) {
    for (const PanelSpec &p : Panels()) {
        SCOPED_TRACE(p.name);
        const int panel = Load(p.name);
        ASSERT_GE(panel, 0);
        // Each panel is checked as loaded, before any text or position is changed.
        ExpectInsideAndApart(panel, p.name);
        DiscardPanel(panel);
    }
}

TEST_F(PanelTest, NothingOnTheMainPanelSitsUnderTheMarqueeStrip) {
    const int panel = Load("MAIN");
    ASSERT_GE(panel, 0);
    // The strip covers left 0, top 0, 350 wide and 25 tall, the same area that
    // FillAsTheProgramDoes gives the strip panel.
    const QRect strip(0, 0, 350, 25);
    // Only visible controls of the main panel are checked; hidden ones may sit under the strip.
    for (const std::string &n : GeneratedControlsOf("MAIN")) {
        const int id = TestCtrlId(n.c_str());
        if (Visible(panel, id)) {
            EXPECT_FALSE(CtrlRect(panel, id).intersects(strip)) << n;
        }
    }
}

TEST_F(PanelTest, AboutStackFitsWithTheLongestFirmwareText) {
    const int panel = Load("ABOUT");
    ASSERT_GE(panel, 0);
    // A firmware text of the longest kind a unit can report (46 characters).
    const std::string firmware = "KV520 RX0 868 FW 2.14.0 BUILD 2011.05.03 SN 00";
    // The length is asserted so that the text stays the 46-character case the test means.
    ASSERT_EQ(firmware.size(), 46u);
    const struct {
        const char *name;
        std::string text;
    } lines[] = {
        {"ABOUT_NOTICE", ""},
        {"ABOUT_TITLE", "VELTRANIX\xC2\xAE  KV520 Configurator"},
        {"ABOUT_FIRMWARE", "Firmware Info: " + firmware + " "},
        {"ABOUT_SW_VERSION", "Software Version: 1.0.3"},
        {"ABOUT_FOOTER", ""},
    };
    // Lines are stacked from top 100 in steps of 30, as FillAsTheProgramDoes also places them.
    int top = 100;
    for (const auto &l : lines) {
        const int id = Id(l.name);
        // Empty entries keep whatever text the panel file gives them.
        if (!l.text.empty()) {
            EXPECT_EQ(SetCtrlVal(panel, id, l.text.c_str()), 0);
        }
        // Centres the control in a band that starts at left 220 and is 260 wide, whose middle is
        // 220 + 130 = 350.
        EXPECT_EQ(CenterCtrl(panel, id, 0, 220, 304, 260), 0);
        EXPECT_EQ(SetCtrlAttribute(panel, id, ATTR_TOP, top), 0);
        top += 30;
        // Centred on the band's middle line, 350 pixels from the left.
        const QRect r = CtrlRect(panel, id);
        // One pixel of slack allows for a width whose half is not whole.
        EXPECT_LE(std::abs(r.center().x() - 350), 1) << l.name;
        EXPECT_GT(r.width(), 0) << l.name << " shows nothing";
    }
    // The spare control is hidden before the overlap check, as FillAsTheProgramDoes also hides it.
    EXPECT_EQ(SetCtrlAttribute(panel, Id("ABOUT_SPARE"), ATTR_VISIBLE, 0), 0);
    ExpectInsideAndApart(panel, "ABOUT");
}

TEST_F(PanelTest, MagicMessagesFitTheirPanel) {
    const int main = Load("MAIN");
    ASSERT_GE(main, 0);
    // Panel number 3 of kv520.uir is MSG, loaded as a child of the main panel in the same way the
    // notification tests load it.
    const int msg = LoadPanel(main, "kv520.uir", 3);
    ASSERT_GE(msg, 0);
    const int text = Id("MSG_TEXT");
    for (const char *m : {"Please wait...", "Point set!", "Setting link...", "Uploading data...",
                          "Upload complete!", "Calibrating at 33%...", "Resetting at 75%..."}) {
        SCOPED_TRACE(m);
        // Ten pixels per character, as the magic message sizes its panel: "Calibrating at 33%..."
        // has 21 characters and gets 210.
        const int width = 10 * static_cast<int>(std::strlen(m));
        EXPECT_EQ(SetPanelAttribute(msg, ATTR_WIDTH, width), 0);
        EXPECT_EQ(SetCtrlVal(msg, text, m), 0);
        // Centres the text in a band 0 to width across and 75 tall, then pins it 25 pixels from
        // the top.
        EXPECT_EQ(CenterCtrl(msg, text, 0, 0, 75, width), 0);
        EXPECT_EQ(SetCtrlAttribute(msg, text, ATTR_TOP, 25), 0);
        const QSize size = PanelSize(msg);
        EXPECT_GE(size.height(), 60);
        // The text must fit inside the panel at each of these widths.
        EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(CtrlRect(msg, text)));
    }
}

// ---- what the panels show: texts unclipped, pictures and sound packed ----------

// A bundle opened a second time, under a root of our own, to look at the
// widgets and files it holds.
class Bundle {
  public:
    explicit Bundle(const char *file) {
        path_ = QCoreApplication::applicationDirPath() + "/" + file;
        root_ = QString("/panel-check/") + file;
        ok_ = QResource::registerResource(path_, root_);
    }
    // Unregisters only what this object registered.
    ~Bundle() {
        if (ok_)
            QResource::unregisterResource(path_, root_);
    }
    bool ok() const { return ok_; }
    // Resource paths take the ":" prefix; for example File("icon.png") on kv520.uir gives
    // ":/panel-check/kv520.uir/icon.png".
    QString File(const QString &rel) const { return ":" + root_ + "/" + rel; }
    // Loads panel<number>.ui from the bundle with the loader's working directory at the bundle
    // root, so relative references in the form resolve there; returns null when the form cannot be
    // opened, and the caller owns the widget.
    std::unique_ptr<QWidget> Panel(int number) const {
        QUiLoader loader;
        loader.setWorkingDirectory(QDir(":" + root_));
        QFile f(File(QString("panel%1.ui").arg(number)));
        if (!f.open(QIODevice::ReadOnly))
            return nullptr;
        return std::unique_ptr<QWidget>(loader.load(&f));
    }

  private:
    QString path_, root_;
    bool ok_ = false;
};

// Texts that the program puts into fixed-size controls at run time.
QStringList RunTimeTexts(const QString &name) {
    // The widest texts each control can receive; a name without an entry gives an empty list.
    if (name == "MAIN_FREQUENCY")
        return {"910.039673 MHz", "915.038452 MHz", "920.037231 MHz",
                "868.549805 MHz", "869.049683 MHz", "869.799500 MHz"};
    if (name == "SETTINGS_COM_PORT")
        return {"COM12 /dev/ttyUSB0", "COM64 /dev/ttyACM12"};
    if (name == "FTP_STATUS")
        return {"Newer version found!, click download to proceed.",
                "An error occurred while getting version information. [78]",
                "An error occurred during download. Try again later. [12003]",
                "Server found. Getting version information...",
                "Permission denied. Try again later. [-6]"};
    return {};
}

void ExpectTextsFit(QWidget *panel) {
    for (QWidget *w : panel->findChildren<QWidget *>()) {
        // isHidden reflects an explicit hide, which matters because the panel is never shown and
        // so no child would count as visible.
        if (w->isHidden())
            continue;
        const std::string name = w->objectName().toStdString();
        const QSize size = w->size();
        // Combo boxes get the run-time items first, so that minimumSizeHint grows to fit the
        // widest of them.
        if (auto *box = qobject_cast<QComboBox *>(w)) {
            for (const QString &t : RunTimeTexts(w->objectName()))
                box->addItem(t);
            EXPECT_LE(box->minimumSizeHint().width(), size.width()) << name;
        } else if (auto *label = qobject_cast<QLabel *>(w)) {
            // Word-wrapped labels must fit each run-time text within their height at their fixed
            // width.
            if (label->wordWrap()) {
                for (const QString &t : RunTimeTexts(w->objectName())) {
                    label->setText(t);
                    EXPECT_LE(label->heightForWidth(size.width()), size.height())
                        << name << ": " << t.toStdString();
                }
            } else if (!label->text().isEmpty()) {
                // Single-line labels that have text must fit their size hint in both directions;
                // empty ones are skipped.
                EXPECT_LE(label->sizeHint().width(), size.width()) << name;
                EXPECT_LE(label->sizeHint().height(), size.height()) << name;
            }
        } else if (qobject_cast<QAbstractButton *>(w) || qobject_cast<QAbstractSpinBox *>(w)) {
            // Buttons with their text, spin boxes with the widest value of
            // their range.
            EXPECT_LE(w->sizeHint().width(), size.width()) << name;
            EXPECT_LE(w->sizeHint().height(), size.height()) << name;
        }
    }
}

TEST_F(PanelTest, TextsFitTheirControls) {
    for (const PanelSpec &p : Panels()) {
        SCOPED_TRACE(p.name);
        // A fresh Bundle for each panel, registered for this iteration and unregistered when it
        // ends.
        Bundle bundle(p.file);
        ASSERT_TRUE(bundle.ok());
        std::unique_ptr<QWidget> panel = bundle.Panel(p.number);
        ASSERT_TRUE(panel);
        ExpectTextsFit(panel.get());
    }
}

TEST_F(PanelTest, PicturesAndSoundArePacked) {
    for (const PanelSpec &p : Panels()) {
        SCOPED_TRACE(p.name);
        Bundle bundle(p.file);
        ASSERT_TRUE(bundle.ok());
        std::unique_ptr<QWidget> panel = bundle.Panel(p.number);
        ASSERT_TRUE(panel);
        // Picture rings: every picture there, drawn for the control's size.
        for (QLabel *l : panel->findChildren<QLabel *>()) {
            // The dynamic property "pictures" lists a picture ring's files relative to the bundle
            // root.
            const QStringList pictures = l->property("pictures").toStringList();
            for (const QString &pic : pictures) {
                const QImage image(bundle.File(pic));
                EXPECT_FALSE(image.isNull()) << pic.toStdString();
                // Each picture must match the label's size exactly.
                EXPECT_EQ(image.size(), l->size()) << pic.toStdString();
            }
        }
        // Every bundle carries the program's icon.
        EXPECT_FALSE(QImage(bundle.File("icon.png")).isNull()) << "icon.png";
    }

    // The About panel is panel 1 of kv520.uir.
    Bundle kv520("kv520.uir");
    ASSERT_TRUE(kv520.ok());
    std::unique_ptr<QWidget> about = kv520.Panel(1);
    ASSERT_TRUE(about);
    // Any label in the About panel that holds a pixmap counts as the logo.
    bool logo = false;
    for (QLabel *l : about->findChildren<QLabel *>())
        logo = logo || !l->pixmap().isNull();
    EXPECT_TRUE(logo) << "the About box shows its logo";

    // The intro sound: a PCM WAV of one to three seconds.
    QFile wav(kv520.File("Vorer Erivov.wav"));
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    const QByteArray data = wav.readAll();
    // 44 bytes is the size of a canonical PCM WAV header, the layout that the offsets below
    // assume.
    ASSERT_GE(data.size(), 44);
    EXPECT_EQ(data.left(4), QByteArray("RIFF"));
    EXPECT_EQ(data.mid(8, 4), QByteArray("WAVE"));
    // Reads a little-endian 32-bit value at the given byte offset; each byte is cast to unsigned
    // char first so that bytes of 0x80 and above do not sign-extend.
    auto u32 = [&](int at) {
        return static_cast<quint32>(static_cast<unsigned char>(data[at])) |
               static_cast<quint32>(static_cast<unsigned char>(data[at + 1])) << 8 |
               static_cast<quint32>(static_cast<unsigned char>(data[at + 2])) << 16 |
               static_cast<quint32>(static_cast<unsigned char>(data[at + 3])) << 24;
    };
    // In the canonical header the byte rate sits at offset 28 and the data chunk size at offset
    // 40, so the length in seconds is size over rate; for example, 176400 bytes at 88200 bytes per
    // second is 2 s.
    const quint32 byteRate = u32(28);
    const quint32 dataSize = u32(40);
    ASSERT_GT(byteRate, 0u);
    const double seconds = static_cast<double>(dataSize) / byteRate;
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 3.0);
    // 200 KiB is 204800 bytes.
    EXPECT_LE(data.size(), 200 * 1024) << "keep the chime small";
}

// ---- pictures of the panels ------------------------------------------------------

// Puts into a panel what the program shows in it during a typical run.
void FillAsTheProgramDoes(const char *name, int panel) {
    const std::string n = name;
    // MAIN gets three frequencies with their item values, the second one selected, the id and
    // reading fields filled, and the calibration, upload and erase controls dimmed.
    if (n == "MAIN") {
        const char *freqs[] = {"910.039673 MHz", "915.038452 MHz", "920.037231 MHz"};
        const int values[] = {167, 187, 207};
        for (int i = 0; i < 3; ++i)
            InsertListItem(panel, Id("MAIN_FREQUENCY"), i, freqs[i], values[i]);
        // Selecting by value 187 picks the second item.
        SetCtrlVal(panel, Id("MAIN_FREQUENCY"), 187);
        SetCtrlVal(panel, Id("MAIN_SOURCE_ID"), 12);
        SetCtrlVal(panel, Id("MAIN_DEST_ID"), 3);
        SetCtrlVal(panel, Id("MAIN_TX_INTERVAL"), 60);
        SetCtrlVal(panel, Id("MAIN_TEMPERATURE"), 72.5);
        SetCtrlVal(panel, Id("MAIN_HUMIDITY"), 52.3);
        for (const char *c : {"MAIN_CAL_REF33", "MAIN_CAL_REF75", "MAIN_UPLOAD", "MAIN_ERASE",
                              "MAIN_CALIBRATE", "MAIN_CAL_RESET"})
            SetCtrlAttribute(panel, Id(c), ATTR_DIMMED, 1);
        // The marquee strip over the header band.
        const int strip = NewPanel(panel, "", 0, 0, 25, 350);
        SetPanelAttribute(strip, ATTR_TITLEBAR_VISIBLE, 0);
        SetPanelAttribute(strip, ATTR_BACKCOLOR, VAL_BLACK);
        const int text =
            NewCtrl(strip, CTRL_TEXT_MSG,
                    "VELTRANIX\xC2\xAE  KV520 Configurator  _Version 1.0.3  -  ", 5, 50);
        SetCtrlAttribute(strip, text, ATTR_TEXT_FONT, VAL_APP_META_FONT);
        SetCtrlAttribute(strip, text, ATTR_TEXT_COLOR, VAL_WHITE);
        SetCtrlAttribute(strip, text, ATTR_TEXT_BGCOLOR, VAL_BLACK);
        DisplayPanel(strip);
    } else if (n == "ABOUT") {
        const char *ids[] = {"ABOUT_NOTICE", "ABOUT_TITLE", "ABOUT_FIRMWARE", "ABOUT_SW_VERSION",
                             "ABOUT_FOOTER"};
        SetCtrlVal(panel, Id("ABOUT_TITLE"), "VELTRANIX\xC2\xAE  KV520 Configurator");
        SetCtrlVal(panel, Id("ABOUT_FIRMWARE"), "Firmware Info: KV520 RX0 868 FW 2.14 ");
        SetCtrlVal(panel, Id("ABOUT_SW_VERSION"), "Software Version: 1.0.3");
        // The same stack as in AboutStackFitsWithTheLongestFirmwareText: centred in the band from
        // 220 to 480, with tops at 100, 130, 160, 190 and 220.
        for (int i = 0; i < 5; ++i) {
            CenterCtrl(panel, Id(ids[i]), 0, 220, 304, 260);
            SetCtrlAttribute(panel, Id(ids[i]), ATTR_TOP, 100 + 30 * i);
        }
        SetCtrlAttribute(panel, Id("ABOUT_SPARE"), ATTR_VISIBLE, 0);
    } else if (n == "MSG") {
        // 140 pixels for the 14 characters of "Please wait...", the width DisplayMagicMsg gives
        // it.
        SetPanelAttribute(panel, ATTR_WIDTH, 140);
        SetCtrlVal(panel, Id("MSG_TEXT"), "Please wait...");
        CenterCtrl(panel, Id("MSG_TEXT"), 0, 0, 75, 140);
        SetCtrlAttribute(panel, Id("MSG_TEXT"), ATTR_TOP, 25);
    } else if (n == "INTRO") {
        SetCtrlVal(panel, Id("INTRO_ANIMATION"), 23);
    } else if (n == "SETTINGS") {
        // The port list is cleared first so that only the two inserted ports show; port 12 is then
        // selected by its value.
        ClearListCtrl(panel, Id("SETTINGS_COM_PORT"));
        InsertListItem(panel, Id("SETTINGS_COM_PORT"), -1, "COM1 /dev/ttyS0", 1);
        InsertListItem(panel, Id("SETTINGS_COM_PORT"), -1, "COM12 /dev/ttyUSB0", 12);
        SetCtrlVal(panel, Id("SETTINGS_COM_PORT"), 12);
    } else if (n == "HIST") {
        const char *lines[] = {"12/14 09:07 \x1b"
                               "fgFFFFFFSTAT: Program started!",
                               "12/14 09:07 \x1b"
                               "fgFFFFFFINFO: Global temperature units: Celsius",
                               "12/14 09:08 \x1b"
                               "fgFFFF00WARN: Could not retrieve some or all of the parameters.",
                               "12/14 09:08 \x1b"
                               "fgFF0000ERR : Permission denied on /dev/ttyUSB0: add your user to "
                               "the dialout group",
                               "12/14 09:09 \x1b"
                               "fg00FF00DONE: Unit found"};
        // Each line is appended at the end of the list with value 0.
        for (const char *l : lines)
            InsertListItem(panel, Id("HIST_LIST"), -1, l, 0);
        // Three of the four LEDs are lit; DONE is left off.
        SetCtrlVal(panel, Id("HIST_LED_INFO"), 1);
        SetCtrlVal(panel, Id("HIST_LED_WARN"), 1);
        SetCtrlVal(panel, Id("HIST_LED_ERR"), 1);
    } else if (n == "FTP") {
        SetCtrlVal(panel, Id("FTP_STATUS"), "Newer version found!, click download to proceed.");
        // Both buttons are undimmed, matching the status text that announces a newer version.
        SetCtrlAttribute(panel, Id("FTP_DOWNLOAD"), ATTR_DIMMED, 0);
        SetCtrlAttribute(panel, Id("FTP_EXIT"), ATTR_DIMMED, 0);
    }
}

// Grabs each panel as the user sees it during a typical run.
// KV520_PANEL_SHOTS=<dir> keeps the pictures there (run under Xvfb with
// QT_SCALE_FACTOR=2 to see the panels at 200 %).
TEST_F(PanelTest, EachPanelCanBeGrabbed) {
    const char *keep = std::getenv("KV520_PANEL_SHOTS");
    // An unset or empty variable sends the pictures to the test's own folder.
    const std::string dir = keep && *keep ? std::string(keep) : dir_;
    for (const PanelSpec &p : Panels()) {
        SCOPED_TRACE(p.name);
        const int panel = Load(p.name);
        ASSERT_GE(panel, 0);
        FillAsTheProgramDoes(p.name, panel);
        const std::string png = dir + "/" + p.name + ".png";
        // TestGrabPanel writes the panel's picture to png, and the file is then read back to check
        // it.
        ASSERT_EQ(TestGrabPanel(panel, png.c_str()), 0);
        const QImage image(QString::fromStdString(png));
        ASSERT_FALSE(image.isNull());
        // The panel's size, times the scale factor the picture was taken at.
        const QSize size = PanelSize(panel);
        EXPECT_GE(image.width(), size.width());
        // Cross-multiplying checks equal aspect ratios without division: a 400×300 panel grabbed
        // at scale 2 gives 800×600, and 800 × 300 equals 600 × 400.
        EXPECT_EQ(image.width() * size.height(), image.height() * size.width());
        DiscardPanel(panel);
    }
}

} // namespace
