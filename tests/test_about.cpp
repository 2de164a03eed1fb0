// The About box: its lines, their places, closing it, and a panel that
// cannot be loaded.
#include "testenv.h"

#include "app/dialogs.h"
#include "app/kv520.h"
#include "app/unit.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// One line of the About box: its control and the top it must sit at.
struct Line {
    int control;
    int top;
};
// The five lines from top to bottom, 30 apart; the tests index it 0 to 4.
const Line kStack[] = {
    {ABOUT_NOTICE, 100},     {ABOUT_TITLE, 130},  {ABOUT_FIRMWARE, 160},
    {ABOUT_SW_VERSION, 190}, {ABOUT_FOOTER, 220},
};

class About : public TestEnv {
  protected:
    // Loads only the main and history panels and finds no unit, so the firmware field starts
    // empty.
    void SetUp() override {
        TestEnv::SetUp();
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(mainPanel, 0);
        ASSERT_GT(historyHandle, 0);
        DisplayPanel(mainPanel);
    }
    void TearDown() override {
        // The last test points the file at a missing panel; the global outlives the test, so it is
        // restored here.
        aboutPanelFile = "kv520.uir";
        TestEnv::TearDown();
    }
    // Opens the box with the About button; returns its panel.
    static int Open() {
        EXPECT_EQ(TestClick(mainPanel, MAIN_ABOUT), 0);
        // The panel that is now shown as a popup, or 0 when none is.
        return TestActivePopup();
    }
    static std::string Text(int panel, int control) {
        char text[256] = "";
        GetCtrlVal(panel, control, text);
        return text;
    }
    static int Attr(int panel, int control, int attribute) {
        int value = -1;
        // Stays -1 when the attribute cannot be read.
        GetCtrlAttribute(panel, control, attribute, &value);
        return value;
    }
    static int LogCount() {
        // Stays -1 when the list cannot be read, so an expected 0 also shows the list exists.
        int count = -1;
        GetNumListItems(historyHandle, HIST_LIST, &count);
        return count;
    }
};

TEST_F(About, LinesBeforeAnyUnit) {
    int about = Open();
    ASSERT_GT(about, 0);
    EXPECT_NE(about, mainPanel);
    EXPECT_EQ(Text(about, ABOUT_TITLE), "VELTRANIX\xC2\xAE  KV520 Configurator");
    // The text in front of the empty field ends in a blank, and so does the line.
    EXPECT_EQ(Text(about, ABOUT_FIRMWARE), "Firmware Info:  ");
    EXPECT_EQ(Text(about, ABOUT_SW_VERSION), "Software Version: 1.0.3");
    EXPECT_NE(Text(about, ABOUT_NOTICE).find("2011"), std::string::npos);
    EXPECT_FALSE(Text(about, ABOUT_FOOTER).empty());
    // The spare line stays hidden.
    EXPECT_EQ(Attr(about, ABOUT_SPARE, ATTR_VISIBLE), 0);
    // Opening the box adds no log line and no popup record.
    EXPECT_EQ(LogCount(), 0);
    EXPECT_TRUE(TestPopups().empty());
}

TEST_F(About, StackIsCentredOnTheBandAtItsTops) {
    // A firmware text gives the firmware line content and a width to centre.
    strcpy(comMgr.firmwareInfo, "1TX-KV520 FW 2.10");
    int about = Open();
    ASSERT_GT(about, 0);
    for (const Line &line : kStack) {
        SCOPED_TRACE(line.control);
        int left = Attr(about, line.control, ATTR_LEFT);
        int width = Attr(about, line.control, ATTR_WIDTH);
        EXPECT_EQ(Attr(about, line.control, ATTR_TOP), line.top);
        // The middle of each line must be within 1 of x 350; e.g. left 250 and width 201 give
        // 350.5.
        EXPECT_NEAR(left + width / 2.0, 350.0, 1.0);
        EXPECT_GT(width, 0);
    }
}

TEST_F(About, OkClosesAndASecondOpeningLooksTheSame) {
    strcpy(comMgr.firmwareInfo, "1TX-KV520 FW 2.10");
    int first = Open();
    ASSERT_GT(first, 0);
    std::string texts[5];
    int lefts[5];
    // Texts and lefts of the first opening, compared against a second opening after OK closes the
    // first.
    for (int i = 0; i < 5; ++i) {
        texts[i] = Text(first, kStack[i].control);
        lefts[i] = Attr(first, kStack[i].control, ATTR_LEFT);
    }
    ASSERT_EQ(TestClick(first, ABOUT_OK), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_FALSE(TestPanelShown(first));

    int second = Open();
    ASSERT_GT(second, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Text(second, kStack[i].control), texts[i]);
        EXPECT_EQ(Attr(second, kStack[i].control, ATTR_LEFT), lefts[i]);
        EXPECT_EQ(Attr(second, kStack[i].control, ATTR_TOP), kStack[i].top);
    }
    ASSERT_EQ(TestClick(second, ABOUT_OK), 0);
    EXPECT_EQ(TestActivePopup(), 0);
}

TEST_F(About, ClosingTheWindowActsAsOk) {
    int about = Open();
    ASSERT_GT(about, 0);
    ASSERT_EQ(TestCloseWindow(about), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_FALSE(TestPanelShown(about));
    // The main panel takes input again.
    EXPECT_GT(Open(), 0);
}

TEST_F(About, LongFirmwareIsShownInFull) {
    // The longest identification text the field can hold.
    std::string firmware = "KV520R0 firmware 12.345 build 2011-11-30 XYZW+";
    // Pads with '#' up to one below the array size, leaving room for the terminator; the base text
    // is 46 characters, so a 64-byte array would get 17.
    firmware += std::string(sizeof comMgr.firmwareInfo - 1 - firmware.size(), '#');
    ASSERT_EQ(firmware.size(), sizeof comMgr.firmwareInfo - 1);
    strcpy(comMgr.firmwareInfo, firmware.c_str());
    int about = Open();
    ASSERT_GT(about, 0);
    // The label, the whole firmware text, then one trailing blank.
    EXPECT_EQ(Text(about, ABOUT_FIRMWARE), "Firmware Info: " + firmware + " ");
    // The whole line lies inside the panel, centred like the others.
    int panelWidth = -1;
    GetPanelAttribute(about, ATTR_WIDTH, &panelWidth);
    int left = Attr(about, ABOUT_FIRMWARE, ATTR_LEFT);
    int width = Attr(about, ABOUT_FIRMWARE, ATTR_WIDTH);
    EXPECT_GE(left, 0);
    EXPECT_LE(left + width, panelWidth);
    EXPECT_NEAR(left + width / 2.0, 350.0, 1.0);
    int textHeight = 0, textWidth = 0;
    GetTextDisplaySize(Text(about, ABOUT_FIRMWARE).c_str(), VAL_APP_META_FONT, &textHeight,
                       &textWidth);
    // In integer steps, e.g. a measured width of 400 allows a control down to 320.
    EXPECT_GE(width, textWidth * 8 / 10) << "the line is cut";
}

TEST_F(About, FirmwareOfTheUnitFoundWithDotsForSemicolons) {
    SimConfig config = SimTransmitter();
    config.firmware = "1TX;KV520;FW 2.10";
    Sim *sim = SimStart(config);
    ASSERT_NE(sim, nullptr);
    // TestEnv::SetUp unset every mapping, so COM4 is the only port bound to the simulated unit.
    setenv("KV520_COM4", SimDevice(sim).c_str(), 1);
    comMgr.comPort = 4;
    // 1 means the unit on COM4 answered.
    EXPECT_EQ(FindUnit(), 1);
    int about = Open();
    ASSERT_GT(about, 0);
    EXPECT_EQ(Text(about, ABOUT_FIRMWARE), "Firmware Info: 1TX.KV520.FW 2.10 ");
    TestClick(about, ABOUT_OK);
    // The fixture has no teardown for a simulated unit, so the port is closed and then the unit
    // stopped here.
    CloseCom(4);
    SimStop(sim);
}

TEST_F(About, APanelThatCannotBeLoadedGivesAMessage) {
    aboutPanelFile = "missing.uir";
    // The beep count is cumulative, so it is read before the click and compared afterwards.
    int beeps = TestBeepCount();
    ASSERT_EQ(TestClick(mainPanel, MAIN_ABOUT), 0);
    // No About panel opens; only the one message popup is recorded.
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_EQ(TestBeepCount(), beeps + 1);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].kind, "message");
    EXPECT_EQ(TestPopups()[0].title, "About");
    EXPECT_EQ(TestPopups()[0].text, "Version Information not Available!");
    EXPECT_EQ(LogCount(), 0);
}
} // namespace
