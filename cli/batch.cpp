// batch: one row of settings per unit, for a production line. The unit on
// the port is programmed, verified and reported; then the tool waits for the
// next unit (plugged in, or swapped on the same cable) and takes the next row.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"
#include "platform/rs232.h"

#include "platform/newfile.h"

#include <csv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Between two looks for the next unit.
const auto kPollPause = std::chrono::milliseconds(300);
// How often an operator who left the last unit connected is reminded.
const auto kStillConnectedEvery = std::chrono::seconds(5);
// A settings file is a few hundred rows; anything far larger is a mistake
// (a device, a log file), refused before it fills the memory.
const size_t kMaxLine = 1024;
// The cap is checked after each chunk is appended, so up to one 64 KiB read past it is held before
// the file is refused.
const size_t kMaxFile = 1024 * 1024;
// Compared with the first three bytes of the text in ReadRows and erased there when they match.
const char kBom[] = "\xEF\xBB\xBF";

// The line is the file's physical line number, blank and comment lines included, so messages,
// --from and the register all name the line a user sees in an editor.
struct Row {
    int line = 0;
    Settings settings;
};

// Each byte goes through unsigned char first, because tolower on a negative char value is
// undefined.
std::string Lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The file's bytes, from a regular file or stdin ("-"), up to the size cap.
// 0, or the exit code after a message.
int ReadInput(const std::string &path, std::string *text) {
    // O_NONBLOCK lets a FIFO or device path open without waiting for a writer, so fstat can refuse
    // it; stdin (fd 0) is read as given and is never closed below.
    int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Sayf("%s: %s.", path.c_str(), strerror(errno));
        return kExitFile;
    }
    struct stat st;
    // Stdin is exempt from the regular-file test, so piped rows are accepted.
    if (path != "-" && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        Sayf("%s: not a regular file; give a CSV file or - for stdin.", path.c_str());
        close(fd);
        return kExitFile;
    }
    // Only a regular file gets here, and its reads go back to blocking.
    if (path != "-")
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Sayf("%s: %s.", path.c_str(), strerror(errno));
            if (fd != 0)
                close(fd);
            return kExitFile;
        }
        if (n == 0)
            break;
        text->append(chunk, static_cast<size_t>(n));
        if (text->size() > kMaxFile) {
            // The line count covers only what was read so far, so the message names the line where
            // the cap was crossed.
            size_t lines = static_cast<size_t>(std::count(text->begin(), text->end(), '\n'));
            Sayf("%s:%zu: the file is larger than %zu bytes; a settings file is far smaller.",
                 path.c_str(), lines + 1, kMaxFile);
            if (fd != 0)
                close(fd);
            // An oversized but readable file is reported with the usage code, not the file code.
            return kExitUsage;
        }
    }
    if (fd != 0)
        close(fd);
    return 0;
}

// What libcsv hands over: the cells of the row under way, and each row as it
// ends, checked against the header.
struct Reader {
    std::string path;
    bool broadcast = false;
    int line = 0;
    std::vector<std::string> cells;
    std::vector<std::string> columns;
    std::vector<Row> *rows = nullptr;
    // Zero until Bad records the first error; OnRowEnd stops handing rows on once it is set.
    int failure = 0; // the exit code of the first bad row
};

// Only the first problem calls UsageError and is recorded; later calls just return that same code.
int Bad(Reader &r, const std::string &why) {
    if (r.failure == 0)
        r.failure = UsageError("batch", r.path + ":" + std::to_string(r.line) + ": " + why);
    return r.failure;
}

// Names are lowercased before they are compared, so "SID" is accepted and "sid,SID" is refused as
// a column given twice; the message quotes the cell as written.
void TakeHeader(Reader &r) {
    for (const std::string &c : r.cells) {
        std::string name = Lower(c);
        if (name != "sid" && name != "did" && name != "channel" && name != "interval") {
            Bad(r, "unknown column \"" + c + "\"; the columns are sid, did, channel and interval.");
            return;
        }
        for (const std::string &seen : r.columns)
            if (seen == name) {
                Bad(r, "column \"" + c + "\" given twice.");
                return;
            }
        r.columns.push_back(name);
    }
}

// The cell count must equal the header's exactly. With the header sid,did,channel,interval, the
// row "12,,187," sets only hasSid and hasChannel; did and interval stay as the unit has them.
void TakeRow(Reader &r) {
    if (r.cells.size() != r.columns.size()) {
        Bad(r, std::to_string(r.cells.size()) + " cells where the header names " +
                   std::to_string(r.columns.size()) + ".");
        return;
    }
    Row row;
    row.line = r.line;
    Settings &s = row.settings;
    for (size_t i = 0; i < r.cells.size(); ++i) {
        const std::string &cell = r.cells[i];
        if (cell.empty())
            continue; // left as the unit has it
        std::string problem;
        if (r.columns[i] == "sid") {
            // The has-flag is set before the check, but any problem returns before the row is
            // kept, so a flagged value is always one that passed its check.
            s.hasSid = true;
            problem = CheckId("The source ID", cell, &s.sid);
        } else if (r.columns[i] == "did") {
            s.hasDid = true;
            problem = CheckId("The destination ID", cell, &s.did);
        } else if (r.columns[i] == "channel") {
            s.hasChannel = true;
            problem = CheckChannel(cell, &s.channel);
        } else {
            s.hasInterval = true;
            problem = CheckInterval(cell, &s.interval);
        }
        if (!problem.empty()) {
            Bad(r, problem);
            return;
        }
    }
    if (!s.hasSid && !s.hasDid && !s.hasChannel && !s.hasInterval) {
        Bad(r, "nothing to program.");
        return;
    }
    // This runs after the loop, so s.did already holds the checked value; "0" in a did cell is
    // refused unless --broadcast was given.
    if (s.hasDid && s.did == 0 && !r.broadcast) {
        Bad(r, "destination ID 0 sends to every receiver within range; give --broadcast to "
               "program it.");
        return;
    }
    r.rows->push_back(row);
}

// libcsv calls this once per cell with a pointer and a length, and the string is built from both;
// cells collect until OnRowEnd clears them.
void OnCell(void *data, size_t size, void *reader) {
    Reader &r = *static_cast<Reader *>(reader);
    r.cells.emplace_back(static_cast<const char *>(data), size);
}

// The first row that ends becomes the header and every later one a data row. After a failure the
// rows are dropped, but cells are still cleared so they do not pile up.
void OnRowEnd(int, void *reader) {
    Reader &r = *static_cast<Reader *>(reader);
    if (r.failure == 0) {
        if (r.columns.empty())
            TakeHeader(r);
        else
            TakeRow(r);
    }
    r.cells.clear();
}

// Reads the whole file before anything is sent: a bad row stops the batch
// before the first unit. 0, or the exit code after a message naming the line.
int ReadRows(const std::string &path, bool broadcast, std::vector<Row> *rows) {
    std::string text;
    int code = ReadInput(path, &text);
    if (code != 0)
        return code;
    // A spreadsheet's UTF-8 mark is not part of the first column's name.
    if (text.compare(0, 3, kBom) == 0)
        text.erase(0, 3);
    Reader r;
    r.path = path;
    r.broadcast = broadcast;
    r.rows = rows;
    struct csv_parser parser;
    // CSV_STRICT makes stray quotes an error in csv_parse; CSV_STRICT_FINI makes a quote still
    // open at the end an error in csv_fini.
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        Say("Out of memory.");
        return kExitFile;
    }
    size_t start = 0;
    while (start < text.size() && r.failure == 0) {
        size_t end = text.find('\n', start);
        // When there is no final newline, npos takes the rest of the text, so the last line is
        // read as well.
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        ++r.line;
        // The CR of a CRLF ending is removed before the length and control-character checks, so a
        // Windows file passes both.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The limit applies to the line without its ending: 1025 bytes is refused, 1024 passes.
        if (line.size() > kMaxLine) {
            Bad(r, "the line is longer than " + std::to_string(kMaxLine) + " bytes.");
            break;
        }
        // Tab is allowed, and bytes of 0x80 and up pass because of the unsigned cast, so UTF-8
        // text in a line is accepted; a byte 0x01 is shown as \x01.
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
                Bad(r, std::string("a control character (") + esc + ") in the line.");
                break;
            }
        if (r.failure)
            break;
        // Comments and blank lines never reach the CSV reader.
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        // The newline goes back on so that libcsv ends the row inside this call, and OnRowEnd sees
        // r.line still pointing at this line.
        line += "\n";
        // csv_parse returns how many bytes it took; fewer than given means a CSV error.
        if (csv_parse(&parser, line.data(), line.size(), OnCell, OnRowEnd, &r) != line.size() &&
            r.failure == 0)
            Bad(r, std::string("not a valid CSV line: ") + csv_strerror(csv_error(&parser)) + ".");
    }
    // csv_fini hands over a row still pending and reports a quote left open at the end of the
    // file.
    if (r.failure == 0 && csv_fini(&parser, OnCell, OnRowEnd, &r) != 0 && r.failure == 0)
        Bad(r, std::string("not a valid CSV line: ") + csv_strerror(csv_error(&parser)) + ".");
    csv_free(&parser);
    if (r.failure != 0)
        return r.failure;
    // A file with only a header, or only comments, gets here: a usage error with no line number.
    if (r.columns.empty() || rows->empty()) {
        Sayf("%s: no rows to program (the first line names the columns: sid, did, channel, "
             "interval).",
             path.c_str());
        return kExitUsage;
    }
    return 0;
}

// ReportLine and JsonLine write their fields in this order.
const char kReportHeader[] = "line,time,result,type,firmware,sid,did,channel,interval,message";

struct Outcome {
    int line = 0;
    bool ok = false;
    std::string time, message;
};

// Only line, time, result and message come from the Outcome; type, firmware and the four values
// are read from comMgr when this is called, so it must run before the next unit is identified.
std::string ReportLine(const Outcome &o) {
    return std::to_string(o.line) + "," + CsvCell(o.time) + "," + (o.ok ? "ok" : "failed") + "," +
           UnitTypeName() + "," + CsvCell(Printable(comMgr.firmwareInfo)) + "," +
           std::to_string(comMgr.sourceId) + "," + std::to_string(comMgr.destId) + "," +
           std::to_string(comMgr.channel) + "," + std::to_string(comMgr.txInterval) + "," +
           CsvCell(o.message);
}

// The firmware goes through JsonString unchanged here, whereas the CSV line passes it through
// Printable first.
std::string JsonLine(const Outcome &o) {
    return "{\"event\": \"unit\", \"line\": " + std::to_string(o.line) +
           ", \"time\": " + JsonString(o.time) + ", \"result\": \"" + (o.ok ? "ok" : "failed") +
           "\", \"type\": \"" + UnitTypeName() +
           "\", \"firmware\": " + JsonString(comMgr.firmwareInfo) +
           ", \"sid\": " + std::to_string(comMgr.sourceId) +
           ", \"did\": " + std::to_string(comMgr.destId) +
           ", \"channel\": " + std::to_string(comMgr.channel) +
           ", \"interval\": " + std::to_string(comMgr.txInterval) +
           ", \"message\": " + JsonString(o.message) + "}\n";
}

// What tells one unit from the next on the same cable.
std::string Identity(void) {
    // The firmware text and the four values are joined with ';'. Two units with equal firmware and
    // values give the same string, so such a swap is only noticed when the unit or port was seen
    // absent in between.
    return std::string(comMgr.firmwareInfo) + ";" + std::to_string(comMgr.sourceId) + ";" +
           std::to_string(comMgr.destId) + ";" + std::to_string(comMgr.channel) + ";" +
           std::to_string(comMgr.txInterval);
}

// Waits for a unit that is not the last one: any unit after the port or the
// unit was gone, else one that identifies differently. While the last unit
// stays connected, the operator is reminded every few seconds. 0 when one is
// there, kExitPort for a port that cannot serve (after its message), -1 on
// Ctrl+C.
int WaitForUnit(const std::string &last, const std::string &reminder, bool *absent) {
    // The port is reopened on each call. The pause sits in the loop's step, so the first look is
    // immediate and every continue waits kPollPause.
    bool portOpen = false;
    auto reminded = std::chrono::steady_clock::now();
    for (;; std::this_thread::sleep_for(kPollPause)) {
        if (Interrupted())
            return -1;
        if (!portOpen) {
            SetQuietLink(true);
            int r = OpenTheComport(comMgr.comPort, 115200);
            SetQuietLink(false);
            // No such device, or one that vanished, counts as no unit connected yet and is polled
            // again; any other open error ends the batch.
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
        // A unit that does not answer is marked absent. The port stays open unless the device
        // itself vanished, so a silent unit is asked again without a reopen.
        if (!IdentifyUnit(true)) {
            *absent = true;
            portOpen = ReturnRS232Err() != kRS232DeviceVanished;
            continue;
        }
        // Once any absence was seen, whatever unit answers next is taken, even one identical to
        // the last.
        if (*absent || Identity() != last)
            return 0;
        // The timer starts at entry, so the first reminder comes about 5 s after the wait begins.
        if (std::chrono::steady_clock::now() - reminded >= kStillConnectedEvery) {
            reminded = std::chrono::steady_clock::now();
            Note(reminder.c_str());
        }
    }
}

// "units.CSV" gives "units-report.csv", "units.txt" gives "units.txt-report.csv", and ".csv" alone
// (not longer than 4) gives ".csv-report.csv".
std::string DefaultReportPath(const std::string &input) {
    std::string base = input;
    if (base.size() > 4 && Lower(base.substr(base.size() - 4)) == ".csv")
        base.resize(base.size() - 4);
    return base + "-report.csv";
}

// The report, checked before the first unit and written beside its name; it
// takes the name at the end. An existing report is kept as it was unless
// --force (replace) or --append (its lines first, then this batch's).
struct Report {
    std::string path;
    bool force = false, append = false;
    NewFile file;
    bool failed = false;
};

int OpenReport(Report &rep) {
    struct stat st;
    std::string old;
    // lstat sees the link itself, so a symlink at the report path is refused rather than followed.
    if (lstat(rep.path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
            Sayf("%s is %s; the report is not written there.", rep.path.c_str(),
                 S_ISLNK(st.st_mode) ? "a link" : "not a regular file");
            return kExitFile;
        }
        if (!rep.force && !rep.append) {
            Sayf("The report %s exists; give --append to add to it or --force to replace it.",
                 rep.path.c_str());
            return kExitFile;
        }
        // For --append, the old content becomes the whole head, with no second header line, and a
        // missing final newline is added so the first new line starts on a line of its own.
        if (rep.append) {
            std::ifstream in(rep.path, std::ios::binary);
            old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail()) {
                Sayf("%s: the report could not be read.", rep.path.c_str());
                return kExitFile;
            }
            if (!old.empty() && old.back() != '\n')
                old += "\n";
        }
    } else if (errno != ENOENT) {
        Sayf("%s: %s.", rep.path.c_str(), strerror(errno));
        return kExitFile;
    }
    // Lines go to a NewFile and reach the report's name only in CloseReport.
    if (NewFileBegin(&rep.file, rep.path) != 0) {
        Sayf("%s: %s; the report cannot be written.", rep.path.c_str(), strerror(rep.file.error));
        return kExitFile;
    }
    std::string head = old.empty() ? std::string(kReportHeader) + "\n" : old;
    if (NewFileWrite(&rep.file, head.data(), head.size()) != 0) {
        Sayf("%s: %s; the report cannot be written.", rep.path.c_str(), strerror(rep.file.error));
        NewFileAbort(&rep.file);
        return kExitFile;
    }
    return 0;
}

// After a first failed write, later lines are skipped; the failure is only reported by
// CloseReport.
void AddToReport(Report &rep, const std::string &line) {
    if (!rep.failed && NewFileWrite(&rep.file, line.data(), line.size()) != 0)
        rep.failed = true;
}

bool CloseReport(Report &rep) {
    // The commit mode follows the flags: replace when --force or --append was given, no-replace
    // otherwise.
    int how = rep.force || rep.append ? kNewFileReplace : kNewFileNoReplace;
    if (rep.failed || NewFileCommit(&rep.file, how) != 0) {
        Sayf("%s: %s; the report could not be written.", rep.path.c_str(),
             strerror(rep.file.error ? rep.file.error : EIO));
        NewFileAbort(&rep.file);
        return false;
    }
    return true;
}

// The CSV file as the register names batch rows: its absolute path, so that
// a run resumed from another folder finds its own rows.
std::string RowFile(const std::string &input) {
    char resolved[PATH_MAX];
    // When realpath fails, as for "-", the name is used as given.
    return realpath(input.c_str(), resolved) ? resolved : input;
}

// A row with an empty cell is checked against the register once its unit's
// own values are known.
bool HasEmptyCell(const Settings &s) {
    // Interval is left out: only sid, did or channel left empty sends a row to the register check
    // once the unit is known.
    return !s.hasSid || !s.hasDid || !s.hasChannel;
}

} // namespace

int CmdBatch(Args &a) {
    std::string input;
    Report rep;
    bool broadcast = false, bell = false, json = false, allowConflict = false;
    long from = 0;
    while (a.More()) {
        std::string value, error;
        const std::string &w = a.words[a.next];
        // The nested conditional picks which flag to set; anything not named earlier is --append.
        if (w == "--broadcast" || w == "--bell" || w == "--json" || w == "--force" ||
            w == "--append" || w == "--allow-conflict") {
            (w == "--broadcast"        ? broadcast
             : w == "--bell"           ? bell
             : w == "--json"           ? json
             : w == "--force"          ? rep.force
             : w == "--allow-conflict" ? allowConflict
                                       : rep.append) = true;
            ++a.next;
        } else if (TakeOption(a, "--report", &value, &error)) {
            if (!error.empty())
                return UsageError("batch", error);
            if (value.empty())
                return UsageError("batch", "--report is given empty.");
            rep.path = value;
        } else if (TakeOption(a, "--from", &value, &error)) {
            if (!error.empty())
                return UsageError("batch", error);
            if (!ParseInt(value, &from) || from < 1)
                return UsageError("batch", "--from takes a line number of the CSV file, not \"" +
                                               value + "\".");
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
    if (rep.force && rep.append)
        return UsageError("batch", "Give --force or --append, not both.");
    if (rep.path.empty() && input == "-")
        return UsageError("batch", "Rows read from stdin need --report FILE.");
    if (rep.path.empty())
        rep.path = DefaultReportPath(input);
    std::vector<Row> rows;
    int r = ReadRows(input, broadcast, &rows);
    if (r != 0)
        return r;
    if (from > 0) {
        std::vector<Row> rest;
        for (const Row &row : rows)
            if (row.line >= from)
                rest.push_back(row);
        if (rest.empty())
            return UsageError("batch", "No row of " + input + " at or after line " +
                                           std::to_string(from) + ".");
        rows.swap(rest);
    }
    const std::string rowFile = RowFile(input);
    std::vector<BatchPlanRow> plan;
    for (const Row &row : rows)
        plan.push_back({row.line, row.settings});
    // The whole plan is checked before the report is opened, so a conflict stops the batch before
    // any report file is started.
    if ((r = CheckBatchRows(plan, allowConflict, rowFile)) != 0)
        return r;
    if ((r = OpenReport(rep)) != 0)
        return r;

    if (!json)
        PrintOut(std::string(kReportHeader) + "\n");
    size_t done = 0;
    std::string last, reminder;
    // Starting as absent lets the first unit be taken whatever it reports.
    bool absent = true;
    while (done < rows.size() && !OutputClosed()) {
        const Row &row = rows[done];
        char waiting[200];
        snprintf(waiting, sizeof waiting, "Waiting for unit %zu of %zu (line %d) on %s...",
                 done + 1, rows.size(), row.line, PortLabel().c_str());
        Note(waiting);
        // Ctrl+C is honoured only during the wait; programming below runs with it switched off.
        SetInterruptible(true);
        r = WaitForUnit(last, reminder, &absent);
        SetInterruptible(false);
        if (r != 0)
            break;
        RecordIdentification();
        // The unit's values before programming, kept for RecordChange.
        const UnitValues old = IdentifiedUnit();
        // A register conflict writes a failed line to the report and ends the batch; r stays
        // kExitConflict, which is returned at the end.
        if (HasEmptyCell(row.settings) &&
            (r = CheckSettings(row.settings, allowConflict, rowFile, row.line,
                               input + ":" + std::to_string(row.line) + ": ")) != 0) {
            Outcome o;
            o.line = row.line;
            o.message = "conflict in the site register";
            o.time = IsoNow();
            const std::string line = ReportLine(o) + "\n";
            AddToReport(rep, line);
            PrintOut(json ? JsonLine(o) : line);
            break;
        }
        // The unit under way is finished even if Ctrl+C comes meanwhile.
        Outcome o;
        o.line = row.line;
        // A mismatch short-circuits, so ProgramAndVerify never runs for that row.
        std::string why = SettingsMismatch(row.settings);
        o.ok = why.empty() && ProgramAndVerify(row.settings, &why) == kExitOk;
        if (o.ok)
            RecordChange(kEventProgram, old, rowFile, row.line);
        if (!o.ok && !why.empty() && why == SettingsMismatch(row.settings))
            Say(why.c_str()); // ProgramAndVerify has said why it failed itself
        o.message = why;
        o.time = IsoNow();
        const std::string line = ReportLine(o) + "\n";
        AddToReport(rep, line);
        PrintOut(json ? JsonLine(o) : line);
        // Taken after programming, so a unit that still reports the new values is seen as the same
        // unit by the next wait.
        last = Identity();
        absent = false;
        if (bell)
            fputc('\a', stderr);
        if (o.ok) {
            ++done; // a unit that failed is set aside; its row goes to the next one
            const std::string unit = "unit " + std::to_string(done);
            Note((unit + (done < rows.size() ? " done: disconnect it and connect the next"
                                             : " done: disconnect it"))
                     .c_str());
            reminder = unit + " is still connected: disconnect it and connect the next";
        } else {
            // done is not advanced on failure, so the same row is waiting for the next unit.
            const std::string unit = "unit " + std::to_string(done + 1);
            const std::string next = "connect another unit for line " + std::to_string(row.line);
            Say((unit + " failed: set it aside and " + next + ".").c_str());
            reminder = unit + " failed and is still connected: set it aside and " + next;
        }
    }
    SetInterruptible(true);
    bool written = CloseReport(rep);
    // The line of the first row left undone; 0 when all are done, which JSON shows as null.
    const int next = done < rows.size() ? rows[done].line : 0;
    if (done < rows.size())
        Sayf("Batch stopped: %zu of %zu units programmed. Report: %s. To go on: batch --from %d "
             "--append.",
             done, rows.size(), rep.path.c_str(), next);
    else
        Sayf("Batch complete: %zu units programmed. Report: %s", done, rep.path.c_str());
    if (json)
        PrintOut("{\"event\": \"summary\", \"rows\": " + std::to_string(rows.size()) +
                 ", \"programmed\": " + std::to_string(done) +
                 ", \"complete\": " + (done == rows.size() ? "true" : "false") +
                 ", \"next_line\": " + (next ? std::to_string(next) : "null") +
                 ", \"report\": " + (written ? JsonString(rep.path) : "null") + "}\n");
    // Port and conflict codes take precedence over a report that was not written; Ctrl+C (-1)
    // falls through to kExitUnit when the report was written.
    if (r == kExitPort || r == kExitConflict)
        return r;
    if (!written)
        return kExitFile;
    return done == rows.size() ? kExitOk : kExitUnit;
}
