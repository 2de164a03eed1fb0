// The event log viewer: hiding the panel, arrow keys, erase, search and
// print, worked through the log panel's own controls.
#include "testenv.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "ui_ids.h"

#include <QApplication>
#include <QWidget>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const char kRule[] = "------------------------------------";

// What the print seam saw: the print file's text, whether it existed.
std::string printed;
// Set by CapturePrint, so a test can tell whether printing was reached at all.
bool printCalled = false;
// What CapturePrint returns as the print result: 0 for success, or a UI error code such as
// UIENoPrinter to fake a failure.
int printResult = 0;
// The PDF path that PrintToPdf hands to PrintTextFile as its output file.
std::string printPdf;

// Stands in for histPrintTextFile. It records the call, requires an empty output name (the default
// printer), and reads the print file in binary while the file still exists, so escape and NUL
// bytes survive. It then returns printResult.
int CapturePrint(const char *fileName, const char *outputFile) {
    printCalled = true;
    EXPECT_STREQ(outputFile, "") << "the log goes to the default printer";
    std::ifstream in(fileName, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    printed = ss.str();
    return printResult;
}

// Prints for real, into a PDF instead of the default printer.
int PrintToPdf(const char *fileName, const char *outputFile) {
    // The file is captured first, because the real print call may remove or change it.
    CapturePrint(fileName, outputFile);
    return PrintTextFile(fileName, printPdf.c_str());
}

// Each test gets a loaded and displayed history panel, a fixed clock, and CapturePrint in place of
// the printer. TearDown puts PrintTextFile and the real clock back, so later tests are not
// affected.
class HistView : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(historyHandle, 0);
        DisplayPanel(historyHandle);
        TestSetClock(12, 14, 2024, 9, 7, 0);
        // The capture globals are static and shared by all tests, so they are reset for each one.
        histPrintTextFile = CapturePrint;
        printed.clear();
        printCalled = false;
        printResult = 0;
    }
    void TearDown() override {
        histPrintTextFile = PrintTextFile;
        TestClearClock();
        TestEnv::TearDown();
    }
    static int Selected() {
        // Starts at -2 so a failed read is not mistaken for -1, which means no selection.
        int index = -2;
        GetCtrlIndex(historyHandle, HIST_LIST, &index);
        return index;
    }
    static int Count() {
        int count = -1;
        GetNumListItems(historyHandle, HIST_LIST, &count);
        return count;
    }
    static int Led(int led) {
        int on = -1;
        GetCtrlVal(historyHandle, led, &on);
        return on;
    }
    // Searches as the user does: Find, type the text, press Search.
    static void Search(const std::string &text) {
        // The answer is queued before the click, because the prompt the click opens takes the
        // queued answer. BTN1 confirms the search.
        TestQueuePopupAnswer(VAL_GENERIC_POPUP_BTN1, text);
        ASSERT_EQ(TestClick(historyHandle, HIST_FIND), 0);
    }
    static size_t NotFoundCount() {
        // Only message popups with exactly this title and text count, so the prompts and other
        // popups do not.
        size_t n = 0;
        for (const PopupRecord &p : TestPopups())
            if (p.kind == "message" && p.title == "Event Log" &&
                p.text == "Nothing found from here to end of log.")
                ++n;
        return n;
    }
    // Logs nine lines of which only 3 and 7 hold "needle".
    static void LogNine() {
        for (int i = 0; i < 9; ++i) {
            std::string text = "entry " + std::to_string(i);
            // The mixed case shows that matching ignores case.
            if (i == 3 || i == 7)
                text += " with a NeEdLe in it";
            SendStat(LOG_INFO, text.c_str(), 0, 0);
        }
    }
    // True when the log panel's buttons take input again: a click on Erase
    // asks its question.
    static bool PanelTakesInput() {
        // The queued answer is No, so the check never erases anything.
        size_t before = TestPopups().size();
        TestQueuePopupAnswer(0); // No
        TestClick(historyHandle, HIST_ERASE);
        return TestPopups().size() == before + 1;
    }
};

// With historyVisible set to 1, ShowHistoryPanel shows the panel. Both ways of hiding it must hide
// the panel and set historyVisible back to 0.
TEST_F(HistView, HideButtonAndWindowCloseBothHideThePanelAndClearTheSetting) {
    const struct {
        const char *way;
        int (*hide)(void);
    } ways[] = {
        {"Hide button", [] { return TestClick(historyHandle, HIST_HIDE); }},
        {"window manager close", [] { return TestCloseWindow(historyHandle); }},
    };
    for (const auto &way : ways) {
        comMgr.historyVisible = 1;
        ShowHistoryPanel();
        ASSERT_TRUE(TestPanelShown(historyHandle)) << way.way;
        ASSERT_EQ(way.hide(), 0) << way.way;
        EXPECT_FALSE(TestPanelShown(historyHandle)) << way.way;
        EXPECT_EQ(comMgr.historyVisible, 0) << way.way;
    }
}

TEST_F(HistView, NewLinesLeaveTheFocusWhereTheUserHasIt) {
    // Another panel takes focus. A blinking line of each level must leave that window active.
    // processEvents lets any pending activation happen before the comparison.
    int other = LoadPanel(0, "kv520.uir", SETTINGS);
    ASSERT_GT(other, 0);
    ASSERT_EQ(DisplayPanel(other), 0);
    QApplication::processEvents();
    QWidget *active = QApplication::activeWindow();
    ASSERT_NE(active, nullptr);
    ASSERT_TRUE(TestPanelShown(historyHandle));
    for (int level : {LOG_STAT, LOG_INFO, LOG_WARN, LOG_ERR, LOG_DONE}) {
        SendStat(level, "line", 0, 1);
        QApplication::processEvents();
        EXPECT_EQ(QApplication::activeWindow(), active) << "after a line of level " << level;
    }
    DiscardPanel(other);
}

// The selection starts on the newest line, index 2. Down stops at the last line, Up stops at 0,
// and other keys do not move it.
TEST_F(HistView, ArrowKeysStepOneLineAndStopAtTheEnds) {
    for (int i = 0; i < 3; ++i)
        SendStat(LOG_STAT, "line", 0, 0);
    ASSERT_EQ(Selected(), 2);
    TestKeyPress(historyHandle, HIST_LIST, VAL_DOWN_ARROW_VKEY);
    EXPECT_EQ(Selected(), 2);
    TestKeyPress(historyHandle, HIST_LIST, VAL_UP_ARROW_VKEY);
    EXPECT_EQ(Selected(), 1);
    TestKeyPress(historyHandle, HIST_LIST, VAL_UP_ARROW_VKEY);
    EXPECT_EQ(Selected(), 0);
    TestKeyPress(historyHandle, HIST_LIST, VAL_UP_ARROW_VKEY);
    EXPECT_EQ(Selected(), 0);
    TestKeyPress(historyHandle, HIST_LIST, VAL_DOWN_ARROW_VKEY);
    EXPECT_EQ(Selected(), 1);
    TestKeyPress(historyHandle, HIST_LIST, 'x');
    EXPECT_EQ(Selected(), 1);
}

// The confirm popup is asked either way. With No, nothing changes. With Yes, the list becomes a
// single yellow WARN line, every indicator is off (WARN included), and no further popup appears.
TEST_F(HistView, EraseLeavesOneWarningAndAllLedsOff) {
    SendStat(LOG_DONE, "done", 0, 0);
    SendStat(LOG_INFO, "info", 0, 0);
    SendStat(LOG_ERR, "error", 0, 0);

    // No: nothing changes.
    TestQueuePopupAnswer(0);
    TestClick(historyHandle, HIST_ERASE);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].kind, "confirm");
    EXPECT_EQ(TestPopups()[0].title, "Event Log");
    EXPECT_EQ(TestPopups()[0].text, "Are you sure you want to delete all log events?");
    EXPECT_EQ(Count(), 3);
    EXPECT_EQ(Led(HIST_LED_ERR), 1);

    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_ERASE);
    ASSERT_EQ(Count(), 1);
    EXPECT_EQ(histLineCount, 1u);
    EXPECT_EQ(TestListItemText(historyHandle, HIST_LIST, 0),
              "12/14 09:07 WARN: Log events were erased!");
    EXPECT_EQ(TestListItemColor(historyHandle, HIST_LIST, 0), 0xFFFF00u);
    for (int led : {+HIST_LED_DONE, +HIST_LED_INFO, +HIST_LED_WARN, +HIST_LED_ERR})
        EXPECT_EQ(Led(led), 0);
    EXPECT_EQ(TestPopups().size(), 2u);
}

// Hits come in order: 3, then 7. With no match after 7, the not-found message appears and the
// selection stays on 7. The next search starts from the top again and finds 3 without a message.
TEST_F(HistView, SearchStepsFromMatchToMatchThenStartsOver) {
    LogNine();
    Search("needle");
    EXPECT_EQ(Selected(), 3);
    Search("needle");
    EXPECT_EQ(Selected(), 7);
    EXPECT_EQ(NotFoundCount(), 0u);
    Search("needle");
    EXPECT_EQ(NotFoundCount(), 1u);
    EXPECT_EQ(Selected(), 7);
    Search("needle");
    EXPECT_EQ(Selected(), 3);
    EXPECT_EQ(NotFoundCount(), 1u);

    const PopupRecord &prompt = TestPopups()[0];
    EXPECT_EQ(prompt.kind, "generic");
    EXPECT_EQ(prompt.title, "Event Log");
    EXPECT_EQ(prompt.text, "Search for:");
    EXPECT_STREQ(histSearchText, "needle");
}

// A hit on the last line, index 4, sets histSearchPos, the start of the next search, back to 0. So
// after Up moves the selection to 3, the next search finds 4 again without complaint.
TEST_F(HistView, AMatchOnTheLastLineWrapsWithoutComplaint) {
    for (int i = 0; i < 4; ++i)
        SendStat(LOG_INFO, "plain", 0, 0);
    SendStat(LOG_INFO, "the last one", 0, 0);
    Search("last");
    EXPECT_EQ(Selected(), 4);
    EXPECT_EQ(NotFoundCount(), 0u);
    EXPECT_EQ(histSearchPos, 0u);
    TestKeyPress(historyHandle, HIST_LIST, VAL_UP_ARROW_VKEY);
    Search("last");
    EXPECT_EQ(Selected(), 4);
    EXPECT_EQ(NotFoundCount(), 0u);
}

// A different search text starts from the top: "entry 5" finds 5, and "needle" again finds 3
// instead of going on from 4. "NEEDLE" also counts as a new text, and it still matches because
// matching ignores case.
TEST_F(HistView, ANewTextStartsAtTheTop) {
    LogNine();
    Search("needle");
    ASSERT_EQ(Selected(), 3);
    Search("entry 5");
    EXPECT_EQ(Selected(), 5);
    // Back to the first text: from the top again, not from line 4.
    Search("needle");
    EXPECT_EQ(Selected(), 3);
    // Case counts in telling texts apart, not in matching.
    Search("NEEDLE");
    EXPECT_EQ(Selected(), 3);
    EXPECT_EQ(NotFoundCount(), 0u);
}

// Stored labels are searched, escapes and colour codes included. "fg" is in the three SendStat
// labels but not in the plain inserted line at index 1, so the hits are 0, 2 and 3.
TEST_F(HistView, TheColourEscapeIsSearchedToo) {
    SendStat(LOG_INFO, "one", 0, 0);
    InsertListItem(historyHandle, HIST_LIST, -1, "a line without colour", 0);
    SendStat(LOG_ERR, "two", 0, 0);
    SendStat(LOG_STAT, "three", 0, 0);
    ASSERT_EQ(histLineCount, 4u);
    std::vector<int> hits;
    for (int i = 0; i < 3; ++i) {
        Search("fg");
        hits.push_back(Selected());
    }
    EXPECT_EQ(hits, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(NotFoundCount(), 0u);
}

TEST_F(HistView, SearchTextIsTakenLiterally) {
    const std::string tricky = "%s %n [a-z]* ^$.(x|y)\\d+";
    ASSERT_LE(tricky.size(), 25u);
    SendStat(LOG_INFO, "abc sss nnn a x", 0, 0);
    SendStat(LOG_INFO, ("found " + tricky + " here").c_str(), 0, 0);
    SendStat(LOG_INFO, "nothing", 0, 0);
    Search(tricky);
    EXPECT_EQ(Selected(), 1);
    Search("%d%d%d%d%d%d%d%d%d%d%d%d");
    EXPECT_EQ(NotFoundCount(), 1u);
}

TEST_F(HistView, TwentyFiveCharactersAreSearched) {
    const std::string text25 = "abcdefghijklmnopqrstuvwxy";
    ASSERT_EQ(text25.size(), 25u);
    SendStat(LOG_INFO, "abcdefghijklmnopqrstuvwxQ", 0, 0); // differs in the 25th
    SendStat(LOG_INFO, ("[" + text25 + "]").c_str(), 0, 0);
    Search(text25);
    EXPECT_EQ(Selected(), 1);
    EXPECT_EQ(histSearchText, text25);
    // A longer answer is cut to 25 characters by the prompt.
    Search(text25 + "zzzz");
    EXPECT_EQ(Selected(), 1);
    EXPECT_EQ(histSearchText, text25);
}

TEST_F(HistView, ForgetItAndAnEmptyLogSearchNothing) {
    // Empty log: no prompt at all.
    TestClick(historyHandle, HIST_FIND);
    EXPECT_TRUE(TestPopups().empty());

    LogNine();
    TestQueuePopupAnswer(VAL_GENERIC_POPUP_BTN2, "needle");
    TestClick(historyHandle, HIST_FIND);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(Selected(), 8);
    EXPECT_STREQ(histSearchText, "");
}

// The printout's header, up to and including the empty line after it; the
// time line is checked by form since the wall clock runs on.
void ExpectHeader(const std::string &text, std::string *rest) {
    // Checks the time line by shape only: abbreviated weekday and month, a day padded with a
    // space, hh:mm:ss and a four-digit year. match_continuous anchors the header at the start of
    // the text, and rest receives what follows it.
    std::regex header("------------------------------------\n"
                      "Report: Event Log Printout\n"
                      "\n"
                      "Time:   [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                      "[0-9]{4}\n"
                      "\n"
                      "------------------------------------\n"
                      "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, header, std::regex_constants::match_continuous)) << text;
    *rest = m.suffix();
}

// Printed lines lose the escape and colour code but keep their order and code suffix ("FF"). Lines
// without colour and empty lines are printed as they are, and an escape inside the text is kept.
// The clock change only alters the last prefix.
TEST_F(HistView, PrintoutHoldsHeaderAndLinesWithoutColour) {
    SendStat(LOG_STAT, "Program started!", 0, 0);
    SendStat(LOG_ERR, "Port gone ", 255, 0);
    InsertListItem(historyHandle, HIST_LIST, -1, "no colour here", 0);
    InsertListItem(historyHandle, HIST_LIST, -1, "", 0);
    TestSetClock(1, 5, 2025, 23, 59, 0);
    SendStat(LOG_DONE, "with \033 inside", 0, 0);

    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_PRINT);
    ASSERT_TRUE(printCalled);
    std::string lines;
    ExpectHeader(printed, &lines);
    EXPECT_EQ(lines, "12/14 09:07 STAT: Program started!\n"
                     "12/14 09:07 ERR : Port gone FF\n"
                     "no colour here\n"
                     "\n"
                     "1/5 23:59 DONE: with \033 inside\n");

    ASSERT_EQ(TestPopups().size(), 2u);
    EXPECT_EQ(TestPopups()[0].title, "Event Log");
    EXPECT_EQ(TestPopups()[0].text, "Send all events to the default printer?");
    EXPECT_EQ(TestPopups()[1].kind, "message");
    EXPECT_EQ(TestPopups()[1].title, "Event Log");
    EXPECT_EQ(TestPopups()[1].text, "All events printed successfully!");
    // hist.tmp must be gone after a successful print, and the panel must take input again.
    EXPECT_FALSE(access(Path("hist.tmp").c_str(), F_OK) == 0) << "hist.tmp not deleted";
    EXPECT_TRUE(PanelTakesInput());
}

TEST_F(HistView, PrintoutOfAnEmptyLogIsTheHeaderOnly) {
    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_PRINT);
    ASSERT_TRUE(printCalled);
    // Preset so the test shows ExpectHeader really replaces it with the empty remainder.
    std::string lines = "unset";
    ExpectHeader(printed, &lines);
    EXPECT_EQ(lines, "");
}

// Answering No prints nothing, leaves only the confirm popup and creates no hist.tmp.
TEST_F(HistView, NoMeansNoPrintout) {
    SendStat(LOG_STAT, "x", 0, 0);
    TestQueuePopupAnswer(0);
    TestClick(historyHandle, HIST_PRINT);
    EXPECT_FALSE(printCalled);
    EXPECT_EQ(TestPopups().size(), 1u);
    EXPECT_FALSE(access(Path("hist.tmp").c_str(), F_OK) == 0);
}

TEST_F(HistView, AFullLogOfLongLinesPrintsCompletely) {
    // 1001 lines of 199 characters: the most the log holds.
    std::vector<std::string> expected;
    for (int i = 0; i < 1001; ++i) {
        char head[32];
        snprintf(head, sizeof head, "12/14 09:07 %04d ", i);
        // Each label is 1 escape byte + "fg00FF00" (8 bytes) + a 17-character head, padded with
        // one letter (cycling a to z) up to 199 bytes. Each printed body is the 190 bytes left
        // after the 9-byte colour code.
        std::string body = std::string(head) + std::string(199 - 9 - strlen(head), 'a' + i % 26);
        std::string label = std::string("\033fg00FF00") + body;
        ASSERT_EQ(label.size(), 199u);
        ASSERT_GE(InsertListItem(historyHandle, HIST_LIST, -1, label.c_str(), 0), 0);
        expected.push_back(body);
    }
    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_PRINT);
    ASSERT_TRUE(printCalled);
    std::string lines;
    ExpectHeader(printed, &lines);
    std::string want;
    for (const std::string &e : expected)
        want += e + "\n";
    EXPECT_EQ(lines, want);
}

// A non-zero print result is shown under "Print Error" with the UI library's text for that code.
// hist.tmp is removed on this failure too.
TEST_F(HistView, APrinterFailureIsReportedWithItsText) {
    SendStat(LOG_STAT, "x", 0, 0);
    printResult = UIENoPrinter;
    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_PRINT);
    ASSERT_TRUE(printCalled);
    ASSERT_EQ(TestPopups().size(), 2u);
    EXPECT_EQ(TestPopups()[1].title, "Print Error");
    EXPECT_EQ(TestPopups()[1].text, GetUILErrorString(UIENoPrinter));
    EXPECT_FALSE(access(Path("hist.tmp").c_str(), F_OK) == 0) << "hist.tmp not deleted";
    EXPECT_TRUE(PanelTakesInput());
}

// A directory at hist.tmp cannot be opened, so the printer is never called, and the error text is
// the one for kFmtIOIsDirectory.
TEST_F(HistView, APrintFileThatCannotBeOpenedIsAFileError) {
    SendStat(LOG_STAT, "x", 0, 0);
    ASSERT_EQ(mkdir(Path("hist.tmp").c_str(), 0755), 0);
    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_PRINT);
    EXPECT_FALSE(printCalled);
    ASSERT_EQ(TestPopups().size(), 2u);
    EXPECT_EQ(TestPopups()[1].title, "Print Error");
    EXPECT_EQ(TestPopups()[1].text, GetFmtIOErrorString(kFmtIOIsDirectory));
    EXPECT_TRUE(PanelTakesInput());
}

// With hist.tmp linked to /dev/full, writing fails for lack of space, which gives kFmtIODiskFull
// and no print call.
TEST_F(HistView, APrintFileThatCannotBeWrittenIsAFileError) {
    SendStat(LOG_STAT, "x", 0, 0);
    ASSERT_EQ(symlink("/dev/full", Path("hist.tmp").c_str()), 0);
    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_PRINT);
    EXPECT_FALSE(printCalled);
    ASSERT_EQ(TestPopups().size(), 2u);
    EXPECT_EQ(TestPopups()[1].title, "Print Error");
    EXPECT_EQ(TestPopups()[1].text, GetFmtIOErrorString(kFmtIODiskFull));
    // Left where it is on this road.
    struct stat st;
    // The symlink itself is still there after the failure.
    EXPECT_EQ(lstat(Path("hist.tmp").c_str(), &st), 0);
    EXPECT_TRUE(PanelTakesInput());
}

// The real PrintTextFile writes into log.pdf, which must start with "%PDF-". TearDown restores the
// seam afterwards.
TEST_F(HistView, PrintsIntoAPdf) {
    SendStat(LOG_STAT, "Program started!", 0, 0);
    printPdf = Path("log.pdf");
    histPrintTextFile = PrintToPdf;
    TestQueuePopupAnswer(1);
    TestClick(historyHandle, HIST_PRINT);
    ASSERT_TRUE(printCalled);
    EXPECT_EQ(ReadFile("log.pdf").substr(0, 5), "%PDF-");
    ASSERT_EQ(TestPopups().size(), 2u);
    EXPECT_EQ(TestPopups()[1].text, "All events printed successfully!");
}
} // namespace
