// batch: one row of settings per unit, for a production line. The unit on
// the port is programmed, verified and reported; then the tool waits for the
// next unit (plugged in, or swapped on the same cable) and takes the next row.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"
#include "platform/rs232.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// Between two looks for the next unit.
const auto kPollPause = std::chrono::milliseconds(300);

struct Row {
    int line = 0;
    Settings settings;
};

std::string Trim(const std::string &text) {
    size_t b = text.find_first_not_of(" \t\r");
    size_t e = text.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

std::vector<std::string> SplitCells(const std::string &line) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        cells.push_back(Trim(line.substr(start, comma - start)));
        if (comma == std::string::npos)
            return cells;
        start = comma + 1;
    }
}

std::string Lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads the whole file before anything is sent: a bad row stops the batch
// before the first unit. 0, or the exit code after a message naming the line.
int ReadRows(const std::string &path, bool broadcast, std::vector<Row> *rows) {
    std::ifstream in(path);
    if (!in) {
        Sayf("%s: cannot be read.", path.c_str());
        return kExitFile;
    }
    std::vector<std::string> columns;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        text = Trim(text);
        if (text.empty() || text[0] == '#')
            continue;
        std::vector<std::string> cells = SplitCells(text);
        auto bad = [&](const std::string &why) {
            return UsageError("batch", path + ":" + std::to_string(line) + ": " + why);
        };
        if (columns.empty()) {
            for (const std::string &c : cells) {
                std::string name = Lower(c);
                if (name != "sid" && name != "did" && name != "channel" && name != "interval")
                    return bad("unknown column \"" + c +
                               "\"; the columns are sid, did, channel and interval.");
                for (const std::string &seen : columns)
                    if (seen == name)
                        return bad("column \"" + c + "\" given twice.");
                columns.push_back(name);
            }
            continue;
        }
        if (cells.size() != columns.size())
            return bad(std::to_string(cells.size()) + " cells where the header names " +
                       std::to_string(columns.size()) + ".");
        Row row;
        row.line = line;
        Settings &s = row.settings;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (cells[i].empty())
                continue; // left as the unit has it
            std::string problem;
            if (columns[i] == "sid") {
                s.hasSid = true;
                problem = CheckId("The source ID", cells[i], &s.sid);
            } else if (columns[i] == "did") {
                s.hasDid = true;
                problem = CheckId("The destination ID", cells[i], &s.did);
            } else if (columns[i] == "channel") {
                s.hasChannel = true;
                problem = CheckChannel(cells[i], &s.channel);
            } else {
                s.hasInterval = true;
                problem = CheckInterval(cells[i], &s.interval);
            }
            if (!problem.empty())
                return bad(problem);
        }
        if (!s.hasSid && !s.hasDid && !s.hasChannel && !s.hasInterval)
            return bad("nothing to program.");
        if (s.hasDid && s.did == 0 && !broadcast)
            return bad("destination ID 0 sends to every receiver within range; give "
                       "--broadcast to program it.");
        rows->push_back(row);
    }
    if (columns.empty() || rows->empty()) {
        Sayf("%s: no rows to program (the first line names the columns: sid, did, channel, "
             "interval).",
             path.c_str());
        return kExitUsage;
    }
    return 0;
}

std::string CsvCell(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

const char kReportHeader[] = "line,time,result,type,firmware,sid,did,channel,interval,message";

std::string ReportLine(int line, bool ok, const std::string &message) {
    std::string time = IsoNow();
    return std::to_string(line) + "," + time + "," + (ok ? "ok" : "failed") + "," + UnitTypeName() +
           "," + CsvCell(comMgr.firmwareInfo) + "," + std::to_string(comMgr.sourceId) + "," +
           std::to_string(comMgr.destId) + "," + std::to_string(comMgr.channel) + "," +
           std::to_string(comMgr.txInterval) + "," + CsvCell(message);
}

// What tells one unit from the next on the same cable.
std::string Identity(void) {
    return std::string(comMgr.firmwareInfo) + ";" + std::to_string(comMgr.sourceId) + ";" +
           std::to_string(comMgr.destId) + ";" + std::to_string(comMgr.channel) + ";" +
           std::to_string(comMgr.txInterval);
}

// Waits for a unit that is not the last one: any unit after the port or the
// unit was gone, else one that identifies differently. 0 when one is there,
// kExitPort for a port that cannot serve (after its message), -1 on Ctrl+C.
int WaitForUnit(const std::string &last, bool *absent) {
    bool portOpen = false;
    for (;; std::this_thread::sleep_for(kPollPause)) {
        if (Interrupted())
            return -1;
        if (!portOpen) {
            SetQuietLink(true);
            int r = OpenTheComport(comMgr.comPort, 115200);
            SetQuietLink(false);
            if (r == kRS232NoSuchDevice || r == kRS232DeviceVanished) {
                *absent = true;
                continue;
            }
            if (r != 0) {
                Say(GetRS232ErrorString(r));
                return kExitPort;
            }
            portOpen = true;
        }
        if (!IdentifyUnit(true)) {
            *absent = true;
            portOpen = ReturnRS232Err() != kRS232DeviceVanished;
            continue;
        }
        if (*absent || Identity() != last)
            return 0;
    }
}

bool WriteReport(const std::string &path, const std::vector<std::string> &lines) {
    std::ofstream out(path, std::ios::trunc);
    out << kReportHeader << "\n";
    for (const std::string &l : lines)
        out << l << "\n";
    out.close();
    if (!out) {
        Sayf("%s: the report could not be written.", path.c_str());
        return false;
    }
    return true;
}

std::string DefaultReportPath(const std::string &input) {
    std::string base = input;
    if (base.size() > 4 && Lower(base.substr(base.size() - 4)) == ".csv")
        base.resize(base.size() - 4);
    return base + "-report.csv";
}

// The CSV file as the register names batch rows: its absolute path, so that
// a run resumed from another folder finds its own rows.
std::string RowFile(const std::string &input) {
    char resolved[PATH_MAX];
    return realpath(input.c_str(), resolved) ? resolved : input;
}

// A row with an empty cell is checked against the register once its unit's
// own values are known.
bool HasEmptyCell(const Settings &s) {
    return !s.hasSid || !s.hasDid || !s.hasChannel;
}

} // namespace

int CmdBatch(Args &a) {
    std::string input, report;
    bool broadcast = false, allowConflict = false;
    while (a.More()) {
        std::string value, error;
        const std::string &w = a.words[a.next];
        if (w == "--broadcast" || w == "--allow-conflict") {
            (w == "--broadcast" ? broadcast : allowConflict) = true;
            ++a.next;
        } else if (TakeOption(a, "--report", &value, &error)) {
            if (!error.empty())
                return UsageError("batch", error);
            report = value;
        } else if (w.size() > 1 && w[0] == '-') {
            return UsageError("batch", "Unknown option \"" + w + "\".");
        } else if (!input.empty()) {
            return UsageError("batch", "Give one CSV file.");
        } else {
            input = w;
            ++a.next;
        }
    }
    if (input.empty())
        return UsageError("batch", "Give the CSV file of settings, one row per unit.");
    if (report.empty())
        report = DefaultReportPath(input);
    std::vector<Row> rows;
    int r = ReadRows(input, broadcast, &rows);
    if (r != 0)
        return r;
    const std::string rowFile = RowFile(input);
    std::vector<BatchPlanRow> plan;
    for (const Row &row : rows)
        plan.push_back({row.line, row.settings});
    if ((r = CheckBatchRows(plan, allowConflict, rowFile)) != 0)
        return r;
    std::vector<std::string> lines;
    if (!WriteReport(report, lines))
        return kExitFile;

    printf("%s\n", kReportHeader);
    fflush(stdout);
    size_t done = 0;
    std::string last;
    bool absent = true;
    while (done < rows.size()) {
        const Row &row = rows[done];
        Sayf("Waiting for unit %zu of %zu (line %d) on %s...", done + 1, rows.size(), row.line,
             PortLabel().c_str());
        SetInterruptible(true);
        r = WaitForUnit(last, &absent);
        SetInterruptible(false);
        if (r != 0)
            break;
        RecordIdentification();
        const UnitValues old = IdentifiedUnit();
        if (HasEmptyCell(row.settings) &&
            (r = CheckSettings(row.settings, allowConflict, rowFile, row.line,
                               input + ":" + std::to_string(row.line) + ": ")) != 0) {
            lines.push_back(ReportLine(row.line, false, "conflict in the site register"));
            printf("%s\n", lines.back().c_str());
            break;
        }
        // The unit under way is finished even if Ctrl+C comes meanwhile.
        std::string why = SettingsMismatch(row.settings);
        bool ok = why.empty() && ProgramAndVerify(row.settings, &why) == kExitOk;
        if (ok)
            RecordChange(kEventProgram, old, rowFile, row.line);
        if (!ok && !why.empty() && why == SettingsMismatch(row.settings))
            Say(why.c_str()); // ProgramAndVerify has said why it failed itself
        lines.push_back(ReportLine(row.line, ok, why));
        printf("%s\n", lines.back().c_str());
        fflush(stdout);
        last = Identity();
        absent = false;
        if (ok)
            ++done; // a unit that failed is set aside; its row goes to the next one
    }
    SetInterruptible(true);
    bool written = WriteReport(report, lines);
    if (done < rows.size())
        Sayf("Batch stopped: %zu of %zu units programmed. Report: %s", done, rows.size(),
             report.c_str());
    else
        Sayf("Batch complete: %zu units programmed. Report: %s", done, report.c_str());
    if (r == kExitPort || r == kExitConflict)
        return r;
    if (!written)
        return kExitFile;
    return done == rows.size() ? kExitOk : kExitUnit;
}
