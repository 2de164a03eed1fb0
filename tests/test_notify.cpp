// Notifications: the message box (beep, popup, optional log line) and the
// magic message over the main panel.
#include "testenv.h"

#include "app/kv520.h"
#include "app/notify.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "ui_ids.h"

#include <string>

namespace {
// Fixture that loads the panels the notification code draws on into the globals mainPanel,
// historyHandle and magicmsg__, and fixes the clock so log lines carry a known timestamp.
class Notify : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        historyHandle = LoadPanel(0, "history.uir", HIST);
        // The message panel is loaded as a child of the main panel, which is what the centring
        // checks below measure against.
        magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
        ASSERT_GT(mainPanel, 0);
        ASSERT_GT(historyHandle, 0);
        ASSERT_GT(magicmsg__, 0);
        DisplayPanel(mainPanel);
        TestSetClock(12, 14, 2024, 9, 7, 0);
        // Clears any recorded delay so TestDelayedSeconds reflects only the current test.
        TestResetDelayed();
    }
    // Number of history list lines; stays -1 if the query fails.
    int LogCount() const {
        int count = -1;
        GetNumListItems(historyHandle, HIST_LIST, &count);
        return count;
    }
    static int PanelAttr(int panel, int attribute) {
        int value = -1;
        GetPanelAttribute(panel, attribute, &value);
        return value;
    }
    static std::string MagicText() {
        char text[256] = "";
        GetCtrlVal(magicmsg__, MSG_TEXT, text);
        return text;
    }
};

TEST_F(Notify, MessageBoxBeepsShowsAndLogsOnlyWhenAsked) {
    int beeps = TestBeepCount();
    MyMessageBox("Warning", "Quiet one", false, LOG_WARN);
    // Both message boxes beep, but only the call passing true adds a log line.
    EXPECT_EQ(TestBeepCount(), beeps + 1);
    EXPECT_EQ(LogCount(), 0);
    MyMessageBox("Error", "Loud one", true, LOG_ERR);
    EXPECT_EQ(TestBeepCount(), beeps + 2);
    ASSERT_EQ(LogCount(), 1);
    // The line is the fixed clock's month/day and time, the level tag padded to four characters, "
    // : " and the message text.
    EXPECT_EQ(TestListItemText(historyHandle, HIST_LIST, 0), "12/14 09:07 ERR : Loud one");
    // Both calls raise a popup, recorded in call order.
    ASSERT_EQ(TestPopups().size(), 2u);
    EXPECT_EQ(TestPopups()[0].kind, "message");
    EXPECT_EQ(TestPopups()[0].title, "Warning");
    EXPECT_EQ(TestPopups()[0].text, "Quiet one");
    EXPECT_EQ(TestPopups()[1].title, "Error");
    EXPECT_EQ(TestPopups()[1].text, "Loud one");
}

TEST_F(Notify, MagicMessageIsTenPixelsPerCharacterAndCentred) {
    DisplayMagicMsg("Please wait...", 0.0);
    // The width is ten pixels per character: "Please wait..." has 14 characters, giving 140.
    EXPECT_EQ(PanelAttr(magicmsg__, ATTR_WIDTH), 140);
    EXPECT_TRUE(TestPanelShown(magicmsg__));
    EXPECT_EQ(TestActivePopup(), magicmsg__);
    EXPECT_EQ(MagicText(), "Please wait...");
    int mainWidth = PanelAttr(mainPanel, ATTR_WIDTH);
    int mainHeight = PanelAttr(mainPanel, ATTR_HEIGHT);
    int height = PanelAttr(magicmsg__, ATTR_HEIGHT);
    // Centred on the main panel in both directions: left is half of the main width minus 140.
    EXPECT_EQ(PanelAttr(magicmsg__, ATTR_LEFT), (mainWidth - 140) / 2);
    EXPECT_EQ(PanelAttr(magicmsg__, ATTR_TOP), (mainHeight - height) / 2);
    int top = -1;
    GetCtrlAttribute(magicmsg__, MSG_TEXT, ATTR_TOP, &top);
    // The text sits 25 pixels below the panel's top.
    EXPECT_EQ(top, 25);
    // Untimed: no waiting; it stays until taken down.
    EXPECT_EQ(TestDelayedSeconds(), 0.0);
    HideMagicMsg();
    EXPECT_FALSE(TestPanelShown(magicmsg__));
    // Progress texts are never logged.
    EXPECT_EQ(LogCount(), 0);
}

TEST_F(Notify, TimedMagicMessageWaitsThenGoes) {
    DisplayMagicMsg("Erasing memory...", 0.5);
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 0.5);
    // A timed message is shown, held for its delay and taken down within the call, so afterwards
    // it is hidden and no popup is active.
    EXPECT_FALSE(TestPanelShown(magicmsg__));
    EXPECT_EQ(TestActivePopup(), 0);
    // The width was still set from the text: 17 characters give 170.
    EXPECT_EQ(PanelAttr(magicmsg__, ATTR_WIDTH), 170);
}

TEST_F(Notify, SecondUntimedMessageReplacesTheFirst) {
    DisplayMagicMsg("Please wait...", 0.0);
    DisplayMagicMsg("Uploading", 0.0);
    EXPECT_TRUE(TestPanelShown(magicmsg__));
    EXPECT_EQ(MagicText(), "Uploading");
    // "Uploading" has 9 characters, hence 90 pixels.
    EXPECT_EQ(PanelAttr(magicmsg__, ATTR_WIDTH), 90);
    HideMagicMsg();
    EXPECT_FALSE(TestPanelShown(magicmsg__));
}

TEST_F(Notify, MissingSoundStaysSilent) {
    // A sound file that does not exist is not an error: the call returns 0.
    EXPECT_EQ(PlaySoundEx("no such sound.wav", 1, 0, 0, 1), 0);
}
} // namespace
