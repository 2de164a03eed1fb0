// The serial part of the run-time layer, against the simulated unit on a pty.
#include "testenv.h"

#include "platform/porttable.h"
#include "platform/rs232.h"
#include "sim/sim.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Empty list that SetUp hands to PortTableSetFoundDevices; TearDown hands back null in its place.
const std::vector<std::string> kNoDevices;

// Opens at 115200 baud, parity 0, 8 data bits, 1 stop bit and 32000-byte queues. With the empty
// device string, the port's own binding is used, which StartUnit sets through KV520_COM1.
int Open(int port, const char *device = "") {
    return OpenComConfig(port, device, 115200, 0, 8, 1, 32000, 32000);
}

int Write(int port, const std::string &bytes) {
    // Sets a zero time-out before each write. WriteWithoutTimeOutSendsTheWholeFrame expects the
    // whole frame to go out under it.
    SetComTime(port, 0.0);
    return ComWrt(port, bytes.data(), static_cast<int>(bytes.size()));
}

// Reads up to count bytes with the time-out given; the bytes read, or the
// error code as text.
std::string Read(int port, int count, double seconds, int *result = nullptr) {
    // One zeroed byte more than count. The result is cut to r bytes, so a short read returns only
    // what came.
    std::vector<char> buf(static_cast<size_t>(count) + 1, 0);
    SetComTime(port, seconds);
    int r = ComRd(port, buf.data(), count);
    if (result)
        *result = r;
    // A negative result becomes "error " plus the code, so tests compare errors and data as one
    // string.
    return r < 0 ? "error " + std::to_string(r) : std::string(buf.data(), static_cast<size_t>(r));
}

// Polls every 10 ms, up to 500 times, so the unit has about 5 s to report that many bytes sent.
void WaitUntilSent(const Sim *sim, long bytes) {
    for (int i = 0; i < 500 && SimBytesSent(sim) < bytes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(SimBytesSent(sim), bytes);
    // Let the pty hand the bytes over to the reading side.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

// Each test starts with an empty found-device list. Each ends with COM1 to COM9 closed, the unit
// stopped and the list reset to null.
class Rs232 : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        PortTableSetFoundDevices(&kNoDevices);
    }
    void TearDown() override {
        // Closes every port a test might have used. Closing a port that is not open returns
        // kRS232PortNotOpen, and that result is ignored here.
        for (int port = 1; port <= 9; ++port)
            CloseCom(port);
        if (sim_)
            SimStop(sim_);
        PortTableSetFoundDevices(nullptr);
        TestEnv::TearDown();
    }
    // Starts the unit and binds it to COM1.
    void StartUnit(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        // The last argument 1 overwrites any earlier binding, so COM1 always names this test's
        // pty.
        setenv("KV520_COM1", SimDevice(sim_).c_str(), 1);
    }
    Sim *sim_ = nullptr;
};

TEST_F(Rs232, ReadReturnsWhenTheCountHasArrived) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(700);
    unit.paced = false;
    StartUnit(unit);
    ASSERT_EQ(Open(1), 0);
    ASSERT_EQ(Write(1, "pm\r"), 3);
    WaitUntilSent(sim_, 700);

    // A complete block is there: the read ends on the count, not by the
    // time-out, and reports no time-out.
    int r = 0;
    // With 700 bytes waiting, the 300-byte read is met at once. It returns long before the 5 s
    // time-out, with r equal to 300.
    EXPECT_EQ(Read(1, 300, 5.0, &r), unit.memory.substr(0, 300));
    EXPECT_EQ(r, 300);
    EXPECT_EQ(ReturnRS232Err(), 0);
    EXPECT_EQ(Read(1, 300, 5.0), unit.memory.substr(300, 300));
    EXPECT_EQ(ReturnRS232Err(), 0);
    // The rest falls short of the count: what came, and the time-out status.
    EXPECT_EQ(Read(1, 300, 0.3, &r), unit.memory.substr(600));
    EXPECT_EQ(r, 100);
    EXPECT_EQ(ReturnRS232Err(), kRS232Timeout);
}

// A unit that sends more than the input queue holds while nobody reads: the
// excess is dropped, the next read reports the overrun once, and reading
// goes on afterwards.
TEST_F(Rs232, InputBeyondTheQueueIsDroppedAndReportedOnce) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(20000);
    unit.paced = false;
    StartUnit(unit);
    // The queues are 1000 bytes here, against 20000 bytes from the unit. At least 19000 bytes
    // cannot fit.
    ASSERT_EQ(OpenComConfig(1, "", 115200, 0, 8, 1, 1000, 1000), 0);
    ASSERT_EQ(Write(1, "pm\r"), 3);
    // The event loop runs while nobody reads, as between two exchanges; the
    // unit gets all of its data out (a full queue would otherwise hold it up).
    ASSERT_TRUE(RunUntil([&] { return SimBytesSent(sim_) >= 20000; }));

    int r = 0;
    // Bytes are queued, but the first read returns the overrun code instead of data.
    EXPECT_EQ(Read(1, 300, 0.3, &r), "error " + std::to_string(kRS232InputOverrun));
    const std::string text = GetRS232ErrorString(kRS232InputOverrun);
    // The overrun text must name the queue size given to OpenComConfig (1000), say that bytes were
    // dropped, and name the device path.
    EXPECT_NE(text.find("1000-byte input queue"), std::string::npos) << text;
    EXPECT_NE(text.find("bytes were dropped"), std::string::npos) << text;
    EXPECT_NE(text.find(SimDevice(sim_)), std::string::npos) << text;
    // What the queue held is read; the overrun is not reported again.
    std::string rest = Read(1, 300, 0.3, &r);
    EXPECT_EQ(r, 300);
    // The queue kept the start of the flood: the read after the overrun yields bytes 0 to 299 of
    // the unit's memory.
    EXPECT_EQ(rest, unit.memory.substr(0, 300));
    // Drains with up to 10 more reads of 300 bytes. That is far more than the 700 bytes left in
    // the 1000-byte queue, and none of these reads may return a negative code.
    for (int i = 0; i < 10 && r > 0; ++i)
        Read(1, 300, 0.3, &r);
    EXPECT_GE(r, 0);
}

// A unit that flooded once, then behaves: the flush before the next command
// throws the old overrun away with the old bytes, and the exchange succeeds.
TEST_F(Rs232, AFlushForgetsAnOverrunOfThePast) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(20000);
    unit.paced = false;
    StartUnit(unit);
    ASSERT_EQ(OpenComConfig(1, "", 115200, 0, 8, 1, 1000, 1000), 0);
    ASSERT_EQ(Write(1, "pm\r"), 3);
    ASSERT_TRUE(RunUntil([&] { return SimBytesSent(sim_) >= 20000; }));
    // Gives the pty 100 ms to pass the tail of the flood to the reading side, so that the flush
    // meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The flush returns 0 instead of the overrun that was pending.
    ASSERT_EQ(FlushInQ(1), 0);
    ASSERT_EQ(Write(1, "vr\r"), 3);
    int r = 0;
    // Reads only the first 5 bytes of the identify reply, within 2 s, and checks that it opens
    // with '%'.
    const std::string reply = Read(1, 5, 2.0, &r);
    EXPECT_EQ(r, 5) << reply;
    EXPECT_EQ(reply.substr(0, 1), "%");
}

TEST_F(Rs232, InputQueueLengthCountsWhatWaitsToBeRead) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(700);
    unit.paced = false;
    StartUnit(unit);
    ASSERT_EQ(Open(1), 0);
    // Nothing is queued before any command has been sent.
    EXPECT_EQ(GetInQLen(1), 0);
    ASSERT_EQ(Write(1, "pm\r"), 3);
    WaitUntilSent(sim_, 700);

    EXPECT_EQ(GetInQLen(1), 700) << "all of it waits in the device";
    EXPECT_EQ(Read(1, 300, 5.0), unit.memory.substr(0, 300));
    // 700 − 300 = 400 bytes still wait.
    EXPECT_EQ(GetInQLen(1), 400) << "the rest";
    EXPECT_EQ(Read(1, 400, 5.0), unit.memory.substr(300));
    EXPECT_EQ(GetInQLen(1), 0);
    EXPECT_EQ(ReturnRS232Err(), 0);
}

TEST_F(Rs232, ShortReplyAndSilenceEndInTimeOut) {
    // The transmitter answers si12 with 4 bytes. A 300-byte read takes them and then ends by
    // time-out.
    SimConfig unit = SimTransmitter();
    StartUnit(unit);
    ASSERT_EQ(Open(1), 0);

    ASSERT_EQ(Write(1, "si12\r"), 5);
    int r = -1;
    EXPECT_EQ(Read(1, 300, 0.3, &r), "%ok\r");
    EXPECT_EQ(r, 4);
    EXPECT_EQ(ReturnRS232Err(), kRS232Timeout);

    // The running unit is switched to silent. The next command still reaches it, as SimFrames
    // shows, but it gets no answer.
    unit.silent = true;
    SimConfigure(sim_, unit);
    ASSERT_EQ(Write(1, "vr\r"), 3);
    EXPECT_EQ(Read(1, 300, 0.3, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ReturnRS232Err(), kRS232Timeout);
    // Frames are recorded without their trailing carriage return.
    EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"si12", "vr"}));
}

TEST_F(Rs232, ReplyThatCompletesDuringTheReadIsReadWhole) {
    SimConfig unit = SimTransmitter();
    // The unit sends 10 bytes, pauses 0.3 s, then sends the last 6 of the 16. The 5 s read must
    // span the pause and end on its count, without a time-out.
    unit.splitAfter = 10;
    unit.splitPauseSeconds = 0.3;
    StartUnit(unit);
    ASSERT_EQ(Open(1), 0);
    ASSERT_EQ(Write(1, "rd\r"), 3);
    const std::string reply = "%_RH:523;T:725;\r";
    EXPECT_EQ(Read(1, static_cast<int>(reply.size()), 5.0), reply);
    EXPECT_EQ(ReturnRS232Err(), 0);
}

TEST_F(Rs232, ReopeningAnOpenPortSucceeds) {
    StartUnit(SimTransmitter());
    ASSERT_EQ(Open(1), 0);
    // Opening an open port again returns 0, not busy.
    EXPECT_EQ(Open(1), 0);
    // A pty takes any speed but only 8 data bits without parity.
    EXPECT_EQ(OpenComConfig(1, "", 9600, 0, 8, 2, 512, 512), 0);
    // Parity 2 with 7 data bits is refused. The FlushInQ that follows shows the refused reopen
    // leaves COM1 closed.
    EXPECT_EQ(OpenComConfig(1, "", 9600, 2, 7, 1, 512, 512), kRS232BadParameter);
    EXPECT_NE(std::string(GetRS232ErrorString(kRS232BadParameter)).find(SimDevice(sim_)),
              std::string::npos);
    EXPECT_EQ(FlushInQ(1), kRS232PortNotOpen);
    // Opened again with the usual settings, the port exchanges normally.
    EXPECT_EQ(Open(1), 0);
    ASSERT_EQ(Write(1, "vr\r"), 3);
    EXPECT_EQ(Read(1, 300, 0.5), "%1TX-KV520 FW 2.10;SID:12;DID:5;CHN:187;ITX:60;\r");
    // Across all the reopens, only this one command reached the unit.
    EXPECT_EQ(SimReceived(sim_), "vr\r");
}

TEST_F(Rs232, FlushThrowsAwayWhatWaits) {
    StartUnit(SimTransmitter());
    ASSERT_EQ(Open(1), 0);
    ASSERT_EQ(Write(1, "rd\r"), 3);
    // Part of the reply read, the rest waiting in the layer or the kernel.
    EXPECT_EQ(Read(1, 3, 1.0), "%_R");
    WaitUntilSent(sim_, 16);
    EXPECT_EQ(FlushInQ(1), 0);
    EXPECT_EQ(FlushOutQ(1), 0);
    int r = -1;
    // An empty result with r = 0 shows the 13 bytes were thrown away, not delivered late.
    EXPECT_EQ(Read(1, 300, 0.2, &r), "");
    EXPECT_EQ(r, 0);

    // After the flush, the next answer arrives untouched.
    ASSERT_EQ(Write(1, "si3\r"), 4);
    EXPECT_EQ(Read(1, 300, 0.3), "%ok\r");
}

TEST_F(Rs232, WriteWithoutTimeOutSendsTheWholeFrame) {
    StartUnit(SimTransmitter());
    ASSERT_EQ(Open(1), 0);
    // CTS mode 0 is accepted on an open pty.
    EXPECT_EQ(SetCTSMode(1, 0), 0);
    const std::string frame = "cl833.0\r";
    EXPECT_EQ(Write(1, frame), static_cast<int>(frame.size()));
    EXPECT_EQ(ReturnRS232Err(), 0);
    EXPECT_EQ(Read(1, 300, 0.3), "%_ok\r");
    // The unit received the frame byte for byte.
    EXPECT_EQ(SimReceived(sim_), frame);
}

TEST_F(Rs232, VanishedDeviceIsReportedOnceThenThePortIsClosed) {
    StartUnit(SimTransmitter());
    ASSERT_EQ(Open(1), 0);
    const std::string device = SimDevice(sim_);
    // The pty is disconnected while COM1 is still open.
    SimDisconnect(sim_);

    // Flushing on the way to a write meets it first; the write carries it.
    EXPECT_EQ(FlushInQ(1), kRS232DeviceVanished);
    // The flush reported the loss but left the port open: the write still gets
    // kRS232DeviceVanished, not kRS232PortNotOpen.
    EXPECT_EQ(Write(1, "vr\r"), kRS232DeviceVanished);
    EXPECT_EQ(ReturnRS232Err(), kRS232DeviceVanished);
    std::string text = GetRS232ErrorString(kRS232DeviceVanished);
    EXPECT_NE(text.find(device), std::string::npos) << text;
    // The text names both the device path and the port name.
    EXPECT_NE(text.find("COM1"), std::string::npos) << text;

    // From here on, the port counts as closed, and each call gets kRS232PortNotOpen.
    EXPECT_EQ(Write(1, "vr\r"), kRS232PortNotOpen);
    EXPECT_EQ(Read(1, 300, 0.1), "error " + std::to_string(kRS232PortNotOpen));
    EXPECT_EQ(FlushInQ(1), kRS232PortNotOpen);
    // The device is gone from the system as well.
    EXPECT_EQ(Open(1), kRS232NoSuchDevice);
}

TEST_F(Rs232, VanishingWhileEventsRunIsReportedOnce) {
    StartUnit(SimTransmitter());
    ASSERT_EQ(Open(1), 0);
    SimDisconnect(sim_);
    // The event loop sees the dead device first (the program idles between
    // exchanges); the next read still reports it, once.
    QEventLoop loop;
    // 200 ms of event loop before any read.
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(Read(1, 300, 1.0), "error " + std::to_string(kRS232DeviceVanished));
    // Reported once: the second read finds the port already closed.
    EXPECT_EQ(Read(1, 300, 1.0), "error " + std::to_string(kRS232PortNotOpen));
}

TEST_F(Rs232, UnitHangingUpDuringAReadEndsTheRead) {
    SimConfig unit = SimTransmitter();
    // The unit hangs up after the first 10 bytes of its reply.
    unit.disconnectAfter = 10;
    StartUnit(unit);
    ASSERT_EQ(Open(1), 0);
    ASSERT_EQ(Write(1, "vr\r"), 3);
    // The 10 bytes sent before the hang-up still arrive whole.
    EXPECT_EQ(Read(1, 10, 5.0), "%1TX-KV520");
    // The next read meets the hang-up as a vanished device, and the port is closed after it.
    EXPECT_EQ(Read(1, 300, 5.0), "error " + std::to_string(kRS232DeviceVanished));
    EXPECT_TRUE(SimHungUp(sim_));
    EXPECT_EQ(Read(1, 300, 5.0), "error " + std::to_string(kRS232PortNotOpen));
    // Closing an already closed port also returns kRS232PortNotOpen.
    EXPECT_EQ(CloseCom(1), kRS232PortNotOpen);
}

TEST_F(Rs232, TheUnitStaysUsableAcrossCloseAndOpen) {
    StartUnit(SimTransmitter());
    // Three rounds of open, exchange and close on the same unit.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Open(1), 0);
        ASSERT_EQ(Write(1, "rd\r"), 3);
        EXPECT_EQ(Read(1, 300, 0.3), "%_RH:523;T:725;\r");
        EXPECT_EQ(CloseCom(1), 0);
    }
}

TEST_F(Rs232, OpenFailuresNameTheCauseAndLeaveThePortClosed) {
    StartUnit(SimTransmitter());
    ASSERT_EQ(Open(1), 0);
    // A regular file: a path that exists but is not a tty.
    WriteFile("plain.txt", "not a device");
    const std::string plain = Path("plain.txt");
    // COM3 points at a path that does not exist, COM4 at /dev/null, and COM5 at the pty that COM1
    // already holds.
    setenv("KV520_COM3", "/dev/kv520-no-such-device", 1);
    setenv("KV520_COM4", "/dev/null", 1);
    setenv("KV520_COM5", SimDevice(sim_).c_str(), 1);

    // For each case: the port, an explicit device (empty to use the port's binding), the expected
    // code, and substrings its error text must contain.
    struct Case {
        int port;
        const char *device;
        int code;
        std::vector<std::string> says;
    } cases[] = {
        {7, "", kRS232InvalidPort, {"COM7", "KV520_COM7=", "Ports", "config/Torva/KV520.ini"}},
        {0, "", kRS232InvalidPort, {"COM0"}},
        {3, "", kRS232NoSuchDevice, {"/dev/kv520-no-such-device", "COM3"}},
        {2, "/dev/kv520-no-such-device", kRS232NoSuchDevice, {"/dev/kv520-no-such-device"}},
        {4, "", kRS232NotSerialDevice, {"/dev/null", "not a serial device"}},
        {2, plain.c_str(), kRS232NotSerialDevice, {plain, "not a serial device"}},
        {5, "", kRS232PortBusy, {SimDevice(sim_), "already open as COM1"}},
    };
    // Each failed open sets the last error to its code, and the port is left closed for writes.
    for (const Case &c : cases) {
        SCOPED_TRACE("COM" + std::to_string(c.port) + " " + c.device);
        EXPECT_EQ(Open(c.port, c.device), c.code);
        EXPECT_EQ(ReturnRS232Err(), c.code);
        std::string text = GetRS232ErrorString(c.code);
        for (const std::string &part : c.says)
            EXPECT_NE(text.find(part), std::string::npos) << text;
        EXPECT_EQ(Write(c.port, "vr\r"), kRS232PortNotOpen);
    }
    // The port that was open is untouched by the failed opens.
    ASSERT_EQ(Write(1, "vr\r"), 3);
    EXPECT_EQ(Read(1, 300, 0.5), "%1TX-KV520 FW 2.10;SID:12;DID:5;CHN:187;ITX:60;\r");
}

TEST_F(Rs232, InvalidSettingsAreRefused) {
    StartUnit(SimTransmitter());
    struct Case {
        long baud;
        int parity, dataBits, stopBits, inQ, outQ;
    } cases[] = {
        {0, 0, 8, 1, 32000, 32000},      {-9600, 0, 8, 1, 32000, 32000},
        {115200, 5, 8, 1, 32000, 32000}, {115200, -1, 8, 1, 32000, 32000},
        {115200, 0, 9, 1, 32000, 32000}, {115200, 0, 4, 1, 32000, 32000},
        {115200, 0, 8, 3, 32000, 32000}, {115200, 0, 8, 0, 32000, 32000},
        {115200, 0, 8, 1, -1, 32000},    {115200, 0, 8, 1, 32000, -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " " + std::to_string(c.parity) + " " +
                     std::to_string(c.dataBits) + " " + std::to_string(c.stopBits) + " " +
                     std::to_string(c.inQ) + " " + std::to_string(c.outQ));
        // Each row changes one field of the good settings (115200, 0, 8, 1, 32000, 32000): baud 0
        // or negative, parity 5 or −1, data bits 9 or 4, stop bits 3 or 0, or a negative queue.
        EXPECT_EQ(OpenComConfig(1, "", c.baud, c.parity, c.dataBits, c.stopBits, c.inQ, c.outQ),
                  kRS232BadParameter);
        // A refused open leaves the port closed.
        EXPECT_EQ(FlushInQ(1), kRS232PortNotOpen);
    }
    ASSERT_EQ(Open(1), 0);
    // Even on an open port, a negative time-out, CTS mode 7, a negative count and a null buffer
    // are each refused.
    EXPECT_EQ(SetComTime(1, -1.0), kRS232BadParameter);
    EXPECT_EQ(SetCTSMode(1, 7), kRS232BadParameter);
    char buf[4];
    EXPECT_EQ(ComRd(1, buf, -1), kRS232BadParameter);
    EXPECT_EQ(ComWrt(1, nullptr, 3), kRS232BadParameter);
}

TEST_F(Rs232, PortHeldByAnotherProgramIsBusy) {
    StartUnit(SimTransmitter());
    // ready carries the child's open result to the parent. quit keeps the child blocked in read
    // until the parent has tried its own open.
    int ready[2], quit[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(quit), 0);
    // The child opens COM1, so the device is held by another process while the parent tries it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 'y' when the child's open succeeded; the parent asserts it.
        char c = Open(1) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(quit[0], &c, 1) < 0)
            _exit(2);
        CloseCom(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The same device, held by another process, is busy.
    EXPECT_EQ(Open(1), kRS232PortBusy);
    std::string text = GetRS232ErrorString(kRS232PortBusy);
    EXPECT_NE(text.find(SimDevice(sim_)), std::string::npos) << text;
    EXPECT_NE(text.find("another program"), std::string::npos) << text;
    // Any byte ends the child's read. It then closes COM1 and exits with 0.
    ASSERT_EQ(write(quit[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 0 shows the child reached its CloseCom and _exit(0).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], quit[0], quit[1]})
        close(fd);
    // Released by the other program: free again.
    EXPECT_EQ(Open(1), 0);
}

// A lock file that another user's program left when it ended cannot be
// removed by this user: the port is refused, and the text names the file
// instead of a holder that does not exist. A live holder's lock still reads
// as "in use".
TEST_F(Rs232, AStaleLockOfAnotherUserIsNamed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a lock file of another user needs root to make";
    StartUnit(SimTransmitter());
    const std::string device = SimDevice(sim_);
    // The lock name uses what follows the 9 characters of "/dev/pts/". For example, /dev/pts/4
    // gives /var/lock/LCK..pts_4.
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    // The pty is given to uid and gid 65534, so the child can still reach the device after
    // dropping privileges.
    ASSERT_EQ(chown(device.c_str(), 65534, 65534), 0);
    const std::string lock = "/var/lock/LCK..pts_" + device.substr(9);

    // A child that exits at once and is reaped, leaving a pid with no live process.
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    // A child that waits in pause() until it is killed at the end of the test.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    struct Case {
        pid_t holder;
        std::string says;
    };
    const Case cases[] = {
        {ended, "is claimed by the lock file " + lock +
                    ", which another user's program left behind when it ended. Remove that file "
                    "(sudo rm " +
                    lock + ")"},
        {sleeper, "is in use by another program"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        {
            // Root writes the lock: the holder pid, then two more lines. The inner block closes
            // the file before the child opens the port.
            std::ofstream f(lock);
            f << c.holder << "\nother\nhost\n";
        }
        // Opened as nobody, for whom root's lock is another user's.
        int text[2];
        ASSERT_EQ(pipe(text), 0);
        pid_t child = fork();
        // Drops the group before the user, since after setresuid the process can no longer change
        // its groups. Exit codes 3, 4 and 5 tell which step failed.
        if (child == 0) {
            close(text[0]);
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(3);
            const int rc = Open(1);
            const std::string why = GetRS232ErrorString(rc);
            ssize_t n = write(text[1], why.data(), why.size());
            // Exit 0 only when the open was refused as busy. The message text goes back through
            // the pipe.
            _exit(n < 0 ? 4 : rc == kRS232PortBusy ? 0 : 5);
        }
        // The parent closes its write end, so the read loop ends at EOF once the child has exited.
        close(text[1]);
        std::string why;
        char b[512];
        for (ssize_t n; (n = read(text[0], b, sizeof b)) > 0;)
            why.append(b, static_cast<size_t>(n));
        close(text[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The lock is removed in each round, so the next case writes its own holder.
        unlink(lock.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // The sleeper is killed and reaped, so no process outlives the test.
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

TEST_F(Rs232, DeviceWithoutPermissionNamesItsGroup) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens any device; the text is checked in PermissionText";
    StartUnit(SimTransmitter());
    // Mode 0 on the pty makes a non-root open fail for lack of permission.
    ASSERT_EQ(chmod(SimDevice(sim_).c_str(), 0), 0);
    EXPECT_EQ(Open(1), kRS232PermissionDenied);
    std::string text = GetRS232ErrorString(kRS232PermissionDenied);
    // The text must start with this prefix; what follows depends on the device's group.
    EXPECT_EQ(text.find("Permission denied on " + SimDevice(sim_) + ": "), 0u) << text;
}

TEST_F(Rs232, PermissionTextNamesTheDevicesGroup) {
    struct group *dialout = getgrnam("dialout");
    // The test needs a dialout group on the machine that runs it.
    ASSERT_NE(dialout, nullptr);
    // Only st_gid is set; the text is built from the group alone.
    struct stat st = {};
    st.st_gid = dialout->gr_gid;
    EXPECT_EQ(RS232PermissionText("/dev/ttyUSB0", &st),
              "Permission denied on /dev/ttyUSB0: add your user to the dialout group "
              "(sudo usermod -aG dialout $USER) and log in again.");

    // A device of the root group, or one that could not be examined.
    st.st_gid = 0;
    // For a root-group stat and for a null stat alike, the text has the prefix but no usermod
    // advice.
    for (const struct stat *s :
         {static_cast<const struct stat *>(&st), static_cast<const struct stat *>(nullptr)}) {
        std::string text = RS232PermissionText("/dev/ttyS0", s);
        EXPECT_EQ(text.find("Permission denied on /dev/ttyS0: "), 0u) << text;
        EXPECT_EQ(text.find("usermod"), std::string::npos) << text;
    }
}

TEST_F(Rs232, EveryCodeHasItsOwnText) {
    const int codes[] = {kRS232UnknownSystemError,
                         kRS232InvalidPort,
                         kRS232PortNotOpen,
                         kRS232OpenFailed,
                         kRS232PermissionDenied,
                         kRS232PortBusy,
                         kRS232NotSerialDevice,
                         kRS232DeviceVanished,
                         kRS232WriteFailed,
                         kRS232ReadFailed,
                         kRS232BadParameter,
                         kRS232NoSuchDevice,
                         kRS232Timeout,
                         kRS232UnexpectedState,
                         kRS232NoFramedReply};
    std::vector<std::string> texts;
    for (int code : codes) {
        std::string text = GetRS232ErrorString(code);
        // Each text is longer than 10 characters and differs from every earlier one.
        EXPECT_GT(text.size(), 10u) << code;
        for (const std::string &other : texts)
            EXPECT_NE(text, other) << code;
        texts.push_back(text);
    }
    // -1 maps to this exact text.
    EXPECT_STREQ(GetRS232ErrorString(-1), "Unknown system error.");
    // Substrings leave off the first letter, so a capital or lower-case start both match.
    EXPECT_NE(std::string(GetRS232ErrorString(-99)).find("ime-out"), std::string::npos);
    EXPECT_NE(std::string(GetRS232ErrorString(-305)).find("reply"), std::string::npos);
    EXPECT_NE(std::string(GetRS232ErrorString(-4)).find("nexpected"), std::string::npos);
    // A code with no text of its own still shows its number.
    EXPECT_NE(std::string(GetRS232ErrorString(-1234)).find("-1234"), std::string::npos);
}

// Port 2 is never opened in this test. Every call returns kRS232PortNotOpen, which is also left as
// the last error.
TEST_F(Rs232, OperationsOnAPortNeverOpened) {
    char buf[8];
    EXPECT_EQ(ComRd(2, buf, 8), kRS232PortNotOpen);
    EXPECT_EQ(GetInQLen(2), kRS232PortNotOpen);
    EXPECT_EQ(ComWrt(2, "x", 1), kRS232PortNotOpen);
    EXPECT_EQ(FlushInQ(2), kRS232PortNotOpen);
    EXPECT_EQ(FlushOutQ(2), kRS232PortNotOpen);
    EXPECT_EQ(SetComTime(2, 1.0), kRS232PortNotOpen);
    EXPECT_EQ(SetCTSMode(2, 0), kRS232PortNotOpen);
    EXPECT_EQ(CloseCom(2), kRS232PortNotOpen);
    EXPECT_EQ(ReturnRS232Err(), kRS232PortNotOpen);
}
