// The event log store: line format, indicators, trimming, blinking, and the
// "hist.dat" file it is loaded from and saved to.
#include "testenv.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "ui_ids.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// The escape byte that opens the colour code in every stored label, so an error line reads prefix,
// kEsc, "fgFF0000", then "ERR : " and its text.
const std::string kEsc = "\033";

// Each test starts with the history panel loaded into the global historyHandle and a fixed clock,
// so every new line carries the prefix "12/14 09:07 ".
class HistBuf : public TestEnv {
  protected:
    // The panel has to exist before any SendStat, because lines go into HIST_LIST of
    // historyHandle. The clock is 14 December 2024 at 09:07:00, which gives the prefix that the
    // expected labels below are built with.
    void SetUp() override {
        TestEnv::SetUp();
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(historyHandle, 0);
        TestSetClock(12, 14, 2024, 9, 7, 0);
    }
    // Starts at -1 so a failed GetNumListItems shows up as -1 rather than as a believable count.
    int Count() const {
        int count = -1;
        GetNumListItems(historyHandle, HIST_LIST, &count);
        return count;
    }
    // Returns the stored label with its escape and colour code, unlike TestListItemText, which
    // returns the text the list shows. The 512-byte buffer is well above the 199-byte label limit
    // tested below.
    std::string Label(int index) const {
        char label[512] = "";
        GetLabelFromIndex(historyHandle, HIST_LIST, index, label);
        return label;
    }
    // Reads the newest line, so the list must hold at least one.
    std::string Last() const { return Label(Count() - 1); }
    // Stays -1 if the value cannot be read.
    int Led(int led) const {
        int on = -1;
        GetCtrlVal(historyHandle, led, &on);
        return on;
    }
    // Same order as the before and after vectors of LedCase: DONE, INFO, WARN, ERR.
    std::vector<int> Leds() const {
        return {Led(HIST_LED_DONE), Led(HIST_LED_INFO), Led(HIST_LED_WARN), Led(HIST_LED_ERR)};
    }
    void SetLeds(int on) {
        const int leds[] = {HIST_LED_DONE, HIST_LED_INFO, HIST_LED_WARN, HIST_LED_ERR};
        for (int led : leds)
            SetCtrlVal(historyHandle, led, on);
    }
    // n lines "line <i>" in the list, as if loaded.
    void Fill(int n) {
        // Appends at index -1, the end of the list, then sets histLineCount to the list's size so
        // the log counts these lines as its own, as a load would.
        for (int i = 0; i < n; ++i)
            InsertListItem(historyHandle, HIST_LIST, -1, ("line " + std::to_string(i)).c_str(), 0);
        histLineCount = static_cast<uint32_t>(Count());
    }
};

// One logged line: level, text, code and the full label expected for it.
struct LineCase {
    int level;
    const char *text;
    int code;
    std::string label;
};

// A label is the date prefix, the escape, "fg" with a six-digit hex colour, a four-character tag
// with a colon ("ERR " is padded), the text, then the code in upper-case hex when it is not zero.
// For example, 255 appends "FF", 0x1A2B appends "1A2B" and 0 appends nothing. Levels 0 and 7, and
// LOG_CLEAR with text, fall back to a white STAT line.
TEST_F(HistBuf, LinesHaveDateColourTagTextAndCode) {
    const std::string p = "12/14 09:07 ";
    const LineCase cases[] = {
        {LOG_DONE, "Memory erased.", 0, p + kEsc + "fg00FF00DONE: Memory erased."},
        {LOG_INFO, "Global temperature units: Celsius", 0,
         p + kEsc + "fgFFFFFFINFO: Global temperature units: Celsius"},
        {LOG_WARN, "Log events were erased!", 0,
         p + kEsc + "fgFFFF00WARN: Log events were erased!"},
        {LOG_ERR, "Timeout", 0, p + kEsc + "fgFF0000ERR : Timeout"},
        {LOG_STAT, "Program started!", 0, p + kEsc + "fgFFFFFFSTAT: Program started!"},
        {0, "level zero", 0, p + kEsc + "fgFFFFFFSTAT: level zero"},
        {7, "level seven", 0, p + kEsc + "fgFFFFFFSTAT: level seven"},
        {LOG_CLEAR, "cleared", 0, p + kEsc + "fgFFFFFFSTAT: cleared"},
        {LOG_INFO, "code", 255, p + kEsc + "fgFFFFFFINFO: codeFF"},
        {LOG_ERR, "code", 0x1A2B, p + kEsc + "fgFF0000ERR : code1A2B"},
        {LOG_STAT, "", 0, p + kEsc + "fgFFFFFFSTAT: "},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The last argument 0 asks for no blinking.
        SendStat(c.level, c.text, c.code, 0);
        EXPECT_EQ(Last(), c.label);
    }
    // Every case adds exactly one line, the empty text and the LOG_CLEAR with text included, so 11
    // cases leave histLineCount at 11.
    EXPECT_EQ(histLineCount, sizeof cases / sizeof cases[0]);
}

// Month and day have no leading zero, while hour and minute always have two digits.
TEST_F(HistBuf, DatePrefixHasNoLeadingZerosForMonthAndDay) {
    struct {
        int month, day, hour, minute;
        const char *prefix;
    } cases[] = {
        {1, 5, 9, 7, "1/5 09:07 "},   {12, 1, 9, 7, "12/1 09:07 "}, {12, 14, 9, 7, "12/14 09:07 "},
        {7, 31, 0, 0, "7/31 00:00 "}, {3, 9, 23, 59, "3/9 23:59 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        // The seconds value of 30 shows that the prefix leaves seconds out.
        TestSetClock(c.month, c.day, 2024, c.hour, c.minute, 30);
        SendStat(LOG_STAT, "x", 0, 0);
        EXPECT_EQ(Last(), std::string(c.prefix) + kEsc + "fgFFFFFFSTAT: x");
    }
}

// When the clock cannot be read, the label starts directly with the escape and has no date.
TEST_F(HistBuf, NoClockNoPrefix) {
    TestSetClockFailure(true);
    SendStat(LOG_INFO, "no time", 0, 0);
    EXPECT_EQ(Last(), kEsc + "fgFFFFFFINFO: no time");
}

// The list shows the label without the escape and the colour code. The colour becomes the item's
// colour instead: FF0000 for ERR and 00FF00 for DONE.
TEST_F(HistBuf, ListShowsTheTextInTheLevelColourWithoutTheEscape) {
    SendStat(LOG_ERR, "bad", 0, 0);
    SendStat(LOG_DONE, "good", 0, 0);
    EXPECT_EQ(TestListItemText(historyHandle, HIST_LIST, 0), "12/14 09:07 ERR : bad");
    EXPECT_EQ(TestListItemColor(historyHandle, HIST_LIST, 0), 0xFF0000u);
    EXPECT_EQ(TestListItemColor(historyHandle, HIST_LIST, 1), 0x00FF00u);
}

// The head is 12 + 1 + 8 + 6 = 27 bytes and the code "FF" takes 2, so a 199-byte label keeps 199 -
// 27 - 2 = 170 of the 400 'a's. The code ends up in bytes 197 and 198.
TEST_F(HistBuf, TooLongTextIsCutAndKeepsItsCode) {
    std::string text(400, 'a');
    SendStat(LOG_WARN, text.c_str(), 255, 0);
    std::string head = "12/14 09:07 " + kEsc + "fgFFFF00WARN: ";
    std::string label = Last();
    EXPECT_EQ(label.size(), 199u);
    EXPECT_EQ(label.substr(0, head.size()), head);
    EXPECT_EQ(label.substr(197), "FF");
    EXPECT_EQ(label.substr(head.size(), 199 - head.size() - 2),
              std::string(199 - head.size() - 2, 'a'));
}

// 150 two-byte characters make 300 bytes, so the text must be cut. The cut must fall between
// characters.
TEST_F(HistBuf, CutDoesNotSplitACharacter) {
    std::string text;
    for (int i = 0; i < 150; ++i)
        text += "\xC3\xA9"; // e acute, two bytes
    SendStat(LOG_INFO, text.c_str(), 0, 0);
    std::string label = Last();
    EXPECT_LE(label.size(), 199u);
    // The text part is whole characters only.
    std::string head = "12/14 09:07 " + kEsc + "fgFFFFFFINFO: ";
    // The head is 27 bytes and code 0 adds nothing, so an even number of bytes after the head
    // means no character was split.
    EXPECT_EQ((label.size() - head.size()) % 2, 0u);
}

struct LedCase {
    int level;
    std::vector<int> before; // DONE, INFO, WARN, ERR
    std::vector<int> after;
};

// DONE and ERR turn each other off. INFO and WARN only turn on their own indicator. STAT, 0 and 7
// change nothing, and LOG_CLEAR turns all four off.
TEST_F(HistBuf, IndicatorsFollowTheLevels) {
    const LedCase cases[] = {
        {LOG_DONE, {0, 0, 0, 1}, {1, 0, 0, 0}}, // done puts the error out
        {LOG_ERR, {1, 0, 0, 0}, {0, 0, 0, 1}},  // error puts done out
        {LOG_INFO, {0, 0, 0, 0}, {0, 1, 0, 0}}, {LOG_WARN, {1, 0, 0, 0}, {1, 0, 1, 0}},
        {LOG_STAT, {1, 1, 1, 1}, {1, 1, 1, 1}}, {0, {0, 1, 0, 1}, {0, 1, 0, 1}},
        {7, {0, 0, 0, 0}, {0, 0, 0, 0}},        {LOG_CLEAR, {1, 1, 1, 1}, {0, 0, 0, 0}},
    };
    // The indicators are set to the row's before state first, so each row is independent of the
    // ones run earlier.
    for (const LedCase &c : cases) {
        SCOPED_TRACE(c.level);
        const int leds[] = {HIST_LED_DONE, HIST_LED_INFO, HIST_LED_WARN, HIST_LED_ERR};
        for (int i = 0; i < 4; ++i)
            SetCtrlVal(historyHandle, leds[i], c.before[i]);
        SendStat(c.level, "x", 0, 0);
        EXPECT_EQ(Leds(), c.after);
    }
}

TEST_F(HistBuf, ClearWithoutTextAddsNoLineAndStopsBlinking) {
    // The last argument 1 asks for blinking, which sets the bit for the level in BLINK_REG.
    SendStat(LOG_WARN, "w", 0, 1);
    EXPECT_EQ(BLINK_REG, 1u << LOG_WARN);
    SetLeds(1);
    int before = Count();
    // LOG_CLEAR with empty text adds no line, but it still turns the indicators off and empties
    // BLINK_REG.
    SendStat(LOG_CLEAR, "", 0, 1);
    EXPECT_EQ(Count(), before);
    EXPECT_EQ(Leds(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(BLINK_REG, 0u);
}

TEST_F(HistBuf, ListSettlesAt1001Lines) {
    Fill(1000);
    SendStat(LOG_STAT, "a", 0, 0);
    EXPECT_EQ(Count(), 1001);
    EXPECT_EQ(Label(0), "line 0");
    SendStat(LOG_STAT, "b", 0, 0);
    EXPECT_EQ(Count(), 1001);
    EXPECT_EQ(Label(0), "line 1");
    EXPECT_EQ(histLineCount, 1001u);
    // A clear without text still trims.
    SendStat(LOG_CLEAR, "", 0, 0);
    EXPECT_EQ(Count(), 1000);
    EXPECT_EQ(Label(0), "line 2");
}

TEST_F(HistBuf, NewestLineIsSelected) {
    Fill(30);
    SendStat(LOG_INFO, "newest", 0, 0);
    int index = -1;
    GetCtrlIndex(historyHandle, HIST_LIST, &index);
    EXPECT_EQ(index, 30);
}

// Two blinking sends set the ERR and INFO bits of BLINK_REG and light those two indicators. Each
// EVENT_TIMER_TICK flips only the blinking ones: the first tick turns them off and the second
// turns them on again.
TEST_F(HistBuf, TimerBlinksTheRequestedIndicators) {
    SendStat(LOG_ERR, "e", 0, 1);
    SendStat(LOG_INFO, "i", 0, 1);
    EXPECT_EQ(BLINK_REG, (1u << LOG_ERR) | (1u << LOG_INFO));
    EXPECT_EQ(Leds(), (std::vector<int>{0, 1, 0, 1}));
    StatusCenterTimer(historyHandle, HIST_TIMER, EVENT_TIMER_TICK, nullptr, 0, 0);
    EXPECT_EQ(Leds(), (std::vector<int>{0, 0, 0, 0}));
    StatusCenterTimer(historyHandle, HIST_TIMER, EVENT_TIMER_TICK, nullptr, 0, 0);
    EXPECT_EQ(Leds(), (std::vector<int>{0, 1, 0, 1}));
    // Other events change nothing.
    StatusCenterTimer(historyHandle, HIST_TIMER, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_EQ(Leds(), (std::vector<int>{0, 1, 0, 1}));
}

// With no hist.dat, the load returns 0, leaves the list empty, creates an empty hist.dat and keeps
// the timer disabled.
TEST_F(HistBuf, StartWithoutFileCreatesAnEmptyLog) {
    EXPECT_EQ(InitHistoryViewer(1, 0), 0);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(access(Path("hist.dat").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile("hist.dat"), "");
    int enabled = -1;
    GetCtrlAttribute(historyHandle, HIST_TIMER, ATTR_ENABLED, &enabled);
    EXPECT_EQ(enabled, 0);
}

// With no panel, the load returns 1 and reads nothing. The handle is then restored so Count can
// check that the real panel is still empty.
TEST_F(HistBuf, NoPanelNoLoad) {
    WriteFile("hist.dat", "old\n");
    int panel = historyHandle;
    historyHandle = 0;
    EXPECT_EQ(InitHistoryViewer(1, 0), 1);
    historyHandle = panel;
    EXPECT_EQ(Count(), 0);
}

// A directory at the hist.dat path makes the load return 2. histSaveOnClose still takes the first
// argument, 1, and a single WARN line names the cause.
TEST_F(HistBuf, UnreadableFileStartsWithAWarningAndKeepsTheFlags) {
    ASSERT_EQ(mkdir(Path("hist.dat").c_str(), 0755), 0);
    EXPECT_EQ(InitHistoryViewer(1, 0), 2);
    EXPECT_EQ(histSaveOnClose, 1);
    ASSERT_EQ(Count(), 1);
    EXPECT_NE(Label(0).find("WARN: The event log hist.dat could not be read (it is not a regular "
                            "file); it is left as it is."),
              std::string::npos)
        << Label(0);
}

// Lines already in the list stay above the loaded ones. File lines are taken as they are, an empty
// line included, and a 150-character line is cut to 100. The count is 1 earlier line plus 3 loaded
// lines, which gives 4.
TEST_F(HistBuf, ReloadKeepsLinesAndColoursAndCutsAt100Characters) {
    std::string red = "1/5 09:07 " + kEsc + "fgFF0000ERR : Port gone";
    std::string longLine(150, 'L');
    WriteFile("hist.dat", red + "\n\n" + longLine + "\n");
    SendStat(LOG_WARN, "before load", 0, 0);
    EXPECT_EQ(InitHistoryViewer(1, 0), 0);
    ASSERT_EQ(Count(), 4);
    EXPECT_EQ(histLineCount, 4u);
    EXPECT_NE(Label(0).find("before load"), std::string::npos); // earlier lines stay on top
    EXPECT_EQ(Label(1), red);
    EXPECT_EQ(Label(2), "");
    EXPECT_EQ(Label(3), std::string(100, 'L'));
    // A loaded label with an escape is shown in its colour, the same way as a newly logged line.
    EXPECT_EQ(TestListItemText(historyHandle, HIST_LIST, 1), "1/5 09:07 ERR : Port gone");
    EXPECT_EQ(TestListItemColor(historyHandle, HIST_LIST, 1), 0xFF0000u);
}

// On close, every line, the loaded "old line" included, is written with a newline after each to
// hist.dat in the directory current at load time, and historyHandle is set to 0.
TEST_F(HistBuf, CloseWritesEveryLineToTheStartDirectory) {
    WriteFile("hist.dat", "old line\n");
    ASSERT_EQ(InitHistoryViewer(1, 0), 0);
    SendStat(LOG_STAT, "Program started!", 0, 0);
    SendStat(LOG_ERR, "lost", 255, 0);
    // A later change of directory does not move the log.
    ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(chdir(Path("elsewhere").c_str()), 0);
    CloseHistory();
    EXPECT_EQ(historyHandle, 0);
    EXPECT_EQ(ReadFile("hist.dat"), "old line\n12/14 09:07 " + kEsc +
                                        "fgFFFFFFSTAT: Program started!\n12/14 09:07 " + kEsc +
                                        "fgFF0000ERR : lostFF\n");
    EXPECT_EQ(access(Path("elsewhere/hist.dat").c_str(), F_OK), -1);
    // Nothing is logged after the close.
    SendStat(LOG_STAT, "after", 0, 0);
}

// With the first argument 0, close removes hist.dat instead of writing it.
TEST_F(HistBuf, CloseWithoutSaveDeletesTheFile) {
    WriteFile("hist.dat", "old line\n");
    ASSERT_EQ(InitHistoryViewer(0, 0), 0);
    CloseHistory();
    EXPECT_EQ(access(Path("hist.dat").c_str(), F_OK), -1);
}

// Three bad files are tried: 4096 generated bytes, lines with NUL bytes, and very long lines. For
// each one, the list is emptied, the load must return 0, no label may exceed 100 characters, and
// logging must still work afterwards.
TEST_F(HistBuf, BadFilesLoadWithoutHarm) {
    std::string binary;
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>((i * 37 + 11) % 256);
    std::string nuls = std::string("ab\0cd\n\0\0\0\n", 10) + "after\n";
    // The 'y' line has no final newline, so a last line without one must still load.
    std::string longLines = std::string(100000, 'x') + "\n" + std::string(250, 'y');
    for (const std::string &content : {binary, nuls, longLines}) {
        WriteFile("hist.dat", content);
        ClearListCtrl(historyHandle, HIST_LIST);
        EXPECT_EQ(InitHistoryViewer(1, 0), 0);
        for (int i = 0; i < Count(); ++i)
            EXPECT_LE(Label(i).size(), 100u);
        SendStat(LOG_INFO, "still logging", 0, 0);
    }
    // The last file: two long lines, cut to 100 characters each.
    EXPECT_EQ(Label(0), std::string(100, 'x'));
    EXPECT_EQ(Label(1), std::string(100, 'y'));
}

// All 100000 lines load, because the 1001-line trim only drops one line per send and never cuts a
// loaded log down. One more send drops the first line and keeps the count at 100000.
TEST_F(HistBuf, HundredThousandLinesLoadWholeAndStayAtThatLength) {
    std::string content;
    for (int i = 0; i < 100000; ++i)
        content += "12/14 09:07 " + kEsc + "fgFFFFFFSTAT: line " + std::to_string(i) + "\n";
    WriteFile("hist.dat", content);
    EXPECT_EQ(InitHistoryViewer(1, 0), 0);
    EXPECT_EQ(Count(), 100000);
    SendStat(LOG_STAT, "one more", 0, 0);
    EXPECT_EQ(Count(), 100000);
    EXPECT_NE(Label(0).find("line 1"), std::string::npos);
    CloseHistory();
    // The saved file is the content without its first line (content.find('\n') + 1 bytes long),
    // plus the new "one more" line.
    EXPECT_EQ(ReadFile("hist.dat").size(),
              content.size() - content.find('\n') - 1 +
                  std::string("12/14 09:07 " + kEsc + "fgFFFFFFSTAT: one more\n").size());
}

// Files in the per-user data folder that a failed save wrote to.
std::vector<std::string> FallbackFiles(const std::string &folder) {
    std::vector<std::string> names;
    // rfind at position 0 tests for the "hist-" prefix. A folder that does not exist gives an
    // empty list.
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("hist-", 0) == 0)
                names.push_back(folder + "/" + e->d_name);
        closedir(d);
    }
    return names;
}

// hist.dat in the way of the save: the run's log goes to a file of its own
// in the per-user data folder, and the user is told where.
struct InTheWay {
    // Used as the suffix of each instantiated test's name.
    const char *name;
    // Creates the obstacle at the hist.dat path. Return values are ignored.
    void (*makeHistDat)(const std::string &path);
};
// A directory, a named pipe, and a symlink to /dev/full, on which writes fail for lack of space.
const InTheWay kInTheWay[] = {
    {"Folder", [](const std::string &p) { mkdir(p.c_str(), 0755); }},
    {"NamedPipe", [](const std::string &p) { mkfifo(p.c_str(), 0644); }},
    {"AlwaysFullDevice", [](const std::string &p) { symlink("/dev/full", p.c_str()); }},
};

class HistBufInTheWay : public HistBuf, public ::testing::WithParamInterface<InTheWay> {};

TEST_P(HistBufInTheWay, TheLogGoesToTheDataFolderAndTheUserIsTold) {
    // Without a data folder inside the test directory, the fallback would go to the real per-user
    // one. XDG_DATA_HOME moves it there.
    GetParam().makeHistDat(Path("hist.dat"));
    setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    // A pipe must not block the start; it counts as a log that could not be read.
    EXPECT_EQ(InitHistoryViewer(1, 0), 2);
    SendStat(LOG_STAT, "Program started!", 0, 0);
    // Popups raised during load are cleared, so the single popup expected comes from the close.
    TestClearPopups();
    CloseHistory();

    const std::vector<std::string> saved = FallbackFiles(Path("data/Torva/KV520"));
    ASSERT_EQ(saved.size(), 1u);
    // The file name comes from the fixed clock: 2024-12-14, 09:07:00.
    EXPECT_EQ(saved[0], Path("data/Torva/KV520/hist-2024-12-14-090700.dat"));
    const std::string content = ReadFile("data/Torva/KV520/hist-2024-12-14-090700.dat");
    EXPECT_NE(content.find("WARN: The event log hist.dat could not be read"), std::string::npos);
    EXPECT_NE(content.find("STAT: Program started!"), std::string::npos);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Warning");
    EXPECT_NE(TestPopups()[0].text.find("It was saved to " + saved[0] + " instead."),
              std::string::npos)
        << TestPopups()[0].text;
    struct stat st;
    // lstat looks at the symlink itself instead of /dev/full. The obstacle must still be there and
    // must not be a regular file.
    ASSERT_EQ(lstat(Path("hist.dat").c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "hist.dat was replaced";
}

// Gives each case its own test name, for example ".../Folder".
INSTANTIATE_TEST_SUITE_P(Cases, HistBufInTheWay, ::testing::ValuesIn(kInTheWay),
                         [](const ::testing::TestParamInfo<InTheWay> &i) { return i.param.name; });

// A save that fails half-way (here: a file-size limit, as a full disk) leaves
// the earlier hist.dat whole; with no other place for it, this run's lines
// are named on the error output and the user is told.
TEST_F(HistBuf, ASaveThatFailsHalfWayKeepsTheOldLogWhole) {
    std::string old;
    // Forty old lines fill hist.dat before the load. Their size sets the file-size limit below.
    for (int i = 0; i < 40; ++i)
        old += "12/13 10:00 " + kEsc + "fgFFFFFFSTAT: earlier line " + std::to_string(i) + "\n";
    WriteFile("hist.dat", old);
    setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    ASSERT_EQ(InitHistoryViewer(1, 0), 0);
    for (int i = 0; i < 40; ++i)
        SendStat(LOG_INFO, "this run", i + 1, 0);
    TestClearPopups();
    // With SIGXFSZ ignored, going past the limit makes the write fail with an error instead of
    // ending the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    // The limit is the old size plus 100 bytes, so writing the old lines plus 40 new ones fails
    // partway through.
    limit.rlim_cur = old.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    testing::internal::CaptureStderr();
    CloseHistory();
    const std::string err = testing::internal::GetCapturedStderr();
    // The limit is restored before the files are read back.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    // The old hist.dat must be byte for byte what it was before the failed save.
    EXPECT_EQ(ReadFile("hist.dat"), old);
    // No temporary file is left beside it.
    std::vector<std::string> left;
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).find("hist.dat.") != std::string::npos)
                left.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left[0];
    EXPECT_NE(err.find("nor in the per-user data folder"), std::string::npos) << err;
    EXPECT_NE(err.find("INFO: this run28"), std::string::npos) << err; // code 40 in hex
    // The dump on the error output holds this run's lines and none of the loaded ones.
    EXPECT_EQ(err.find("earlier line"), std::string::npos) << "only this run's lines";
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Warning");
    EXPECT_NE(TestPopups()[0].text.find("Disk is full"), std::string::npos) << TestPopups()[0].text;
}
} // namespace
