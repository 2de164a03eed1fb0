// Live readings of a transmitter, the temperature unit, and the readout
// callback, against a simulated unit on a pty.
#include "unitenv.h"

#include "app/unit.h"

#include <cstring>
#include <random>

namespace {

class ReadingsTest : public UnitEnv {
  protected:
    // Reads the unit with the given raw readings reply.
    void ReadWith(const std::string &reply) {
        SimSetReply(sim_, "rd", reply);
        Click("MAIN_READ");
    }
    void ShowIn(int unit) {
        comMgr.tempUnit = static_cast<uint8_t>(unit);
        ChangeUnitsTemp(unit);
        SetCtrlVal(mainPanel, MAIN_TEMPERATURE, GetTemp());
    }
};

struct ReadingCase {
    const char *name;
    std::string reply;
    float humidity, temperatureF;
    double shownF, shownC; // temperature readout in each unit
};

const ReadingCase kReadings[] = {
    {"plain", "%_RH:523;T:725;\r", 52.3f, 72.5f, 72.5, 22.5},
    {"lower-case tags", "%_rh:523;t:725;\r", 52.3f, 72.5f, 72.5, 22.5},
    {"fields the other way round", "%T:-400;_RH:100;\r", 10.0f, -40.0f, -40.0, -40.0},
    {"humidity with a fraction", "%_RH:52.3;T:725;\r", 5.23f, 72.5f, 72.5, 22.5},
    // The first T of the reply is taken as the temperature tag.
    {"stray T in front", "%xT 99;_RH:523;T:725;\r", 52.3f, 9.9f, 9.9, -12.277777},
    {"stray t inside a word", "%st_RH:523;T:725;\r", 52.3f, 0.0f, 0.0, -17.777777},
};

TEST_F(ReadingsTest, RepliesInBothUnits) {
    StartUnit(SimTransmitter());
    for (const ReadingCase &c : kReadings) {
        SCOPED_TRACE(c.name);
        ShowIn(0);
        ReadWith(c.reply);
        EXPECT_EQ(PopupList(), "");
        EXPECT_FLOAT_EQ(comMgr.humidity, c.humidity);
        EXPECT_FLOAT_EQ(comMgr.temperature, c.temperatureF);
        EXPECT_NEAR(DoubleVal(MAIN_HUMIDITY), c.humidity, 0.051);
        EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), c.shownF, 0.051);
        EXPECT_EQ(TextVal(MAIN_TEMP_UNIT), "\u00B0F");
        ShowIn(1);
        EXPECT_NEAR(GetTemp(), c.shownC, 1e-4);
        EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), c.shownC, 0.051);
        EXPECT_EQ(TextVal(MAIN_TEMP_UNIT), "\u00B0C");
        ExpectState(kTransmitterReady);
    }
}

// Under a decimal-comma locale the unit's "." still reads as a decimal
// point, and identification values come through whole.
TEST_F(ReadingsTest, DecimalCommaLocaleReadsTheUnitsNumbers) {
    ASSERT_TRUE(UseDecimalCommaLocale());
    StartUnit(SimTransmitter());
    for (const ReadingCase &c : kReadings) {
        SCOPED_TRACE(c.name);
        ShowIn(0);
        ReadWith(c.reply);
        EXPECT_FLOAT_EQ(comMgr.humidity, c.humidity);
        EXPECT_FLOAT_EQ(comMgr.temperature, c.temperatureF);
        EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), c.shownF, 0.051);
    }
    EXPECT_EQ(comMgr.sourceId, 12);
    EXPECT_EQ(comMgr.destId, 5);
    EXPECT_EQ(comMgr.txInterval, 60);
}

TEST_F(ReadingsTest, ReadingsAfterCelsiusIsChosenShowCelsius) {
    StartUnit(SimTransmitter());
    ShowIn(1);
    ReadWith("%_RH:523;T:725;\r");
    EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), 22.5, 1e-6);
    EXPECT_NEAR(DoubleVal(MAIN_HUMIDITY), 52.3, 1e-6);
}

struct FailedReading {
    const char *name;
    std::string reply;
    float humidity; // what comMgr holds afterwards
};

// Each starts from 52.3 %RH and 72.5 F.
const FailedReading kFailedReadings[] = {
    {"no humidity tag", "%_RX:100;T:100;\r", 52.3f},
    {"no temperature tag", "%_RH:100;\r", 10.0f},
    {"humidity without its semicolon", "%_RH:100", 52.3f},
    {"temperature value too long", "%_RH:100;T:00000000000000000000100;\r", 10.0f},
    {"semicolon right after the T", "%_RH:100;T;\r", 10.0f},
    {"temperature beyond a float", "%_RH:100;T:1e300;\r", 10.0f},
    {"humidity that is not a number", "%_RH:inf;T:100;\r", 52.3f},
};

TEST_F(ReadingsTest, BadRepliesLeaveTheReadoutsSilently) {
    StartUnit(SimTransmitter());
    for (const FailedReading &c : kFailedReadings) {
        SCOPED_TRACE(c.name);
        ReadWith("%_RH:523;T:725;\r");
        TestClearPopups();
        ReadWith(c.reply);
        EXPECT_EQ(PopupList(), "");
        EXPECT_FLOAT_EQ(comMgr.humidity, c.humidity);
        EXPECT_FLOAT_EQ(comMgr.temperature, 72.5f);
        EXPECT_NEAR(DoubleVal(MAIN_HUMIDITY), 52.3, 1e-6);
        EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), 72.5, 1e-6);
        ExpectState(kTransmitterReady);
    }
}

TEST_F(ReadingsTest, SilentUnitLeavesTheReadoutsWithoutAMessage) {
    StartUnit(SimTransmitter());
    ReadOk();
    SimConfig silent = SimTransmitter();
    silent.silent = true;
    SimConfigure(sim_, silent);
    EXPECT_EQ(QueryUnit(), 0);
    EXPECT_EQ(SimFrames(sim_), std::vector<std::string>{"rd"});
    EXPECT_EQ(PopupList(), "");
    EXPECT_NEAR(DoubleVal(MAIN_HUMIDITY), 52.3, 1e-6);
    EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), 72.5, 1e-6);
    ExpectState(kTransmitterReady);
}

TEST_F(ReadingsTest, UnitChangeIsLoggedAndReShowsTheSameReading) {
    StartUnit(SimTransmitter());
    ReadOk();
    SimClearFrames(sim_);
    ShowIn(1);
    EXPECT_EQ(TextVal(MAIN_TEMP_UNIT), "\u00B0C");
    EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), 22.5, 1e-6);
    EXPECT_EQ(LogCount("INFO: Global temperature units: Celsius"), 1);
    ShowIn(0);
    EXPECT_EQ(TextVal(MAIN_TEMP_UNIT), "\u00B0F");
    EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), 72.5, 1e-6);
    EXPECT_EQ(LogCount("INFO: Global temperature units: Fahrenheit"), 1);
    // The Celsius line came first.
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("Celsius"), std::string::npos);
    EXPECT_TRUE(SimFrames(sim_).empty()) << "no new query";
}

TEST_F(ReadingsTest, UnitTexts) {
    EXPECT_EQ(TextVal(MAIN_TEMP_UNIT), "\u00B0F") << "the panel starts in Fahrenheit";
    EXPECT_EQ(TextVal(MAIN_HUMIDITY_UNIT), "%RH");
    EXPECT_STREQ(GetTempUnitStr(), "F");
    EXPECT_STREQ(GetHumidityUnitStr(), "%RH");
    comMgr.tempUnit = 1;
    EXPECT_STREQ(GetTempUnitStr(), "C");
    comMgr.humidity = 41.5f;
    EXPECT_EQ(GetHumidity(), static_cast<double>(41.5f));
}

TEST_F(ReadingsTest, ReadoutsBringTheUnitLabelsToTheFront) {
    const int readouts[] = {MAIN_TEMPERATURE, MAIN_HUMIDITY};
    for (int readout : readouts) {
        SCOPED_TRACE(readout);
        // The readouts drawn in front of their labels.
        SetCtrlAttribute(mainPanel, MAIN_TEMPERATURE, ATTR_ZPLANE_POSITION, 0);
        SetCtrlAttribute(mainPanel, MAIN_HUMIDITY, ATTR_ZPLANE_POSITION, 0);
        int before = -1;
        GetCtrlAttribute(mainPanel, MAIN_TEMP_UNIT, ATTR_ZPLANE_POSITION, &before);
        ASSERT_GT(before, 0);
        ASSERT_EQ(TestClick(mainPanel, readout), 0);
        int temp = -1, humidity = -1;
        GetCtrlAttribute(mainPanel, MAIN_TEMP_UNIT, ATTR_ZPLANE_POSITION, &temp);
        GetCtrlAttribute(mainPanel, MAIN_HUMIDITY_UNIT, ATTR_ZPLANE_POSITION, &humidity);
        // The one brought forward last is in front of everything.
        EXPECT_EQ(humidity, 0);
        EXPECT_EQ(temp, 1);
    }
}

TEST_F(ReadingsTest, UnitUnpluggedBeforeTheQuery) {
    StartUnit(SimTransmitter());
    ReadOk();
    SimDisconnect(sim_);
    EXPECT_EQ(QueryUnit(), 0);
    ASSERT_FALSE(TestPopups().empty());
    EXPECT_EQ(TestPopups().front().title, "Error");
    ExpectState(kNoUnit);
    EXPECT_NEAR(DoubleVal(MAIN_TEMPERATURE), 72.5, 1e-6);
}

TEST_F(ReadingsTest, ParserFuzzStaysInsideTheBuffer) {
    std::mt19937 rng(725);
    static const char kPieces[] = "_RHrhTt;;: 0123456789.-eE%";
    std::uniform_int_distribution<int> lengths(0, kMsgRxSize), coin(0, 9), byte(0, 255),
        piece(0, sizeof kPieces - 2);
    for (int round = 0; round < 4000; ++round) {
        size_t length = lengths(rng);
        memset(MsgRx, 0, sizeof MsgRx);
        for (size_t i = 0; i < length; ++i)
            MsgRx[i] = coin(rng) == 0 ? static_cast<char>(byte(rng)) : kPieces[piece(rng)];
        if (TakeReadingsReply()) {
            ASSERT_GE(FindReplyTag("_RH"), 0);
            ASSERT_GE(FindReplyTag("T"), 0);
        }
    }
}

TEST_F(ReadingsTest, RandomBurstsFromTheUnit) {
    StartUnit(SimTransmitter());
    ReadOk();
    std::mt19937 rng(726);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // 300 bytes with no NUL: the whole buffer, nothing after it.
        std::string burst(kMsgRxSize, 'x');
        for (char &c : burst)
            c = static_cast<char>(byte(rng));
        if (round == 0)
            burst = "%_RH:523;" + std::string(kMsgRxSize - 9, 't');
        SimSetReply(sim_, "rd", burst);
        QueryUnit();
        EXPECT_EQ(PopupList(), "");
        ExpectState(kTransmitterReady);
    }
}

} // namespace
