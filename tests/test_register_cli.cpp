// kv520ctl and the site register, as a process against the simulated unit:
// the records it makes, the checks before set and batch (with the frames on
// the wire), and the register command.
#include "proc.h"
#include "sim.h"
#include "testenv.h"

#include "register/register.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using Frames = std::vector<std::string>;

class RegisterCli : public TestEnv {
  protected:
    void TearDown() override {
        RegisterClose();
        if (sim_)
            SimStop(sim_);
        TestEnv::TearDown();
    }
    void StartUnit(const SimConfig &config) {
        if (sim_)
            SimStop(sim_);
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
    }
    void Run(const std::vector<std::string> &args, bool onUnit = true) {
        std::vector<std::string> argv = {BinDir() + "/kv520ctl"};
        if (onUnit && sim_) {
            argv.push_back("-p");
            argv.push_back(SimDevice(sim_));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<Proc>();
        ASSERT_TRUE(proc_->Start(argv));
        ASSERT_TRUE(proc_->Wait(60000)) << "kv520ctl did not end; stderr: " << proc_->err;
    }
    int Code() const { return proc_->ExitCode(); }
    const std::string &Out() const { return proc_->out; }
    const std::string &Err() const { return proc_->err; }
    Frames WireFrames() const { return SimFrames(sim_); }
    // Receiver 5 on 915 MHz, and transmitter 21 sending to it: made the way
    // an installer makes them, with kv520ctl.
    void MakeSite() {
        SimConfig rx = SimReceiver();
        rx.sid = 5;
        rx.chn = 187;
        StartUnit(rx);
        Run({"info"});
        ASSERT_EQ(Code(), 0) << Err();
        SimConfig tx = SimTransmitter();
        tx.sid = 1;
        tx.did = 0;
        StartUnit(tx);
        Run({"set", "--sid", "21", "--did", "5"});
        ASSERT_EQ(Code(), 0) << Err();
    }

    Sim *sim_ = nullptr;
    std::unique_ptr<Proc> proc_;
};

SimConfig FreshTransmitter(void) {
    SimConfig tx = SimTransmitter();
    tx.sid = 1;
    tx.did = 0;
    return tx;
}

struct SetCase {
    const char *name;
    bool receiver;
    std::vector<std::string> args;
    int code;
    Frames frames;
    const char *says; // on stderr; "" for no conflict or note at all
};

TEST_F(RegisterCli, SetIsCheckedAgainstTheRegisterBeforeAnythingIsSent) {
    MakeSite();
    const char *refused = "Nothing was sent: the register names a conflict (give "
                          "--allow-conflict to program anyway).";
    const SetCase cases[] = {
        {"duplicate source ID",
         false,
         {"set", "--sid", "21", "--did", "5"},
         5,
         {"vr"},
         "kv520ctl: conflict: source ID 21 is held by transmitter 21 (900 MHz band, sending to 5 "
         "on 915.038452 MHz"},
        {"receiver on another channel",
         false,
         {"set", "--sid", "30", "--did", "5", "--channel", "207"},
         5,
         {"vr"},
         "kv520ctl: conflict: destination ID 5 is receiver 5 (900 MHz band, on 915.038452 MHz, "
         "last seen "},
        {"unknown receiver: a note",
         false,
         {"set", "--sid", "30", "--did", "9"},
         0,
         {"vr", "si30", "di9", "vr"},
         "kv520ctl: note: destination ID 9 names no receiver in the register.\n"},
        {"no conflict",
         false,
         {"set", "--sid", "31", "--did", "5"},
         0,
         {"vr", "si31", "di5", "vr"},
         ""},
        {"allowed",
         false,
         {"set", "--sid", "21", "--did", "5", "--allow-conflict"},
         0,
         {"vr", "si21", "di5", "vr"},
         "kv520ctl: programming anyway (--allow-conflict).\n"},
        {"receiver's channel changed",
         true,
         {"set", "--channel", "207"},
         5,
         {"vr"},
         "kv520ctl: conflict: transmitter 21 (900 MHz band, sending to 5 on 915.038452 MHz, last "
         "seen "},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig unit = FreshTransmitter();
        if (c.receiver) {
            unit = SimReceiver();
            unit.sid = 5;
            unit.chn = 187;
        }
        StartUnit(unit);
        Run(c.args);
        EXPECT_EQ(Code(), c.code) << Err();
        EXPECT_EQ(WireFrames(), c.frames);
        if (c.says[0])
            EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        else
            EXPECT_EQ(Err().find("conflict"), std::string::npos) << Err();
        EXPECT_EQ(Err().find(refused) != std::string::npos, c.code == 5) << Err();
    }
}

TEST_F(RegisterCli, TwoFreshUnitsWithTheSameFactoryIdAreTwoUnits) {
    for (const char *sid : {"21", "22"}) {
        StartUnit(FreshTransmitter());
        Run({"set", "--sid", sid, "--did", "5"});
        EXPECT_EQ(Code(), 0) << Err();
        EXPECT_EQ(Err().find("conflict"), std::string::npos) << Err();
    }
    Run({"register", "list"}, false);
    EXPECT_EQ(Code(), 0) << Err();
    std::istringstream lines(Out());
    std::string header, first, second, more;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, more)) << Out();
    EXPECT_EQ(first.compare(0, 42, "transmitter,900,21,5,187,915.038452 MHz,60"), 0) << first;
    EXPECT_EQ(second.compare(0, 42, "transmitter,900,22,5,187,915.038452 MHz,60"), 0) << second;
    Run({"register", "conflicts"}, false);
    EXPECT_EQ(Out(), "");
}

TEST_F(RegisterCli, BatchRowsThatConflictStopItBeforeTheFirstUnit) {
    MakeSite();
    StartUnit(FreshTransmitter());
    WriteFile("site.csv", "sid,did,channel,interval\n"
                          "23,5,187,60\n"
                          "21,5,187,60\n"
                          "24,5,207,60\n"
                          "23,5,187,60\n");
    Run({"batch", Path("site.csv")});
    EXPECT_EQ(Code(), 5) << Err();
    EXPECT_EQ(WireFrames(), Frames{});
    std::string site = Path("site.csv");
    for (const std::string &line :
         {site + ":2: conflict: source ID 23 is also given on line 5.",
          site + ":3: conflict: source ID 21 is held by transmitter 21",
          site + ":4: conflict: destination ID 5 is receiver 5",
          site + ":5: conflict: source ID 23 is also given on line 2.",
          std::string("kv520ctl: Nothing was sent: the register names conflicts")})
        EXPECT_NE(Err().find(line), std::string::npos) << line << "\n" << Err();

    // The same rows, allowed: the first unit is programmed.
    WriteFile("good.csv", "sid,did\n30,5\n");
    Run({"batch", Path("good.csv")});
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_EQ(WireFrames(), (Frames{"vr", "si30", "di5", "vr"}));
    Run({"register", "history", "30", "--json"}, false);
    EXPECT_NE(Out().find("\"kind\": \"program\", \"tool\": \"kv520ctl\""), std::string::npos);
    EXPECT_NE(Out().find("\"csv_file\": \"" + Path("good.csv") + "\", \"csv_line\": 2"),
              std::string::npos)
        << Out();
    // Run again on the same unit: its own row is no conflict.
    Run({"batch", "--force", Path("good.csv")});
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_EQ(Err().find("conflict:"), std::string::npos) << Err();
}

TEST_F(RegisterCli, RegisterUsedByTwoProcessesAtOnce) {
    // This process keeps the register open and writes to it while kv520ctl
    // records its identifications.
    std::string message, error;
    ASSERT_EQ(RegisterOpen(Path("data/Torva/KV520"), "", &message), kRegisterOk) << message;
    StartUnit(FreshTransmitter());
    std::vector<std::unique_ptr<Proc>> runs;
    for (int i = 0; i < 3; ++i) {
        auto p = std::make_unique<Proc>();
        ASSERT_TRUE(p->Start({BinDir() + "/kv520ctl", "register", "list"}));
        runs.push_back(std::move(p));
    }
    for (int sid = 100; sid < 140; ++sid) {
        RegisterEvent e;
        e.unit.band = 868;
        e.unit.channel = 3;
        e.unit.sid = sid;
        e.tool = "kv520";
        ASSERT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
    }
    Run({"info"});
    EXPECT_EQ(Code(), 0) << Err();
    for (auto &p : runs) {
        ASSERT_TRUE(p->Wait(60000));
        EXPECT_EQ(p->ExitCode(), 0) << p->err;
    }
    std::vector<RegisterUnit> units;
    ASSERT_EQ(RegisterListUnits(&units, &error), kRegisterOk) << error;
    EXPECT_EQ(units.size(), 41u);
}

TEST_F(RegisterCli, UploadEraseAndCalibrationAreRecorded) {
    SimConfig rx = SimReceiver();
    rx.sid = 5;
    rx.memory = "line 1\nline 2\n";
    rx.paced = false;
    StartUnit(rx);
    Run({"upload", Path("data.txt")});
    ASSERT_EQ(Code(), 0) << Err();
    Run({"erase", "--yes"});
    ASSERT_EQ(Code(), 0) << Err();
    Run({"calibrate", "--reset"});
    ASSERT_EQ(Code(), 0) << Err();
    Run({"register", "history", "5", "--json"}, false);
    ASSERT_EQ(Code(), 0) << Err();
    // sha256sum of "line 1\nline 2\n"
    EXPECT_NE(Out().find("\"kind\": \"upload\""), std::string::npos) << Out();
    EXPECT_NE(Out().find("\"upload_bytes\": 14, \"upload_file\": \"" + Path("data.txt") +
                         "\", \"upload_sha256\": \"" +
                         "9060554863a62b9db5f726216876654e561896071d2e6480f2048b70e0fdadb9\""),
              std::string::npos)
        << Out();
    EXPECT_NE(Out().find("\"kind\": \"erase\""), std::string::npos) << Out();
    EXPECT_NE(Out().find("\"kind\": \"calibration-reset\""), std::string::npos) << Out();
}

TEST_F(RegisterCli, ExportAndUsage) {
    MakeSite();
    Run({"register", "export", Path("units.csv")}, false);
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_EQ(Err(), "kv520ctl: 2 units written to " + Path("units.csv") + ".\n");
    std::string csv = ReadFile("units.csv");
    EXPECT_EQ(csv.compare(0, 40, "type,band,source_id,destination_id,chann"), 0) << csv;
    EXPECT_NE(csv.find("\ntransmitter,900,21,5,187,915.038452 MHz,60,1TX-KV520 FW 2.10,"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\nreceiver,900,5,,187,915.038452 MHz,,"), std::string::npos) << csv;
    struct {
        std::vector<std::string> args;
        const char *says;
    } usage[] = {
        {{"register"}, "Give list, history SID, conflicts or export FILE."},
        {{"register", "drop"}, "Unknown register command \"drop\"."},
        {{"register", "history"}, "history takes one source ID."},
        {{"register", "history", "x1"}, "The source ID"},
        {{"register", "export", "a.csv", "--json"}, "--json is for what is printed"},
    };
    for (const auto &u : usage) {
        Run(u.args, false);
        EXPECT_EQ(Code(), 2) << Err();
        EXPECT_NE(Err().find(u.says), std::string::npos) << Err();
    }
    // An address with a password: said, and the local register is used.
    setenv("KV520_REGISTER", "postgresql://me:secret@db.example.com/site", 1);
    Run({"register", "list", "--json"}, false);
    unsetenv("KV520_REGISTER");
    EXPECT_EQ(Code(), 0);
    EXPECT_NE(Err().find("holds a password, which is refused"), std::string::npos) << Err();
    EXPECT_EQ(Out().compare(0, 2, "[{"), 0) << Out();
    EXPECT_NE(Out().find("\"source_id\": 21, \"destination_id\": 5"), std::string::npos) << Out();
}

} // namespace
