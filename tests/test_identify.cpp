// Unit identification: the Read button against a simulated unit on a pty,
// the identify reply's parsing, and what the user sees afterwards.
#include "unitenv.h"

#include "app/unit.h"

#include <QTimer>

#include <cstring>
#include <random>

namespace {

// The popup text expected when identification fails; the tests also count it in the log with the
// "WARN: " prefix.
const char kFindWarning[] = "Could not retrieve some or all of the parameters.";
const char kTxTitle[] = "KV520 Configurator - [Transmitter]";
const char kRxTitle[] = "KV520 Configurator - [Receiver]";

// The entries the frequency list must hold after a 900 MHz unit is read, each a shown text paired
// with the channel value that selects it. For example, CHN:187 selects "915.038452 MHz".
const std::vector<std::pair<std::string, int>> kBand900 = {
    {"910.039673 MHz", 167}, {"915.038452 MHz", 187}, {"920.037231 MHz", 207}};
// The 868 MHz entries, selected by channel values 1, 3 and 6.
const std::vector<std::pair<std::string, int>> kBand868 = {
    {"868.549805 MHz", 1}, {"869.049683 MHz", 3}, {"869.799500 MHz", 6}};

// Body with the source-ID tag starting at the given position: the other
// three fields first, then filler, one closing character and "SID:9;".
std::string SidAt(int position) {
    // This prefix is 20 characters long. SidAt(47) appends 26 'x', so '_' lands at index 46 and
    // "SID" starts at index 47. The cases use only 47 and 48.
    std::string body = "0DID:5;CHN:3;ITX:20;";
    body.append(position - 1 - body.size(), 'x');
    body += "_SID:9;";
    return body;
}

class IdentifyTest : public UnitEnv {
  protected:
    // The simulator frames its answer to the "vr" request as '%', the body, then CR. The Read
    // click sends that request and parses what comes back.
    void ReadWith(const std::string &body) {
        SimSetReply(sim_, "vr", "%" + body + "\r");
        Click("MAIN_READ");
    }
};

// One reply the parser must accept, with the firmware text, unit kind, band and field values that
// comMgr must hold afterwards.
struct GoodReply {
    const char *name;
    std::string body;
    std::string firmware;
    bool receiver;
    bool band900;
    int sid, did, chn, itx;
    bool showable; // values fit the panel's controls
};

// The cases expect the firmware text to be everything before the character that precedes the
// source-ID tag, with ';' turned into '.'. For example, "1TX;ITX:60;CHN:187;DID:5;SID:12;" gives
// "1TX.ITX:60.CHN:187.DID:5". Numbers are cut toward zero: " -3.7" gives -3 and " 42abc" gives 42.
// An empty value gives 0.
const GoodReply kGoodReplies[] = {
    {"transmitter 900 MHz", "1TX-KV520 FW 2.10;SID:12;DID:5;CHN:187;ITX:60;", "1TX-KV520 FW 2.10",
     false, true, 12, 5, 187, 60, true},
    {"mixed-case tags, transmitter 868 MHz", "0TX FW;sId:3;DiD:4;chn:6;Itx:20;", "0TX FW", false,
     false, 3, 4, 6, 20, true},
    {"receiver 900 MHz", "KV520R0 RX;SID:1;DID:2;CHN:207;ITX:30;", "KV520R0 RX", true, true, 1, 2,
     207, 30, true},
    {"receiver 868 MHz", "KV520R1 RX;SID:1;DID:2;CHN:3;ITX:30;", "KV520R1 RX", true, false, 1, 2, 3,
     30, true},
    {"receiver text too short for a band digit", "KV52;SID:1;DID:2;CHN:1;ITX:30;", "KV52", true,
     false, 1, 2, 1, 30, true},
    {"semicolons in the firmware text", "1TX;FW;2.10;SID:7;DID:8;CHN:167;ITX:10;", "1TX.FW.2.10",
     false, true, 7, 8, 167, 10, true},
    {"empty value", "1TX;SID:;DID:5;CHN:187;ITX:60;", "1TX", false, true, 0, 5, 187, 60, true},
    {"number syntax", "1TX;SID: 12.9;DID: -3.7;CHN:187;ITX: 42abc;", "1TX", false, true, 12, -3,
     187, 42, false},
    {"nineteen-character value", "1TX;SID:0000000000000000012;DID:5;CHN:187;ITX:60;", "1TX", false,
     true, 12, 5, 187, 60, true},
    {"fields in another order", "1TX;ITX:60;CHN:187;DID:5;SID:12;", "1TX.ITX:60.CHN:187.DID:5",
     false, true, 12, 5, 187, 60, true},
    {"source-ID tag at position 47", SidAt(47), "0DID:5.CHN:3.ITX:20." + std::string(26, 'x'),
     false, false, 9, 5, 3, 20, true},
    {"tag at the start: no firmware text", "SID:4;DID:5;CHN:1;ITX:2;", "", false, false, 4, 5, 1, 2,
     true},
};

// One simulated transmitter serves every case. Each read replaces what the previous case stored,
// so the case order does not matter.
TEST_F(IdentifyTest, RepliesAreTakenApart) {
    StartUnit(SimTransmitter());
    for (const GoodReply &c : kGoodReplies) {
        SCOPED_TRACE(c.name);
        TestClearPopups();
        // A successful identification must add no log lines, so the count is taken before the read
        // and compared afterwards.
        size_t logBefore = LogLines().size();
        ReadWith(c.body);
        EXPECT_EQ(PopupList(), "");
        EXPECT_EQ(LogLines().size(), logBefore) << "a successful identification logs nothing";
        EXPECT_STREQ(comMgr.firmwareInfo, c.firmware.c_str());
        EXPECT_EQ(comMgr.isReceiver, c.receiver ? 1 : 0);
        EXPECT_EQ(MainTitle(), c.receiver ? kRxTitle : kTxTitle);
        EXPECT_EQ(FrequencyList(), c.band900 ? kBand900 : kBand868);
        EXPECT_EQ(comMgr.sourceId, c.sid);
        EXPECT_EQ(comMgr.destId, c.did);
        EXPECT_EQ(comMgr.channel, c.chn);
        EXPECT_EQ(comMgr.txInterval, c.itx);
        // In the "number syntax" case the panel controls are not compared, because that case's
        // values do not fit them; only comMgr is checked.
        if (c.showable) {
            EXPECT_EQ(IntVal(MAIN_SOURCE_ID), c.sid);
            EXPECT_EQ(IntVal(MAIN_DEST_ID), c.did);
            EXPECT_EQ(IntVal(MAIN_FREQUENCY), c.chn);
            EXPECT_EQ(IntVal(MAIN_TX_INTERVAL), c.itx);
        }
        ExpectState(c.receiver ? kReceiverReady : kTransmitterReady);
    }
}

// The tag at index 47 leaves 46 characters before its closing '_'. That is the longest firmware
// text the good replies reach; position 48 is among the bad replies.
TEST_F(IdentifyTest, FirmwareTextIsAtMost46Characters) {
    StartUnit(SimTransmitter());
    ReadWith(SidAt(47));
    EXPECT_EQ(strlen(comMgr.firmwareInfo), 46u);
}

// CHN:5 is not in the 900 MHz list (167, 187, 207). comMgr keeps 5, but the control falls back to
// index 0, the first entry.
TEST_F(IdentifyTest, ChannelOutsideTheBandShowsTheFirstEntry) {
    StartUnit(SimTransmitter());
    ReadWith("1TX;SID:12;DID:5;CHN:5;ITX:60;");
    EXPECT_EQ(PopupList(), "");
    EXPECT_EQ(comMgr.channel, 5);
    int index = -1;
    GetCtrlIndex(mainPanel, MAIN_FREQUENCY, &index);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(TextVal(MAIN_FREQUENCY), "910.039673 MHz");
    ExpectState(kTransmitterReady);
}

// One reply the parser must reject, with what comMgr holds once the rejection is done.
struct BadReply {
    const char *name;
    std::string body;
    int sid, did, chn; // what comMgr holds afterwards
    bool listCleared;  // the reply failed before the band was known
};

// Each starts from a unit read as SID 12, DID 5, CHN 187, ITX 60.
const BadReply kBadReplies[] = {
    {"source-ID tag at position 48", SidAt(48), 12, 5, 187, true},
    {"no source-ID tag", "0TX;DID:22;CHN:3;ITX:7;", 12, 5, 187, true},
    {"interval field missing", "0TX;SID:21;DID:22;CHN:3;", 21, 22, 3, false},
    {"interval without its closing semicolon", "0TX;SID:21;DID:22;CHN:3;ITX:7", 21, 22, 3, false},
    {"semicolon right after the tag", "0TX;SID;DID:22;CHN:3;ITX:7;", 12, 5, 187, false},
    {"twenty-character value", "0TX;SID:21;DID:00000000000000000022;CHN:3;ITX:7;", 21, 5, 187,
     false},
    {"number beyond an integer", "0TX;SID:21;DID:22;CHN:1e10;ITX:7;", 21, 22, 187, false},
    {"not a number", "0TX;SID:nan;DID:22;CHN:3;ITX:7;", 12, 5, 187, false},
    {"closing semicolon out of reach", "0TX;SID:21;DID:22;CHN:3;ITX:7" + std::string(50, ' ') + ";",
     21, 22, 3, false},
};

// Each case first reads a good reply, so every bad reply starts from SID 12, DID 5, CHN 187, ITX
// 60 and firmware "1TX-KV520 FW 2.10". This lets the checks tell which fields the failed parse
// overwrote.
TEST_F(IdentifyTest, BadRepliesEndWithTheWarning) {
    StartUnit(SimTransmitter());
    for (const BadReply &c : kBadReplies) {
        SCOPED_TRACE(c.name);
        ReadWith("1TX-KV520 FW 2.10;SID:12;DID:5;CHN:187;ITX:60;");
        ASSERT_EQ(PopupList(), "");
        // Counting the warning beforehand checks that each failure adds exactly one log line.
        int warnsBefore = LogCount(std::string("WARN: ") + kFindWarning);

        ReadWith(c.body);
        ASSERT_EQ(TestPopups().size(), 1u) << PopupList();
        EXPECT_EQ(TestPopups()[0].kind, "message");
        EXPECT_EQ(TestPopups()[0].title, "Warning");
        EXPECT_EQ(TestPopups()[0].text, kFindWarning);
        EXPECT_EQ(LogCount(std::string("WARN: ") + kFindWarning), warnsBefore + 1);
        ExpectState(kNoUnit);
        // Fields parsed before the failure stay stored; the interval is
        // never reached, and the controls keep what they showed.
        EXPECT_EQ(comMgr.sourceId, c.sid);
        EXPECT_EQ(comMgr.destId, c.did);
        EXPECT_EQ(comMgr.channel, c.chn);
        EXPECT_EQ(comMgr.txInterval, 60);
        EXPECT_EQ(IntVal(MAIN_SOURCE_ID), 12);
        EXPECT_EQ(IntVal(MAIN_DEST_ID), 5);
        EXPECT_EQ(IntVal(MAIN_TX_INTERVAL), 60);
        // When no usable source-ID tag is found, the firmware text stays the earlier one and the
        // list is emptied. Otherwise firmware "0TX" and the 868 MHz band are already set before
        // the failing field.
        if (c.listCleared) {
            EXPECT_STREQ(comMgr.firmwareInfo, "1TX-KV520 FW 2.10");
            EXPECT_TRUE(FrequencyList().empty());
        } else {
            EXPECT_STREQ(comMgr.firmwareInfo, "0TX");
            EXPECT_EQ(FrequencyList(), kBand868);
        }
        TestClearPopups();
    }
}

// The readings 72.5 and 52.3 come from the simulated transmitter's answer to the read that follows
// identification.
TEST_F(IdentifyTest, ReceiverAfterTransmitter) {
    StartUnit(SimTransmitter());
    ReadOk();
    EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), 72.5, 1e-6);
    EXPECT_NEAR(DoubleVal(MAIN_HUMIDITY), 52.3, 1e-6);

    SimConfigure(sim_, SimReceiver());
    Click("MAIN_READ");
    EXPECT_EQ(PopupList(), "");
    EXPECT_EQ(MainTitle(), kRxTitle);
    EXPECT_EQ(DoubleVal(MAIN_TEMPERATURE), 0.0);
    EXPECT_EQ(DoubleVal(MAIN_HUMIDITY), 0.0);
    // The last readings stay in the record; a receiver is not queried.
    EXPECT_FLOAT_EQ(comMgr.temperature, 72.5f);
    EXPECT_FLOAT_EQ(comMgr.humidity, 52.3f);
    // The identify request is the only frame sent to the receiver.
    EXPECT_EQ(SimFrames(sim_), std::vector<std::string>{"vr"});
    ExpectState(kReceiverReady);
    // The temperature-unit control is dimmed while a receiver is identified and undimmed again
    // once a transmitter is read.
    EXPECT_TRUE(Dimmed(settingsPanel, SETTINGS_TEMP_UNIT));

    SimConfigure(sim_, SimTransmitter());
    Click("MAIN_READ");
    EXPECT_EQ(MainTitle(), kTxTitle);
    ExpectState(kTransmitterReady);
    EXPECT_FALSE(Dimmed(settingsPanel, SETTINGS_TEMP_UNIT));
}

// A frame with nothing between '%' and CR still arrives, so the link itself reports no error.
TEST_F(IdentifyTest, EmptyReplyIsNoReply) {
    StartUnit(SimTransmitter());
    SimSetReply(sim_, "vr", "%\r");
    Click("MAIN_READ");
    // "%" and CR alone: no link error, only the warning.
    ASSERT_EQ(TestPopups().size(), 1u) << PopupList();
    EXPECT_EQ(TestPopups()[0].title, "Warning");
    EXPECT_EQ(TestPopups()[0].text, kFindWarning);
    ExpectState(kNoUnit);
}

// With the unit silent, the read times out. The test expects the RS-232 timeout error first and
// the identification warning second, with one "ERR : " log line.
TEST_F(IdentifyTest, SilentUnitGivesTheLinkErrorThenTheWarning) {
    SimConfig config = SimTransmitter();
    config.silent = true;
    StartUnit(config);
    Click("MAIN_READ");
    ASSERT_EQ(TestPopups().size(), 2u) << PopupList();
    EXPECT_EQ(TestPopups()[0].title, "Error");
    EXPECT_EQ(TestPopups()[0].text, GetRS232ErrorString(kRS232Timeout));
    EXPECT_EQ(TestPopups()[1].title, "Warning");
    EXPECT_EQ(TestPopups()[1].text, kFindWarning);
    EXPECT_EQ(LogCount(std::string("ERR : ") + GetRS232ErrorString(kRS232Timeout)), 1);
    ExpectState(kNoUnit);
    // Only the one frame: nothing is retried.
    EXPECT_EQ(SimFrames(sim_), std::vector<std::string>{"vr"});
}

TEST_F(IdentifyTest, PortThatCannotOpen) {
    // The port name is taken from this variable. Pointing it at a path that does not exist makes
    // opening fail.
    setenv("KV520_COM1", Path("no-such-device").c_str(), 1);
    Click("MAIN_READ");
    ASSERT_EQ(TestPopups().size(), 2u) << PopupList();
    EXPECT_EQ(TestPopups()[0].title, "Error");
    EXPECT_EQ(TestPopups()[1].title, "Warning");
    EXPECT_EQ(TestPopups()[1].text, kFindWarning);
    EXPECT_EQ(LogCount("ERR : "), 1);
    EXPECT_EQ(LogCount(std::string("WARN: ") + kFindWarning), 1);
    ExpectState(kNoUnit);

    // Once the unit is there, Read opens the port and finds it.
    StartUnit(SimTransmitter());
    TestClearPopups();
    Click("MAIN_READ");
    EXPECT_EQ(PopupList(), "");
    // For a transmitter, Read sends the identify request and then "rd".
    EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"vr", "rd"}));
    ExpectState(kTransmitterReady);
}

// At least two popups are required, not exactly two, because the error step may show more than
// one. Only the first and last are pinned.
TEST_F(IdentifyTest, UnitUnpluggedBeforeRead) {
    StartUnit(SimTransmitter());
    ReadOk();
    SimDisconnect(sim_);
    Click("MAIN_READ");
    ASSERT_GE(TestPopups().size(), 2u) << PopupList();
    EXPECT_EQ(TestPopups().front().title, "Error");
    EXPECT_EQ(TestPopups().back().title, "Warning");
    EXPECT_EQ(TestPopups().back().text, kFindWarning);
    ExpectState(kNoUnit);

    // The next Read fails the same way instead of hanging.
    TestClearPopups();
    Click("MAIN_READ");
    ASSERT_FALSE(TestPopups().empty());
    EXPECT_EQ(TestPopups().back().text, kFindWarning);
    ExpectState(kNoUnit);
}

TEST_F(IdentifyTest, UnitUnpluggedDuringTheReply) {
    SimConfig config = SimTransmitter();
    // 10 bytes into the session the simulator drops the line.
    config.disconnectAfter = 10; // inside the identify reply
    StartUnit(config);
    Click("MAIN_READ");
    ASSERT_GE(TestPopups().size(), 2u) << PopupList();
    EXPECT_EQ(TestPopups().front().title, "Error");
    EXPECT_EQ(TestPopups().back().title, "Warning");
    EXPECT_EQ(TestPopups().back().text, kFindWarning);
    ExpectState(kNoUnit);
}

// The serial write lets pending events run: a click queued then must not
// start a second exchange.
TEST_F(IdentifyTest, SecondClickDuringReadStartsNoExchange) {
    StartUnit(SimTransmitter());
    for (const char *second : {"MAIN_READ", "MAIN_PROGRAM"}) {
        SCOPED_TRACE(second);
        ReadOk();
        bool clicked = false;
        // The zero-delay timer fires only once events are processed. That happens during the
        // serial write of the first Read, so the second click arrives mid-exchange.
        QTimer::singleShot(0, [&] {
            clicked = true;
            TestClick(mainPanel, TestCtrlId(second));
        });
        Click("MAIN_READ");
        EXPECT_TRUE(clicked);
        // Exactly "vr" and "rd" means neither a second Read nor a Program click sent anything.
        EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"vr", "rd"}));
        EXPECT_EQ(PopupList(), "");
        ExpectState(kTransmitterReady);
    }
}

// A fixed seed, so that a failure can be replayed.
const unsigned kSeed = 520;

// Random reply text: mostly bytes that make up fields, so that deep paths are
// reached, now and then any byte at all.
std::string RandomText(std::mt19937 &rng, size_t length) {
    // Pieces of tags, separators and number characters, so that random text often forms fields the
    // parser goes deep into.
    static const char kPieces[] = "SIDsidDIDCHNchnITXitx;;;:: 0123456789.-+eE_xKV";
    std::string text;
    // The coin picks a random byte one time in ten, which can include NUL and CR. "sizeof kPieces
    // - 2" is the last index before the array's NUL.
    std::uniform_int_distribution<int> coin(0, 9), byte(0, 255), piece(0, sizeof kPieces - 2);
    while (text.size() < length)
        text += coin(rng) == 0 ? static_cast<char>(byte(rng)) : kPieces[piece(rng)];
    return text;
}

TEST_F(IdentifyTest, ParserFuzzStaysInsideTheBuffer) {
    std::mt19937 rng(kSeed);
    // Lengths reach kMsgRxSize itself, which fills the buffer with no terminating NUL.
    std::uniform_int_distribution<int> lengths(0, kMsgRxSize);
    for (int round = 0; round < 4000; ++round) {
        std::string text = RandomText(rng, lengths(rng));
        memset(MsgRx, 0, sizeof MsgRx);
        memcpy(MsgRx, text.data(), text.size()); // 300 bytes leave no NUL
        int ok = TakeIdentifyReply();
        // Whatever the input, firmwareInfo must end inside its own array, be at most 46 characters
        // long and contain no ';'.
        ASSERT_NE(memchr(comMgr.firmwareInfo, '\0', sizeof comMgr.firmwareInfo), nullptr);
        ASSERT_LE(strlen(comMgr.firmwareInfo), 46u);
        ASSERT_EQ(strchr(comMgr.firmwareInfo, ';'), nullptr);
        if (ok) {
            // A parse counted as successful must have found the interval tag.
            ASSERT_GE(FindReplyTag("ITX"), 0);
        }
    }
    // Values near the end of the buffer: found only as far as the buffer goes.
    memset(MsgRx, 'x', sizeof MsgRx);
    MsgRx[kMsgRxSize - 1] = ';';
    // The scan runs from 60 bytes before the end to 2 past it, so positions beyond the buffer are
    // also tried.
    for (int pos = kMsgRxSize - 60; pos < kMsgRxSize + 2; ++pos) {
        double value = -1.0;
        int ok = ReplyFieldValue(pos, 4, &value);
        // With only 'x' and a final ';' in the buffer, the accepted span is kMsgRxSize-24 through
        // kMsgRxSize-5, twenty positions. If the value starts 4 bytes after pos, the low end
        // leaves 19 bytes before the semicolon and the high end leaves none.
        EXPECT_EQ(ok, pos >= kMsgRxSize - 24 && pos <= kMsgRxSize - 5) << pos;
        if (ok) {
            // Filler 'x' with no digits reads as 0.
            EXPECT_EQ(value, 0.0);
        }
    }
    EXPECT_EQ(FindReplyTag("SID"), -1);
}

TEST_F(IdentifyTest, RandomRepliesFromTheUnit) {
    StartUnit(SimTransmitter());
    std::mt19937 rng(kSeed + 1);
    // At most 298, so that with '%' and CR the frame stays within 300 bytes.
    std::uniform_int_distribution<int> lengths(0, 298);
    for (int round = 0; round < 40; ++round) {
        std::string body = RandomText(rng, lengths(rng));
        // A CR inside the body would end the frame early, so each one is replaced.
        for (char &c : body)
            if (c == '\r')
                c = 'r';
        if (round == 0)
            body.assign(kMsgRxSize, 'S'); // no CR: no framed reply
        SCOPED_TRACE(round);
        TestClearPopups();
        ReadWith(body);
        // Random text may or may not identify a unit. linkReady tells which of the two outcomes to
        // check.
        if (comMgr.linkReady) {
            EXPECT_EQ(PopupList(), "");
        } else {
            ASSERT_FALSE(TestPopups().empty());
            EXPECT_EQ(TestPopups().back().title, "Warning");
            EXPECT_EQ(TestPopups().back().text, kFindWarning);
            ExpectState(kNoUnit);
        }
        ASSERT_LE(strlen(comMgr.firmwareInfo), 46u);
    }
}

} // namespace
