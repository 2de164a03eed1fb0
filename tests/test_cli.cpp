// kv520ctl run as a process against the simulated unit: what it prints, its
// exit codes and the frames it puts on the wire.
#include "proc.h"
#include "sim.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

// True for any path stat can reach, whatever its type.
bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

using Frames = std::vector<std::string>;

// Owns the simulated unit and the last process run. Tests that start several units must SimStop
// and null sim_ between them, because StartUnit overwrites the pointer and TearDown stops only the
// last one.
class Cli : public TestEnv {
  protected:
    void TearDown() override {
        if (sim_)
            SimStop(sim_);
        TestEnv::TearDown();
    }
    void StartUnit(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
    }
    // Runs kv520ctl on the simulated unit's device; waits for its end.
    void Run(const std::vector<std::string> &args, bool onUnit = true) {
        std::vector<std::string> argv = {BinDir() + "/kv520ctl"};
        // The port is added only when onUnit is set and a unit runs; the port tests pass false and
        // give their own -p.
        if (onUnit && sim_) {
            argv.push_back("-p");
            argv.push_back(SimDevice(sim_));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        // A fresh Proc for each run, so Code, Out and Err describe only the latest run.
        proc_ = std::make_unique<Proc>();
        ASSERT_TRUE(proc_->Start(argv));
        ASSERT_TRUE(proc_->Wait(60000)) << "kv520ctl did not end; stderr: " << proc_->err;
    }
    int Code() const { return proc_->ExitCode(); }
    const std::string &Out() const { return proc_->out; }
    const std::string &Err() const { return proc_->err; }
    // Frames received since the unit started or since the last SimClearFrames.
    Frames WireFrames() const { return SimFrames(sim_); }

    Sim *sim_ = nullptr;
    std::unique_ptr<Proc> proc_;
};

// Receiver whose recorded memory is exactly the given bytes; paced is passed on to the simulator
// unchanged.
SimConfig Receiver(const std::string &memory, bool paced = false) {
    SimConfig c = SimReceiver();
    c.memory = memory;
    c.paced = paced;
    return c;
}

// ---- bad input: a clear error, exit 2, and nothing on the wire ------------

struct UsageCase {
    std::vector<std::string> args;
    std::string says;
};

// Every bad argument must give exit 2, name the problem, point to --help, print nothing on stdout
// and send no frame. Destination 0 is refused unless --broadcast is given; 61 fails because the
// interval must be even, 0 because it lies outside 2 to 3600; 900.5 is not accepted as a channel.
TEST_F(Cli, BadInputIsAUsageErrorAndSendsNothing) {
    const std::vector<UsageCase> cases = {
        {{"set", "--sid", "256"}, "source ID must be a whole number from 0 to 255"},
        {{"set", "--sid", "-1"}, "not \"-1\""},
        {{"set", "--did", "12x"}, "destination ID must be a whole number"},
        {{"set", "--did", "0"}, "--broadcast"},
        {{"set", "--interval", "61"}, "even number of seconds"},
        {{"set", "--interval", "0"}, "from 2 to 3600"},
        {{"set", "--channel", "5"}, "The channel must be"},
        {{"set", "--channel", "900.5"}, "The channel must be"},
        {{"set", "--sid"}, "needs a value"},
        {{"set"}, "Nothing to program"},
        {{"set", "--colour", "red"}, "Unknown option \"--colour\""},
        {{"info", "--xml"}, "Unknown option"},
        {{"readings", "--count", "0"}, "--count takes"},
        {{"readings", "--watch", "soon"}, "--watch takes"},
        {{"calibrate", "--ref33", "101", "--ref75", "75"}, "--ref33 must be"},
        {{"calibrate", "--ref33", "33"}, "Give both --ref33 and --ref75"},
        {{"calibrate", "--reset", "--ref75", "75"}, "not both"},
        {{"erase"}, "needs --yes"},
        {{"upload"}, "Give the file"},
        {{"frobnicate"}, "Unknown command \"frobnicate\""},
    };
    // One transmitter serves every case; the frames are cleared per case so each wire check sees
    // that run only.
    StartUnit(SimTransmitter());
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        SimClearFrames(sim_);
        Run(c.args);
        EXPECT_EQ(Code(), 2) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_NE(Err().find("--help"), std::string::npos) << Err();
        EXPECT_TRUE(Out().empty()) << Out();
        EXPECT_EQ(WireFrames(), Frames{});
    }
}

// A path that exists but is not a serial device, or does not exist at all, gives exit 3. A name
// without a device path, such as COM0 or ttyUSB0, is a usage error with exit 2.
TEST_F(Cli, BadPortsArePortOrUsageErrors) {
    WriteFile("plain.txt", "not a port\n");
    struct Case {
        std::string port;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {Path("plain.txt"), 3, "is not a serial device"},
        {"/dev/null", 3, "is not a serial device"},
        {Path("missing-tty"), 3, "is not there"},
        {"COM0", 2, "The port must be COMn"},
        {"ttyUSB0", 2, "The port must be COMn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        // onUnit is false, so only the port under test is passed.
        Run({"-p", c.port, "info"}, false);
        EXPECT_EQ(Code(), c.code) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_TRUE(Out().empty());
    }
}

TEST_F(Cli, HelpOnEveryCommandAndVersion) {
    Run({"--version"}, false);
    EXPECT_EQ(Code(), 0);
    // The whole version line is compared, so any version change must be made here too.
    EXPECT_EQ(Out(), "kv520ctl 1.0.3\n");
    Run({"--help"}, false);
    EXPECT_EQ(Code(), 0);
    EXPECT_NE(Out().find("Exit status:\n    0  success\n    1  the unit refused"),
              std::string::npos);
    for (const char *command :
         {"ports", "info", "set", "readings", "upload", "erase", "calibrate", "batch"}) {
        SCOPED_TRACE(command);
        Run({command, "--help"}, false);
        EXPECT_EQ(Code(), 0);
        // rfind from position 0 tests only for the prefix: each command's help must begin with the
        // usage line.
        EXPECT_EQ(Out().rfind(std::string("Usage: kv520ctl "), 0), 0u) << Out();
        EXPECT_NE(Out().find(command), std::string::npos);
    }
}

// ---- info ------------------------------------------------------------------

TEST_F(Cli, InfoAsTextAndJson) {
    struct Case {
        SimConfig unit;
        std::vector<std::string> args;
        std::string out;
    };
    // The firmware text "KV520R1 FW;3" is printed as "KV520R1 FW.3", as the JSON expectation
    // shows. This receiver's channel 3 is shown as 869.049683 MHz in the 868 MHz band.
    SimConfig rx = SimReceiver();
    rx.firmware = "KV520R1 FW;3";
    rx.chn = 3;
    rx.sid = 0;
    rx.did = 1;
    rx.itx = 10;
    const std::vector<Case> cases = {
        {SimTransmitter(),
         {"info"},
         "type: transmitter\nband: 900 MHz\nfirmware: 1TX-KV520 FW 2.10\nsource ID: 12\n"
         "destination ID: 5\nchannel: 187 (915.038452 MHz)\ninterval: 60\n"},
        {SimTransmitter(),
         {"info", "--json"},
         "{\"type\": \"transmitter\", \"band\": \"900 MHz\", \"firmware\": \"1TX-KV520 FW "
         "2.10\", \"source_id\": 12, \"destination_id\": 5, \"channel\": 187, "
         "\"channel_mhz\": 915.038452, \"interval\": 60}\n"},
        {rx,
         {"info", "--json"},
         "{\"type\": \"receiver\", \"band\": \"868 MHz\", \"firmware\": \"KV520R1 FW.3\", "
         "\"source_id\": 0, \"destination_id\": 1, \"channel\": 3, \"channel_mhz\": "
         "869.049683, \"interval\": 10}\n"},
    };
    // Each case starts its own unit and stops it at the end, so the next StartUnit and TearDown
    // never see a stale pointer. Info sends only the identify poll "vr".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        StartUnit(c.unit);
        Run(c.args);
        EXPECT_EQ(Code(), 0) << Err();
        EXPECT_EQ(Out(), c.out);
        EXPECT_EQ(Err(), "");
        EXPECT_EQ(WireFrames(), Frames{"vr"});
        SimStop(sim_);
        sim_ = nullptr;
    }
}

// A unit that answers nothing is a refusal (exit 1), reported with the configurator's warning and
// with nothing on stdout.
TEST_F(Cli, InfoFromASilentUnitFailsWithTheConfiguratorsWarning) {
    SimConfig c = SimTransmitter();
    c.silent = true;
    StartUnit(c);
    Run({"info"});
    EXPECT_EQ(Code(), 1);
    EXPECT_NE(Err().find("Could not retrieve some or all of the parameters."), std::string::npos)
        << Err();
    EXPECT_TRUE(Out().empty());
}

// ---- set -------------------------------------------------------------------

TEST_F(Cli, SetProgramsOnlyWhatIsGivenAndReadsBack) {
    // Frames are always identify, the given fields in the fixed order si, di, tx, ch, then
    // identify again to read back. An interval of 30 seconds goes out as "tx15", half the seconds.
    // Channel 910.04 MHz is sent as "ch167" and read back as 910.039673 MHz. A receiver takes only
    // its channel.
    struct Case {
        SimConfig unit;
        std::vector<std::string> args;
        Frames frames;
        std::vector<std::string> says;
    };
    SimConfig rx = SimReceiver();
    const std::vector<Case> cases = {
        {SimTransmitter(),
         {"set", "--sid", "7", "--did", "9", "--channel", "207", "--interval", "30"},
         {"vr", "si7", "di9", "tx15", "ch207", "vr"},
         {"source ID: 7", "destination ID: 9", "channel: 207 (920.037231 MHz)", "interval: 30"}},
        {SimTransmitter(), {"set", "--sid", "200"}, {"vr", "si200", "vr"}, {"source ID: 200"}},
        {SimTransmitter(),
         {"set", "--channel=910.04"},
         {"vr", "ch167", "vr"},
         {"channel: 167 (910.039673 MHz)"}},
        {SimTransmitter(),
         {"set", "--did", "0", "--broadcast"},
         {"vr", "di0", "vr"},
         {"destination ID: 0"}},
        {rx, {"set", "--channel", "207"}, {"vr", "ch207", "vr"}, {"type: receiver"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        StartUnit(c.unit);
        Run(c.args);
        EXPECT_EQ(Code(), 0) << Err();
        EXPECT_EQ(WireFrames(), c.frames);
        // Each expected line is matched with its newline, so "source ID: 7" cannot match inside
        // "source ID: 70".
        for (const std::string &s : c.says)
            EXPECT_NE(Out().find(s + "\n"), std::string::npos) << s << " in " << Out();
        SimStop(sim_);
        sim_ = nullptr;
    }
}

// Checked after identifying: a channel outside the unit's band, or any field but the channel on a
// receiver, stops the run before any programming frame.
TEST_F(Cli, SetRefusesWhatTheUnitCannotTakeBeforeProgramming) {
    struct Case {
        SimConfig unit;
        std::vector<std::string> args;
        std::string says;
    };
    SimConfig band868 = SimTransmitter();
    band868.firmware = "0TX-KV520 FW 2.10";
    band868.chn = 3;
    const std::vector<Case> cases = {
        {band868, {"set", "--channel", "187"}, "not in the 868 MHz band"},
        {SimReceiver(), {"set", "--sid", "4"}, "is a receiver: only its channel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        StartUnit(c.unit);
        Run(c.args);
        EXPECT_EQ(Code(), 1) << Err(); // the unit does not fit: not a usage error
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_EQ(WireFrames(), Frames{"vr"}); // identified, nothing programmed
        SimStop(sim_);
        sim_ = nullptr;
    }
}

// Programming continues after si7, so tx10 still goes out; the read-back then finds the old source
// ID 12. The error names only that field because the interval of 20 (tx10) was taken. Nothing is
// printed on stdout when the read-back disagrees.
TEST_F(Cli, SetFailsWhenTheUnitReportsSomethingElse) {
    StartUnit(SimTransmitter());
    // The unit acknowledges the source ID but keeps its old one.
    SimSetReply(sim_, "si", "%ok\r");
    Run({"set", "--sid", "7", "--interval", "20"});
    EXPECT_EQ(Code(), 1);
    EXPECT_NE(Err().find("The unit reports source ID 12 where 7 was programmed."),
              std::string::npos)
        << Err();
    EXPECT_EQ(Err().find("interval"), std::string::npos) << Err();
    EXPECT_EQ(WireFrames(), (Frames{"vr", "si7", "tx10", "vr"}));
    EXPECT_TRUE(Out().empty());
}

TEST_F(Cli, SetWarnsOfAMissingAcknowledgement) {
    StartUnit(SimTransmitter());
    // The reply is neither the acknowledgement nor a change of value, so both the
    // missing-acknowledgement warning and the read-back mismatch are expected.
    SimSetReply(sim_, "di", "%no\r"); // answered, but not acknowledged nor taken
    Run({"set", "--did", "9", "--sid", "3"});
    EXPECT_EQ(Code(), 1);
    EXPECT_NE(Err().find("Destination ID may have not been programmed."), std::string::npos)
        << Err();
    EXPECT_NE(Err().find("The unit reports destination ID 5 where 9 was programmed."),
              std::string::npos)
        << Err();
    // si3 is sent before di9 although --did was given first: the frame order does not follow the
    // order of the arguments.
    EXPECT_EQ(WireFrames(), (Frames{"vr", "si3", "di9", "vr"}));
}

// ---- readings --------------------------------------------------------------

TEST_F(Cli, ReadingsAsCsv) {
    // Each row is a timestamp and then the values; 72.5 °F is the same reading as 22.5 °C, and
    // --watch sets the pause between reads.
    struct Case {
        std::vector<std::string> args;
        std::string header, values;
    };
    const std::vector<Case> cases = {
        {{"readings", "--count", "3"}, "time,temperature_F,humidity_%RH", "72.5,52.3"},
        {{"readings", "--count", "3", "--celsius", "--watch", "0.1"},
         "time,temperature_C,humidity_%RH",
         "22.5,52.3"},
    };
    // A local timestamp with a numeric UTC offset; group 1 captures everything after its comma.
    const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d,(.*)");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        StartUnit(SimTransmitter());
        Run(c.args);
        EXPECT_EQ(Code(), 0) << Err();
        std::istringstream out(Out());
        std::string l;
        ASSERT_TRUE(std::getline(out, l));
        EXPECT_EQ(l, c.header);
        int n = 0;
        for (; std::getline(out, l); ++n) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            EXPECT_EQ(m[1], c.values);
        }
        // --count 3 gives exactly three rows and three "rd" frames.
        EXPECT_EQ(n, 3);
        EXPECT_EQ(WireFrames(), (Frames{"vr", "rd", "rd", "rd"}));
        SimStop(sim_);
        sim_ = nullptr;
    }
}

TEST_F(Cli, ReadingsWatchStopsCleanlyOnCtrlC) {
    StartUnit(SimTransmitter());
    Proc p;
    ASSERT_TRUE(
        p.Start({BinDir() + "/kv520ctl", "-p", SimDevice(sim_), "readings", "--watch", "0.2"}));
    // Waits until a whole row ending in 52.3 has been printed, so the interrupt lands between
    // reads.
    ASSERT_TRUE(p.Pump(20000, "52.3\n"));
    p.Signal(SIGINT);
    ASSERT_TRUE(p.Wait(5000));
    EXPECT_EQ(p.ExitCode(), 0) << p.err;
    // The output must end on a newline after Ctrl-C, so the last row is complete.
    EXPECT_EQ(p.out.back(), '\n'); // no line cut short
}

// ---- upload ----------------------------------------------------------------

TEST_F(Cli, UploadWritesExactlyTheUnitsBytes) {
    // The cases cover an empty memory, a paced 700-byte transfer, 256 KiB, and writing to stdout
    // when the file name is "-".
    struct Case {
        long bytes;
        bool paced;
        bool toStdout;
    };
    const std::vector<Case> cases = {
        {0, false, false}, {700, true, false}, {256 * 1024, false, false}, {700, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.toStdout ? " to stdout" : ""));
        const std::string memory = SimMakeMemory(c.bytes);
        StartUnit(Receiver(memory, c.paced));
        const std::string file = Path("data-" + std::to_string(c.bytes) + ".txt");
        Run({"upload", c.toStdout ? "-" : file});
        EXPECT_EQ(Code(), 0) << Err();
        // stderr is no terminal: no progress line; an empty memory is said.
        EXPECT_EQ(Err(), c.bytes == 0
                             ? "kv520ctl: The unit holds no recorded data: nothing was uploaded.\n"
                             : "");
        if (c.toStdout) {
            // Compared with == inside EXPECT_TRUE, so a mismatch does not print up to 256 KiB of
            // data.
            EXPECT_TRUE(Out() == memory);
        } else {
            ASSERT_TRUE(Exists(file));
            const std::string got = Slurp(file);
            EXPECT_EQ(got.size(), memory.size());
            EXPECT_TRUE(got == memory);
            EXPECT_EQ(Out(), "");
        }
        // Upload takes one identify poll and one "pm" request, however large the memory.
        EXPECT_EQ(WireFrames(), (Frames{"vr", "pm"}));
        SimStop(sim_);
        sim_ = nullptr;
    }
}

TEST_F(Cli, UploadRefusals) {
    struct Case {
        std::string name;
        SimConfig unit;
        bool existing;
        std::vector<std::string> options;
        int code;
        std::string says;
        Frames frames;
    };
    SimConfig recording = Receiver(SimMakeMemory(900));
    recording.recording = true;
    // Recording is refused only after "pm" has gone out, so it is detected from the unit's answer.
    // An existing file gives exit 4 before anything is sent. A transmitter is refused right after
    // identifying.
    const std::vector<Case> cases = {
        {"recording",
         recording,
         false,
         {},
         1,
         "Recorded data can not be uploaded while the unit is recording!",
         {"vr", "pm"}},
        {"existing file", Receiver(SimMakeMemory(900)), true, {}, 4, "give --force", {}},
        {"transmitter", SimTransmitter(), false, {}, 1, "upload needs a receiver", {"vr"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Path("out.txt");
        // Removes the previous case's file, so the Exists checks reflect only this case.
        std::remove(file.c_str());
        if (c.existing)
            WriteFile("out.txt", "keep me\n");
        StartUnit(c.unit);
        std::vector<std::string> args = {"upload", file};
        Run(args);
        EXPECT_EQ(Code(), c.code) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_EQ(WireFrames(), c.frames);
        if (c.existing)
            EXPECT_EQ(Slurp(file), "keep me\n");
        else
            EXPECT_FALSE(Exists(file)); // a refused upload leaves no file
        SimStop(sim_);
        sim_ = nullptr;
    }
}

TEST_F(Cli, UploadForceReplacesTheFile) {
    const std::string memory = SimMakeMemory(1000);
    StartUnit(Receiver(memory));
    // The old file is larger than the data, so the equality below also shows the file was
    // truncated, not overwritten in place.
    WriteFile("out.txt", std::string(5000, 'x'));
    Run({"upload", "--force", Path("out.txt")});
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_TRUE(Slurp(Path("out.txt")) == memory);
}

TEST_F(Cli, UnpluggedMidUploadKeepsWhatArrived) {
    const std::string memory = SimMakeMemory(20000);
    SimConfig c = Receiver(memory);
    StartUnit(c);
    // The identify reply goes first; then 6000 bytes of the data.
    Run({"info"});
    const long identify = SimBytesSent(sim_);
    SimStop(sim_);
    // The restarted unit drops the line after that many bytes in total.
    c.disconnectAfter = identify + 6000;
    StartUnit(c);
    const std::string file = Path("part.txt");
    Run({"upload", file});
    EXPECT_EQ(Code(), 1) << Err();
    EXPECT_NE(Err().find("Upload ended!"), std::string::npos) << Err();
    // What arrived is kept beside the name, which only a whole upload takes.
    EXPECT_NE(Err().find("The 6000 bytes received before that are in " + file + ".partial"),
              std::string::npos)
        << Err();
    EXPECT_TRUE(Slurp(file + ".partial") == memory.substr(0, 6000));
    EXPECT_FALSE(Exists(file));
}

// ---- erase and calibrate ---------------------------------------------------

// Without --yes, erase asks on the terminal. Only a yes erases; Enter alone
// keeps the data, and saying no is said back.
TEST_F(Cli, EraseAsksOnTheTerminalAndNoIsTheDefault) {
    // A pseudo-terminal makes stdin a terminal, which the prompt needs. The answer is written to
    // the master before the start, so it is waiting when kv520ctl reads. Every answer exits 0;
    // only "y" sends the erase frame "cm".
    struct Case {
        const char *typed;
        std::string out, err;
        Frames frames;
    };
    const Case cases[] = {
        {"y\n", "All recorded data erased successfully.\n", "", {"vr", "cm"}},
        {"n\n", "", "Not erased: the recorded data stays on the unit.", {"vr"}},
        {"\n", "", "Not erased: the recorded data stays on the unit.", {"vr"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        StartUnit(Receiver(SimMakeMemory(700)));
        int master = -1, terminal = -1;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        const size_t typed = strlen(c.typed);
        ASSERT_EQ(write(master, c.typed, typed), static_cast<ssize_t>(typed));
        Proc p;
        p.stdinFd = terminal;
        ASSERT_TRUE(p.Start({BinDir() + "/kv520ctl", "-p", SimDevice(sim_), "erase"}));
        // Closed in the test after the start, so only kv520ctl holds the terminal side.
        close(terminal);
        const bool ended = p.Wait(60000);
        close(master);
        ASSERT_TRUE(ended) << p.err;
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
        EXPECT_NE(p.err.find("Are you sure you want to proceed? [y/N]"), std::string::npos)
            << p.err;
        EXPECT_EQ(p.out, c.out);
        if (!c.err.empty()) {
            EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
        }
        EXPECT_EQ(WireFrames(), c.frames);
        SimStop(sim_);
        sim_ = nullptr;
    }
}

TEST_F(Cli, EraseAndCalibrate) {
    struct Case {
        std::string name;
        SimConfig unit;
        std::vector<std::string> args;
        int code;
        std::string out, err;
        Frames frames;
    };
    SimConfig recording = SimReceiver();
    recording.recording = true;
    SimConfig refusing = SimReceiver();
    refusing.acceptCal = false;
    // Erasing while recording sends "cm" and fails on the unit's answer. A refused first point
    // means "cl975.0" is never sent; a reset is one "cla" frame. The calibration frames match
    // those from the panel.
    const std::vector<Case> cases = {
        {"erase",
         SimReceiver(),
         {"erase", "--yes"},
         0,
         "All recorded data erased successfully.\n",
         "",
         {"vr", "cm"}},
        {"erase while recording",
         recording,
         {"erase", "--yes"},
         1,
         "",
         "Recorded data can not be erased while the unit is recording!",
         {"vr", "cm"}},
        {"erase a transmitter",
         SimTransmitter(),
         {"erase", "--yes"},
         1,
         "",
         "erase needs a receiver",
         {"vr"}},
        {"calibrate",
         SimReceiver(),
         {"calibrate", "--ref33", "32.84", "--ref75", "75"},
         0,
         "Sensor re-calibrated successfully.\n",
         "",
         {"vr", "cl832.8", "cl975.0"}},
        {"calibrate refused",
         refusing,
         {"calibrate", "--ref33", "33", "--ref75", "75"},
         1,
         "",
         "Sensor calibration failed.",
         {"vr", "cl833.0"}},
        {"reset",
         SimReceiver(),
         {"calibrate", "--reset"},
         0,
         "Factory calibration restored successfully.\n",
         "",
         {"vr", "cla"}},
        {"reset refused",
         refusing,
         {"calibrate", "--reset"},
         1,
         "",
         "Sensor calibration may have not been restored.",
         {"vr", "cla"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartUnit(c.unit);
        Run(c.args);
        EXPECT_EQ(Code(), c.code) << Err();
        EXPECT_EQ(Out(), c.out);
        if (c.err.empty())
            EXPECT_EQ(Err(), "");
        else
            EXPECT_NE(Err().find(c.err), std::string::npos) << Err();
        EXPECT_EQ(WireFrames(), c.frames);
        SimStop(sim_);
        sim_ = nullptr;
    }
}

// ---- batch -----------------------------------------------------------------

// The programming frames of the wire, without the identify polls.
Frames Programming(const Frames &frames) {
    // Drops every identify poll, so the remaining frames are those that change a unit.
    Frames out;
    for (const std::string &f : frames)
        if (f != "vr")
            out.push_back(f);
    return out;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The firmware suffix and source ID 100 + n make each swapped-in unit recognisable in the report.
SimConfig Unit(int n) {
    SimConfig c = SimTransmitter();
    c.firmware = "1TX-KV520 FW 2." + std::to_string(n);
    c.sid = 100 + n;
    return c;
}

// The comment line, header and blank line are skipped, but report lines keep their file line
// numbers: 3, 5 and 6. The last row's empty interval sends no "tx" frame, and the report shows the
// unit's own 60. The report is written as site-report.csv beside the input.
TEST_F(Cli, BatchProgramsUnitsSwappedOnOnePort) {
    WriteFile("site.csv", "# site 4, hall B\n"
                          "sid,did,channel,interval\n"
                          "21,9,207,30\n"
                          "\n"
                          "22,9,207,30\n"
                          "23,9,207,\n");
    StartUnit(Unit(1));
    Proc p;
    ASSERT_TRUE(
        p.Start({BinDir() + "/kv520ctl", "-p", SimDevice(sim_), "batch", Path("site.csv")}));
    for (int unit = 2; unit <= 3; ++unit) {
        // Waits for the report row of the unit now on the cable.
        ASSERT_TRUE(p.Pump(30000, std::string(",ok,transmitter,1TX-KV520 FW 2.") +
                                      std::to_string(unit - 1)))
            << p.err;
        // The same unit still on the cable is not programmed twice.
        usleep(700 * 1000);
        // After 0.7 seconds with the same unit still connected, the count of programmed units has
        // not grown.
        EXPECT_EQ(Count(p.out, ",ok,"), static_cast<size_t>(unit - 1));
        // Swapping the configuration stands for plugging in the next unit.
        SimConfigure(sim_, Unit(unit));
    }
    ASSERT_TRUE(p.Wait(30000)) << p.err;
    EXPECT_EQ(p.ExitCode(), 0) << p.err;
    EXPECT_EQ(Programming(SimFrames(sim_)), (Frames{"si21", "di9", "tx15", "ch207", "si22", "di9",
                                                    "tx15", "ch207", "si23", "di9", "ch207"}));
    const std::string report = Slurp(Path("site-report.csv"));
    // Captures the file line, the firmware digit, the source ID and the interval of each report
    // row.
    const std::regex row("(\\d+),[^,]+,ok,transmitter,1TX-KV520 FW 2\\.(\\d),(\\d+),9,207,(\\d+),");
    std::istringstream lines(report);
    std::string l;
    std::getline(lines, l);
    EXPECT_EQ(l, "line,time,result,type,firmware,sid,did,channel,interval,message");
    const std::vector<std::vector<std::string>> want = {
        {"3", "1", "21", "30"}, {"5", "2", "22", "30"}, {"6", "3", "23", "60"}};
    for (const auto &w : want) {
        ASSERT_TRUE(std::getline(lines, l));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, row)) << l;
        EXPECT_EQ((std::vector<std::string>{m[1], m[2], m[3], m[4]}), w);
    }
    EXPECT_FALSE(std::getline(lines, l));
    // stdout carries the same rows as the report file, printed as each unit finished.
    EXPECT_EQ(p.out, report); // the same lines as they happened
    EXPECT_NE(p.err.find("Batch complete: 3 units programmed."), std::string::npos) << p.err;
}

TEST_F(Cli, BatchMalformedRowsAreNamedAndNothingIsSent) {
    struct Case {
        std::string csv;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"sid,did\n1,2\n3\n", "site.csv:3: 1 cells where the header names 2."},
        {"sid,did\n1,2\n# note\n3,256\n", "site.csv:4: The destination ID must be"},
        {"sid,channel\n1,187\n2,5\n", "site.csv:3: The channel must be"},
        {"sid,colour\n1,red\n", "site.csv:1: unknown column \"colour\""},
        {"sid,did\n1,0\n", "site.csv:2: destination ID 0"},
        {"sid,did\n", "no rows to program"},
    };
    StartUnit(SimTransmitter());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        WriteFile("site.csv", c.csv);
        Run({"batch", Path("site.csv")});
        EXPECT_EQ(Code(), 2) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_EQ(WireFrames(), Frames{});
        // A rejected file leaves no report behind.
        EXPECT_FALSE(Exists(Path("site-report.csv")));
    }
}

TEST_F(Cli, BatchCtrlCBetweenUnitsWritesTheReportSoFar) {
    WriteFile("site.csv", "sid\n31\n32\n");
    StartUnit(Unit(1));
    Proc p;
    ASSERT_TRUE(p.Start({BinDir() + "/kv520ctl", "-p", SimDevice(sim_), "batch", "--report",
                         Path("r.csv"), Path("site.csv")}));
    // Interrupts while waiting for the second unit, after the first was programmed.
    ASSERT_TRUE(p.Pump(30000, "Waiting for unit 2 of 2")) << p.err;
    p.Signal(SIGINT);
    ASSERT_TRUE(p.Wait(10000));
    EXPECT_EQ(p.ExitCode(), 1);
    EXPECT_NE(p.err.find("Batch stopped: 1 of 2 units programmed. Report: " + Path("r.csv")),
              std::string::npos)
        << p.err;
    const std::string report = Slurp(Path("r.csv"));
    EXPECT_EQ(Count(report, "\n"), 2u) << report;
    EXPECT_NE(report.find("\n2,"), std::string::npos) << report;
    EXPECT_EQ(Programming(SimFrames(sim_)), Frames{"si31"});
}

} // namespace
