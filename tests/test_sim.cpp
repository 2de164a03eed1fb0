// The simulated unit: its answers, its records of what it received, its
// faults, and the kv520-sim program.
#include "testenv.h"

#include "platform/rs232.h"
#include "sim/sim.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sets port 1's timeout to zero before writing, since ReadAll leaves it at whatever it last chose;
// the count ComWrt returns is what callers compare with the frame's size.
int Write(const std::string &bytes) {
    SetComTime(1, 0.0);
    return ComWrt(1, bytes.data(), static_cast<int>(bytes.size()));
}

// Everything that arrives until the line stays silent for `quiet` seconds;
// a reply that ends in CR is taken as complete after a short look for more.
std::string ReadAll(double quiet) {
    std::string all;
    char buf[300];
    SetComTime(1, quiet);
    for (;;) {
        // A negative count ends the read with the text "error N". Zero, meaning nothing came
        // within the timeout, returns what has been collected so far, which may be empty.
        int r = ComRd(1, buf, sizeof buf);
        if (r <= 0)
            return r < 0 ? "error " + std::to_string(r) : all;
        all.append(buf, static_cast<size_t>(r));
        // A short chunk that ends in CR looks like a finished reply, so the timeout drops to 0.05
        // s. For example, "%ok\r" arrives as 4 bytes, fewer than 300, and the next empty read
        // comes back quickly. A full 300-byte chunk keeps the long timeout, because more is
        // probably queued behind it.
        if (r < static_cast<int>(sizeof buf) && all.back() == '\r')
            SetComTime(1, 0.05);
    }
}

// A short write yields the text "write failed". No expected reply equals that text, so the test
// fails and shows it.
std::string Exchange(const std::string &frame, double quiet = 0.3) {
    if (Write(frame) != static_cast<int>(frame.size()))
        return "write failed";
    return ReadAll(quiet);
}

} // namespace

// Each test starts one simulated unit and opens port 1 on that unit's device.
class SimUnit : public TestEnv {
  protected:
    void TearDown() override {
        // The port is closed before the unit stops. A null sim_ means no unit was started, or the
        // test already stopped it itself.
        CloseCom(1);
        if (sim_)
            SimStop(sim_);
        TestEnv::TearDown();
    }
    void StartUnit(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        // Opens the port at 115200 baud with parity 0, 8 data bits, 1 stop bit and 32000-byte
        // input and output queues.
        ASSERT_EQ(OpenComConfig(1, SimDevice(sim_).c_str(), 115200, 0, 8, 1, 32000, 32000), 0);
    }
    Sim *sim_ = nullptr;
};

// The cases run in order against a single unit, so later replies show earlier settings. si7, di0
// and tx15 followed by ch207 make vr report SID:7, DID:0 and CHN:207. ITX reads 30 because a
// transmitter reports twice the tx value it was sent (15 → 30). si-3 is accepted but sixy is
// refused.
TEST_F(SimUnit, AnswersEveryCommandOfATransmitter) {
    StartUnit(SimTransmitter());
    struct Case {
        const char *frame;
        const char *reply;
    } cases[] = {
        {"vr\r", "%1TX-KV520 FW 2.10;SID:12;DID:5;CHN:187;ITX:60;\r"},
        {"rd\r", "%_RH:523;T:725;\r"},
        {"si7\r", "%ok\r"},
        {"di0\r", "%ok\r"},
        {"tx15\r", "%ok\r"},
        {"ch207\r", "%resetting\r"},
        {"vr\r", "%1TX-KV520 FW 2.10;SID:7;DID:0;CHN:207;ITX:30;\r"},
        {"si-3\r", "%ok\r"},
        {"sixy\r", "%_err\r"},
        {"cl833.0\r", "%_ok\r"},
        {"cl975.0\r", "%_ok\r"},
        {"cla\r", "%_ok\r"},
        {"zz\r", "%_err\r"},
        {"vr\r", "%1TX-KV520 FW 2.10;SID:-3;DID:0;CHN:207;ITX:30;\r"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Exchange(c.frame), c.reply) << c.frame;
}

TEST_F(SimUnit, ReceiverKeepsTheIntervalAsSentAndStreamsItsMemory) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(1000);
    StartUnit(unit);
    // Unlike the transmitter, the receiver reports the tx value as sent (45 → ITX:45). After cm
    // clears the memory, pm sends nothing at all.
    EXPECT_EQ(Exchange("vr\r"), "%KV520R0 FW 1.40;SID:0;DID:0;CHN:187;ITX:60;\r");
    EXPECT_EQ(Exchange("tx45\r"), "%ok\r");
    EXPECT_EQ(Exchange("ch3\r"), "%resetting\r");
    EXPECT_EQ(Exchange("vr\r"), "%KV520R0 FW 1.40;SID:0;DID:0;CHN:3;ITX:45;\r");
    // The longer 0.5 s quiet period leaves room for gaps while the memory streams.
    EXPECT_EQ(Exchange("pm\r", 0.5), unit.memory);
    EXPECT_EQ(Exchange("cm\r"), "%_ok\r");
    EXPECT_EQ(Exchange("pm\r", 0.5), "");
}

TEST_F(SimUnit, PacedAndUnthrottledStreamsArriveWhole) {
    // A fresh unit is started for each mode. Closing the port, stopping the unit and nulling sim_
    // lets the next round reuse port 1, and keeps TearDown from stopping the same unit twice.
    for (bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unthrottled");
        SimConfig unit = SimReceiver();
        unit.memory = SimMakeMemory(20000);
        unit.paced = paced;
        StartUnit(unit);
        EXPECT_EQ(Exchange("pm\r", 0.5), unit.memory);
        // Exactly 20000 bytes, the memory's size, were sent: the stream added nothing before or
        // after the memory.
        EXPECT_EQ(SimBytesSent(sim_), 20000);
        CloseCom(1);
        SimStop(sim_);
        sim_ = nullptr;
    }
}

// With recording on, pm and cm answer "%_rec". With acceptCal off, cl commands answer "%_err".
// With acceptAcks off, ch3 is refused and CHN stays 187. The memory is left untouched, so the
// refused cm cleared nothing.
TEST_F(SimUnit, RecordingAndRefusalsAreAnswered) {
    SimConfig unit = SimReceiver();
    unit.memory = SimMakeMemory(100);
    unit.recording = true;
    unit.acceptCal = false;
    unit.acceptAcks = false;
    StartUnit(unit);
    EXPECT_EQ(Exchange("pm\r"), "%_rec\r");
    EXPECT_EQ(Exchange("cm\r"), "%_rec\r");
    EXPECT_EQ(Exchange("cl832.8\r"), "%_err\r");
    EXPECT_EQ(Exchange("cla\r"), "%_err\r");
    EXPECT_EQ(Exchange("ch3\r"), "%_err\r");
    EXPECT_EQ(SimGetConfig(sim_).chn, 187);
    EXPECT_EQ(SimGetConfig(sim_).memory, unit.memory);
}

TEST_F(SimUnit, RecordsEveryFrameExactly) {
    StartUnit(SimTransmitter());
    // All frames go out in one write. The unit splits them at each CR, so two CRs in a row record
    // an empty frame. The final "tx2" has no CR: it is recorded only after the pause, never
    // applied, and ITX stays 60. ReadAll(0.6) waits long enough for that pause.
    const std::string sent = "vr\rsi12\rcl833.0\r\rtx2";
    ASSERT_EQ(Write(sent), static_cast<int>(sent.size()));
    ReadAll(0.6);
    // The last frame lacks its CR: recorded after the pause, not answered.
    EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"vr", "si12", "cl833.0", "", "tx2"}));
    EXPECT_EQ(SimReceived(sim_), sent);
    EXPECT_EQ(SimGetConfig(sim_).itx, 60);
    // Clearing empties both the frame list and the raw byte record.
    SimClearFrames(sim_);
    EXPECT_TRUE(SimFrames(sim_).empty());
    EXPECT_EQ(SimReceived(sim_), "");
}

TEST_F(SimUnit, FaultsShapeTheReplies) {
    struct Case {
        const char *name;
        void (*set)(SimConfig &);
        const char *reply;
    } cases[] = {
        {"silent", [](SimConfig &c) { c.silent = true; }, ""},
        {"garbage", [](SimConfig &c) { c.garbage = "\x01zz"; }, "\x01zz%_RH:523;T:725;\r"},
        {"no CR", [](SimConfig &c) { c.noCR = true; }, "%_RH:523;T:725;"},
        {"split",
         [](SimConfig &c) {
             c.splitAfter = 4;
             c.splitPauseSeconds = 0.1;
         },
         "%_RH:523;T:725;\r"},
        {"slow", [](SimConfig &c) { c.replyDelaySeconds = 0.1; }, "%_RH:523;T:725;\r"},
        {"readings",
         [](SimConfig &c) {
             c.rhTenths = 0;
             c.tempTenths = -400;
         },
         "%_RH:0;T:-400;\r"},
    };
    // One unit serves every case. Each case reconfigures it from a fresh SimTransmitter() config,
    // so faults from earlier cases do not pile up. The split and slow replies still arrive whole
    // because their 0.1 s pauses are shorter than the 0.5 s quiet period. The readings are
    // reported as raw tenths (0 → RH:0, -400 → T:-400).
    StartUnit(SimTransmitter());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig unit = SimTransmitter();
        c.set(unit);
        SimConfigure(sim_, unit);
        EXPECT_EQ(Exchange("rd\r", 0.5), c.reply);
    }
}

TEST_F(SimUnit, SplitReplyPausesAfterItsFirstBytes) {
    SimConfig unit = SimTransmitter();
    unit.splitAfter = 4;
    unit.splitPauseSeconds = 1.0;
    StartUnit(unit);
    // splitAfter 4 sends "%_RH" and then pauses for 1.0 s.
    ASSERT_EQ(Write("rd\r"), 3);
    // The read that gives up before the pause ends sees only the first part.
    char buf[300];
    SetComTime(1, 0.3);
    int r = ComRd(1, buf, sizeof buf);
    // A failed read is clamped to zero length, so the string is never built from a negative count.
    // ReadAll(1.5) then waits past what remains of the pause and gets the rest.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r > 0 ? r : 0)), "%_RH");
    EXPECT_EQ(ReadAll(1.5), ":523;T:725;\r");
}

TEST_F(SimUnit, ReplyOverridesReplaceTheBuiltInAnswer) {
    StartUnit(SimTransmitter());
    // An override matches by command prefix: "si99" gets the "si" answer. Because sid stays 12,
    // the built-in handling is skipped entirely. Setting "" for vr restores the built-in answer.
    SimSetReply(sim_, "vr", "%garbled\r");
    SimSetReply(sim_, "si", "%nope\r");
    EXPECT_EQ(Exchange("vr\r"), "%garbled\r");
    EXPECT_EQ(Exchange("si99\r"), "%nope\r");
    EXPECT_EQ(SimGetConfig(sim_).sid, 12);
    SimSetReply(sim_, "vr", "");
    EXPECT_EQ(Exchange("vr\r"), "%1TX-KV520 FW 2.10;SID:12;DID:5;CHN:187;ITX:60;\r");
}

TEST_F(SimUnit, HangsUpAfterTheBytesGiven) {
    SimConfig unit = SimTransmitter();
    // The rd reply "%_RH:523;T:725;\r" is 16 bytes. The first 4 bytes of the vr reply, "%1TX",
    // bring the total to 20, and then the line hangs up. The next read reports
    // kRS232DeviceVanished.
    unit.disconnectAfter = 20;
    StartUnit(unit);
    EXPECT_EQ(Exchange("rd\r"), "%_RH:523;T:725;\r");
    EXPECT_FALSE(SimHungUp(sim_));
    ASSERT_EQ(Write("vr\r"), 3);
    char buf[300];
    SetComTime(1, 5.0);
    EXPECT_EQ(ComRd(1, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "%1TX");
    EXPECT_EQ(ComRd(1, buf, sizeof buf), kRS232DeviceVanished);
    EXPECT_TRUE(SimHungUp(sim_));
    EXPECT_EQ(SimBytesSent(sim_), 20);
}

TEST_F(SimUnit, GeneratedMemoryIsPrintableRecordsOfTheSizeAsked) {
    // Each size is met exactly, including 0, and only printable characters, CR and LF appear.
    // Asking twice for 5000 bytes gives identical output.
    for (long size : {0L, 1L, 37L, 5000L}) {
        std::string memory = SimMakeMemory(size);
        EXPECT_EQ(static_cast<long>(memory.size()), size);
        for (char ch : memory)
            EXPECT_TRUE(std::isprint(static_cast<unsigned char>(ch)) || ch == '\r' || ch == '\n');
    }
    std::string memory = SimMakeMemory(5000);
    EXPECT_EQ(memory.substr(0, memory.find('\r')), "000001,2024-03-01 00:00,68.0,40.0");
    EXPECT_EQ(SimMakeMemory(5000).substr(0, 100), memory.substr(0, 100));
}

// The program: prints its device and binding, answers there, ends on SIGTERM.
TEST_F(SimUnit, ProgramServesUntilTerminated) {
    char self[4096];
    // The kv520-sim program is looked for next to the running test binary. readlink does not add a
    // terminator, so the read is capped one byte short and n marks where the NUL goes.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string program = std::string(self);
    program = program.substr(0, program.rfind('/')) + "/kv520-sim";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child's stdout goes into the pipe. _exit(127) ends a child whose exec failed without
    // running the test process's exit handlers.
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), "--receiver", "--band", "868", "--memory-bytes",
              "600", "--com", "4", "--unthrottled", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent closes the write end, so fgets sees end of file if the child exits without
    // printing.
    close(out[1]);
    FILE *in = fdopen(out[0], "r");
    ASSERT_NE(in, nullptr);
    char line[512];
    std::string binding;
    std::vector<std::string> lines;
    // Lines are read until one starts with "KV520_COM4=" (rfind at 0 is a prefix test). substr(11,
    // size-12) drops that 11-character prefix and the newline: "KV520_COM4=abc\n" has size 15 and
    // gives substr(11, 3), which is "abc".
    while (binding.empty() && std::fgets(line, sizeof line, in)) {
        std::string text = line;
        lines.push_back(text);
        if (text.rfind("KV520_COM4=", 0) == 0)
            binding = text.substr(11, text.size() - 12);
    }
    ASSERT_FALSE(binding.empty());
    // Exactly two lines are expected: the first must name the same device as the binding.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(binding), std::string::npos) << lines[0];

    ASSERT_EQ(OpenComConfig(1, binding.c_str(), 115200, 0, 8, 1, 32000, 32000), 0);
    // The options --receiver and --band 868 show up as KV520R1 with CHN:3, against KV520R0 and
    // CHN:187 from SimReceiver().
    EXPECT_EQ(Exchange("vr\r"), "%KV520R1 FW 1.40;SID:0;DID:0;CHN:3;ITX:60;\r");
    EXPECT_EQ(Exchange("pm\r", 0.5), SimMakeMemory(600));
    CloseCom(1);

    // SIGTERM must end the program with exit status 0.
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fclose(in);
}

TEST_F(SimUnit, ProgramRejectsBadOptions) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string dir = std::string(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    // Each bad option, an unknown flag and a stray argument must exit with status 2. --help must
    // exit with 0.
    for (const char *args : {"--band 433", "--sid x", "--com 0", "--bogus", "extra"}) {
        std::string cmd = dir + "/kv520-sim " + args + " >/dev/null 2>&1";
        int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
    }
    std::string help = dir + "/kv520-sim --help >/dev/null";
    EXPECT_EQ(std::system(help.c_str()), 0);
}
