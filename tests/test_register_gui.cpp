// The configurator and the site register: identifications and Program
// recorded, and the question before a Program that the register names a
// conflict for, with the frames on the wire.
#include "unitenv.h"

#include "app/dialogs.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "proc.h"

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

namespace {

using Frames = std::vector<std::string>;

class RegisterGui : public UnitEnv {
  protected:
    void SetUp() override {
        UnitEnv::SetUp();
        comMgr.linkReady = 0;
        unsetenv("KV520_REGISTER");
        if (!HoldWindow())
            SiteRegisterWindowShown();
    }
    void TearDown() override {
        unsetenv("KV520_REGISTER");
        UnitEnv::TearDown();
    }
    // Tests of start-up show the window themselves.
    virtual bool HoldWindow() const { return false; }
    // Puts another unit on the cable and reads it.
    void Swap(const SimConfig &config) {
        StopSimulatedUnit(sim_, comMgr.comPort);
        comMgr.linkReady = 0;
        StartUnit(config);
        ReadOk();
    }
    // Receiver 5 on 915 MHz and transmitter 21 sending to it, as read.
    void MakeSite() {
        SimConfig rx = SimReceiver();
        rx.sid = 5;
        rx.chn = 187;
        StartUnit(rx);
        ReadOk();
        SimConfig tx = SimTransmitter();
        tx.sid = 21;
        tx.did = 5;
        Swap(tx);
    }
    std::string Ctl(const std::vector<std::string> &args) {
        Proc p;
        std::vector<std::string> argv = {BinDir() + "/kv520ctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(p.Start(argv));
        EXPECT_TRUE(p.Wait(60000));
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        return p.out;
    }
};

std::string PanelText(int panel, int control) {
    char text[256] = "";
    EXPECT_GE(GetCtrlVal(panel, control, text), 0);
    return text;
}

SimConfig Fresh(void) {
    SimConfig tx = SimTransmitter();
    tx.sid = 1;
    tx.did = 0;
    return tx;
}

struct GuiCase {
    const char *name;
    bool receiver;
    int sid, did, channelIndex; // -1: leave as read
    int answer;                 // to the question, when one comes
    const char *question;       // part of its text; "" for no question
    Frames frames;
};

TEST_F(RegisterGui, ProgramAsksWhenTheRegisterNamesAConflict) {
    MakeSite();
    const GuiCase cases[] = {
        {"duplicate source ID, No",
         false,
         21,
         5,
         -1,
         0,
         "Source ID 21 is held by another transmitter:\nTransmitter 21 (sending to 5, on "
         "915.038452 MHz, last seen ",
         {}},
        {"receiver on another channel, No",
         false,
         30,
         5,
         2,
         0,
         "Destination ID 5 is a receiver on another channel:\nReceiver 5 (on 915.038452 MHz",
         {}},
        {"receiver's channel changed, No",
         true,
         -1,
         -1,
         2,
         0,
         "Transmitter 21 (sending to 5, on 915.038452 MHz",
         {}},
        {"duplicate source ID, Yes",
         false,
         21,
         5,
         -1,
         1,
         "Source ID 21 is held",
         {"si21", "di5", "tx30", "ch187"}},
        {"no conflict", false, 31, 5, -1, 0, "", {"si31", "di5", "tx30", "ch187"}},
        {"unknown receiver: no question",
         false,
         32,
         9,
         -1,
         0,
         "",
         {"si32", "di9", "tx30", "ch187"}},
    };
    for (const GuiCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig unit = Fresh();
        if (c.receiver) {
            unit = SimReceiver();
            unit.sid = 5;
            unit.chn = 187;
        }
        Swap(unit);
        if (c.sid >= 0) {
            ASSERT_EQ(TestCommitValue(mainPanel, MAIN_SOURCE_ID, c.sid), 0);
        }
        if (c.did >= 0) {
            ASSERT_EQ(TestCommitValue(mainPanel, MAIN_DEST_ID, c.did), 0);
        }
        if (c.channelIndex >= 0) {
            ASSERT_EQ(TestSelectRingIndex(mainPanel, MAIN_FREQUENCY, c.channelIndex), 0);
        }
        if (c.question[0])
            TestQueuePopupAnswer(c.answer);
        Click("MAIN_PROGRAM");
        EXPECT_EQ(SimFrames(sim_), c.frames);
        if (c.question[0]) {
            ASSERT_EQ(TestPopups().size(), 1u) << PopupList();
            const PopupRecord &p = TestPopups()[0];
            EXPECT_EQ(p.kind, "confirm");
            EXPECT_EQ(p.title, "Site register");
            EXPECT_EQ(p.defaultButton, "No");
            EXPECT_NE(p.text.find(c.question), std::string::npos) << p.text;
            EXPECT_NE(p.text.find("Do you want to program the unit anyway?"), std::string::npos);
        } else {
            EXPECT_EQ(PopupList(), "");
        }
        TestClearPopups();
    }
    // The note stands in the status bar.
    EXPECT_NE(TextVal(MAIN_STATUS).find("Destination ID 9 names no receiver in the site register."),
              std::string::npos)
        << TextVal(MAIN_STATUS);
}

TEST_F(RegisterGui, ReadAndProgramAreRecordedAndKv520ctlSeesThem) {
    StartUnit(Fresh());
    ReadOk();
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_SOURCE_ID, 44), 0);
    Click("MAIN_PROGRAM");
    ASSERT_EQ(SimFrames(sim_), (Frames{"si44", "di0", "tx30", "ch187"}));
    // kv520ctl reads the same file while the configurator has it open.
    std::string history = Ctl({"register", "history", "44"});
    std::istringstream lines(history);
    std::string header, first, second;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_NE(first.find(",identify,kv520,"), std::string::npos) << history;
    EXPECT_NE(second.find(",program,kv520,"), std::string::npos) << history;
    EXPECT_NE(second.find(",transmitter,900,44,0,187,60,1,0,187,60,"), std::string::npos)
        << history;
}

TEST_F(RegisterGui, TheRegisterWindowListsFiltersSortsAndExports) {
    MakeSite();
    // A second transmitter 21, programmed against the question's advice.
    Swap(Fresh());
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_SOURCE_ID, 21), 0);
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_DEST_ID, 5), 0);
    TestQueuePopupAnswer(1);
    Click("MAIN_PROGRAM");
    TestClearPopups();

    Click("MAIN_REGISTER");
    int reg = RegisterWindow();
    ASSERT_GT(reg, 0);
    EXPECT_TRUE(TestPanelShown(reg));
    auto rows = [reg] {
        std::vector<std::string> out;
        int n = 0;
        GetNumListItems(reg, REG_LIST, &n);
        for (int i = 0; i < n; ++i)
            out.push_back(TestListItemText(reg, REG_LIST, i));
        return out;
    };
    std::vector<std::string> all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(PanelText(reg, REG_COUNT), "3 of 3 units");
    // Transmitters first by source ID; the two 21s are marked and red.
    EXPECT_EQ(all[0].compare(0, 49, "CONFLICT  transmitter SID  21  DID 5   915.038452"), 0)
        << all[0];
    EXPECT_EQ(all[1].compare(0, 31, "CONFLICT  transmitter SID  21  "), 0) << all[1];
    EXPECT_EQ(all[2].compare(0, 30, "          receiver    SID   5 "), 0) << all[2];
    EXPECT_EQ(TestListItemColor(reg, REG_LIST, 0), 0xD32F2Fu);
    EXPECT_NE(TestListItemColor(reg, REG_LIST, 2), 0xD32F2Fu);

    ASSERT_EQ(TestSelectRingIndex(reg, REG_SORT, 3), 0); // last seen, newest first
    all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[0].find(", changed "), std::string::npos) << all[0];
    EXPECT_NE(all[0].find(" by root@"), std::string::npos) << all[0];

    // The newest unit's history: found with the factory ID, then programmed.
    // The user moves up to the first row.
    ASSERT_EQ(SetCtrlIndex(reg, REG_LIST, 1), 0);
    ASSERT_EQ(TestKeyPress(reg, REG_LIST, VAL_UP_ARROW_VKEY), 0);
    int n = 0;
    GetNumListItems(reg, REG_HISTORY, &n);
    ASSERT_EQ(n, 2);
    EXPECT_NE(TestListItemText(reg, REG_HISTORY, 0).find("  identify  "), std::string::npos);
    EXPECT_NE(TestListItemText(reg, REG_HISTORY, 1).find("  program SID 1->21 DID 0->5"),
              std::string::npos)
        << TestListItemText(reg, REG_HISTORY, 1);

    TestQueuePopupAnswer(1, Path("units.csv"));
    ASSERT_EQ(TestClick(reg, TestCtrlId("REG_EXPORT")), 0);
    ASSERT_EQ(TestPopups().size(), 2u) << PopupList();
    EXPECT_EQ(TestPopups()[1].text, "3 units written to " + Path("units.csv") + ".");
    std::string csv = ReadFile("units.csv");
    EXPECT_EQ(csv.compare(0, 30, "type,band,source_id,destinatio"), 0) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;

    ASSERT_EQ(TestCommitValue(reg, REG_FILTER, "Receiver"), 0);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(PanelText(reg, REG_COUNT), "1 of 3 units");

    ASSERT_EQ(TestClick(reg, TestCtrlId("REG_CLOSE")), 0);
    EXPECT_EQ(RegisterWindow(), 0);
}

class RegisterStartup : public RegisterGui {
  protected:
    bool HoldWindow() const override { return true; }
};

TEST_F(RegisterStartup, IdentificationWaitsForTheWindowAndAnAbsentServerForNobody) {
    // A shared register whose server is not there; records wait in the outbox.
    std::string socketFolder;
    for (char c : Path("nosuchserver"))
        socketFolder += c == '/' ? std::string("%2F") : std::string(1, c);
    setenv("KV520_REGISTER", ("postgresql://" + socketFolder + "/kv520").c_str(), 1);
    StartUnit(Fresh());
    ReadOk();
    struct stat st;
    std::string file = Path("data/Torva/KV520/register.db");
    EXPECT_NE(stat(file.c_str(), &st), 0) << "the register was opened before the window showed";
    SiteRegisterWindowShown();
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_NE(TextVal(MAIN_STATUS).find("1 record waits for the shared register"),
              std::string::npos)
        << TextVal(MAIN_STATUS);
    // Program goes on without the check; the record waits too.
    Click("MAIN_PROGRAM");
    EXPECT_EQ(PopupList(), "");
    EXPECT_EQ(SimFrames(sim_), (Frames{"si1", "di0", "tx30", "ch187"}));
    EXPECT_NE(TextVal(MAIN_STATUS).find("2 records wait for the shared register"),
              std::string::npos)
        << TextVal(MAIN_STATUS);
    EXPECT_NE(TextVal(MAIN_STATUS).find("The site register could not be checked."),
              std::string::npos)
        << TextVal(MAIN_STATUS);
}

} // namespace
