// Every command frame on the wire, as the simulated unit receives it.
#include "testenv.h"

#include "app/kv520.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
// The layer finds the device of port 7 in KV520_COM7, which SetUp points at the simulator.
const int kPort = 7;

class Frames : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(historyHandle, 0);
        SimConfig config = SimTransmitter();
        config.silent = true; // only what arrives matters here
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        // This must be set before OpenTheComport, which looks up the device for the port.
        setenv("KV520_COM7", SimDevice(sim_).c_str(), 1);
        comMgr.comPort = kPort;
        ASSERT_EQ(OpenTheComport(kPort, 115200), 0);
    }
    void TearDown() override {
        CloseCom(kPort);
        SimStop(sim_);
        TestEnv::TearDown();
    }
    // Bytes the unit has received once `expected` bytes are in, or what
    // arrived within a few seconds.
    std::string Received(size_t expected) const {
        // Polls at most 300 times, 10 ms apart, about 3 seconds.
        for (int i = 0; i < 300 && SimReceived(sim_).size() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return SimReceived(sim_);
    }
    Sim *sim_ = nullptr;
};

struct FrameCase {
    int command;
    float value;
    uint8_t receiver;
    const char *bytes;
};

// Integer values are cut toward zero: 7.9 gives 7 and -3.5 gives -3. Command 8 without a receiver
// halves the value toward zero, so 1 gives 0, 5 gives 2, -5 gives -2 and 61 gives 30. With a
// receiver, 61 is sent as is. Commands 9 and 10 add a digit and one decimal, so 32.96 gives 833.0.
const FrameCase kFrames[] = {
    {1, 0.0f, 0, "vr\r"},
    {2, 0.0f, 0, "rd\r"},
    {3, 0.0f, 1, "pm\r"},
    {4, 0.0f, 1, "cm\r"},
    {11, 0.0f, 1, "cla\r"},
    {1, 42.0f, 0, "vr\r"}, // a value where none belongs is ignored
    {5, 12.0f, 0, "si12\r"},
    {5, 0.0f, 0, "si0\r"},
    {5, 7.9f, 0, "si7\r"},
    {5, -3.5f, 0, "si-3\r"},
    {6, 5.0f, 0, "di5\r"},
    {6, 65535.0f, 0, "di65535\r"},
    {7, 187.0f, 0, "ch187\r"},
    {7, 3.0f, 1, "ch3\r"},
    {8, 1.0f, 0, "tx0\r"},
    {8, 5.0f, 0, "tx2\r"},
    {8, 60.0f, 0, "tx30\r"},
    {8, 61.0f, 0, "tx30\r"},
    {8, -5.0f, 0, "tx-2\r"},
    {8, 61.0f, 1, "tx61\r"},
    {9, 33.0f, 1, "cl833.0\r"},
    {9, 32.96f, 1, "cl833.0\r"},
    {10, 75.0f, 1, "cl975.0\r"},
    {10, 74.25f, 1, "cl974.2\r"}, // 74.25 is exact in binary: round half to even
    {10, -0.04f, 1, "cl9-0.0\r"},
};

TEST_F(Frames, EachCommandWritesItsExactBytes) {
    for (const FrameCase &c : kFrames) {
        SCOPED_TRACE(c.bytes);
        SimClearFrames(sim_);
        // The receiver flag decides which form a command such as 8 takes.
        comMgr.isReceiver = c.receiver;
        // 1 means the frame was written.
        EXPECT_EQ(SendMsg(c.command, c.value), 1);
        std::string expected = c.bytes;
        EXPECT_EQ(Received(expected.size()), expected);
    }
    // No case may raise a popup.
    EXPECT_TRUE(TestPopups().empty());
}

TEST_F(Frames, ValuesBeyondAnIntegerAreClampedNotUndefined) {
    EXPECT_EQ(SendMsg(5, 1e20f), 1);
    // 1e20 is clamped to INT_MAX, and -1e20 to INT_MIN below; 12 and 13 are the lengths of those
    // frames.
    EXPECT_EQ(Received(12), "si2147483647\r");
    SimClearFrames(sim_);
    EXPECT_EQ(SendMsg(6, -1e20f), 1);
    EXPECT_EQ(Received(13), "di-2147483648\r");
}

TEST_F(Frames, NumbersOutsideTheCommandSetSendNothing) {
    for (int command : {0, 12, -1, 1000}) {
        SCOPED_TRACE(command);
        // Unknown command numbers return 0 and write no bytes.
        EXPECT_EQ(SendMsg(command, 1.0f), 0);
    }
    // A known frame afterwards arrives alone.
    EXPECT_EQ(SendMsg(2, 0.0f), 1);
    EXPECT_EQ(Received(3), "rd\r");
    EXPECT_TRUE(TestPopups().empty());
}

TEST_F(Frames, FrameNotWrittenReturnsZero) {
    // Closing the port first makes the write fail, which is reported as 0 and by a single "Error"
    // popup.
    CloseCom(kPort);
    EXPECT_EQ(SendMsg(5, 12.0f), 0);
    ASSERT_EQ(TestPopups().size(), 1u);
    EXPECT_EQ(TestPopups()[0].title, "Error");
}
} // namespace
