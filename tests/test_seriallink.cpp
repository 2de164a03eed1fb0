// The serial link against the simulated unit on a pty: framing, time-outs,
// error reports (popup and log line) and replies of any shape.
#include "testenv.h"

#include "app/kv520.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {
const int kPort = 7;

class SerialLink : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(historyHandle, 0);
        comMgr.comPort = kPort;
    }
    void TearDown() override {
        CloseCom(kPort);
        if (sim_)
            SimStop(sim_);
        TestEnv::TearDown();
    }
    void StartSim(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        setenv("KV520_COM7", SimDevice(sim_).c_str(), 1);
        ASSERT_EQ(OpenTheComport(kPort, 115200), 0);
        TestClearPopups();
    }
    // Sends the identify command and lets the unit answer with these bytes.
    void Reply(const std::string &bytes) {
        SimSetReply(sim_, "vr", bytes);
        ASSERT_EQ(SendMsg(1, 0.0f), 1);
    }
    std::vector<std::string> LogTexts() const {
        int count = 0;
        GetNumListItems(historyHandle, HIST_LIST, &count);
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i)
            texts.push_back(TestListItemText(historyHandle, HIST_LIST, i));
        return texts;
    }
    // The one error report: a popup titled "Error" with the code's text and
    // the same text logged at ERR.
    void ExpectOneError(const std::string &text) const {
        ASSERT_EQ(TestPopups().size(), 1u);
        EXPECT_EQ(TestPopups()[0].kind, "message");
        EXPECT_EQ(TestPopups()[0].title, "Error");
        EXPECT_EQ(TestPopups()[0].text, text);
        std::vector<std::string> log = LogTexts();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("ERR : " + text), std::string::npos) << log[0];
    }
    void ExpectNoError() const {
        EXPECT_TRUE(TestPopups().empty());
        EXPECT_TRUE(LogTexts().empty());
    }
    Sim *sim_ = nullptr;
};

TEST_F(SerialLink, GarbageBeforeThePercentIsSkippedUpTo49Bytes) {
    StartSim(SimTransmitter());
    for (int garbage : {0, 1, 17, 49}) {
        SCOPED_TRACE(garbage);
        Reply(std::string(garbage, 'x') + "%abc\r");
        SetComTime(kPort, 5.0);
        EXPECT_EQ(GetMsgFromPort(300), 3);
        EXPECT_EQ(std::string(MsgRx, 4), "abc\r");
        EXPECT_EQ(std::string(MsgRx + 4, 296), std::string(296, '\0'));
    }
    ExpectNoError();
}

TEST_F(SerialLink, FiftiethByteWithoutPercentIsNoFramedReply) {
    StartSim(SimTransmitter());
    Reply(std::string(50, 'x') + "%abc\r");
    SetComTime(kPort, 5.0);
    EXPECT_EQ(GetMsgFromPort(300), -305);
    ExpectOneError(GetRS232ErrorString(-305));
}

TEST_F(SerialLink, GetMsgReportsAFramedReplyAsOne) {
    StartSim(SimTransmitter());
    Reply("%1TX;SID:1;\r");
    EXPECT_EQ(GetMsg(), 1);
    EXPECT_EQ(std::string(MsgRx), "1TX;SID:1;\r");
    ExpectNoError();
}

TEST_F(SerialLink, EmptyBodyIsNoReplyWithoutMessage) {
    StartSim(SimTransmitter());
    Reply("%\r");
    EXPECT_EQ(GetMsg(), 0);
    ExpectNoError();
}

TEST_F(SerialLink, BodyWithoutCRWithin300BytesIsNoFramedReply) {
    StartSim(SimTransmitter());
    Reply("%" + std::string(320, 'b'));
    SetComTime(kPort, 5.0);
    EXPECT_EQ(GetMsgFromPort(300), -305);
    // The whole buffer is body: no terminating zero, nothing written past it.
    EXPECT_EQ(std::string(MsgRx, 300), std::string(300, 'b'));
    ExpectOneError(GetRS232ErrorString(-305));
}

TEST_F(SerialLink, SilentUnitGivesOneTimeOutReport) {
    SimConfig config = SimTransmitter();
    config.silent = true;
    StartSim(config);
    ASSERT_EQ(SendMsg(1, 0.0f), 1);
    EXPECT_EQ(GetMsg(), 0);
    ExpectOneError(GetRS232ErrorString(kRS232Timeout));
}

TEST_F(SerialLink, SilentUnitInATimedReceiveGivesZeroQuietly) {
    SimConfig config = SimTransmitter();
    config.silent = true;
    StartSim(config);
    ASSERT_EQ(SendMsg(2, 0.0f), 1);
    EXPECT_EQ(GetPort(0.1f), 0);
    EXPECT_EQ(std::string(MsgRx, 300), std::string(300, '\0'));
    ExpectNoError();
}

TEST_F(SerialLink, TimedReceiveKeepsTheRawBurst) {
    StartSim(SimTransmitter());
    ASSERT_EQ(SendMsg(2, 0.0f), 1);
    EXPECT_EQ(GetPort(0.1f), 1);
    EXPECT_EQ(std::string(MsgRx), "%_RH:523;T:725;\r");
    ExpectNoError();
}

TEST_F(SerialLink, ThreeHundredBytesEndATimedReceiveByCount) {
    StartSim(SimTransmitter());
    SimSetReply(sim_, "rd", std::string(300, 'A') + std::string(40, 'B'));
    ASSERT_EQ(SendMsg(2, 0.0f), 1);
    // A read that ends by its count is no time-out; a long time-out shows
    // that the read did not wait for it.
    EXPECT_EQ(GetPort(60.0f), 1);
    EXPECT_EQ(ReturnRS232Err(), 0);
    EXPECT_EQ(std::string(MsgRx, 300), std::string(300, 'A'));
    ExpectNoError();
}

TEST_F(SerialLink, FailedOpenIsShownAndLogged) {
    setenv("KV520_COM7", (dir_ + "/no-such-tty").c_str(), 1);
    int code = OpenTheComport(kPort, 115200);
    EXPECT_LT(code, 0);
    ExpectOneError(GetRS232ErrorString(code));
    // The port stays closed.
    EXPECT_LT(ComWrt(kPort, "x", 1), 0);
}

TEST_F(SerialLink, WriteToAClosedPortIsShownAndLogged) {
    StartSim(SimTransmitter());
    CloseCom(kPort);
    EXPECT_EQ(SendMsg(1, 0.0f), 0);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Error");
    EXPECT_NE(TestPopups()[0].text, GetRS232ErrorString(0));
    ASSERT_EQ(LogTexts().size(), 1u);
}

TEST_F(SerialLink, DeviceVanishingMidReplyGivesOneLoggedError) {
    SimConfig config = SimTransmitter();
    config.disconnectAfter = 4;
    StartSim(config);
    ASSERT_EQ(SendMsg(1, 0.0f), 1);
    EXPECT_EQ(GetMsg(), 0);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Error");
    ASSERT_EQ(LogTexts().size(), 1u);
    EXPECT_NE(LogTexts()[0].find("ERR : "), std::string::npos);
}

TEST_F(SerialLink, RepliesOfAnyBytesStayInsideTheBuffer) {
    StartSim(SimTransmitter());
    std::mt19937 random(520);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        std::string bytes(random() % 700, '\0');
        for (char &c : bytes)
            c = static_cast<char>(random() % 256);
        // Timed receive: whatever came, at most 300 bytes of it.
        SimSetReply(sim_, "rd", bytes.empty() ? std::string("\x01") : bytes);
        ASSERT_EQ(SendMsg(2, 0.0f), 1);
        EXPECT_EQ(GetPort(0.3f), 1);
        // Framed receive: filler after the random bytes so that the read
        // always ends on a limit, never on the 5 s time-out.
        Reply(bytes + std::string(350, 'x'));
        int result = GetMsgFromPort(300);
        EXPECT_TRUE(result == -305 || (result >= 0 && result < 300)) << result;
    }
}
} // namespace
