// Parameter programming: the Program button, the parameter controls and the
// broadcast confirmation, against a simulated unit on a pty.
#include "unitenv.h"

#include "app/unit.h"

#include <QTimer>

#include <algorithm>
#include <random>

namespace {

// The single warning shown when programming stops early, as opposed to the per-step warnings
// below.
const char kProgramWarning[] = "Could not save some or all of the parameters.";
const char kBroadcastQuestion[] =
    "When you select this option, the signal will be received by all of the receivers that\n"
    "are within range, including those that are already connected to their own transmitter,\n"
    "and may cause recorded data to be inconsistent. Do you want to proceed?";
// Kept in frame order si, di, tx, ch, so kMissingAcks can index it and RandomRepliesFromTheUnit
// can search it.
const char *const kStepWarnings[] = {
    "Source ID may have not been programmed.", "Destination ID may have not been programmed.",
    "TX interval may have not been programmed.", "RF frequency may have not been programmed."};

using Frames = std::vector<std::string>;

// Clears the popup hook at both ends of each test, so a hook such as RecordBusy left behind by a
// failing test never runs in the next one.
class ProgramTest : public UnitEnv {
  protected:
    void SetUp() override {
        UnitEnv::SetUp();
        TestSetPopupHook(nullptr);
    }
    void TearDown() override {
        TestSetPopupHook(nullptr);
        UnitEnv::TearDown();
    }
};

// Comparing the whole frame vector checks both the order and the count, with the channel sent
// last. Taking the log length before the click shows that a clean program run adds no lines.
TEST_F(ProgramTest, TransmitterGetsAllFourChannelLast) {
    StartUnit(SimTransmitter());
    ReadOk();
    size_t logLines = LogLines().size();
    Click("MAIN_PROGRAM");
    EXPECT_EQ(PopupList(), "");
    EXPECT_EQ(SimFrames(sim_), (Frames{"si12", "di5", "tx30", "ch187"}));
    ExpectState(kTransmitterReady);
    EXPECT_EQ(LogLines().size(), logLines) << "success is not logged";
}

// TestCommitValue goes through the commit path that updates comMgr. Ring index 2 gives channel
// 207.
TEST_F(ProgramTest, CommittedEditsAreSent) {
    StartUnit(SimTransmitter());
    ReadOk();
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_SOURCE_ID, 40.0), 0);
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_DEST_ID, 7.0), 0);
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_TX_INTERVAL, 61.0), 0);
    ASSERT_EQ(TestSelectRingIndex(mainPanel, MAIN_FREQUENCY, 2), 0);
    EXPECT_EQ(comMgr.sourceId, 40);
    EXPECT_EQ(comMgr.destId, 7);
    // comMgr keeps 61 as entered. Only the frame halves it, and 61 becomes 30 with the remainder
    // dropped.
    EXPECT_EQ(comMgr.txInterval, 61);
    EXPECT_EQ(comMgr.channel, 207);
    Click("MAIN_PROGRAM");
    EXPECT_EQ(PopupList(), "");
    // The frame carries half the interval.
    EXPECT_EQ(SimFrames(sim_), (Frames{"si40", "di7", "tx30", "ch207"}));
}

// SetCtrlVal changes only the control. Program sends from comMgr, so the unit still gets the 12 it
// reported.
TEST_F(ProgramTest, ValueSetWithoutCommitIsNotSent) {
    StartUnit(SimTransmitter());
    ReadOk();
    SetCtrlVal(mainPanel, MAIN_SOURCE_ID, 40);
    Click("MAIN_PROGRAM");
    EXPECT_EQ(comMgr.sourceId, 12);
    EXPECT_EQ(SimFrames(sim_).at(0), "si12");
}

TEST_F(ProgramTest, ReceiverGetsOnlyTheChannel) {
    StartUnit(SimReceiver());
    ReadOk();
    ASSERT_EQ(comMgr.isReceiver, 1);
    ASSERT_EQ(TestSelectRingIndex(mainPanel, MAIN_FREQUENCY, 0), 0);
    int first = 0;
    // The channel for index 0 is read from the ring itself instead of being hard-coded, so the
    // test follows whatever list the ring holds.
    GetValueFromIndex(mainPanel, MAIN_FREQUENCY, 0, &first);
    Click("MAIN_PROGRAM");
    EXPECT_EQ(PopupList(), "");
    EXPECT_EQ(SimFrames(sim_), Frames{"ch" + std::to_string(first)});
    ExpectState(kReceiverReady);
}

// Acknowledgements are matched without regard to letter case. The channel step is answered with
// the "resetting" word, not "ok".
TEST_F(ProgramTest, AcknowledgementsInAnyCase) {
    StartUnit(SimTransmitter());
    ReadOk();
    SimSetReply(sim_, "si", "%OK\r");
    SimSetReply(sim_, "di", "%Ok\r");
    SimSetReply(sim_, "tx", "%oK\r");
    SimSetReply(sim_, "ch", "%ReSeTtInG\r");
    Click("MAIN_PROGRAM");
    EXPECT_EQ(PopupList(), "");
    EXPECT_EQ(SimFrames(sim_).size(), 4u);
    ExpectState(kTransmitterReady);
}

struct MissingAck {
    const char *word;
    std::string reply;
    const char *warning;
};

// For "ch" a plain "%ok" counts as a missing acknowledgement: that step accepts only the resetting
// reply shown in AcknowledgementsInAnyCase.
const MissingAck kMissingAcks[] = {
    {"si", "%no\r", kStepWarnings[0]},
    {"di", "%" + std::string(49, 'x') + "ok\r", kStepWarnings[1]}, // ack past 50 characters
    {"tx", "%_err\r", kStepWarnings[2]},
    {"ch", "%ok\r", kStepWarnings[3]},
};

// Warnings recorded with the enablement seen while each was up.
std::vector<bool> busyDuringPopup;
// Runs through the popup hook while each popup is open. A dimmed Read button means the exchange
// still held the controls at that moment.
void RecordBusy(const PopupRecord &) {
    int dimmed = 0;
    GetCtrlAttribute(mainPanel, MAIN_READ, ATTR_DIMMED, &dimmed);
    busyDuringPopup.push_back(dimmed == 1);
}

// One unit serves all four cases. Each case reads again, breaks one step's reply and expects
// exactly one unlogged warning, yet all four frames are still sent and the ready state comes back.
TEST_F(ProgramTest, MissingAcknowledgementWarnsAndGoesOn) {
    StartUnit(SimTransmitter());
    for (const MissingAck &c : kMissingAcks) {
        SCOPED_TRACE(c.word);
        ReadOk();
        SimSetReply(sim_, c.word, c.reply);
        busyDuringPopup.clear();
        TestSetPopupHook(RecordBusy);
        Click("MAIN_PROGRAM");
        TestSetPopupHook(nullptr);
        ASSERT_EQ(TestPopups().size(), 1u) << PopupList();
        EXPECT_EQ(TestPopups()[0].title, "Warning");
        EXPECT_EQ(TestPopups()[0].text, c.warning);
        // Exactly one popup, and it appeared while Read was dimmed. So the step warning is shown
        // during the exchange, before the controls are given back.
        EXPECT_EQ(busyDuringPopup, std::vector<bool>{true});
        EXPECT_EQ(LogCount(c.warning), 0) << "step warnings are not logged";
        EXPECT_EQ(SimFrames(sim_).size(), 4u);
        ExpectState(kTransmitterReady);
        // Empties this word's reply, so the next case fails only on its own step.
        SimSetReply(sim_, c.word, "");
        TestClearPopups();
    }
}

TEST_F(ProgramTest, SilenceAfterTheDestinationIdEndsProgramming) {
    StartUnit(SimTransmitter());
    ReadOk();
    // Silence the unit once the source ID has gone out: the serial write
    // runs pending events before the destination ID is written.
    SimConfig silent = SimTransmitter();
    silent.silent = true;
    bool silenced = false;
    QTimer timer;
    timer.setInterval(0);
    // With interval 0 the timer fires whenever the write lets events run. The silenced flag makes
    // the switch only once.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        Frames frames = SimFrames(sim_);
        if (!silenced && std::find(frames.begin(), frames.end(), "si12") != frames.end()) {
            SimConfigure(sim_, silent);
            silenced = true;
        }
    });
    timer.start();
    Click("MAIN_PROGRAM");
    timer.stop();
    ASSERT_TRUE(silenced);
    // di5 still goes out but gets no answer, so tx and ch are never sent. The single warning is
    // logged once with the WARN: prefix, and the unit counts as gone.
    EXPECT_EQ(SimFrames(sim_), (Frames{"si12", "di5"}));
    ASSERT_EQ(TestPopups().size(), 1u) << PopupList();
    EXPECT_EQ(TestPopups()[0].title, "Warning");
    EXPECT_EQ(TestPopups()[0].text, kProgramWarning);
    EXPECT_EQ(LogCount(std::string("WARN: ") + kProgramWarning), 1);
    ExpectState(kNoUnit);
}

TEST_F(ProgramTest, BroadcastNeedsConfirmation) {
    StartUnit(SimTransmitter());
    ReadOk();
    ASSERT_EQ(comMgr.destId, 5);

    // Declined: the old ID comes back.
    TestQueuePopupAnswer(0);
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_DEST_ID, 0.0), 0);
    ASSERT_EQ(TestPopups().size(), 1u) << PopupList();
    EXPECT_EQ(TestPopups()[0].kind, "confirm");
    EXPECT_EQ(TestPopups()[0].title, "Warning");
    EXPECT_EQ(TestPopups()[0].text, kBroadcastQuestion);
    EXPECT_EQ(comMgr.destId, 5);
    EXPECT_EQ(IntVal(MAIN_DEST_ID), 5);

    // Accepted: 0 is kept and sent.
    TestClearPopups();
    TestQueuePopupAnswer(1);
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_DEST_ID, 0.0), 0);
    EXPECT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(comMgr.destId, 0);
    EXPECT_EQ(IntVal(MAIN_DEST_ID), 0);
    TestClearPopups();
    Click("MAIN_PROGRAM");
    // Index 1 is the destination frame, so the accepted broadcast ID 0 actually reaches the unit.
    EXPECT_EQ(SimFrames(sim_).at(1), "di0");

    // From 0 to another ID: no question.
    TestClearPopups();
    ASSERT_EQ(TestCommitValue(mainPanel, MAIN_DEST_ID, 5.0), 0);
    EXPECT_EQ(PopupList(), "");
    EXPECT_EQ(comMgr.destId, 5);
}

TEST_F(ProgramTest, UnitUnpluggedBeforeProgram) {
    StartUnit(SimTransmitter());
    ReadOk();
    SimDisconnect(sim_);
    Click("MAIN_PROGRAM");
    // The first popup is the link's Error and the last is the program warning. Exactly two means
    // no later step tried the dead port.
    ASSERT_GE(TestPopups().size(), 2u) << PopupList();
    EXPECT_EQ(TestPopups().front().title, "Error");
    EXPECT_EQ(TestPopups().back().title, "Warning");
    EXPECT_EQ(TestPopups().back().text, kProgramWarning);
    // The link's error, once: nothing more is tried on a port that is gone.
    EXPECT_EQ(TestPopups().size(), 2u) << PopupList();
    ExpectState(kNoUnit);
}

TEST_F(ProgramTest, UnitUnpluggedDuringProgram) {
    StartUnit(SimTransmitter());
    ReadOk();
    SimConfig config = SimTransmitter();
    // SimBytesSent counts what the unit has sent so far. Adding 4 covers '%', 'o', 'k' and CR, so
    // the line drops just after the source ID is acknowledged and ch187 is never written.
    config.disconnectAfter = SimBytesSent(sim_) + 4; // after the source ID's "%ok" CR
    SimConfigure(sim_, config);
    Click("MAIN_PROGRAM");
    ASSERT_GE(TestPopups().size(), 2u) << PopupList();
    EXPECT_EQ(TestPopups().front().title, "Error");
    EXPECT_EQ(TestPopups().back().title, "Warning");
    EXPECT_EQ(TestPopups().back().text, kProgramWarning);
    ExpectState(kNoUnit);
    Frames frames = SimFrames(sim_);
    EXPECT_EQ(std::find(frames.begin(), frames.end(), "ch187"), frames.end());
}

TEST_F(ProgramTest, RandomRepliesFromTheUnit) {
    StartUnit(SimTransmitter());
    ReadOk();
    // The fixed seed makes every round's replies repeat from run to run. The range 1..255 leaves
    // out NUL.
    std::mt19937 rng(61);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // 300 bytes with no NUL: the read ends at once with a full buffer.
        for (const char *word : {"si", "di", "tx", "ch"}) {
            std::string reply(kMsgRxSize, 'x');
            for (char &c : reply)
                c = static_cast<char>(byte(rng));
            SimSetReply(sim_, word, reply);
        }
        TestClearPopups();
        Click("MAIN_PROGRAM");
        // Every popup may only be a step warning, never the early-stop warning, and the ready
        // state must come back after each round.
        for (const PopupRecord &p : TestPopups()) {
            EXPECT_EQ(p.title, "Warning");
            EXPECT_NE(std::find(std::begin(kStepWarnings), std::end(kStepWarnings), p.text),
                      std::end(kStepWarnings))
                << p.text;
        }
        ExpectState(kTransmitterReady);
    }
}

} // namespace
