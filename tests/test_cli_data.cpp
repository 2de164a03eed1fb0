// kv520ctl as scripts and operators use it, run as a process against the
// simulated unit: its data in every locale read back with a CSV and a JSON
// reader, the strict grammar of numbers, spreadsheet CSV, terminal safety,
// ports, files that are never lost, a closed pipe and the batch's guidance.
#include "proc.h"
#include "sim.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csv.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Frames = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

// Uses lstat rather than stat, so a symlink counts as present even when its target is missing. The
// tests can therefore check that no file and no dangling link was left behind.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// RFC 4180 as libcsv reads it: rows of cells. *ok is false on a malformed
// text.
Rows ReadCsv(const std::string &text, bool *ok) {
    // Collects the parse as it goes. The cell callback appends to row, and the record callback
    // moves row into rows and empties it for the next record.
    struct State {
        Rows rows;
        std::vector<std::string> row;
    } st;
    struct csv_parser p;
    // CSV_STRICT makes csv_parse stop at a malformed quote, and CSV_STRICT_FINI makes csv_fini
    // fail on a quoted field left open at the end. *ok is true only when csv_parse consumed every
    // byte and csv_fini succeeded. Rows parsed so far are returned either way, so callers must
    // check ok before trusting them. For example, "a,b\n" parses all 4 bytes into {{"a","b"}}.
    csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
    auto cell = [](void *data, size_t n, void *s) {
        // Copies exactly n bytes, so a NUL inside a cell is kept rather than ending it.
        static_cast<State *>(s)->row.emplace_back(static_cast<char *>(data), n);
    };
    auto end = [](int, void *s) {
        State *state = static_cast<State *>(s);
        // The terminator character is ignored. The row is copied into rows and then cleared, so
        // the next record starts empty.
        state->rows.push_back(state->row);
        state->row.clear();
    };
    *ok = csv_parse(&p, text.data(), text.size(), cell, end, &st) == text.size() &&
          csv_fini(&p, cell, end, &st) == 0;
    csv_free(&p);
    return st.rows;
}

// Each line of text as a JSON object; *ok is false when one is not.
std::vector<QJsonObject> ReadJsonLines(const std::string &text, bool *ok) {
    std::vector<QJsonObject> objects;
    *ok = !text.empty();
    size_t start = 0;
    while (start < text.size()) {
        // When no newline is left, end is npos, and substr(start, npos - start) takes the rest of
        // the text as the last line.
        size_t end = text.find('\n', start);
        QJsonParseError error;
        QJsonDocument doc = QJsonDocument::fromJson(
            QByteArray::fromStdString(text.substr(start, end - start)), &error);
        // A blank line, such as the middle of "{}\n\n{}", fails to parse and clears ok. A
        // top-level array or number also fails, because only objects are accepted.
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            *ok = false;
        // Pushed even when the line failed (as an empty object), so objects[i] always corresponds
        // to line i.
        objects.push_back(doc.object());
        // A trailing newline does not produce an empty extra line. For "{}\n", end is 2, start
        // becomes 3 == size, and the loop stops with one object.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return objects;
}

// A cell or JSON text that must be a number in the C locale's form.
bool PlainNumber(const std::string &text) {
    // Accepts only digits and dots, with no sign, exponent, space or comma. So "22.5" passes,
    // while "22,5", "-3", "1e2" and "" fail. The tests use it to show that numbers keep the C
    // locale's '.' whatever the user's locale.
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
           text.find(',') == std::string::npos;
}

class CliData : public TestEnv {
  protected:
    // Stops the simulator, if one was started, before the base teardown runs.
    void TearDown() override {
        if (sim_)
            SimStop(sim_);
        TestEnv::TearDown();
    }
    // Each call stops any running unit and starts a fresh one, so recorded frames and replies
    // never carry over from an earlier configuration. A failed ASSERT here returns only from this
    // helper, not from the calling test.
    void StartUnit(const SimConfig &config) {
        if (sim_)
            SimStop(sim_);
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
    }
    // Runs kv520ctl on the simulated unit's device; waits for its end.
    void Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
             bool onUnit = true) {
        // With onUnit true, "-p <device>" goes ahead of the caller's arguments. Tests of port
        // naming pass false and give the port themselves, by option or by KV520_PORT.
        std::vector<std::string> argv = {BinDir() + "/kv520ctl"};
        if (onUnit && sim_) {
            argv.push_back("-p");
            argv.push_back(SimDevice(sim_));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        // A new Proc for every run, so Code, Out and Err always describe the most recent run only.
        proc_ = std::make_unique<Proc>();
        ASSERT_TRUE(proc_->Start(argv, env));
        // A 60-second limit turns a hung kv520ctl into a failure that shows its stderr, instead of
        // a stuck test.
        ASSERT_TRUE(proc_->Wait(60000)) << "kv520ctl did not end; stderr: " << proc_->err;
    }
    // These accessors dereference proc_ and so need at least one Run before them.
    int Code() const { return proc_->ExitCode(); }
    const std::string &Out() const { return proc_->out; }
    const std::string &Err() const { return proc_->err; }

    Sim *sim_ = nullptr;
    std::unique_ptr<Proc> proc_;
};

// The upload tests build their unit from this helper, with paced off unless a test sets it, as the
// closed-pipe test does.
SimConfig Receiver(const std::string &memory) {
    SimConfig c = SimReceiver();
    c.memory = memory;
    c.paced = false;
    return c;
}

// ---- one output in every locale -------------------------------------------

TEST_F(CliData, EveryCommandsDataReadsBackInADecimalCommaLocale) {
    // Each entry of variables is set to name in kv520ctl's environment. This covers LC_ALL, LANG
    // and LC_NUMERIC alone, and two variables together.
    struct Locale {
        std::string name;
        std::vector<std::string> variables; // how the user's locale is set
    };
    const std::vector<Locale> locales = {
        {"de_DE.UTF-8", {"LC_ALL"}},
        {"de_DE.UTF-8", {"LANG"}},
        {"de_DE.UTF-8", {"LC_NUMERIC"}},
        {"fr_FR.UTF-8", {"LC_ALL", "LANG"}},
    };
    // One unit row. The batch run below expects channel number 167 for this frequency in its JSON.
    WriteFile("site.csv", "sid,channel\n21,910.039673\n");
    for (const Locale &l : locales) {
        SCOPED_TRACE(l.name + " via " + l.variables[0]);
        // An empty path means the test locale could not be built, and the case stops there.
        const std::string locpath = CompileTestLocale(l.name);
        ASSERT_FALSE(locpath.empty());
        // The locale handed to kv520ctl really writes a comma.
        ASSERT_EQ(DecimalPointOf(locpath, l.name), ",");
        std::vector<std::string> env = {"LOCPATH=" + locpath, "LC_ALL", "LANG", "LC_NUMERIC"};
        for (const std::string &v : l.variables)
            env.push_back(v + "=" + l.name);

        bool ok = false;
        // readings: CSV, three cells a line, numbers with '.'.
        StartUnit(SimTransmitter());
        // With --celsius, the expected output is a header plus two rows of three cells each: 22.5
        // °C and 52.3 %RH.
        Run({"readings", "--count", "2", "--watch", "0.1", "--celsius"}, env);
        ASSERT_EQ(Code(), 0) << Err();
        Rows rows = ReadCsv(Out(), &ok);
        ASSERT_TRUE(ok) << Out();
        // One header row plus the two readings asked for by --count 2.
        ASSERT_EQ(rows.size(), 3u) << Out();
        EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "temperature_C", "humidity_%RH"}));
        for (size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), 3u) << Out();
            EXPECT_TRUE(PlainNumber(rows[i][1]) && PlainNumber(rows[i][2])) << Out();
            EXPECT_EQ(rows[i][1], "22.5");
            EXPECT_EQ(rows[i][2], "52.3");
        }
        // readings --json: one object a line.
        Run({"readings", "--count", "2", "--watch", "0.1", "--json"}, env);
        ASSERT_EQ(Code(), 0) << Err();
        std::vector<QJsonObject> objects = ReadJsonLines(Out(), &ok);
        ASSERT_TRUE(ok) << Out();
        ASSERT_EQ(objects.size(), 2u);
        EXPECT_DOUBLE_EQ(objects[0]["temperature"].toDouble(), 72.5);
        EXPECT_EQ(objects[0]["temperature_unit"].toString(), "F");
        EXPECT_DOUBLE_EQ(objects[1]["humidity"].toDouble(), 52.3);
        EXPECT_FALSE(objects[1]["time"].toString().isEmpty());
        // info --json and set --json.
        Run({"info", "--json"}, env);
        objects = ReadJsonLines(Out(), &ok);
        ASSERT_TRUE(ok) << Out();
        EXPECT_DOUBLE_EQ(objects[0]["channel_mhz"].toDouble(), 915.038452);
        // The JSON reply is expected to carry both the channel number (207) and its frequency,
        // read back exactly.
        Run({"set", "--channel", "920.037231", "--json"}, env);
        ASSERT_EQ(Code(), 0) << Err();
        objects = ReadJsonLines(Out(), &ok);
        ASSERT_TRUE(ok) << Out();
        EXPECT_EQ(objects[0]["channel"].toInt(), 207);
        EXPECT_DOUBLE_EQ(objects[0]["channel_mhz"].toDouble(), 920.037231);
        // batch: the report lines read back as CSV, and the JSON lines.
        SimConfigure(sim_, SimTransmitter());
        // Removed because an existing report makes batch refuse with exit 4 (see the resume test).
        // Without this, the second locale iteration would fail.
        std::remove(Path("site-report.csv").c_str());
        Run({"batch", "--json", Path("site.csv")}, env);
        ASSERT_EQ(Code(), 0) << Err();
        objects = ReadJsonLines(Out(), &ok);
        ASSERT_TRUE(ok) << Out();
        ASSERT_EQ(objects.size(), 2u);
        EXPECT_EQ(objects[0]["event"].toString(), "unit");
        EXPECT_EQ(objects[0]["sid"].toInt(), 21);
        EXPECT_EQ(objects[0]["channel"].toInt(), 167);
        EXPECT_EQ(objects[1]["event"].toString(), "summary");
        EXPECT_EQ(objects[1]["programmed"].toInt(), 1);
        EXPECT_TRUE(objects[1]["complete"].toBool());
        // The report has one header row and one unit row of the same width, and its third cell is
        // the result, "ok".
        rows = ReadCsv(Slurp(Path("site-report.csv")), &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(rows.size(), 2u);
        ASSERT_EQ(rows[1].size(), rows[0].size());
        EXPECT_EQ(rows[1][2], "ok");
        // upload --json: the summary.
        StartUnit(Receiver(SimMakeMemory(700)));
        // Removed because upload refuses an existing target without --force. Otherwise every
        // locale after the first would get exit 4.
        std::remove(Path("up.txt").c_str());
        Run({"upload", "--json", Path("up.txt")}, env);
        ASSERT_EQ(Code(), 0) << Err();
        objects = ReadJsonLines(Out(), &ok);
        ASSERT_TRUE(ok) << Out();
        EXPECT_EQ(objects[0]["bytes"].toInt(), 700);
        EXPECT_EQ(objects[0]["result"].toString(), "complete");
        // ports --json.
        Run({"ports", "--json"}, env, false);
        ASSERT_EQ(Code(), 0) << Err();
        objects = ReadJsonLines(Out(), &ok);
        ASSERT_TRUE(ok) << Out();
        EXPECT_TRUE(objects[0]["ports"].isArray());
        // calibrate: the frames carry '.' too.
        SimClearFrames(sim_);
        Run({"calibrate", "--ref33", "32.8", "--ref75", "75.3"}, env);
        ASSERT_EQ(Code(), 0) << Err();
        // The reference values follow the cl8 and cl9 prefixes with '.' as the decimal point,
        // after an identifying vr frame.
        EXPECT_EQ(SimFrames(sim_), (Frames{"vr", "cl832.8", "cl975.3"}));
    }
}

// ---- one strict grammar for numbers: nothing sent for a bad one ------------

TEST_F(CliData, NumbersOutsideTheGrammarAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case gives a value outside the accepted grammar and a substring its stderr must
    // contain. Control bytes are expected back written as \xNN.
    const std::vector<Case> cases = {
        {{"set", "--channel", "0xa7"}, "not \"0xa7\""},
        {{"set", "--sid", "0x1f"}, "source ID must be"},
        {{"set", "--sid", "1e2"}, "source ID must be"},
        {{"set", "--sid", "+7"}, "source ID must be"},
        {{"set", "--sid", "7.0"}, "source ID must be"},
        {{"set", "--sid", " 7"}, "source ID must be"},
        {{"set", "--sid", "7 "}, "source ID must be"},
        {{"set", "--sid", "1 2"}, "source ID must be"},
        {{"set", "--sid", "7\x01"}, "not \"7\\x01\""},
        {{"set", "--sid", "7\x1b[2J"}, "not \"7\\x1b[2J\""},
        {{"set", "--sid", "99999999999999999999"}, "source ID must be"},
        {{"set", "--interval", "1e1"}, "even number of seconds"},
        {{"set", "--channel", "9.1e2"}, "The channel must be"},
        {{"set", "--channel", "910.0.4"}, "The channel must be"},
        {{"readings", "--watch", "0x1p-3"}, "--watch takes"},
        {{"readings", "--watch", "1e-1"}, "--watch takes"},
        {{"readings", "--watch", "inf"}, "--watch takes"},
        {{"readings", "--count", "1e3"}, "--count takes"},
        {{"calibrate", "--ref33", "-0", "--ref75", "75"},
         "--ref33 must be a reference RH from 0.0"},
        {{"calibrate", "--ref33", "-5", "--ref75", "75"}, "--ref33 must be"},
        {{"calibrate", "--ref33", "33", "--ref75", "100.1"}, "--ref75 must be"},
        {{"calibrate", "--ref33", "3.3e1", "--ref75", "75"}, "--ref33 must be"},
        {{"calibrate", "--ref33", "33.", "--ref75", "75"}, "--ref33 must be"},
        {{"calibrate", "--ref33", "75", "--ref75", "33"}, "must be below the 75 % point's"},
        {{"calibrate", "--ref33", "50", "--ref75", "50"}, "must be below the 75 % point's"},
    };
    // One receiver serves every case. Its frames are cleared before each run, so any frame a case
    // sends is seen.
    StartUnit(SimReceiver());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        SimClearFrames(sim_);
        Run(c.args);
        // Exit 2 is the usage error for every malformed or out-of-range value.
        EXPECT_EQ(Code(), 2) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        // The value holding ESC must appear in stderr only in escaped form.
        EXPECT_EQ(Err().find('\x1b'), std::string::npos); // escaped, never raw
        // Not even the identifying vr frame is sent, so each value is checked before the unit is
        // spoken to.
        EXPECT_EQ(SimFrames(sim_), Frames{});
    }
}

// 0 and 100.0 are the inclusive ends of the range. A bare 0 is sent as "0.0", so the frames carry
// one decimal place.
TEST_F(CliData, ReferencesAtTheEdgesOfTheRangeAreSent) {
    StartUnit(SimReceiver());
    Run({"calibrate", "--ref33", "0", "--ref75", "100.0"});
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_EQ(SimFrames(sim_), (Frames{"vr", "cl80.0", "cl9100.0"}));
}

TEST_F(CliData, ASecondPointRefusedAfterTheFirstNamesTheReset) {
    StartUnit(SimReceiver());
    // Only the reply to the 75 % point is made an error, so the first point has already been
    // applied when the failure comes.
    SimSetReply(sim_, "cl9", "%_err\r");
    Run({"calibrate", "--ref33", "33", "--ref75", "75"});
    EXPECT_EQ(Code(), 1);
    EXPECT_NE(Err().find("Sensor calibration failed."), std::string::npos) << Err();
    // Because the 33 % point is already stored, the message must point the operator to the command
    // that resets calibration.
    EXPECT_NE(Err().find("kv520ctl calibrate --reset"), std::string::npos) << Err();
    // All three frames were sent, and 33 and 75 went out as 33.0 and 75.0.
    EXPECT_EQ(SimFrames(sim_), (Frames{"vr", "cl833.0", "cl975.0"}));
}

// ---- CSV as spreadsheets write it -----------------------------------------

TEST_F(CliData, BatchCsvFromASpreadsheet) {
    // programmed lists the frames expected besides vr. It stays empty for every refused file.
    struct Case {
        std::string name, csv;
        int code;
        std::string says;
        Frames programmed;
    };
    const std::string longLine = "sid\n" + std::string(1100, '1') + "\n";
    std::string bigFile = "sid\n";
    // Appends 103-byte comment lines until the text passes 1048576 bytes, then adds a valid row.
    // The size refusal therefore names no line, because it comes before any row is read.
    while (bigFile.size() <= 1024 * 1024)
        bigFile += "# " + std::string(100, 'x') + "\n";
    bigFile += "7\n";
    // The first case combines a UTF-8 BOM, quoted cells, CRLF endings and a # comment line, and is
    // expected to program sid 7 and channel 207. Each other case must exit 2 with a file:line
    // message where the line applies.
    const std::vector<Case> cases = {
        {"BOM, quotes, CRLF",
         "\xEF\xBB\xBF\"sid\",\"channel\"\r\n# a note\r\n\"7\",\"207\"\r\n",
         0,
         "Batch complete: 1 units",
         {"si7", "ch207"}},
        {"quoted comma in an unused header cell is refused",
         "sid,\"a,b\"\n7,1\n",
         2,
         "site.csv:1: unknown column \"a,b\"",
         {}},
        {"NUL in a cell",
         std::string("sid\n7\0 99\n", 10),
         2,
         "site.csv:2: a control character (\\x00)",
         {}},
        {"control byte in a cell",
         "sid\n7\x1b[2J\n",
         2,
         "site.csv:2: a control character (\\x1b)",
         {}},
        {"space inside a cell", "sid\n7 99\n", 2, "site.csv:2: The source ID must be", {}},
        {"hex cell", "sid,channel\n7,0xa7\n", 2, "site.csv:2: The channel must be", {}},
        {"bad quote", "sid\n\"7\"x\n", 2, "site.csv:2: not a valid CSV line", {}},
        {"line too long", longLine, 2, "site.csv:2: the line is longer than 1024 bytes", {}},
        {"file too large", bigFile, 2, "the file is larger than 1048576 bytes", {}},
    };
    StartUnit(SimTransmitter());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimClearFrames(sim_);
        std::remove(Path("site-report.csv").c_str());
        WriteFile("site.csv", c.csv);
        Run({"batch", Path("site.csv")});
        EXPECT_EQ(Code(), c.code) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_EQ(Err().find('\x1b'), std::string::npos);
        // vr frames are dropped so the comparison sees only the programming frames.
        Frames programmed;
        for (const std::string &f : SimFrames(sim_))
            if (f != "vr")
                programmed.push_back(f);
        EXPECT_EQ(programmed, c.programmed);
        // A successful batch identifies the unit first, while a refused file must send nothing at
        // all.
        if (c.code == 0)
            EXPECT_EQ(SimFrames(sim_).front(), "vr");
        else
            EXPECT_EQ(SimFrames(sim_), Frames{});
        // The report exists exactly when the batch succeeded. A refused file leaves no report
        // behind.
        EXPECT_EQ(Exists(Path("site-report.csv")), c.code == 0);
    }
}

TEST_F(CliData, BatchReadsOnlyRegularFilesOrStdin) {
    // A directory for the batch to be given instead of a file.
    mkdir(Path("folder").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    // Devices, directories and missing files get exit 4. Reading stdin ("-") without --report is a
    // usage error, exit 2.
    const std::vector<Case> cases = {
        {{"batch", "/dev/zero"}, 4, "/dev/zero: not a regular file"},
        {{"batch", Path("folder")}, 4, "not a regular file"},
        {{"batch", Path("missing.csv")}, 4, "No such file"},
        {{"batch", "-"}, 2, "need --report"},
    };
    StartUnit(SimTransmitter());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Run(c.args);
        EXPECT_EQ(Code(), c.code) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_EQ(SimFrames(sim_), Frames{});
    }
}

// ---- terminal safety ---------------------------------------------------------

TEST_F(CliData, AUnitsTextIsEscapedOnTheTerminalAndExactInJson) {
    SimConfig c = SimTransmitter();
    // The firmware text holds ESC and BEL bytes that would act on a terminal if printed raw.
    c.firmware = "1TX\x1b]0:owned\x07\x1b[2J";
    StartUnit(c);
    Run({"info"});
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_EQ(Out().find('\x1b'), std::string::npos) << Out();
    // On the terminal, each control byte is expected as a literal \xNN.
    EXPECT_NE(Out().find("firmware: 1TX\\x1b]0:owned\\x07\\x1b[2J\n"), std::string::npos) << Out();
    Run({"info", "--json"});
    bool ok = false;
    std::vector<QJsonObject> objects = ReadJsonLines(Out(), &ok);
    ASSERT_TRUE(ok) << Out();
    // JSON carries the firmware bytes unchanged, so a script reads exactly what the unit sent.
    EXPECT_EQ(objects[0]["firmware"].toString().toStdString(), c.firmware);
}

// ---- ports named one way -----------------------------------------------------

TEST_F(CliData, PortsAreNamedOneWay) {
    StartUnit(SimTransmitter());
    // The unit answers vr but in a form info cannot use. Each run then ends with exit 1 after
    // exactly one vr frame.
    SimSetReply(sim_, "vr", "%no parameters\r"); // answered, not understood: fails at once
    const std::string device = SimDevice(sim_);
    // Empty: a usage error, whatever is saved; nothing sent.
    Run({"-p", "", "info"}, {}, false);
    EXPECT_EQ(Code(), 2) << Err();
    EXPECT_NE(Err().find("The port is given empty"), std::string::npos) << Err();
    Run({"info"}, {"KV520_PORT="}, false);
    EXPECT_EQ(Code(), 2) << Err();
    // A device the port table does not number is named by its path alone,
    // and a failure names it; -p after the command, and KV520_PORT.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info", "-p", device}, std::vector<std::string>{"info"}}) {
        Run(args, {"KV520_PORT=" + device}, false);
        EXPECT_EQ(Code(), 1) << Err();
        EXPECT_NE(Err().find(device + ": Could not retrieve some or all of the parameters."),
                  std::string::npos)
            << Err();
        // A device the port table does not number is never shown with a COM-style name.
        EXPECT_EQ(Err().find("COM"), std::string::npos) << Err();
    }
    // The option wins over KV520_PORT.
    Run({"info", "-p", device}, {"KV520_PORT=/nonexistent/tty"}, false);
    // The bad path from the environment is never tried or mentioned when -p is given.
    EXPECT_EQ(Err().find("/nonexistent"), std::string::npos) << Err();
    // Three vr frames: one for each of the two loop runs and one for this run. The empty-port runs
    // sent none.
    EXPECT_EQ(SimFrames(sim_), (Frames{"vr", "vr", "vr"}));
}

TEST_F(CliData, TheWrongUnitTypeIsExitOneForEveryCommand) {
    // Each command is paired with the unit type it does not apply to.
    const std::vector<std::pair<SimConfig, std::vector<std::string>>> cases = {
        {SimReceiver(), {"set", "--sid", "4"}},
        {SimReceiver(), {"readings"}},
        {SimTransmitter(), {"upload", Path("never.txt")}},
        {SimTransmitter(), {"erase", "--yes"}},
        {SimTransmitter(), {"calibrate", "--reset"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second[0]);
        StartUnit(c.first);
        Run(c.second);
        EXPECT_EQ(Code(), 1) << Err();
        EXPECT_NE(Err().find(SimDevice(sim_)), std::string::npos) << Err();
        // Only the identifying vr goes out before the type mismatch is found. The upload target is
        // never created.
        EXPECT_EQ(SimFrames(sim_), Frames{"vr"});
        EXPECT_FALSE(Exists(Path("never.txt")));
    }
}

TEST_F(CliData, HelpGivesTheExitTable) {
    Run({"--help"}, {}, false);
    // Substrings of the exit-code table printed by --help, including 141 for a closed stdout.
    for (const char *line : {"    0  success\n", "    2  usage error",
                             "    5  the site register names a conflict; nothing was sent",
                             "  141  stdout was closed"})
        EXPECT_NE(Out().find(line), std::string::npos) << line;
}

// ---- upload: files never lost, refusals before the first frame ---------------

TEST_F(CliData, UploadTargetsRefusedBeforeAnyFrame) {
    WriteFile("target.txt", "mine\n");
    // A link to a real file, plus a dangling link whose target must never be created through it.
    symlink(Path("target.txt").c_str(), Path("link.txt").c_str());
    symlink(Path("nowhere.txt").c_str(), Path("dangling.txt").c_str());
    mkdir(Path("folder").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Every case exits 4 before any frame. --force neither follows a link nor replaces a
    // directory.
    const std::vector<Case> cases = {
        {{"upload", Path("dangling.txt")}, "is a link; it is not followed"},
        {{"upload", "--force", Path("link.txt")}, "is a link; it is not followed"},
        {{"upload", Path("nodir/x.txt")}, "No such file or directory"},
        {{"upload", "--force", Path("folder")}, "is not a regular file"},
        {{"upload", Path("target.txt")}, "exists; give --force"},
    };
    StartUnit(Receiver(SimMakeMemory(900)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        Run(c.args);
        EXPECT_EQ(Code(), 4) << Err();
        EXPECT_NE(Err().find(c.says), std::string::npos) << Err();
        EXPECT_EQ(SimFrames(sim_), Frames{});
    }
    // The dangling link's target was not created, and the linked file's contents are unchanged.
    EXPECT_FALSE(Exists(Path("nowhere.txt")));
    EXPECT_EQ(Slurp(Path("target.txt")), "mine\n");
}

TEST_F(CliData, AForcedUploadCutMidwayKeepsTheOldFileAndThePartial) {
    const std::string memory = SimMakeMemory(20000);
    SimConfig c = Receiver(memory);
    StartUnit(c);
    // A first run of info measures how many bytes the unit sends while identifying itself.
    Run({"info"});
    const long identify = SimBytesSent(sim_);
    // Cuts the connection 6000 bytes into the upload's data, counted from the end of
    // identification.
    c.disconnectAfter = identify + 6000;
    // Restarted so the unit uses the new disconnect point.
    StartUnit(c);
    // The old file is larger than the unit's memory and has its own mode, so replacing it,
    // truncating it or losing its permissions would all be detected.
    const std::string old(30000, 'o');
    WriteFile("data.txt", old);
    chmod(Path("data.txt").c_str(), 0640);
    Run({"upload", "--force", Path("data.txt")});
    EXPECT_EQ(Code(), 1) << Err();
    EXPECT_NE(Err().find("Upload ended!"), std::string::npos) << Err();
    EXPECT_NE(Err().find("The 6000 bytes received before that are in " + Path("data.txt.partial")),
              std::string::npos)
        << Err();
    // The old file is untouched, the partial file holds the first 6000 bytes of memory, and the
    // mode stays 0640.
    EXPECT_TRUE(Slurp(Path("data.txt")) == old);
    EXPECT_TRUE(Slurp(Path("data.txt.partial")) == memory.substr(0, 6000));
    struct stat st;
    ASSERT_EQ(stat(Path("data.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CliData, ARecordingTagInALaterBlockIsData) {
    // The second 300-byte block begins with the recording tag.
    const std::string memory =
        std::string(300, 'a') + "_rec in the data\r\n" + std::string(400, 'b');
    StartUnit(Receiver(memory));
    Run({"upload", Path("rec.txt")});
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_TRUE(Slurp(Path("rec.txt")) == memory);
    // In the first reply it is the refusal, and no file is left.
    SimConfig recording = Receiver(memory);
    // A recording unit replies with the recording tag first, which upload treats as a refusal.
    recording.recording = true;
    StartUnit(recording);
    Run({"upload", Path("refused.txt")});
    EXPECT_EQ(Code(), 1) << Err();
    EXPECT_NE(Err().find("can not be uploaded while the unit is recording!"), std::string::npos);
    EXPECT_FALSE(Exists(Path("refused.txt")));
}

TEST_F(CliData, AnEmptyUploadSaysTheUnitHoldsNothing) {
    // A unit whose memory is empty.
    StartUnit(Receiver(""));
    Run({"upload", Path("empty.txt")});
    EXPECT_EQ(Code(), 0) << Err();
    EXPECT_NE(Err().find("The unit holds no recorded data"), std::string::npos) << Err();
    // An empty upload still succeeds (exit 0) and leaves an empty file.
    EXPECT_TRUE(Exists(Path("empty.txt")));
}

// ---- a closed pipe -------------------------------------------------------------

TEST_F(CliData, AnUploadCutShortDrainsTheStreamSoTheNextCommandWorks) {
    struct Case {
        std::string name;
        bool closePipe; // else Ctrl+C
    };
    const std::vector<Case> cases = {{"stdout closed", true}, {"Ctrl+C", false}};
    SimConfig c = SimReceiver();
    // 60000 paced bytes keep the upload running long enough to be cut partway.
    c.memory = SimMakeMemory(60000);
    c.paced = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StartUnit(c);
        const std::string file = Path("cut.txt");
        Proc p;
        ASSERT_TRUE(p.Start(
            {BinDir() + "/kv520ctl", "-p", SimDevice(sim_), "upload", k.closePipe ? "-" : file}));
        if (k.closePipe) {
            // Waits up to 200 × 100 ms for 1000 bytes of output, then closes the reading end, so
            // kv520ctl's next write to stdout fails.
            for (int i = 0; i < 200 && p.out.size() < 1000; ++i)
                p.Pump(100);
            ASSERT_GE(p.out.size(), 1000u) << p.err;
            close(p.outFd);
            p.outFd = -1;
        } else {
            // One second into the upload, SIGINT stands in for Ctrl+C.
            p.Pump(1000);
            p.Signal(SIGINT);
        }
        ASSERT_TRUE(p.Wait(30000));
        // kv520ctl must exit on its own rather than be killed by a signal. In the pipe case, 141
        // is 128 + SIGPIPE's 13.
        ASSERT_TRUE(WIFEXITED(p.status));
        if (k.closePipe) {
            EXPECT_EQ(p.ExitCode(), 141) << p.err;
            EXPECT_EQ(p.err, ""); // silent, as filters end
        } else {
            EXPECT_EQ(p.ExitCode(), 1) << p.err;
            EXPECT_NE(p.err.find("Upload stopped."), std::string::npos) << p.err;
            EXPECT_NE(p.err.find("bytes received before that are in " + file + ".partial"),
                      std::string::npos)
                << p.err;
            const std::string kept = Slurp(file + ".partial");
            EXPECT_GT(kept.size(), 0u);
            // The partial file is a prefix of the unit's memory, and the final file is never
            // created.
            EXPECT_TRUE(c.memory.compare(0, kept.size(), kept) == 0);
            EXPECT_FALSE(Exists(file));
        }
        // The unit's stream was drained: the next command reads its own reply.
        Run({"info", "--json"});
        EXPECT_EQ(Code(), 0) << Err();
        EXPECT_NE(Out().find("\"type\": \"receiver\""), std::string::npos) << Out();
    }
}

// ---- readings for scripts --------------------------------------------------------

TEST_F(CliData, ReadingsAppendedToAFileWriteTheHeaderOnce) {
    StartUnit(SimTransmitter());
    const std::string file = Path("log.csv");
    // The shell appends stdout to the file, so kv520ctl writes into a file that already has
    // content on the second run.
    const std::string command =
        BinDir() + "/kv520ctl -p " + SimDevice(sim_) + " readings --count 1 >> '" + file + "'";
    for (int run = 0; run < 2; ++run) {
        Proc p;
        ASSERT_TRUE(p.Start({"/bin/sh", "-c", command}));
        ASSERT_TRUE(p.Wait(30000));
        EXPECT_EQ(p.ExitCode(), 0) << p.err;
    }
    bool ok = false;
    Rows rows = ReadCsv(Slurp(file), &ok);
    ASSERT_TRUE(ok);
    // The header from the first run plus one reading from each run. The third row must not be a
    // second header.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "time");
    EXPECT_NE(rows[2][0], "time");
    // --no-header gives exactly one row, the reading.
    Run({"readings", "--no-header", "--count", "1"});
    EXPECT_EQ(Out().find("time"), std::string::npos) << Out();
    EXPECT_EQ(ReadCsv(Out(), &ok).size(), 1u);
}

TEST_F(CliData, DebugShowsTheFramesAndQuietHidesTheNotes) {
    StartUnit(SimTransmitter());
    Run({"--debug", "info"});
    // With --debug, each sent frame is echoed to stderr with its carriage return escaped as \x0d,
    // and each received reply is echoed too.
    EXPECT_NE(Err().find("kv520ctl: sent vr\\x0d\n"), std::string::npos) << Err();
    EXPECT_NE(Err().find("kv520ctl: received 1TX-KV520 FW 2.10;SID:12;"), std::string::npos)
        << Err();
    StartUnit(Receiver(""));
    // An empty upload normally prints a note. With --quiet, stderr must be completely empty.
    Run({"upload", "--quiet", Path("q.txt")});
    EXPECT_EQ(Code(), 0);
    EXPECT_EQ(Err(), "");
}

// ---- the batch guides the operator ---------------------------------------------

SimConfig Unit(int n) {
    // Firmware and sid differ for each n, so each configuration appears as a different unit. For
    // example, n = 1 gives "1TX-KV520 FW 2.1" and sid 101.
    SimConfig c = SimTransmitter();
    c.firmware = "1TX-KV520 FW 2." + std::to_string(n);
    c.sid = 100 + n;
    return c;
}

TEST_F(CliData, BatchTellsTheOperatorWhatToDo) {
    WriteFile("site.csv", "sid\n31\n32\n");
    StartUnit(Unit(1));
    Proc p;
    ASSERT_TRUE(p.Start(
        {BinDir() + "/kv520ctl", "-p", SimDevice(sim_), "batch", "--bell", Path("site.csv")}));
    ASSERT_TRUE(p.Pump(30000, "unit 1 done: disconnect it and connect the next")) << p.err;
    EXPECT_NE(p.err.find('\a'), std::string::npos);
    // The same unit left connected: said again after a few seconds.
    ASSERT_TRUE(p.Pump(15000, "unit 1 is still connected: disconnect it and connect the next"))
        << p.err;
    SimConfig refusing = Unit(2);
    // A unit that refuses acknowledgements is expected to fail and be set aside without ending the
    // batch.
    refusing.acceptAcks = false;
    SimConfigure(sim_, refusing);
    ASSERT_TRUE(p.Pump(30000, "unit 2 failed: set it aside")) << p.err;
    SimConfigure(sim_, Unit(3));
    ASSERT_TRUE(p.Wait(30000)) << p.err;
    EXPECT_EQ(p.ExitCode(), 0) << p.err;
    EXPECT_NE(p.err.find("Batch complete: 2 units programmed."), std::string::npos) << p.err;
}

TEST_F(CliData, BatchResumesFromALineAndGuardsItsReport) {
    WriteFile("site.csv", "sid\n41\n42\n43\n");
    // A report from an earlier run. Without --append, batch must not touch it.
    WriteFile("site-report.csv", "line,time\n2,earlier\n");
    StartUnit(Unit(1));
    // An existing report is refused before the first unit.
    Run({"batch", "--from", "3", Path("site.csv")});
    EXPECT_EQ(Code(), 4) << Err();
    EXPECT_NE(Err().find("give --append"), std::string::npos) << Err();
    EXPECT_EQ(SimFrames(sim_), Frames{});
    // --from 4 with --append: only line 4, added to the report.
    Run({"batch", "--from", "4", "--append", Path("site.csv")});
    EXPECT_EQ(Code(), 0) << Err();
    Frames programmed;
    for (const std::string &f : SimFrames(sim_))
        if (f != "vr")
            programmed.push_back(f);
    EXPECT_EQ(programmed, Frames{"si43"});
    const std::string report = Slurp(Path("site-report.csv"));
    EXPECT_EQ(report.rfind("line,time\n2,earlier\n4,", 0), 0u) << report;
    Run({"batch", "--from", "9", "--force", Path("site.csv")});
    EXPECT_EQ(Code(), 2) << Err();
}

} // namespace
