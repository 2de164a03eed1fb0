// The site register against both of its stores: an SQLite file in the test's
// folder, and a private PostgreSQL server on a Unix socket. The same table of
// cases runs on each.
#include "pgserver.h"
#include "testenv.h"

#include "register/register.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

enum Backend { kSqlite, kPostgres };

std::string Shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

UnitValues Tx(int sid, int did, int channel, int interval = 60) {
    UnitValues v;
    v.receiver = false;
    v.band = BandOfChannel(channel);
    v.firmware = "1.2.3 TX";
    v.sid = sid;
    v.did = did;
    v.channel = channel;
    v.frequency = FrequencyOfChannel(channel);
    v.interval = interval;
    return v;
}

UnitValues Rx(int sid, int channel) {
    UnitValues v = Tx(sid, 0, channel, 0);
    v.receiver = true;
    v.firmware = "KV520-0 RX";
    return v;
}

class Register : public TestEnv, public ::testing::WithParamInterface<Backend> {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        folder_ = Path("data/Torva/KV520");
        if (GetParam() == kPostgres) {
            ASSERT_TRUE(pg_.Create()) << pg_.Error();
            url_ = pg_.Url();
        }
        std::string message;
        ASSERT_EQ(RegisterOpen(folder_, url_, &message), kRegisterOk) << message;
        ASSERT_EQ(message, "");
        ASSERT_EQ(RegisterIsShared(), GetParam() == kPostgres);
    }
    void TearDown() override {
        RegisterClose();
        pg_.Destroy();
        TestEnv::TearDown();
    }
    void Identify(const UnitValues &v) {
        RegisterEvent e;
        e.kind = kEventIdentify;
        e.unit = v;
        e.tool = "test";
        std::string error;
        ASSERT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
    }
    void Program(const UnitValues &old, const UnitValues &now, const std::string &csv = "",
                 int line = 0) {
        RegisterEvent e;
        e.kind = kEventProgram;
        e.unit = now;
        e.old = old;
        e.tool = "test";
        e.csvFile = csv;
        e.csvLine = line;
        std::string error;
        ASSERT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
    }
    std::vector<RegisterUnit> Units() {
        std::vector<RegisterUnit> units;
        std::string error;
        EXPECT_EQ(RegisterListUnits(&units, &error), kRegisterOk) << error;
        return units;
    }
    // Receiver 5 on 915 MHz, two transmitters sending to it, and receiver 7
    // on 920 MHz: a small site.
    void MakeSite() {
        Identify(Rx(5, 187));
        Identify(Rx(7, 207));
        Identify(Tx(21, 5, 187));
        Identify(Tx(22, 5, 187));
    }
    std::string folder_, url_;
    PgServer pg_;
};

std::string Describe(const PlanCheck &c) {
    std::string s;
    for (const PlanFact &f : c.facts) {
        const char *names[] = {"sid-taken", "receiver-channel", "receiver-moved",
                               "unknown-receiver", "batch-sid-twice"};
        s += std::string(s.empty() ? "" : " ") + names[f.kind];
        if (f.kind != kFactUnknownReceiver && f.kind != kFactBatchSidTwice)
            s += ":" + std::to_string(f.other.values.sid) + "@" + f.other.values.frequency;
        if (f.kind == kFactBatchSidTwice)
            s += ":line" + std::to_string(f.csvLine);
    }
    return s;
}

struct CheckCase {
    const char *name;
    UnitValues current, planned;
    const char *facts; // as Describe writes them
    bool conflict;
};

TEST_P(Register, ChecksNameTheFactsAgainstThePlan) {
    MakeSite();
    const CheckCase cases[] = {
        {"duplicate source ID", Tx(1, 0, 187), Tx(21, 5, 187), "sid-taken:21@915.038452 MHz", true},
        {"receiver on another channel", Tx(1, 0, 187), Tx(30, 5, 207),
         "receiver-channel:5@915.038452 MHz", true},
        {"receiver's channel changed", Rx(5, 187), Rx(5, 207),
         "receiver-moved:21@915.038452 MHz receiver-moved:22@915.038452 MHz", true},
        {"unknown receiver", Tx(1, 0, 187), Tx(30, 9, 187), "unknown-receiver", false},
        {"broadcast is exempt", Tx(1, 0, 187), Tx(30, 0, 187), "", false},
        {"no conflict", Tx(1, 0, 187), Tx(30, 5, 187), "", false},
        {"the unit keeps its own source ID", Tx(21, 5, 187), Tx(21, 5, 187, 120), "", false},
        {"same source ID in the other band", Tx(1, 0, 3), Tx(21, 0, 3), "", false},
        {"receiver changed to where its senders are", Rx(7, 207), Rx(7, 187), "", false},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        Identify(c.current);
        PlanCheck check = RegisterCheckPlan(c.current, c.planned);
        EXPECT_TRUE(check.made) << check.why;
        EXPECT_EQ(Describe(check), c.facts);
        EXPECT_EQ(check.HasConflict(), c.conflict);
    }
}

TEST_P(Register, FreshUnitsWithTheSameFactoryIdStayTwoUnits) {
    // Two units out of the box, both with source ID 1, programmed in turn.
    Identify(Tx(1, 0, 187));
    PlanCheck first = RegisterCheckPlan(Tx(1, 0, 187), Tx(21, 5, 187));
    EXPECT_EQ(Describe(first), "unknown-receiver");
    Program(Tx(1, 0, 187), Tx(21, 5, 187));
    Identify(Tx(1, 0, 187));
    PlanCheck second = RegisterCheckPlan(Tx(1, 0, 187), Tx(22, 5, 187));
    EXPECT_FALSE(second.HasConflict()) << Describe(second);
    Program(Tx(1, 0, 187), Tx(22, 5, 187));

    std::vector<RegisterUnit> units = Units();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].values.sid, 21);
    EXPECT_EQ(units[1].values.sid, 22);
    EXPECT_NE(units[0].id, units[1].id);
    EXPECT_NE(units[0].lastChange, "");
    EXPECT_NE(units[0].lastChangeBy.find("(test)"), std::string::npos);
    std::vector<std::pair<RegisterUnit, PlanFact>> conflicts;
    std::string error;
    ASSERT_EQ(RegisterConflicts(&conflicts, &error), kRegisterOk) << error;
    EXPECT_TRUE(conflicts.empty());

    // Each unit's history: found, then programmed away from the factory ID.
    std::vector<RegisterEvent> history;
    ASSERT_EQ(RegisterHistory(22, &history, &error), kRegisterOk) << error;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].kind, kEventIdentify);
    EXPECT_EQ(history[1].kind, kEventProgram);
    EXPECT_EQ(history[1].old.sid, 1);
    EXPECT_EQ(history[1].unit.sid, 22);
}

TEST_P(Register, ConflictsAlreadyInTheRegisterAreListed) {
    MakeSite();
    Program(Tx(1, 0, 187), Tx(21, 7, 187)); // a second 21, sending to 7 on 915 MHz
    std::vector<std::pair<RegisterUnit, PlanFact>> conflicts;
    std::string error;
    ASSERT_EQ(RegisterConflicts(&conflicts, &error), kRegisterOk) << error;
    std::vector<std::string> seen;
    for (auto &c : conflicts)
        seen.push_back(std::to_string(c.first.values.sid) +
                       (c.second.kind == kFactSidTaken ? " same SID as " : " sends to ") +
                       std::to_string(c.second.other.values.sid) + " on " +
                       c.second.other.values.frequency);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "21 same SID as 21 on 915.038452 MHz");
    EXPECT_EQ(seen[1], "21 sends to 7 on 920.037231 MHz");
}

TEST_P(Register, BatchRowsAreCheckedAgainstTheRegisterAndEachOther) {
    MakeSite();
    std::vector<PlanRow> rows = {
        {3, true, true, true, 23, 5, 187}, // fine
        {4, true, true, true, 21, 5, 187}, // 21 is in the register
        {5, true, true, true, 24, 5, 207}, // receiver 5 listens on 915 MHz
        {6, true, true, true, 25, 5, 187}, // 25 twice in the file
        {7, true, true, false, 25, 5, 0},  // (band known when the unit is)
        {8, false, true, true, 0, 9, 187}, // no receiver 9: a note
    };
    std::vector<PlanCheck> checks = RegisterCheckBatch(rows, "/site/site.csv");
    ASSERT_EQ(checks.size(), rows.size());
    EXPECT_EQ(Describe(checks[0]), "");
    EXPECT_EQ(Describe(checks[1]), "sid-taken:21@915.038452 MHz");
    EXPECT_EQ(Describe(checks[2]), "receiver-channel:5@915.038452 MHz");
    EXPECT_EQ(Describe(checks[3]), "batch-sid-twice:line7");
    EXPECT_EQ(Describe(checks[4]), "batch-sid-twice:line6");
    EXPECT_EQ(Describe(checks[5]), "unknown-receiver");
    for (const PlanCheck &c : checks)
        EXPECT_TRUE(c.made) << c.why;

    // Resumed: the unit that line 3 programmed does not conflict with line 3.
    Identify(Tx(1, 0, 187));
    Program(Tx(1, 0, 187), Tx(23, 5, 187), "/site/site.csv", 3);
    checks = RegisterCheckBatch({rows[0]}, "/site/site.csv");
    EXPECT_EQ(Describe(checks[0]), "");
    checks = RegisterCheckBatch({{9, true, true, true, 23, 5, 187}}, "/site/site.csv");
    EXPECT_EQ(Describe(checks[0]), "sid-taken:23@915.038452 MHz");
}

TEST_P(Register, EveryRecordCarriesItsFacts) {
    RegisterEvent e;
    e.kind = kEventUpload;
    e.unit = Rx(5, 187);
    e.tool = "kv520ctl";
    e.uploadBytes = 12345;
    e.uploadFile = "/srv/site4.txt";
    e.uploadSha256 = std::string(64, 'a');
    std::string error;
    ASSERT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
    EXPECT_EQ(e.uuid.size(), 36u);
    EXPECT_EQ(e.timeUtc.back(), 'Z');
    EXPECT_NE(e.user, "");
    EXPECT_NE(e.host, "");
    std::vector<RegisterEvent> history;
    ASSERT_EQ(RegisterHistory(5, &history, &error), kRegisterOk) << error;
    ASSERT_EQ(history.size(), 1u);
    const RegisterEvent &h = history[0];
    EXPECT_EQ(h.uuid, e.uuid);
    EXPECT_EQ(h.kind, kEventUpload);
    EXPECT_EQ(h.uploadBytes, 12345);
    EXPECT_EQ(h.uploadFile, "/srv/site4.txt");
    EXPECT_EQ(h.uploadSha256, e.uploadSha256);
    EXPECT_EQ(h.unit.frequency, "915.038452 MHz");
    EXPECT_EQ(h.unit.firmware, "KV520-0 RX");
    EXPECT_TRUE(h.unit.receiver);
    EXPECT_EQ(h.tool, "kv520ctl");
    // The same event again (a replay) changes nothing.
    RegisterEvent again = e;
    ASSERT_EQ(RegisterRecord(&again, &error), kRegisterOk) << error;
    ASSERT_EQ(RegisterHistory(5, &history, &error), kRegisterOk) << error;
    EXPECT_EQ(history.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Register, ::testing::Values(kSqlite, kPostgres),
                         [](const ::testing::TestParamInfo<Backend> &i) {
                             return std::string(i.param == kSqlite ? "SQLite" : "PostgreSQL");
                         });

// The local file on its own: creation, migrations, the sqlite3 tool, two
// processes.
class LocalRegister : public TestEnv {
  protected:
    void TearDown() override {
        RegisterClose();
        TestEnv::TearDown();
    }
    std::string Sqlite(const std::string &sql) {
        return Shell("sqlite3 '" + Path("reg/register.db") + "' \"" + sql + "\" 2>&1");
    }
};

TEST_F(LocalRegister, CreatedOnFirstUseAndReadableWithTheSqliteTool) {
    std::string message;
    ASSERT_EQ(RegisterOpen(Path("reg"), "", &message), kRegisterOk) << message;
    EXPECT_EQ(RegisterLocalPath(), Path("reg/register.db"));
    RegisterEvent e;
    e.unit = Tx(12, 5, 187);
    e.tool = "kv520";
    std::string error;
    ASSERT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
    RegisterClose();
    EXPECT_EQ(Sqlite("SELECT version FROM schema_version"), "2\n");
    EXPECT_EQ(Sqlite("PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(
        Sqlite("SELECT unit_type, band, sid, did, channel, frequency, tx_interval FROM units"),
        "transmitter|900|12|5|187|915.038452 MHz|60\n");
    EXPECT_EQ(Sqlite("SELECT kind, tool FROM events"), "identify|kv520\n");
}

TEST_F(LocalRegister, MigratesAnEmptyFileAndTheFirstSchema) {
    // An empty file (as a crash right after creating it leaves it).
    ASSERT_EQ(
        system(("mkdir -p '" + Path("reg") + "' && : > '" + Path("reg/register.db") + "'").c_str()),
        0);
    std::string message, error;
    ASSERT_EQ(RegisterOpen(Path("reg"), "", &message), kRegisterOk) << message;
    RegisterClose();
    EXPECT_EQ(Sqlite("SELECT version FROM schema_version"), "2\n");
    EXPECT_EQ(Sqlite(".tables"),
              "events          outbox          schema_version  units         \n");

    // A file of the first schema, with a unit in it.
    ASSERT_EQ(system(("rm -rf '" + Path("reg") + "'").c_str()), 0);
    ASSERT_EQ(RegisterCreateLocalAt(Path("reg"), 1, &error), kRegisterOk) << error;
    EXPECT_EQ(Sqlite("SELECT version FROM schema_version"), "1\n");
    EXPECT_EQ(Sqlite("INSERT INTO units (unit_id, unit_type, band, sid, did, channel, frequency,"
                     " tx_interval, first_seen, last_seen) VALUES ('u1', 'transmitter', 868, 40, 6,"
                     " 3, '869.049683 MHz', 30, '2024-01-01T00:00:00.000Z',"
                     " '2024-01-01T00:00:00.000Z')"),
              "");
    ASSERT_EQ(RegisterOpen(Path("reg"), "", &message), kRegisterOk) << message;
    std::vector<RegisterUnit> units;
    ASSERT_EQ(RegisterListUnits(&units, &error), kRegisterOk) << error;
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].values.sid, 40);
    // The new columns take records at once.
    RegisterEvent e;
    e.kind = kEventUpload;
    e.unit = Rx(6, 3);
    e.uploadBytes = 10;
    e.uploadFile = "x.txt";
    e.tool = "kv520";
    ASSERT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
    RegisterClose();
    EXPECT_EQ(Sqlite("SELECT version FROM schema_version ORDER BY version"), "1\n2\n");
    EXPECT_EQ(Sqlite("SELECT upload_bytes, upload_file FROM events"), "10|x.txt\n");

    // A file of a newer program is left alone.
    Sqlite("INSERT INTO schema_version VALUES (3)");
    EXPECT_EQ(RegisterOpen(Path("reg"), "", &message), kRegisterNewerSchema);
    EXPECT_NE(message.find("newer version"), std::string::npos) << message;
    EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM events"), "1\n");
}

TEST_F(LocalRegister, WaitsForAnotherProcessThatIsWriting) {
    std::string message, error;
    ASSERT_EQ(RegisterOpen(Path("reg"), "", &message), kRegisterOk) << message;
    RegisterEvent first;
    first.unit = Tx(1, 5, 187);
    first.tool = "kv520";
    ASSERT_EQ(RegisterRecord(&first, &error), kRegisterOk) << error;
    // Another process takes the write lock, says so, and holds it a while.
    std::string marker = Path("locked");
    WriteFile("holder.sql", "BEGIN IMMEDIATE;\n"
                            "INSERT INTO schema_version VALUES (2);\n"
                            ".shell touch '" +
                                marker +
                                "'\n"
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
                                " WHERE x < 1000000) SELECT COUNT(*) FROM c;\n"
                                "ROLLBACK;\n");
    ASSERT_EQ(Shell("sqlite3 '" + Path("reg/register.db") + "' < '" + Path("holder.sql") +
                    "' >/dev/null 2>&1 & echo started"),
              "started\n");
    struct stat st;
    for (int i = 0; i < 1000 && stat(marker.c_str(), &st) != 0; ++i)
        usleep(10 * 1000);
    ASSERT_EQ(stat(marker.c_str(), &st), 0) << "the other process did not take the lock";
    // Reading goes on meanwhile (WAL); writing waits for the lock, then works.
    std::vector<RegisterUnit> units;
    ASSERT_EQ(RegisterListUnits(&units, &error), kRegisterOk) << error;
    EXPECT_EQ(units.size(), 1u);
    RegisterEvent second;
    second.unit = Tx(2, 5, 187);
    second.tool = "kv520ctl";
    EXPECT_EQ(RegisterRecord(&second, &error), kRegisterOk) << error;
    ASSERT_EQ(RegisterListUnits(&units, &error), kRegisterOk) << error;
    EXPECT_EQ(units.size(), 2u);
}

// Settings and the shared register's address.
struct UrlCase {
    const char *url;
    const char *says;
};

TEST_F(LocalRegister, BadAddressGivesAClearMessageAndTheLocalRegister) {
    const UrlCase cases[] = {
        {"postgresql://site:secret@db.example.com/kv520", "holds a password, which is refused"},
        {"mysql://db.example.com/kv520", "is not a PostgreSQL address"},
        {"postgresql://db.example.com", "names no database"},
        {"postgresql://db.example.com:99999/kv520", "is not a number from 1 to 65535"},
        {"postgresql://db example.com/kv520", "The host in"},
        {"postgresql://db.example.com/kv520?sslmode=disable", "Options after the database name"},
        {"postgresql://%zz/kv520", "The host in"},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        std::string message, error;
        ASSERT_EQ(RegisterOpen(Path("reg"), c.url, &message), kRegisterOk) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_NE(message.find("The local register " + Path("reg/register.db") + " is used."),
                  std::string::npos)
            << message;
        EXPECT_FALSE(RegisterIsShared());
        RegisterEvent e;
        e.unit = Tx(3, 5, 187);
        e.tool = "kv520";
        EXPECT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
        EXPECT_EQ(RegisterOutboxCount(), 0);
    }
    std::vector<RegisterUnit> units;
    std::string error;
    ASSERT_EQ(RegisterListUnits(&units, &error), kRegisterOk);
    EXPECT_EQ(units.size(), 1u);
}

TEST_F(LocalRegister, AddressReadFromTheEnvironmentThenTheSettings) {
    RegisterUrl url;
    std::string error;
    ASSERT_EQ(RegisterParseUrl("postgresql://site@db.example.com:5433/kv520", &url, &error),
              kRegisterOk)
        << error;
    EXPECT_EQ(url.user, "site");
    EXPECT_EQ(url.host, "db.example.com");
    EXPECT_EQ(url.port, 5433);
    EXPECT_EQ(url.database, "kv520");
    ASSERT_EQ(RegisterParseUrl("postgres://%2Fvar%2Frun%2Fpostgresql/site%204", &url, &error),
              kRegisterOk)
        << error;
    EXPECT_EQ(url.host, "/var/run/postgresql");
    EXPECT_EQ(url.database, "site 4");
    ASSERT_EQ(RegisterParseUrl("postgresql://[::1]:5432/kv520", &url, &error), kRegisterOk);
    EXPECT_EQ(url.host, "::1");

    unsetenv("KV520_REGISTER");
    EXPECT_EQ(RegisterUrlSetting(), "");
    ASSERT_EQ(system(("mkdir -p '" + Path("config/Torva") + "'").c_str()), 0);
    WriteFile("config/Torva/KV520.ini", "[Register]\nDatabase=postgresql://db.example.com/site\n");
    EXPECT_EQ(RegisterUrlSetting(), "postgresql://db.example.com/site");
    setenv("KV520_REGISTER", "postgresql://other/site", 1);
    EXPECT_EQ(RegisterUrlSetting(), "postgresql://other/site");
    unsetenv("KV520_REGISTER");
}

// The shared register's outbox.
class SharedRegister : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        ASSERT_TRUE(pg_.Create()) << pg_.Error();
    }
    void TearDown() override {
        RegisterClose();
        pg_.Destroy();
        TestEnv::TearDown();
    }
    void Record(RegisterKind kind, const UnitValues &old, const UnitValues &now) {
        RegisterEvent e;
        e.kind = kind;
        e.unit = now;
        e.old = old;
        e.tool = "test";
        std::string error;
        ASSERT_EQ(RegisterRecord(&e, &error), kRegisterOk) << error;
    }
    PgServer pg_;
};

TEST_F(SharedRegister, RecordsMadeWhileTheServerIsDownAreSentOnceInOrder) {
    std::string message, error;
    ASSERT_EQ(RegisterOpen(Path("reg"), pg_.Url(), &message), kRegisterOk) << message;
    ASSERT_EQ(message, "");
    Record(kEventIdentify, UnitValues(), Tx(1, 0, 187));
    ASSERT_TRUE(pg_.Stop());
    Record(kEventProgram, Tx(1, 0, 187), Tx(21, 5, 187));
    Record(kEventIdentify, UnitValues(), Tx(1, 0, 187));
    Record(kEventProgram, Tx(1, 0, 187), Tx(22, 5, 187));
    EXPECT_EQ(RegisterOutboxCount(), 3);
    // The checks say that they could not be made; they do not fail.
    PlanCheck check = RegisterCheckPlan(Tx(1, 0, 187), Tx(21, 5, 187));
    EXPECT_FALSE(check.made);
    EXPECT_NE(check.why.find("cannot be reached"), std::string::npos) << check.why;
    EXPECT_EQ(RegisterReplayOutbox(&error), kRegisterSharedDown);
    EXPECT_EQ(RegisterOutboxCount(), 3);

    ASSERT_TRUE(pg_.Start()) << pg_.Error();
    ASSERT_EQ(RegisterReplayOutbox(&error), kRegisterOk) << error;
    EXPECT_EQ(RegisterOutboxCount(), 0);
    EXPECT_EQ(pg_.Sql("SELECT kind, old_sid, sid FROM events ORDER BY time_utc"),
              "identify||1\nprogram|1|21\nidentify||1\nprogram|1|22\n");
    EXPECT_EQ(pg_.Sql("SELECT sid FROM units ORDER BY sid"), "21\n22\n");
    // Again: nothing more is sent.
    ASSERT_EQ(RegisterReplayOutbox(&error), kRegisterOk) << error;
    EXPECT_EQ(pg_.Sql("SELECT COUNT(*) FROM events"), "4\n");
}

TEST_F(SharedRegister, ARecordTheServerAlreadyHasIsNotSentTwice) {
    // As after a crash between the server's commit and the outbox's delete.
    std::string message, error;
    ASSERT_TRUE(pg_.Stop());
    ASSERT_EQ(RegisterOpen(Path("reg"), pg_.Url(), &message), kRegisterOk);
    EXPECT_NE(message.find("The shared register cannot be reached"), std::string::npos) << message;
    EXPECT_NE(message.find("Records wait in " + Path("reg/register.db")), std::string::npos);
    Record(kEventProgram, Tx(1, 0, 187), Tx(21, 5, 187));
    RegisterClose();
    std::string db = Path("reg/register.db");
    ASSERT_EQ(
        Shell("sqlite3 '" + db +
              "' \"INSERT INTO outbox ("
              "uuid, time_utc, user_name, host, tool, kind, unit_type, band, sid)"
              " SELECT uuid || '', time_utc, user_name, host, tool, kind, unit_type, band, sid"
              " FROM outbox; SELECT 1\" 2>&1"),
        "Error: stepping, UNIQUE constraint failed: outbox.uuid (19)\n");
    ASSERT_TRUE(pg_.Start()) << pg_.Error();
    // Opened again (another run): the outbox goes out at the open.
    ASSERT_EQ(RegisterOpen(Path("reg"), pg_.Url(), &message), kRegisterOk);
    EXPECT_EQ(message, "");
    EXPECT_EQ(RegisterOutboxCount(), 0);
    EXPECT_EQ(pg_.Sql("SELECT kind, sid FROM events"), "program|21\n");
    // The same record put back in the outbox, as if its delete was lost.
    RegisterClose();
    std::string uuid = pg_.Sql("SELECT uuid FROM events");
    uuid.pop_back();
    ASSERT_EQ(Shell("sqlite3 '" + db +
                    "' \"INSERT INTO outbox (uuid, time_utc, user_name, host,"
                    " tool, kind, unit_type, band, sid, old_sid) VALUES ('" +
                    uuid +
                    "', '2024-01-01T00:00:00.000Z', 'u', 'h', 'test', 'program', 'transmitter',"
                    " 900, 21, 1)\" 2>&1"),
              "");
    ASSERT_EQ(RegisterOpen(Path("reg"), pg_.Url(), &message), kRegisterOk);
    EXPECT_EQ(RegisterOutboxCount(), 0);
    EXPECT_EQ(pg_.Sql("SELECT COUNT(*) FROM events"), "1\n");
    EXPECT_EQ(pg_.Sql("SELECT COUNT(*) FROM units"), "1\n");
}

// ---- a shared register over TCP, reached in the background -------------

int backgroundAnswers = 0;
void CountAnswer(void) {
    ++backgroundAnswers;
}

// A free loopback port, for a server to listen on.
int FreePort(void) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Runs the event loop until the background attempt has answered.
bool WaitForTheAnswer(int answersBefore, int ms) {
    for (int waited = 0; waited < ms && backgroundAnswers == answersBefore; waited += 10) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        usleep(10000);
    }
    return backgroundAnswers > answersBefore;
}

class BackgroundRegister : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        RegisterConnectInBackground(CountAnswer);
    }
    void TearDown() override {
        RegisterClose();
        for (int fd : fds_)
            close(fd);
        TestEnv::TearDown();
    }
    bool Record(const UnitValues &unit, std::string *error) {
        RegisterEvent e;
        e.kind = kEventIdentify;
        e.unit = unit;
        e.tool = "test";
        return RegisterRecord(&e, error) == kRegisterOk;
    }
    std::vector<int> fds_;
};

TEST_F(BackgroundRegister, AServerReachedInTheBackgroundGetsTheOutbox) {
    PgServer pg;
    pg.ListenOnLoopback(FreePort());
    ASSERT_TRUE(pg.Create()) << pg.Error();
    std::string message, error;
    const int before = backgroundAnswers;
    ASSERT_EQ(RegisterOpen(Path("reg"), pg.TcpUrl(), &message), kRegisterOk) << message;
    EXPECT_EQ(message, "");
    // Not reached yet: the record waits instead of the caller.
    ASSERT_TRUE(Record(Tx(21, 5, 187), &error)) << error;
    EXPECT_EQ(RegisterOutboxCount(), 1);
    ASSERT_TRUE(WaitForTheAnswer(before, 10000));
    EXPECT_EQ(RegisterOutboxCount(), 0);
    EXPECT_EQ(pg.Sql("SELECT kind, sid FROM events"), "identify|21\n");
    // Connected now: records go straight to the server.
    ASSERT_TRUE(Record(Tx(22, 5, 187), &error)) << error;
    EXPECT_EQ(RegisterOutboxCount(), 0);
    EXPECT_EQ(pg.Sql("SELECT sid FROM units ORDER BY sid"), "21\n22\n");
}

// A host that drops packets: a listener whose queue is full, so that the
// kernel lets further connection requests go unanswered.
TEST_F(BackgroundRegister, AHostThatNeverAnswersNeverHoldsTheCaller) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    fds_.push_back(listener);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    bool queueFull = false;
    for (int i = 0; i < 8 && !queueFull; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fds_.push_back(c);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        struct pollfd p = {c, POLLOUT, 0};
        queueFull = poll(&p, 1, 300) == 0;
    }
    if (!queueFull)
        GTEST_SKIP() << "this kernel answers every connection request";

    const std::string url =
        "postgresql://kv520@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/kv520";
    std::string message, error;
    const int before = backgroundAnswers;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RegisterOpen(Path("reg"), url, &message), kRegisterOk) << message;
    ASSERT_TRUE(Record(Tx(21, 5, 187), &error)) << error;
    PlanCheck check = RegisterCheckPlan(Tx(1, 0, 187), Tx(21, 5, 187));
    // A connect that waited would have taken its whole time-out here.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(kRegisterConnectSeconds));
    EXPECT_EQ(RegisterOutboxCount(), 1);
    EXPECT_FALSE(check.made);
    EXPECT_NE(check.why.find("has not answered yet"), std::string::npos) << check.why;

    ASSERT_TRUE(WaitForTheAnswer(before, 10000));
    check = RegisterCheckPlan(Tx(1, 0, 187), Tx(21, 5, 187));
    EXPECT_NE(check.why.find("127.0.0.1: no answer within 3 s"), std::string::npos) << check.why;
    EXPECT_EQ(RegisterOutboxCount(), 1);
}

} // namespace
