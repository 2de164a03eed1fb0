// The user-interface layer: panels from the .uir bundles, controls and the
// events they deliver, lists, timers, popups, the event loop's end, signals,
// delays, geometry and printing.
#include "testenv.h"

#include "platform/testapi.h"
#include "platform/userint.h"
#include "platform/utility.h"
#include "ui_ids.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// One record per callback call, holding the callback's arguments unchanged; for key presses the
// tests read the key code from data1.
struct Ev {
    int panel;
    int control;
    int event;
    int data1;
};
// Shared by TestCtrlCB and TestPanelCB, so Count sees events from every panel at once. SetUp
// empties it, and tests clear it again before each phase so that counts start from zero.
std::vector<Ev> g_events;
std::vector<int> g_mainEvents;
// MainCB returns this for EVENT_END_TASK. SetUp does not reset it, so any test that raises a
// signal sets it itself: 0 lets the end go ahead and 1 refuses it.
int g_mainAnswer = 0;
// 0 matches no panel, because every handle the tests accept is positive.
int g_discardOnCommit = 0; // panel that TestCtrlCB discards on a commit

// Records the event before any discard, so the commit that removes the panel still shows in
// g_events. SetUp registers it by name so that panels loaded from a bundle can refer to it.
int TestCtrlCB(int panel, int control, int event, void *, int data1, int) {
    g_events.push_back({panel, control, event, data1});
    if (event == EVENT_COMMIT && g_discardOnCommit == panel)
        DiscardPanel(panel);
    return 0;
}

// Records exactly as TestCtrlCB does. Panel-level events arrive with control 0, which is how
// Count(0, ...) singles them out.
int TestPanelCB(int panel, int control, int event, void *, int data1, int) {
    g_events.push_back({panel, control, event, data1});
    return 0;
}

// Only EVENT_END_TASK gets the configurable answer; idle and every other event return 0.
int MainCB(int, int, int event, void *, int, int) {
    g_mainEvents.push_back(event);
    if (event == EVENT_END_TASK)
        return g_mainAnswer;
    return 0;
}

// Matches on control id and event only, not on the panel. Two copies of the same panel share
// control ids, and their events count together here.
int Count(int control, int event) {
    int n = 0;
    for (const Ev &e : g_events)
        n += e.control == control && e.event == event;
    return n;
}

int CountMain(int event) {
    int n = 0;
    for (int e : g_mainEvents)
        n += e == event;
    return n;
}

// "<error>" compares unequal to every expected label, so a failed lookup fails the assertion
// rather than handing back an unfilled buffer.
std::string Label(int panel, int control, int index) {
    char buf[256];
    if (GetLabelFromIndex(panel, control, index, buf) < 0)
        return "<error>";
    return buf;
}

// Returns the first top-level Qt widget whose title matches exactly, or null. This lets a test
// reach the real window behind a panel.
QWidget *WindowTitled(const QString &title) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->windowTitle() == title)
            return w;
    return nullptr;
}

// Fixture: every test starts with panel 1 of testpanels.uir loaded and shown, and with its control
// ids resolved by name.
class UserInt : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        // The callbacks are registered before LoadPanel because the panel names them by string; an
        // unknown name makes the load fail with UIEBadCallbackName (see the load-failure cases).
        RegisterCallback("TestCtrlCB", TestCtrlCB);
        RegisterCallback("TestPanelCB", TestPanelCB);
        g_events.clear();
        g_mainEvents.clear();
        // Parent 0 makes a top-level panel. Later tests expect each new handle to be larger than
        // tp.
        tp = LoadPanel(0, "testpanels.uir", 1);
        // An ASSERT inside SetUp ends the test; the message gives the load error's text.
        ASSERT_GT(tp, 0) << GetUILErrorString(tp);
        // Ids are looked up by name at run time, so the test code holds no numeric ids for this
        // panel.
        button = TestCtrlId("TP_BUTTON");
        num = TestCtrlId("TP_INT");
        dbl = TestCtrlId("TP_DOUBLE");
        ring = TestCtrlId("TP_RING");
        sw = TestCtrlId("TP_SWITCH");
        text = TestCtrlId("TP_TEXT");
        led = TestCtrlId("TP_LED");
        pics = TestCtrlId("TP_PICTURES");
        list = TestCtrlId("TP_LIST");
        edit = TestCtrlId("TP_EDIT");
        timer = TestCtrlId("TP_TIMER");
        timerOff = TestCtrlId("TP_TIMER_OFF");
        // The ticking timer would fill the event record of every test.
        SetCtrlAttribute(tp, timer, ATTR_ENABLED, 0);
        // Shown last, after the timer is off, so no tick lands before the test body runs.
        DisplayPanel(tp);
    }
    // Stays 0 if the load failed, and 0 is not a valid panel.
    int tp = 0;
    int button = 0, num = 0, dbl = 0, ring = 0, sw = 0, text = 0, led = 0, pics = 0, list = 0,
        edit = 0, timer = 0, timerOff = 0;
};

// ---- loading ---------------------------------------------------------------

TEST_F(UserInt, LoadsEveryProgramPanelByFileAndNumber) {
    struct Case {
        const char *file;
        int number;
        int control;
    } cases[] = {
        {"kv520.uir", 1, ABOUT_OK},    {"kv520.uir", 2, INTRO_ANIMATION},
        {"kv520.uir", 3, MSG_TEXT},    {"kv520.uir", 4, MAIN_READ},
        {"kv520.uir", 6, SETTINGS_OK}, {"history.uir", 1, HIST_LIST},
        {"ftp.uir", 1, FTP_EXIT},
    };
    // Starts from tp so that each load must return a larger handle than the one before.
    int last = tp;
    for (const Case &c : cases) {
        const int h = LoadPanel(0, c.file, c.number);
        ASSERT_GT(h, last) << c.file << " " << c.number;
        last = h;
        // The value is not checked; a 0 return alone proves the named control exists on the loaded
        // panel.
        int visible = -1;
        EXPECT_EQ(GetCtrlAttribute(h, c.control, ATTR_VISIBLE, &visible), 0)
            << c.file << " " << c.number;
        EXPECT_FALSE(TestPanelShown(h)) << "a loaded panel waits for DisplayPanel";
    }
}

TEST_F(UserInt, LoadFailuresGiveNegativeHandlesAndShowNothing) {
    // 4096 bytes of 'x' give a file that exists but cannot be parsed.
    WriteFile("garbage.uir", std::string(4096, 'x'));
    WriteFile("empty.uir", "");
    // Taken before the failed loads, to show that none of them leaves a window behind.
    const int windowsBefore = QApplication::topLevelWidgets().size();
    struct Case {
        std::string file;
        int number;
        int expected;
    } cases[] = {
        {"nosuchfile.uir", 1, UIEErrorLoadingPanelsFile},
        {Path("garbage.uir"), 1, UIEErrorLoadingPanelsFile},
        {Path("empty.uir"), 1, UIEErrorLoadingPanelsFile},
        {"kv520.uir", 5, UIEPanelNotFound},
        {"testpanels.uir", 2, UIEBadCallbackName},
        {"testpanels.uir", 4, UIEErrorLoadingPanelsFile}, // not well-formed XML
    };
    for (const Case &c : cases) {
        // Each failing load returns its own negative code instead of a handle.
        EXPECT_EQ(LoadPanel(0, c.file.c_str(), c.number), c.expected) << c.file << " " << c.number;
    }
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
    // 9999 is not a panel handle, so it cannot serve as a parent.
    EXPECT_EQ(LoadPanel(9999, "kv520.uir", 4), UIEInvalidPanel);
    // The layer still works after the failures.
    EXPECT_GT(LoadPanel(0, "kv520.uir", 4), tp);
}

TEST_F(UserInt, TitlesAndLabelsReadBack) {
    // 64 bytes covers every title and label read back in this test, terminator included.
    char buf[64];
    EXPECT_EQ(GetPanelAttribute(tp, ATTR_TITLE, buf), 0);
    EXPECT_STREQ(buf, "Test Panel");
    SetPanelAttribute(tp, ATTR_TITLE, "KV520 Configurator - COM3");
    GetPanelAttribute(tp, ATTR_TITLE, buf);
    EXPECT_STREQ(buf, "KV520 Configurator - COM3");
    GetCtrlAttribute(tp, num, ATTR_LABEL_TEXT, buf);
    EXPECT_STREQ(buf, "Number") << "the buddy label";
    SetCtrlAttribute(tp, button, ATTR_LABEL_TEXT, "Read");
    GetCtrlAttribute(tp, button, ATTR_LABEL_TEXT, buf);
    EXPECT_STREQ(buf, "Read") << "a button's label is its caption";
    // A text message has no label, so asking for one is an invalid attribute rather than an empty
    // string.
    EXPECT_EQ(GetCtrlAttribute(tp, text, ATTR_LABEL_TEXT, buf), UIEInvalidAttribute);
}

TEST_F(UserInt, ClosingTheRunTimeDiscardsEveryPanel) {
    // Loaded as a child of tp before shutdown, so the close has to take nested panels too.
    const int child = LoadPanel(tp, "testpanels.uir", 3);
    ASSERT_GT(child, 0);
    // After this call, old handles are invalid and loading reports that the run-time is not
    // initialised.
    CloseCVIRTE();
    EXPECT_EQ(DisplayPanel(tp), UIEInvalidPanel);
    EXPECT_EQ(DisplayPanel(child), UIEInvalidPanel);
    EXPECT_EQ(LoadPanel(0, "kv520.uir", 4), UIENotInitialized);
    // A name plus a null terminator, the argv shape InitCVIRTE is given; static so the array is
    // not on this test's stack.
    static char arg0[] = "kv520-test";
    static char *argv[] = {arg0, nullptr};
    // Re-initialising leaves a working run-time, and the later checks and TearDown depend on that.
    ASSERT_EQ(InitCVIRTE(nullptr, argv, nullptr), 1);
    EXPECT_GT(LoadPanel(0, "kv520.uir", 4), 0);
}

TEST_F(UserInt, ChildPanelLivesInsideItsParentAndGoesWithIt) {
    const int child = LoadPanel(tp, "testpanels.uir", 3);
    ASSERT_GT(child, 0);
    // The read-back below shows the argument order: 30 is the top and 40 is the left.
    SetPanelPos(child, 30, 40);
    DisplayPanel(child);
    EXPECT_TRUE(TestPanelShown(child));
    int top = 0, left = 0;
    GetPanelAttribute(child, ATTR_TOP, &top);
    GetPanelAttribute(child, ATTR_LEFT, &left);
    EXPECT_EQ(top, 30);
    EXPECT_EQ(left, 40);
    // Only the parent is hidden, yet the test expects the child to stop showing as well.
    HidePanel(tp);
    EXPECT_FALSE(TestPanelShown(child)) << "a child is on screen only with its parent";
    // Discarding the parent also invalidates the child's handle, and any call on either gets
    // UIEInvalidPanel.
    EXPECT_EQ(DiscardPanel(tp), 0);
    EXPECT_EQ(DisplayPanel(child), UIEInvalidPanel);
    EXPECT_EQ(SetCtrlVal(tp, num, 1), UIEInvalidPanel);
}

// ---- events ----------------------------------------------------------------

TEST_F(UserInt, ButtonClickGivesLeftClickThenCommit) {
    // A click records two events in order, EVENT_LEFT_CLICK then EVENT_COMMIT, and nothing else.
    EXPECT_EQ(TestClick(tp, button), 0);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].event, EVENT_LEFT_CLICK);
    EXPECT_EQ(g_events[1].event, EVENT_COMMIT);
    EXPECT_EQ(g_events[1].panel, tp);
    EXPECT_EQ(g_events[1].control, button);
    // A right click adds EVENT_RIGHT_CLICK; the commit count stays at 1 from the left click.
    TestRightClick(tp, button);
    EXPECT_EQ(Count(button, EVENT_RIGHT_CLICK), 1);
    EXPECT_EQ(Count(button, EVENT_COMMIT), 1) << "a right click commits nothing";
}

TEST_F(UserInt, NumericCommitsTheEnteredValueNotEachKeystroke) {
    // Program-side writes must not reach callbacks, or a callback that sets values would call
    // itself again.
    SetCtrlVal(tp, num, 7);
    EXPECT_TRUE(g_events.empty()) << "the program setting a value is no user event";
    TestKeyPress(tp, num, '4');
    EXPECT_EQ(Count(num, EVENT_KEYPRESS), 1);
    EXPECT_EQ(Count(num, EVENT_COMMIT), 0);
    g_events.clear();
    // TestCommitValue types the value and then Enter, so 42 produces three key presses and a
    // single commit.
    TestCommitValue(tp, num, 42.0);
    EXPECT_EQ(Count(num, EVENT_KEYPRESS), 3) << "'4', '2' and Enter";
    EXPECT_EQ(Count(num, EVENT_COMMIT), 1);
    int v = 0;
    GetCtrlVal(tp, num, &v);
    EXPECT_EQ(v, 42);

    TestCommitValue(tp, dbl, 12.5);
    double d = 0;
    GetCtrlVal(tp, dbl, &d);
    EXPECT_DOUBLE_EQ(d, 12.5);
    EXPECT_EQ(Count(dbl, EVENT_COMMIT), 1);

    // The same helper takes a string for an edit box and commits it in the same way.
    TestCommitValue(tp, edit, "hello");
    char buf[16];
    GetCtrlVal(tp, edit, buf);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(Count(edit, EVENT_COMMIT), 1);
}

TEST_F(UserInt, KeyPressReportsArrowCodesAndCharacters) {
    InsertListItem(tp, list, -1, "a", 0);
    struct Case {
        int key;
    } cases[] = {{VAL_UP_ARROW_VKEY}, {VAL_DOWN_ARROW_VKEY}, {VAL_ENTER_VKEY}, {'x'}};
    for (const Case &c : cases) {
        // Cleared for each key so that the count of 1 and the data1 check apply to this key only.
        g_events.clear();
        TestKeyPress(tp, list, c.key);
        ASSERT_EQ(Count(list, EVENT_KEYPRESS), 1) << c.key;
        for (const Ev &e : g_events) {
            if (e.event == EVENT_KEYPRESS) {
                EXPECT_EQ(e.data1, c.key);
            }
        }
    }
}

// The panel callback hears the keys pressed while no control has the
// focus, and none of the keys aimed at a control.
TEST_F(UserInt, PanelHearsKeysNoControlHas) {
    // Passing control 0 to TestKeyPress aims the key at the panel with no control focused.
    const int keys[] = {VAL_ESC_VKEY, VAL_ENTER_VKEY, 'x'};
    for (int key : keys) {
        g_events.clear();
        ASSERT_EQ(TestKeyPress(tp, 0, key), 0);
        // Exactly one event means the panel callback heard the key and nothing else did.
        ASSERT_EQ(g_events.size(), 1u) << key;
        EXPECT_EQ(g_events[0].panel, tp);
        EXPECT_EQ(g_events[0].control, 0);
        EXPECT_EQ(g_events[0].event, EVENT_KEYPRESS);
        EXPECT_EQ(g_events[0].data1, key);
    }

    // Esc on a button: the button's callback hears it, the panel does not,
    // though the button leaves the key unused.
    g_events.clear();
    TestKeyPress(tp, button, VAL_ESC_VKEY);
    EXPECT_EQ(Count(button, EVENT_KEYPRESS), 1);
    EXPECT_EQ(Count(0, EVENT_KEYPRESS), 0);
    // Keys aimed at a dimmed control or one whose input is off.
    SetCtrlAttribute(tp, button, ATTR_DIMMED, 1);
    // Input mode 0 on num stops its keys in the same way ATTR_DIMMED stops the button's keys.
    SetInputMode(tp, num, 0);
    g_events.clear();
    TestKeyPress(tp, button, VAL_ESC_VKEY);
    TestKeyPress(tp, num, '4');
    EXPECT_TRUE(g_events.empty());
    // A panel shown under a popup hears nothing.
    int popup = LoadPanel(0, "testpanels.uir", 1);
    ASSERT_GT(popup, 0);
    InstallPopup(popup);
    g_events.clear();
    TestKeyPress(tp, 0, VAL_ESC_VKEY);
    EXPECT_TRUE(g_events.empty());
    // Removing the popup before discarding it puts input back with tp for the rest of the test.
    RemovePopup(0);
    DiscardPanel(popup);
}

TEST_F(UserInt, DimmedOrInputOffControlsDoNotReact) {
    // Set before dimming, so the commit attempted below has a known value it must not change.
    SetCtrlVal(tp, num, 5);
    SetCtrlAttribute(tp, button, ATTR_DIMMED, 1);
    SetCtrlAttribute(tp, num, ATTR_DIMMED, 1);
    int dimmed = 0;
    GetCtrlAttribute(tp, button, ATTR_DIMMED, &dimmed);
    EXPECT_EQ(dimmed, 1);
    TestClick(tp, button);
    TestCommitValue(tp, num, 9.0);
    TestFocus(tp, num);
    EXPECT_TRUE(g_events.empty());
    int v = 0;
    GetCtrlVal(tp, num, &v);
    EXPECT_EQ(v, 5);

    SetCtrlAttribute(tp, button, ATTR_DIMMED, 0);
    SetCtrlAttribute(tp, num, ATTR_DIMMED, 0);
    // VAL_ALL_CONTROLS turns input off for every control on tp at once, and the ring selection is
    // blocked as well.
    SetInputMode(tp, VAL_ALL_CONTROLS, 0);
    TestClick(tp, button);
    TestCommitValue(tp, num, 9.0);
    TestSelectRingIndex(tp, ring, 2);
    EXPECT_TRUE(g_events.empty());

    // Turning input back on restores both clicks and focus events.
    SetInputMode(tp, VAL_ALL_CONTROLS, 1);
    TestClick(tp, button);
    EXPECT_EQ(Count(button, EVENT_COMMIT), 1);
    TestFocus(tp, num);
    EXPECT_EQ(Count(num, EVENT_GOT_FOCUS), 1);

    // An invisible button takes no click, so the commit count stays at the 1 from the earlier
    // click.
    SetCtrlAttribute(tp, button, ATTR_VISIBLE, 0);
    TestClick(tp, button);
    EXPECT_EQ(Count(button, EVENT_COMMIT), 1) << "a hidden button cannot be pressed";
}

TEST_F(UserInt, SwitchLedAndTextValues) {
    // A click toggles the switch from 0 to 1 and commits; SetCtrlVal changes it with no event.
    TestClick(tp, sw);
    int on = 0;
    GetCtrlVal(tp, sw, &on);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(Count(sw, EVENT_COMMIT), 1);
    SetCtrlVal(tp, sw, 0);
    GetCtrlVal(tp, sw, &on);
    EXPECT_EQ(on, 0);

    SetCtrlVal(tp, led, 1);
    GetCtrlVal(tp, led, &on);
    EXPECT_EQ(on, 1);

    const char *msg = "VELTRANIX\xC2\xAE  KV520 Configurator";
    // The text holds a two-byte UTF-8 sequence after the first nine letters.
    SetCtrlVal(tp, text, msg);
    char buf[64];
    GetCtrlVal(tp, text, buf);
    EXPECT_STREQ(buf, msg);
    // Ten bytes hold nine characters and the terminator. The copy must stop before the two-byte
    // sequence rather than split it.
    char small[10];
    GetCtrlVal(tp, text, small);
    EXPECT_STREQ(small, "VELTRANIX") << "cut to the buffer, before the two-byte sign";
    // A text message takes the width of its text.
    int h = 0, w = 0, width = 0;
    // The text's own pixel width; the control's width must be within 2 pixels of it.
    GetTextDisplaySize(msg, VAL_APP_META_FONT, &h, &w);
    GetCtrlAttribute(tp, text, ATTR_WIDTH, &width);
    EXPECT_GT(w, 100);
    EXPECT_NEAR(width, w, 2);
}

TEST_F(UserInt, TextMessagesFitTheirTextWhereThePanelAlignedIt) {
    struct Case {
        const char *name;
        int anchor; // left edge, centre or right edge that must stay
        // Picks the point that must stay fixed as the text changes. For TP_CENTRED that is left +
        // width/2, held at 300 whether the text grows or shrinks.
        int (*where)(int left, int width);
    } cases[] = {
        {"TP_TEXT", 10, [](int l, int) { return l; }},
        {"TP_CENTRED", 300, [](int l, int w) { return l + w / 2; }},
        {"TP_RIGHT", 400, [](int l, int w) { return l + w; }},
    };
    for (const Case &c : cases) {
        const int id = TestCtrlId(c.name);
        // A long text and then a short one, so each control first grows and then shrinks around
        // its anchor.
        for (const char *t : {"a rather long line of text for this label", "short"}) {
            SetCtrlVal(tp, id, t);
            int left = 0, width = 0, h = 0, w = 0;
            GetCtrlAttribute(tp, id, ATTR_LEFT, &left);
            GetCtrlAttribute(tp, id, ATTR_WIDTH, &width);
            GetTextDisplaySize(t, VAL_APP_META_FONT, &h, &w);
            EXPECT_NEAR(width, w, 2) << c.name << " " << t;
            // Tolerance 1 allows for width/2 rounding down on an odd width.
            EXPECT_NEAR(c.where(left, width), c.anchor, 1) << c.name << " " << t;
        }
    }
    const int fixed = TestCtrlId("TP_FIXED");
    SetCtrlVal(tp, fixed, "x");
    int width = 0;
    GetCtrlAttribute(tp, fixed, ATTR_WIDTH, &width);
    // TP_FIXED keeps its 150-pixel width from the panel even with a one-character text.
    EXPECT_EQ(width, 150) << "sizeToText false keeps the panel's size";
}

// ---- rings and lists -------------------------------------------------------

TEST_F(UserInt, RingSelectsByValue) {
    int v = 0, index = -1;
    // By the reads in this test, the ring's items 0, 1 and 2 carry the values 1, 3 and 6.
    GetCtrlVal(tp, ring, &v);
    EXPECT_EQ(v, 1) << "item values come from the panel's itemValues";
    // Setting a value finds the item that holds it: 6 is item 2. The value 4 is held by no item.
    EXPECT_EQ(SetCtrlVal(tp, ring, 6), 0);
    GetCtrlIndex(tp, ring, &index);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(SetCtrlVal(tp, ring, 4), UIEItemNotFound);
    GetCtrlIndex(tp, ring, &index);
    EXPECT_EQ(index, 2) << "a value not found leaves the selection";
    EXPECT_TRUE(g_events.empty());

    TestSelectRingIndex(tp, ring, 1);
    GetCtrlVal(tp, ring, &v);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(Count(ring, EVENT_COMMIT), 1);

    // Index -1 appends; the count becomes 4, so the ring held three items before.
    EXPECT_EQ(InsertListItem(tp, ring, -1, "Ten", 10), 0);
    int count = 0;
    GetNumListItems(tp, ring, &count);
    EXPECT_EQ(count, 4);
    GetValueFromIndex(tp, ring, 3, &v);
    EXPECT_EQ(v, 10);
    EXPECT_EQ(Label(tp, ring, 3), "Ten");
    // Clearing leaves no selection (index -1), and GetCtrlVal then fails because there is no item
    // to read a value from.
    ClearListCtrl(tp, ring);
    GetCtrlIndex(tp, ring, &index);
    EXPECT_EQ(index, -1);
    EXPECT_LT(GetCtrlVal(tp, ring, &v), 0) << "an empty ring has no value";
}

TEST_F(UserInt, ListInsertDeleteAndIndex) {
    int index = 0, count = 0, v = 0;
    // A new list has no selection, shown by index -1.
    GetCtrlIndex(tp, list, &index);
    EXPECT_EQ(index, -1) << "empty list";
    InsertListItem(tp, list, -1, "a", 1);
    InsertListItem(tp, list, -1, "b", 2);
    // Inserting at index 0 puts z first, so the order is z, a, b.
    InsertListItem(tp, list, 0, "z", 26);
    // Index 9 is past the end of a three-item list and is rejected without a change.
    EXPECT_EQ(InsertListItem(tp, list, 9, "x", 0), UIEIndexOutOfRange);
    GetNumListItems(tp, list, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(Label(tp, list, 0), "z");
    EXPECT_EQ(Label(tp, list, 1), "a");
    EXPECT_EQ(Label(tp, list, 2), "b");
    GetValueFromIndex(tp, list, 0, &v);
    EXPECT_EQ(v, 26);

    SetCtrlIndex(tp, list, 2);
    GetCtrlIndex(tp, list, &index);
    EXPECT_EQ(index, 2);
    GetCtrlVal(tp, list, &v);
    EXPECT_EQ(v, 2);
    // Removes one item starting at index 0, which is z.
    DeleteListItem(tp, list, 0, 1);
    GetNumListItems(tp, list, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Label(tp, list, 0), "a");
    GetCtrlIndex(tp, list, &index);
    // The selection moves from 2 to 1 so that it stays on the same item after the one before it is
    // removed.
    EXPECT_EQ(index, 1) << "the selection stays on b";
    EXPECT_EQ(DeleteListItem(tp, list, 5, 1), UIEIndexOutOfRange);
    EXPECT_EQ(SetCtrlIndex(tp, list, 2), UIEIndexOutOfRange);
    // Selects by item value: value 1 belongs to a, now at index 0.
    EXPECT_EQ(SetCtrlVal(tp, list, 1), 0);
    GetCtrlIndex(tp, list, &index);
    EXPECT_EQ(index, 0);

    InsertListItem(tp, list, -1, "abcdefgh", 0);
    // Five bytes hold four characters and the terminator, so the label is cut to "abcd".
    char small[5];
    GetLabelFromIndex(tp, list, 2, small);
    EXPECT_STREQ(small, "abcd");
    ClearListCtrl(tp, list);
    GetCtrlIndex(tp, list, &index);
    EXPECT_EQ(index, -1);
    // None of the list edits above is a user event, so no callback ran.
    EXPECT_TRUE(g_events.empty());
}

TEST_F(UserInt, ColourEscapeStaysInTheLabelButIsNotShown) {
    // An ESC, then "fg" and six hex digits, sets the colour of the text that follows. The escape
    // sequence stays in the stored label but is left out of the drawn text.
    const std::string red = "1/5 09:07 \x1b"
                            "fgFF0000ERR : port lost";
    const std::string green = "\x1b"
                              "fg00FF00DONE: ok";
    InsertListItem(tp, list, -1, red.c_str(), 0);
    InsertListItem(tp, list, -1, green.c_str(), 0);
    // An ESC with no "fg" and colour after it is removed from the drawn text and leaves both
    // spaces in place.
    InsertListItem(tp, list, -1, "plain \x1b line", 0);
    EXPECT_EQ(Label(tp, list, 0), red) << "the stored label keeps its escape";
    EXPECT_EQ(TestListItemText(tp, list, 0), "1/5 09:07 ERR : port lost");
    EXPECT_EQ(TestListItemColor(tp, list, 0), 0xFF0000u);
    EXPECT_EQ(TestListItemText(tp, list, 1), "DONE: ok");
    EXPECT_EQ(TestListItemColor(tp, list, 1), 0x00FF00u);
    EXPECT_EQ(TestListItemText(tp, list, 2), "plain  line") << "a stray escape is not drawn";

    // What the list draws: red and green text.
    ClearListCtrl(tp, list);
    // Five identical red rows, so the sampled area is covered by red text wherever the rows fall.
    for (int i = 0; i < 5; ++i)
        InsertListItem(tp, list, -1, (std::string("\x1b") + "fgFF0000WWWWWWWWWWWWWWWW").c_str(), 0);
    SetCtrlIndex(tp, list, 4); // keep the selection highlight off the first rows
    // Saves an image of the panel as it is drawn, so the colour test checks real pixels and not
    // stored state.
    ASSERT_EQ(TestGrabPanel(tp, Path("list.png").c_str()), 0);
    QImage img(QString::fromStdString(Path("list.png")));
    ASSERT_FALSE(img.isNull());
    int redPixels = 0;
    // The loops also stop at the image size, so a smaller image is never read out of range.
    for (int y = 170; y < 200 && y < img.height(); ++y)
        for (int x = 10; x < 310 && x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Counts clearly red pixels only; anti-aliased edges and the background fail the
            // limits.
            redPixels += c.red() > 200 && c.green() < 80 && c.blue() < 80;
        }
    EXPECT_GT(redPixels, 20);
}

TEST_F(UserInt, ListHoldsAHundredThousandItems) {
    char label[64];
    for (int i = 0; i < 100000; ++i) {
        // Each label starts with a white colour escape, and its value equals its index, which the
        // GetValueFromIndex check relies on.
        snprintf(label, sizeof label,
                 "\x1b"
                 "fgFFFFFFSTAT: line %d",
                 i);
        ASSERT_EQ(InsertListItem(tp, list, -1, label, i), 0);
    }
    // Lets pending list work run before the count is checked.
    ProcessSystemEvents();
    int count = 0, index = 0, v = 0;
    GetNumListItems(tp, list, &count);
    EXPECT_EQ(count, 100000);
    SetCtrlIndex(tp, list, 99999);
    ProcessSystemEvents();
    GetCtrlIndex(tp, list, &index);
    EXPECT_EQ(index, 99999);
    GetValueFromIndex(tp, list, 54321, &v);
    EXPECT_EQ(v, 54321);
    DeleteListItem(tp, list, 0, 1);
    EXPECT_EQ(TestListItemText(tp, list, 0), "STAT: line 1");
}

// ---- timers, idle events, animation ----------------------------------------

TEST_F(UserInt, TimersTickTheirCallbackWhileEnabled) {
    double interval = 0;
    GetCtrlAttribute(tp, timer, ATTR_INTERVAL, &interval);
    // The interval comes from the panel file, in seconds.
    EXPECT_DOUBLE_EQ(interval, 0.01);
    SetCtrlAttribute(tp, timer, ATTR_ENABLED, 1);
    // RunUntil runs the event loop until the condition holds; false stops the test before the
    // later counts mean anything.
    ASSERT_TRUE(RunUntil([&] { return Count(timer, EVENT_TIMER_TICK) >= 3; }));
    EXPECT_EQ(Count(timerOff, EVENT_TIMER_TICK), 0) << "a timer disabled in the panel";

    SetCtrlAttribute(tp, timer, ATTR_ENABLED, 0);
    const int ticks = Count(timer, EVENT_TIMER_TICK);
    // About 60 ms of event processing with the timer off, long enough for several 10 ms ticks had
    // it still run.
    for (int i = 0; i < 30; ++i) {
        ProcessSystemEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Count(timer, EVENT_TIMER_TICK), ticks);
    // A forced tick is ignored while the timer is off, and delivered once it is enabled.
    TestTimerTick(tp, timer);
    EXPECT_EQ(Count(timer, EVENT_TIMER_TICK), ticks) << "a disabled timer does not tick";
    SetCtrlAttribute(tp, timerOff, ATTR_ENABLED, 1);
    TestTimerTick(tp, timerOff);
    EXPECT_EQ(Count(timerOff, EVENT_TIMER_TICK), 1);
}

// A loaded panel's widgets appear when the panel is first used; its timers
// must tick from the load on, through that moment, and stop with the panel.
TEST_F(UserInt, TimersTickBeforeAndAfterTheirPanelIsFirstUsed) {
    // A second copy of panel 1; SetUp disabled only tp's timer, so this copy's timer is running.
    const int second = LoadPanel(0, "testpanels.uir", 1);
    ASSERT_GT(second, 0);
    // Filters by panel because every copy uses the same timer id, and Count would mix them.
    auto ticksOf = [](int panel) {
        int n = 0;
        for (const Ev &e : g_events)
            n += e.panel == panel && e.event == EVENT_TIMER_TICK;
        return n;
    };
    ASSERT_TRUE(RunUntil([&] { return ticksOf(second) >= 2; })) << "ticks before first use";

    // Changed before the panel is shown, which is the point at which its widgets appear.
    SetCtrlAttribute(second, timer, ATTR_INTERVAL, 0.02);
    int shown = 0;
    EXPECT_EQ(DisplayPanel(second), 0);
    EXPECT_EQ(GetPanelAttribute(second, ATTR_VISIBLE, &shown), 0);
    EXPECT_EQ(shown, 1);
    double interval = 0;
    EXPECT_EQ(GetCtrlAttribute(second, timer, ATTR_INTERVAL, &interval), 0);
    EXPECT_DOUBLE_EQ(interval, 0.02) << "the timer set before first use is the one that stays";
    // Ticks are counted from here, so the two required come after the first display.
    const int before = ticksOf(second);
    ASSERT_TRUE(RunUntil([&] { return ticksOf(second) >= before + 2; })) << "ticks after";

    const int third = LoadPanel(0, "testpanels.uir", 1);
    ASSERT_GT(third, 0);
    // A panel that was loaded and never shown must still discard cleanly.
    EXPECT_EQ(DiscardPanel(third), 0) << "discarded without ever being used";
    EXPECT_EQ(DiscardPanel(second), 0);
    g_events.clear();
    for (int i = 0; i < 20; ++i) {
        ProcessSystemEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The loop that follows gives about 40 ms in which a timer left over from either panel would
    // have ticked.
    EXPECT_EQ(ticksOf(second) + ticksOf(third), 0) << "no tick after the panel is gone";
}

TEST_F(UserInt, IdleEventsReachTheMainCallback) {
    // By this test's checks, third argument 1 brings idle events to MainCB and 0 stops them.
    InstallMainCallback(MainCB, nullptr, 1);
    // Rate 1 has idle events delivered fast enough for three to arrive within RunUntil's wait.
    SetIdleEventRate(1);
    ASSERT_TRUE(RunUntil([] { return CountMain(EVENT_IDLE) >= 3; }));
    InstallMainCallback(MainCB, nullptr, 0);
    const int idle = CountMain(EVENT_IDLE);
    for (int i = 0; i < 20; ++i) {
        ProcessSystemEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(CountMain(EVENT_IDLE), idle);
}

TEST_F(UserInt, AnimatedPictureRingPlaysOnceToItsLastPicture) {
    int frames = 0, frame = -1, running = 0;
    // Animation attributes fail until the picture ring has been converted.
    EXPECT_LT(AnimateCtrl_GetAttribute(tp, pics, ATTR_ANIMATE_CURRENT_FRAME, &frame), 0)
        << "not converted yet";
    ASSERT_EQ(AnimateCtrl_ConvertFromPictRing(tp, pics), 0);
    AnimateCtrl_GetAttribute(tp, pics, ATTR_ANIMATE_FRAME_COUNT, &frames);
    // The ring holds four pictures, so the frames are 0 to 3.
    EXPECT_EQ(frames, 4);
    AnimateCtrl_SetAttribute(tp, pics, ATTR_ANIMATE_DELAY, 0.005);
    AnimateCtrl_SetAttribute(tp, pics, ATTR_ANIMATE_PLAY_ONCE, 1);
    AnimateCtrl_SetAttribute(tp, pics, ATTR_ANIMATE_RUNNING, 0);
    AnimateCtrl_GetAttribute(tp, pics, ATTR_ANIMATE_CURRENT_FRAME, &frame);
    EXPECT_EQ(frame, 0);
    // Scale 1.0 makes Delay wait in real time; the test at DelayIsScaled... shows that delays are
    // only recorded otherwise.
    TestSetDelayScale(1.0);
    Delay(0.05);
    AnimateCtrl_SetAttribute(tp, pics, ATTR_ANIMATE_RUNNING, 1);
    // Delay processes no events, so a running animation stays on frame 0 during it.
    Delay(0.05);
    AnimateCtrl_GetAttribute(tp, pics, ATTR_ANIMATE_CURRENT_FRAME, &frame);
    EXPECT_EQ(frame, 0) << "the animation moves only while events are processed";
    // Play-once clears ATTR_ANIMATE_RUNNING after the last frame; waiting for that avoids guessing
    // a duration.
    ASSERT_TRUE(RunUntil([&] {
        AnimateCtrl_GetAttribute(tp, pics, ATTR_ANIMATE_RUNNING, &running);
        return running == 0;
    }));
    AnimateCtrl_GetAttribute(tp, pics, ATTR_ANIMATE_CURRENT_FRAME, &frame);
    // It stops on frame 3, the last of 4, and the ring's value shows that same picture.
    EXPECT_EQ(frame, 3);
    int shown = -1;
    GetCtrlVal(tp, pics, &shown);
    EXPECT_EQ(shown, 3);
}

// ---- popups ----------------------------------------------------------------

TEST_F(UserInt, InstalledPopupTakesAllInput) {
    const int popup = LoadPanel(0, "testpanels.uir", 3);
    const int ok = TestCtrlId("TQ_OK");
    ASSERT_GT(popup, 0);
    InstallPopup(popup);
    EXPECT_EQ(TestActivePopup(), popup);
    EXPECT_TRUE(TestPanelShown(popup));
    // A click, a commit, a ring selection and a window close aimed at tp: none of them may reach a
    // callback.
    TestClick(tp, button);
    TestCommitValue(tp, num, 3.0);
    TestSelectRingIndex(tp, ring, 2);
    TestCloseWindow(tp);
    EXPECT_TRUE(g_events.empty()) << "panels under a popup do not react";
    TestClick(popup, ok);
    EXPECT_EQ(Count(ok, EVENT_COMMIT), 1);

    // Argument 0 removes the current popup, which also hides it.
    RemovePopup(0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_FALSE(TestPanelShown(popup));
    TestClick(tp, button);
    EXPECT_EQ(Count(button, EVENT_COMMIT), 1);
}

TEST_F(UserInt, ChildPanelAsPopupBlocksItsParentUntilHidden) {
    // The program's message panel: a child of the main panel shown as a popup.
    const int mainPanel = LoadPanel(0, "kv520.uir", 4);
    const int msg = LoadPanel(mainPanel, "kv520.uir", 3);
    ASSERT_GT(msg, 0);
    // Installed at run time so the main panel's read button reports to TestCtrlCB.
    InstallCtrlCallback(mainPanel, MAIN_READ, TestCtrlCB, nullptr);
    DisplayPanel(mainPanel);
    InstallPopup(msg);
    EXPECT_TRUE(TestPanelShown(msg));
    TestClick(mainPanel, MAIN_READ);
    EXPECT_EQ(Count(MAIN_READ, EVENT_COMMIT), 0);
    // Hiding the popup panel also uninstalls it, with no RemovePopup call.
    HidePanel(msg);
    EXPECT_EQ(TestActivePopup(), 0);
    TestClick(mainPanel, MAIN_READ);
    EXPECT_EQ(Count(MAIN_READ, EVENT_COMMIT), 1);
}

TEST_F(UserInt, WindowCloseGoesToThePanelCallbackOrHides) {
    // tp has a panel callback: the close reaches it as a panel event with control 0, and the panel
    // stays shown.
    TestCloseWindow(tp);
    EXPECT_EQ(Count(0, EVENT_CLOSE), 1);
    EXPECT_TRUE(TestPanelShown(tp)) << "the callback decides";
    // Panel 3 has no close recorded for it; the test expects it to hide on close and stay loaded.
    const int plain = LoadPanel(0, "testpanels.uir", 3);
    DisplayPanel(plain);
    TestCloseWindow(plain);
    EXPECT_FALSE(TestPanelShown(plain));
    EXPECT_EQ(DisplayPanel(plain), 0) << "hidden, not discarded";
}

TEST_F(UserInt, CallbackMayDiscardItsOwnPanel) {
    const int about = LoadPanel(0, "testpanels.uir", 3);
    InstallPopup(about);
    // Set only around the click and cleared at once, so later clicks do not discard their panel.
    g_discardOnCommit = about;
    TestClick(about, TestCtrlId("TQ_OK"));
    g_discardOnCommit = 0;
    // Runs pending events before the panel is checked as gone.
    ProcessSystemEvents();
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_EQ(DisplayPanel(about), UIEInvalidPanel);
    TestClick(tp, button);
    EXPECT_EQ(Count(button, EVENT_COMMIT), 1);
}

TEST_F(UserInt, PopupScriptAnswersAndRecordsEveryPopup) {
    // Queued answers are used in order, one per popup. The first confirm takes the 1 and the
    // second finds the queue empty.
    TestQueuePopupAnswer(1);
    EXPECT_EQ(ConfirmPopup("Event Log", "Are you sure?"), 1);
    EXPECT_EQ(ConfirmPopup("Event Log", "Again?"), 0) << "no answer: No";
    EXPECT_EQ(MessagePopup("Error", "Port lost"), 0);

    // 26 bytes take the 25 characters the calls allow plus the terminator.
    char response[26];
    TestQueuePopupAnswer(1, "a search text far longer than the field");
    EXPECT_EQ(GenericMessagePopup("Event Log", "Search for:", "Search", "Forget it", nullptr,
                                  response, 25, 0, VAL_GENERIC_POPUP_INPUT_STRING,
                                  VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN2),
              1);
    // The scripted text is cut to the 25-character limit that the call passes.
    EXPECT_EQ(std::string(response), std::string("a search text far longer than the field", 25));
    EXPECT_EQ(GenericMessagePopup("Event Log", "Search for:", "Search", "Forget it", nullptr,
                                  response, 25, 0, VAL_GENERIC_POPUP_INPUT_STRING,
                                  VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN2),
              2)
        << "no answer: the last button";

    // 32 bytes: the 49-character path below does not fit, while "/tmp/new.zip" does.
    char path[32];
    TestQueuePopupAnswer(VAL_NEW_FILE_SELECTED, "/tmp/new.zip");
    EXPECT_EQ(FileSelectPopup("", "KV520_1.0.4.zip", "*.zip", "Software Update", VAL_SAVE_BUTTON, 0,
                              1, 1, 1, path),
              VAL_NEW_FILE_SELECTED);
    EXPECT_STREQ(path, "/tmp/new.zip");
    TestQueuePopupAnswer(VAL_NEW_FILE_SELECTED, "/tmp/" + std::string(40, 'n') + ".zip");
    EXPECT_LT(
        FileSelectPopup("", "x.zip", "*.zip", "Software Update", VAL_SAVE_BUTTON, 0, 1, 1, 1, path),
        0)
        << "a path that does not fit is an error, never cut";
    // On that error the path buffer holds an empty string, not a cut-off path.
    EXPECT_STREQ(path, "");
    EXPECT_EQ(
        FileSelectPopup("", "x.zip", "*.zip", "Software Update", VAL_SAVE_BUTTON, 0, 1, 1, 1, path),
        VAL_NO_FILE_SELECTED);

    // All 8 calls are recorded in order: two confirms, one message, two generic, three file
    // popups. That puts the first file popup at index 5.
    const std::vector<PopupRecord> &rec = TestPopups();
    ASSERT_EQ(rec.size(), 8u);
    EXPECT_EQ(rec[0].kind, "confirm");
    EXPECT_EQ(rec[0].title, "Event Log");
    EXPECT_EQ(rec[0].text, "Are you sure?");
    EXPECT_EQ(rec[2].kind, "message");
    EXPECT_EQ(rec[2].text, "Port lost");
    EXPECT_EQ(rec[3].kind, "generic");
    EXPECT_EQ(rec[3].text, "Search for:");
    EXPECT_EQ(rec[5].kind, "file");
    EXPECT_EQ(rec[5].text, "KV520_1.0.4.zip");
}

TEST_F(UserInt, RealGenericPopupBoundsTheResponse) {
    TestUsePopupScript(false);
    // A zero-delay shot runs once the popup's own modal loop is running, so it finds the dialog as
    // the active modal widget.
    QTimer::singleShot(0, [] {
        QWidget *d = QApplication::activeModalWidget();
        ASSERT_NE(d, nullptr);
        auto *field = d->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr);
        field->setText("abcdefghijklmnop");
        for (QPushButton *b : d->findChildren<QPushButton *>())
            if (b->text() == "Search")
                b->click();
    });
    // A limit of 5 with room for the terminator: the sixteen typed letters come back as "abcde".
    char response[6];
    const int r = GenericMessagePopup("Event Log", "Search for:", "Search", "Forget it", nullptr,
                                      response, 5, 0, VAL_GENERIC_POPUP_INPUT_STRING,
                                      VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN2);
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(response, "abcde");
}

// Sends only a key press, synchronously, straight to the widget; there is no matching release.
void PressKey(QWidget *w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

TEST_F(UserInt, RealPopupsAnswerEnterAndEscape) {
    TestUsePopupScript(false);
    struct Case {
        int key;
        int confirm;     // ConfirmPopup's answer
        int destructive; // ConfirmDestructivePopup's answer
        int generic;     // GenericMessagePopup's button
    } cases[] = {{Qt::Key_Return, 1, 0, 1}, {Qt::Key_Escape, 0, 0, 2}};
    for (const Case &c : cases) {
        // c can be captured by reference because the modal call below does not return until this
        // shot has run.
        QTimer::singleShot(0, [&c] { PressKey(QApplication::activeModalWidget(), c.key); });
        EXPECT_EQ(ConfirmPopup("Event Log", "Send all events to the default printer?"), c.confirm)
            << c.key;
        // Left open a while first: the default must not depend on the pace.
        QTimer::singleShot(300, [&c] { PressKey(QApplication::activeModalWidget(), c.key); });
        EXPECT_EQ(ConfirmDestructivePopup("Warning", "All data will be lost. Proceed?"),
                  c.destructive)
            << c.key;
        QTimer::singleShot(0, [&c] {
            auto *field = QApplication::activeModalWidget()->findChild<QLineEdit *>();
            field->setText("needle");
            PressKey(field, c.key);
        });
        // Starts as "x" so the check below shows the field's text was copied in.
        char response[26] = "x";
        EXPECT_EQ(GenericMessagePopup("Event Log", "Search for:", "Search", "Forget it", nullptr,
                                      response, 25, 0, VAL_GENERIC_POPUP_INPUT_STRING,
                                      VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN2),
                  c.generic)
            << c.key;
        // Holds for Escape as well: the typed text comes back whichever button ends the popup.
        EXPECT_STREQ(response, "needle");
    }
}

TEST_F(UserInt, RealFileDialogTellsExistingFromNewFiles) {
    TestUsePopupScript(false);
    WriteFile("data.txt", "x");
    QString offered;
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        // The file the dialog offered before any user action, checked against the default name
        // below.
        offered = d->selectedFiles().value(0);
        static_cast<QDialog *>(d)->accept();
    });
    char path[512];
    EXPECT_EQ(FileSelectPopup("", "KV520_1.0.4.zip", "*.zip", "Software Update", VAL_SAVE_BUTTON, 0,
                              1, 1, 1, path),
              VAL_NEW_FILE_SELECTED);
    // Path resolves names inside the test directory, which the test expects to be the current
    // directory here.
    EXPECT_EQ(std::string(path), Path("KV520_1.0.4.zip")) << "the default file in the current dir";
    EXPECT_EQ(offered.toStdString(), Path("KV520_1.0.4.zip"));

    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        d->selectFile(QString::fromStdString(Path("data.txt")));
        static_cast<QDialog *>(d)->accept();
    });
    // Load mode with the test directory as start. Choosing an existing file reports
    // VAL_EXISTING_FILE_SELECTED.
    EXPECT_EQ(FileSelectPopup(dir_.c_str(), "*.txt", "", "Open", VAL_LOAD_BUTTON, 0, 0, 1, 0, path),
              VAL_EXISTING_FILE_SELECTED);
    EXPECT_EQ(std::string(path), Path("data.txt"));

    // Closing the dialog without accepting counts as no selection.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    EXPECT_EQ(
        FileSelectPopup("", "x.zip", "*.zip", "Software Update", VAL_SAVE_BUTTON, 0, 1, 1, 1, path),
        VAL_NO_FILE_SELECTED);
}

TEST_F(UserInt, QuitEndsANestedPopupAndTheLoop) {
    TestUsePopupScript(false);
    // Fires 20 ms in, while the confirm popup's loop is running.
    QTimer::singleShot(20, [] { QuitUserInterface(7); });
    // The quit closes the popup, which gives its dismiss answer, 0.
    EXPECT_EQ(ConfirmPopup("Warning", "Proceed?"), 0) << "the dismiss answer";
    // The pending quit makes the next RunUserInterface return its code, 7, at once.
    EXPECT_EQ(RunUserInterface(), 7);
    // After the quit, popups return 0 at once without being shown.
    EXPECT_EQ(MessagePopup("After", "quit"), 0) << "returns at once without showing";
}

TEST_F(UserInt, RunUserInterfaceReturnsTheQuitCode) {
    // A lambda with no captures converts to the plain function pointer that the callback type
    // needs.
    InstallCtrlCallback(
        tp, button,
        [](int, int, int event, void *, int, int) {
            if (event == EVENT_COMMIT)
                QuitUserInterface(3);
            return 0;
        },
        nullptr);
    // Shot after 10 ms, once RunUserInterface has started the loop that this commit must end.
    QTimer::singleShot(10, [this] { TestClick(tp, button); });
    EXPECT_EQ(RunUserInterface(), 3);
}

TEST_F(UserInt, SigtermReachesTheMainCallbackEvenUnderAPopup) {
    TestUsePopupScript(false);
    InstallMainCallback(MainCB, nullptr, 0);
    g_mainAnswer = 0; // not refused: the run-time ends the loop
    // Raised 20 ms in, while MessagePopup's modal loop is running.
    QTimer::singleShot(20, [] { raise(SIGTERM); });
    EXPECT_EQ(MessagePopup("Error", "waiting"), 0);
    EXPECT_EQ(CountMain(EVENT_END_TASK), 1);
    // The end of the task was already accepted, so the loop returns 0 at once.
    EXPECT_EQ(RunUserInterface(), 0);
}

TEST_F(UserInt, MainCallbackMayRefuseTheEndOfTheTask) {
    InstallMainCallback(MainCB, nullptr, 0);
    g_mainAnswer = 1;
    // Raised synchronously; RunUntil then runs events until MainCB has seen EVENT_END_TASK once.
    raise(SIGINT);
    ASSERT_TRUE(RunUntil([] { return CountMain(EVENT_END_TASK) == 1; }));
    // Refused, so the loop keeps running until this quit, and it returns this quit's code.
    QTimer::singleShot(10, [] { QuitUserInterface(5); });
    EXPECT_EQ(RunUserInterface(), 5) << "still running after the refusal";
}

TEST_F(UserInt, SigtermWithoutMainCallbackEndsTheLoop) {
    QTimer::singleShot(10, [] { raise(SIGTERM); });
    // With no main callback installed, SIGTERM ends the loop with code 0.
    EXPECT_EQ(RunUserInterface(), 0);
}

// ---- time, geometry, printing ----------------------------------------------

TEST_F(UserInt, DelayIsScaledPaintsAndRunsNoCallback) {
    // Delays are totalled by the test layer, so 0.5 and 1.0 give exactly 1.5 whatever the scale.
    TestResetDelayed();
    Delay(0.5);
    Delay(1.0);
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 1.5);

    const int popup = LoadPanel(0, "testpanels.uir", 3);
    // Counts paint events reaching the window; returning false lets each one through unchanged.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *e) override {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    // Enabled so that any tick would show up if Delay dispatched callbacks.
    SetCtrlAttribute(tp, timer, ATTR_ENABLED, 1);
    TestSetDelayScale(1.0);
    DisplayPanel(popup);
    // Found by title because panels are reached by handle, not as Qt widgets.
    QWidget *w = WindowTitled("Popup Panel"); // shown, not painted yet
    ASSERT_NE(w, nullptr);
    w->installEventFilter(&counter);
    Delay(0.05);
    EXPECT_GT(counter.paints, 0) << "a panel shown before a delay is on screen during it";
    EXPECT_EQ(Count(timer, EVENT_TIMER_TICK), 0) << "no callback runs inside a delay";
    w->removeEventFilter(&counter);
}

TEST_F(UserInt, ClockBeepAndDate) {
    // The read-back below shows the order: month, day, year, hour, minute, second.
    TestSetClock(12, 14, 2011, 9, 7, 30);
    int mo = 0, d = 0, y = 0, h = 0, mi = 0, s = 0;
    EXPECT_EQ(GetSystemDate(&mo, &d, &y), 0);
    EXPECT_EQ(CVI_GetSystemTime(&h, &mi, &s), 0);
    // Packs month, day and hour into two-digit fields of one number, so one comparison checks all
    // three.
    EXPECT_EQ(mo * 10000 + d * 100 + h, 121409);
    EXPECT_EQ(mi, 7);
    // While failure is on, both reads return nonzero; TestClearClock then goes back to the real
    // clock.
    TestSetClockFailure(true);
    EXPECT_NE(GetSystemDate(&mo, &d, &y), 0);
    EXPECT_NE(CVI_GetSystemTime(&h, &mi, &s), 0);
    TestClearClock();
    EXPECT_EQ(GetSystemDate(&mo, &d, &y), 0);
    EXPECT_GE(y, 2000);
    // Compared to the count before, so beeps from earlier tests do not matter.
    const int beeps = TestBeepCount();
    CVI_Beep();
    EXPECT_EQ(TestBeepCount(), beeps + 1);
}

TEST_F(UserInt, CenterCtrlCentresControlWithItsLabel) {
    // The centre is checked at 250, 200: from top 0, left 0, height 400 and width 500 that is 0 +
    // 500/2 horizontally and 0 + 400/2 vertically.
    CenterCtrl(tp, num, 0, 0, 400, 500);
    int top = 0, left = 0, width = 0, height = 0;
    int ltop = 0, lleft = 0, lwidth = 0, lheight = 0;
    GetCtrlAttribute(tp, num, ATTR_TOP, &top);
    GetCtrlAttribute(tp, num, ATTR_LEFT, &left);
    GetCtrlAttribute(tp, num, ATTR_WIDTH, &width);
    GetCtrlAttribute(tp, num, ATTR_HEIGHT, &height);
    GetCtrlAttribute(tp, num, ATTR_LABEL_TOP, &ltop);
    GetCtrlAttribute(tp, num, ATTR_LABEL_LEFT, &lleft);
    GetCtrlAttribute(tp, num, ATTR_LABEL_WIDTH, &lwidth);
    GetCtrlAttribute(tp, num, ATTR_LABEL_HEIGHT, &lheight);
    // The label keeps its 90-pixel offset to the left of the control while both move.
    EXPECT_EQ(left - lleft, 90) << "the label moves with its control";
    // The box around control and label together is what gets centred, not the control alone.
    const int boxLeft = std::min(left, lleft), boxRight = std::max(left + width, lleft + lwidth);
    const int boxTop = std::min(top, ltop), boxBottom = std::max(top + height, ltop + lheight);
    EXPECT_NEAR((boxLeft + boxRight) / 2.0, 250, 1);
    EXPECT_NEAR((boxTop + boxBottom) / 2.0, 200, 1);

    // The About box's stack: each text centred on the line 350, then moved.
    const int about = LoadPanel(0, "kv520.uir", 1);
    SetCtrlVal(about, ABOUT_SW_VERSION, "Software Version: 1.0.3");
    // Left 220 and width 260 put the centre at 220 + 260/2 = 350, the line the stack is centred
    // on.
    CenterCtrl(about, ABOUT_SW_VERSION, 0, 220, 304, 260);
    // Only the top is moved afterwards, so the horizontal centring stays as it was.
    SetCtrlAttribute(about, ABOUT_SW_VERSION, ATTR_TOP, 190);
    GetCtrlAttribute(about, ABOUT_SW_VERSION, ATTR_LEFT, &left);
    GetCtrlAttribute(about, ABOUT_SW_VERSION, ATTR_WIDTH, &width);
    GetCtrlAttribute(about, ABOUT_SW_VERSION, ATTR_TOP, &top);
    EXPECT_NEAR(left + width / 2.0, 350, 1);
    EXPECT_LT(width, 260);
    EXPECT_EQ(top, 190);
}

TEST_F(UserInt, MarqueeStripWithRunTimeTextMessage) {
    // A run-time panel inside tp, with no title, 25 pixels high and 350 wide.
    const int strip = NewPanel(tp, "", 0, 0, 25, 350);
    ASSERT_GT(strip, 0);
    SetPanelAttribute(strip, ATTR_TITLEBAR_VISIBLE, 0);
    SetPanelAttribute(strip, ATTR_BACKCOLOR, VAL_BLACK);
    const char *msg = "VELTRANIX\xC2\xAE  KV520 Configurator  _Version 1.0.3  -  ";
    // The new text message starts at the width of its text, as text messages from the bundle do.
    const int marquee = NewCtrl(strip, CTRL_TEXT_MSG, msg, 5, 50);
    ASSERT_GT(marquee, 0);
    SetCtrlAttribute(strip, marquee, ATTR_TEXT_FONT, VAL_APP_META_FONT);
    SetCtrlAttribute(strip, marquee, ATTR_TEXT_COLOR, VAL_WHITE);
    SetCtrlAttribute(strip, marquee, ATTR_TEXT_BGCOLOR, VAL_BLACK);
    char buf[128];
    GetCtrlVal(strip, marquee, buf);
    EXPECT_STREQ(buf, msg);
    int h = 0, w = 0, width = 0, left = 0, color = 0;
    GetTextDisplaySize(buf, VAL_APP_META_FONT, &h, &w);
    GetCtrlAttribute(strip, marquee, ATTR_WIDTH, &width);
    EXPECT_NEAR(width, w, 2);
    DisplayPanel(strip);
    // A negative left is kept as set, so the text can start beyond the strip's left edge.
    SetCtrlAttribute(strip, marquee, ATTR_LEFT, -1);
    GetCtrlAttribute(strip, marquee, ATTR_LEFT, &left);
    EXPECT_EQ(left, -1);
    GetCtrlAttribute(strip, marquee, ATTR_TEXT_COLOR, &color);
    EXPECT_EQ(color, VAL_WHITE);
    EXPECT_EQ(DiscardCtrl(strip, marquee), 0);
    // Once discarded, the control id is invalid on that panel.
    EXPECT_EQ(GetCtrlVal(strip, marquee, buf), UIEInvalidControl);
}

TEST_F(UserInt, BusyCursorAndBack) {
    // Set twice and then reset once: the default cursor clears the override completely, with no
    // stacked busy cursor left behind.
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(UserInt, DrawingOrderPutsAControlInFront) {
    // Position 0 is the front. Putting the LED there pushes the text back to 1.
    SetCtrlAttribute(tp, text, ATTR_ZPLANE_POSITION, 0);
    int z = -1;
    GetCtrlAttribute(tp, text, ATTR_ZPLANE_POSITION, &z);
    EXPECT_EQ(z, 0);
    SetCtrlAttribute(tp, led, ATTR_ZPLANE_POSITION, 0);
    GetCtrlAttribute(tp, text, ATTR_ZPLANE_POSITION, &z);
    EXPECT_EQ(z, 1);
}

TEST_F(UserInt, PrintsATextFileToPdf) {
    WriteFile("hist.tmp", "------------------------------------\nReport: Event Log Printout\n");
    EXPECT_EQ(PrintTextFile(Path("hist.tmp").c_str(), Path("out.pdf").c_str()), 0);
    // A PDF begins with "%PDF", which is enough to show the output is one.
    EXPECT_EQ(ReadFile("out.pdf").substr(0, 4), "%PDF");
    EXPECT_EQ(PrintTextFile(Path("missing.tmp").c_str(), Path("out2.pdf").c_str()),
              UIEFileNotFound);
    // An output path in a directory that does not exist gives UIEPrintFailed, which is kept apart
    // from a missing input.
    EXPECT_EQ(PrintTextFile(Path("hist.tmp").c_str(), "/nonexistent/dir/out.pdf"), UIEPrintFailed);
}

TEST_F(UserInt, PrintingWithoutAPrinterSaysSo) {
    // No print server to ask: no default printer.
    setenv("CUPS_SERVER", Path("no-cups-socket").c_str(), 1);
    // PRINTER and LPDEST are unset too, so no default printer can come from the environment.
    unsetenv("PRINTER");
    unsetenv("LPDEST");
    WriteFile("hist.tmp", "line\n");
    // An empty output name means the default printer, and there is none here.
    const int r = PrintTextFile(Path("hist.tmp").c_str(), "");
    EXPECT_EQ(r, UIENoPrinter);
    EXPECT_NE(std::string(GetUILErrorString(r)).find("printer"), std::string::npos);
}

TEST_F(UserInt, EveryErrorCodeHasItsOwnText) {
    std::vector<std::string> seen;
    // Covers every code from UIEBufferTooSmall up to UIENoError. Each text must be non-empty and
    // differ from all texts already seen.
    for (int code = UIEBufferTooSmall; code <= UIENoError; ++code) {
        const std::string t = GetUILErrorString(code);
        EXPECT_FALSE(t.empty());
        for (const std::string &s : seen)
            EXPECT_NE(s, t) << code;
        seen.push_back(t);
    }
}

// A short, valid WAV file: 8 kHz, 8 bit, mono, 0.1 s of silence.
std::string ShortWav() {
    std::string wav = "RIFF";
    // 36 is the RIFF header bytes after the size field that lie before the sample data: "WAVE"
    // (4), the fmt chunk (8 + 16) and the data chunk header (8). That gives 36 + 800 = 836.
    const uint32_t dataSize = 800, riffSize = 36 + dataSize;
    // Appends the bytes of v as they lie in memory.
    auto put32 = [&](uint32_t v) { wav.append(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&](uint16_t v) { wav.append(reinterpret_cast<const char *>(&v), 2); };
    put32(riffSize);
    wav += "WAVEfmt ";
    // The fmt chunk: size 16, format 1 (PCM), 1 channel, 8000 samples/s, 8000 bytes/s (8000 × 1
    // byte), block align 1, 8 bits.
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(8000);
    put16(1);
    put16(8);
    wav += "data";
    put32(dataSize);
    // 0x80 is the zero level of unsigned 8-bit PCM. 800 bytes at 8000 bytes/s are the 0.1 s in the
    // comment above.
    wav.append(dataSize, '\x80');
    return wav;
}

std::vector<std::string> g_warnings;
// Keeps warnings only; other message types are dropped.
void KeepWarning(QtMsgType type, const QMessageLogContext &, const QString &text) {
    if (type == QtWarningMsg)
        g_warnings.push_back(text.toStdString());
}

TEST_F(UserInt, SoundsNeverBlockAndMissingFilesStaySilent) {
    // With SND_NODEFAULT a missing file plays nothing and returns 0.
    EXPECT_EQ(sndPlaySoundA("No Such Sound.wav", SND_ASYNC | SND_NODEFAULT), 0);
    WriteFile("beep.wav", ShortWav());
    EXPECT_NE(sndPlaySoundA("beep.wav", SND_ASYNC | SND_NODEFAULT), 0);
    // The intro sound is found in the program's bundle.
    LoadPanel(0, "kv520.uir", 4);
    EXPECT_NE(sndPlaySoundA("Vorer Erivov.wav", SND_ASYNC | SND_NODEFAULT), 0);
    for (int i = 0; i < 10; ++i)
        ProcessSystemEvents();
    // Stops the sound so it does not go on into the next test.
    StopPCSound();
}

// The player is loaded on the first sound's turn of the event loop: a stop
// or a sound asked for before that turn keeps its place.
TEST_F(UserInt, StopRightAfterTheFirstSoundWins) {
    WriteFile("beep.wav", ShortWav());
    EXPECT_NE(sndPlaySoundA("beep.wav", SND_ASYNC | SND_LOOP), 0);
    EXPECT_TRUE(TestSoundPlaying());
    // Not stopping what plays: the first sound is still to start.
    EXPECT_EQ(sndPlaySoundA("beep.wav", SND_ASYNC | SND_NOSTOP), 0);
    // Stopped before the loop turn that would load the player; the loop below shows the sound does
    // not start afterwards.
    StopPCSound();
    EXPECT_FALSE(TestSoundPlaying());
    for (int i = 0; i < 10; ++i)
        ProcessSystemEvents();
    EXPECT_FALSE(TestSoundPlaying());

    // The player works: a looped sound goes on until stopped (where there is
    // an audio output to play on; without one nothing starts).
    EXPECT_NE(sndPlaySoundA("beep.wav", SND_ASYNC | SND_LOOP), 0);
    for (int i = 0; i < 10; ++i)
        ProcessSystemEvents();
    // Matches whether audio output exists, so the test passes on machines with no sound device.
    EXPECT_EQ(TestSoundPlaying(), TestSoundOutput());
    // An empty name stops the looping sound.
    EXPECT_NE(sndPlaySoundA("", SND_ASYNC), 0);
    EXPECT_FALSE(TestSoundPlaying());
}

// Without its player module the program goes on silently and says why once.
// Each case runs in a process of its own: the module is tried only once.
struct ModuleCase {
    const char *what;
    const char *content; // of the module file; null: no such file
};
// gtest uses this to print a case in failure messages.
void PrintTo(const ModuleCase &c, std::ostream *os) {
    *os << c.what;
}
class SoundModule : public TestEnv, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(SoundModule, SoundsStaySilentWithoutThePlayer) {
    const ModuleCase &c = GetParam();
    // Kept as a string because the warning must name this exact path.
    const std::string module = Path("libkv520sound.so");
    // Null content leaves the module file absent; otherwise a file with that text is written.
    if (c.content)
        WriteFile("libkv520sound.so", c.content);
    TestSetSoundModule(module.c_str());
    WriteFile("beep.wav", ShortWav());
    g_warnings.clear();
    // The old handler is saved so it can be restored once the warnings are collected.
    const QtMessageHandler before = qInstallMessageHandler(KeepWarning);
    // A file that is there passes for the player until its turn comes to load it.
    EXPECT_EQ(sndPlaySoundA("beep.wav", SND_ASYNC), c.content ? 1 : 0);
    for (int i = 0; i < 10; ++i)
        ProcessSystemEvents();
    EXPECT_FALSE(TestSoundPlaying());
    // After the failed load, later sounds return 0 straight away.
    EXPECT_EQ(sndPlaySoundA("beep.wav", SND_ASYNC | SND_LOOP), 0);
    for (int i = 0; i < 10; ++i)
        ProcessSystemEvents();
    EXPECT_FALSE(TestSoundPlaying());
    StopPCSound();
    qInstallMessageHandler(before);
    int said = 0;
    for (const std::string &w : g_warnings)
        said +=
            w.find("Sounds are off") != std::string::npos && w.find(module) != std::string::npos;
    // Exactly one warning naming the module; a second sound must not repeat it.
    EXPECT_EQ(said, 1);
}

// Each case's what string becomes its test name.
INSTANTIATE_TEST_SUITE_P(UserInt, SoundModule,
                         ::testing::Values(ModuleCase{"Missing", nullptr},
                                           ModuleCase{"NotALibrary", "not a library"}),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
