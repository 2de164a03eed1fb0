// The site register from the command line: the records of what kv520ctl
// identified and changed, the radio-plan checks before set and batch, and the
// register command (list, history, conflicts, export).
#include "cli/kv520ctl.h"

#include "app/kv520.h"
#include "app/unitreply.h"
#include "platform/formatio.h"
#include "platform/newfile.h"
#include "register/register.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Once the first attempt has been made, later calls return its result and say nothing, so a
// register that failed to open is not tried again in the same run.
bool tried = false; // the register is opened once per run, on first use
bool usable = false;

bool OpenRegister(void) {
    if (tried)
        return usable;
    tried = true;
    std::string message;
    // The message from RegisterOpen is said whether the open succeeded or failed.
    usable = RegisterOpen(UserDataFolder(kUserDataFolderName), RegisterUrlSetting(), &message) ==
             kRegisterOk;
    if (!message.empty())
        Say(message.c_str());
    return usable;
}

std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// "transmitter 21 (900 MHz band, to 5 on 915.038452 MHz, last seen ...)".
std::string UnitText(const RegisterUnit &u) {
    // Receivers get no destination part. The stored frequency text is used when it is known;
    // otherwise the text reads "channel N".
    const UnitValues &v = u.values;
    std::string text = std::string(v.receiver ? "receiver " : "transmitter ") +
                       std::to_string(v.sid) + " (" + std::to_string(v.band) + " MHz band, ";
    if (!v.receiver)
        text += "sending to " + std::to_string(v.did) + " ";
    text += "on " + (v.frequency.empty() ? "channel " + std::to_string(v.channel) : v.frequency) +
            ", last seen " + u.lastSeen + ")";
    return text;
}

// Gives one sentence for each kind of fact; a kind not handled here gives an empty string.
std::string FactText(const PlanFact &f, const UnitValues &planned) {
    switch (f.kind) {
    case kFactSidTaken:
        return "source ID " + std::to_string(f.other.values.sid) + " is held by " +
               UnitText(f.other) + ": the receiver would record two sensors as one.";
    case kFactReceiverChannel:
        // Here f.other is the receiver, so its source ID is the destination ID that was planned.
        return "destination ID " + std::to_string(f.other.values.sid) + " is " + UnitText(f.other) +
               ", which does not listen on " +
               (planned.frequency.empty() ? "the channel given" : planned.frequency) +
               ": the data would never arrive.";
    case kFactReceiverMoved:
        return UnitText(f.other) +
               " sends to this receiver: its data would no longer arrive on the new channel.";
    case kFactUnknownReceiver:
        return "destination ID " + std::to_string(planned.did) +
               " names no receiver in the register.";
    // csvLine is the other batch line that gives the same source ID.
    case kFactBatchSidTwice:
        return "source ID " + std::to_string(planned.sid) + " is also given on line " +
               std::to_string(f.csvLine) + ".";
    }
    return "";
}

// Says what a check found; kExitConflict when a fact stands against the plan
// and conflicts are not allowed, else 0. where prefixes each line
// ("site.csv:4: ").
int Report(const PlanCheck &check, const UnitValues &planned, bool allowConflict,
           const std::string &where) {
    // A check that could not be made and has no reason prints nothing here.
    if (!check.made && !check.why.empty()) {
        Sayf("%sthe register could not be checked: %s", where.c_str(), check.why.c_str());
    }
    for (const PlanFact &f : check.facts) {
        // Unknown-receiver facts are printed as notes; whether a fact blocks programming is
        // decided by HasConflict, not by this label.
        bool note = f.kind == kFactUnknownReceiver;
        Sayf("%s%s%s", where.c_str(), note ? "note: " : "conflict: ", FactText(f, planned).c_str());
    }
    if (!check.HasConflict())
        return 0;
    // Each conflicting line or setting gets its own "programming anyway" line.
    if (allowConflict) {
        Sayf("%sprogramming anyway (--allow-conflict).", where.c_str());
        return 0;
    }
    return kExitConflict;
}

UnitValues Planned(const Settings &s, const UnitValues &current) {
    // Starts from the identified unit and overlays only the given settings. With current source ID
    // 21 on channel 6 and only channel 187 given, the planned unit keeps source ID 21 and gets
    // channel 187 with that channel's frequency.
    UnitValues v = current;
    if (s.hasSid)
        v.sid = s.sid;
    if (s.hasDid)
        v.did = s.did;
    if (s.hasChannel) {
        v.channel = s.channel;
        v.frequency = FrequencyOfChannel(s.channel);
    }
    if (s.hasInterval)
        v.interval = s.interval;
    return v;
}

// Always returns 0: when the register cannot be opened, nothing is recorded, and when recording
// fails, the failure is only said. Programming is never stopped by it.
int Record(RegisterEvent &e) {
    if (!OpenRegister())
        return 0;
    e.tool = "kv520ctl";
    std::string error;
    if (RegisterRecord(&e, &error) != kRegisterOk)
        Sayf("The site register could not record this: %s", error.c_str());
    return 0;
}

} // namespace

void RecordIdentification(void) {
    RegisterEvent e;
    e.kind = kEventIdentify;
    // The unit values are those of the last identification.
    e.unit = IdentifiedUnit();
    Record(e);
}

void RecordChange(int kind, const UnitValues &old, const std::string &csvFile, int csvLine) {
    RegisterEvent e;
    // kind arrives as a plain int and is cast to RegisterKind unchecked. old holds the values from
    // before the change. The current values are read from IdentifiedUnit at call time, so this
    // should follow the read-back.
    e.kind = static_cast<RegisterKind>(kind);
    e.old = old;
    e.unit = IdentifiedUnit();
    e.csvFile = csvFile;
    e.csvLine = csvLine;
    Record(e);
}

void RecordUpload(long long bytes, const std::string &file) {
    RegisterEvent e;
    e.kind = kEventUpload;
    e.unit = IdentifiedUnit();
    e.uploadBytes = bytes;
    e.uploadFile = file;
    // A file named "-" is recorded as given, with no full path and no hash.
    if (file != "-") {
        // The file as it now lies on disk: its full name and its hash.
        e.uploadFile = QFileInfo(QString::fromStdString(file)).absoluteFilePath().toStdString();
        e.uploadSha256 = RegisterFileSha256(e.uploadFile);
    }
    Record(e);
}

// Returns kExitConflict when the register names a conflict and allowConflict is false; otherwise
// 0. A register that cannot be opened only produces a warning, and the return value of 0 lets
// programming go ahead.
int CheckSettings(const Settings &s, bool allowConflict, const std::string &csvFile, int csvLine,
                  const std::string &where) {
    if (!OpenRegister()) {
        Sayf("%sthe register could not be checked: it cannot be opened.", where.c_str());
        return 0;
    }
    UnitValues current = IdentifiedUnit();
    UnitValues planned = Planned(s, current);
    int r = Report(RegisterCheckPlan(current, planned, csvFile, csvLine), planned, allowConflict,
                   where);
    if (r != 0)
        Sayf("%sNothing was sent: the register names a conflict (give --allow-conflict to "
             "program anyway).",
             where.c_str());
    return r;
}

// Checks every batch row against the register and against the other rows. It reports the facts for
// each row, then decides once: 0 lets the batch go ahead, and kExitConflict means nothing should
// be sent. As with CheckSettings, an unopenable register only produces a warning and returns 0.
int CheckBatchRows(const std::vector<BatchPlanRow> &rows, bool allowConflict,
                   const std::string &csvFile) {
    if (!OpenRegister()) {
        Say("The register could not be checked: it cannot be opened.");
        return 0;
    }
    std::vector<PlanRow> plan;
    for (const BatchPlanRow &r : rows) {
        // Only the line, IDs, channel and their given flags go to the batch check; intervals are
        // not part of it.
        PlanRow p;
        p.line = r.line;
        p.hasSid = r.settings.hasSid;
        p.hasDid = r.settings.hasDid;
        p.hasChannel = r.settings.hasChannel;
        p.sid = r.settings.sid;
        p.did = r.settings.did;
        p.channel = r.settings.channel;
        plan.push_back(p);
    }
    std::vector<PlanCheck> checks = RegisterCheckBatch(plan, csvFile);
    int result = 0;
    // checks[i] is read together with plan[i], so the two are taken to be in the same row order.
    for (size_t i = 0; i < checks.size(); ++i) {
        UnitValues planned;
        planned.sid = plan[i].sid;
        planned.did = plan[i].did;
        planned.channel = plan[i].channel;
        planned.frequency = FrequencyOfChannel(plan[i].channel);
        std::string where = csvFile + ":" + std::to_string(plan[i].line) + ": ";
        // When the check could not be made, a reason that is the same as the first row's is
        // printed only once, on the first row.
        if (!checks[i].made && i > 0 && checks[i].why == checks[0].why)
            checks[i].why.clear(); // said once
        // Report is told conflicts are allowed, so it only prints. The verdict for the row comes
        // from HasConflict and is applied once after all rows.
        if (Report(checks[i], planned, true, where) != 0 || checks[i].HasConflict())
            result = kExitConflict;
    }
    if (result != 0 && allowConflict) {
        Say("Programming anyway (--allow-conflict).");
        return 0;
    }
    if (result != 0)
        Say("Nothing was sent: the register names conflicts (give --allow-conflict to program "
            "anyway).");
    return result;
}

// The register command.
namespace {

// Prints one JSON object for each unit on its own line. For receivers, destination_id and interval
// are null, and empty last-change fields are also null.
void PrintUnitsJson(const std::vector<RegisterUnit> &units) {
    printf("[");
    for (size_t i = 0; i < units.size(); ++i) {
        const RegisterUnit &u = units[i];
        const UnitValues &v = u.values;
        printf("%s{\"id\": %s, \"type\": \"%s\", \"band\": \"%d MHz\", \"firmware\": %s, "
               "\"source_id\": %d, \"destination_id\": %s, \"channel\": %d, \"frequency\": %s, "
               "\"interval\": %s, \"first_seen\": %s, \"last_seen\": %s, \"last_change\": %s, "
               "\"last_change_by\": %s}",
               i ? ",\n " : "", Quoted(u.id).c_str(), v.receiver ? "receiver" : "transmitter",
               v.band, Quoted(v.firmware).c_str(), v.sid,
               v.receiver ? "null" : std::to_string(v.did).c_str(), v.channel,
               Quoted(v.frequency).c_str(),
               v.receiver ? "null" : std::to_string(v.interval).c_str(),
               Quoted(u.firstSeen).c_str(), Quoted(u.lastSeen).c_str(),
               u.lastChange.empty() ? "null" : Quoted(u.lastChange).c_str(),
               u.lastChangeBy.empty() ? "null" : Quoted(u.lastChangeBy).c_str());
    }
    printf("]\n");
}

// A read failure gives kExitFile. Otherwise the units are printed as JSON or as the same CSV that
// export writes.
int List(bool json) {
    std::vector<RegisterUnit> units;
    std::string error;
    if (RegisterListUnits(&units, &error) != kRegisterOk) {
        Sayf("The register could not be read: %s", error.c_str());
        return kExitFile;
    }
    if (json) {
        PrintUnitsJson(units);
        return kExitOk;
    }
    fputs(RegisterUnitsCsv(units).c_str(), stdout);
    return kExitOk;
}

// The CSV header or the opening bracket is printed even when there are no events, so an unknown
// source ID gives an empty table or [].
int History(int sid, bool json) {
    std::vector<RegisterEvent> events;
    std::string error;
    if (RegisterHistory(sid, &events, &error) != kRegisterOk) {
        Sayf("The register could not be read: %s", error.c_str());
        return kExitFile;
    }
    if (!json)
        printf("time,kind,tool,user,host,csv_file,csv_line,type,band,source_id,destination_id,"
               "channel,interval,old_source_id,old_destination_id,old_channel,old_interval,"
               "upload_bytes,upload_file,upload_sha256,uuid\n");
    else
        printf("[");
    for (size_t i = 0; i < events.size(); ++i) {
        const RegisterEvent &e = events[i];
        // The old values are shown only for program events. Other events get no "old" object in
        // JSON and empty old columns in CSV.
        bool change = e.kind == kEventProgram;
        // A negative byte count means the event has no upload, which leaves the upload fields
        // empty or omitted.
        std::string bytes = e.uploadBytes >= 0 ? std::to_string(e.uploadBytes) : "";
        if (json) {
            printf("%s{\"time\": %s, \"kind\": \"%s\", \"tool\": %s, \"user\": %s, \"host\": %s, "
                   "\"csv_file\": %s, \"csv_line\": %d, \"type\": \"%s\", \"band\": \"%d MHz\", "
                   "\"source_id\": %d, \"destination_id\": %d, \"channel\": %d, \"interval\": %d",
                   i ? ",\n " : "", Quoted(e.timeUtc).c_str(), RegisterKindName(e.kind),
                   Quoted(e.tool).c_str(), Quoted(e.user).c_str(), Quoted(e.host).c_str(),
                   Quoted(e.csvFile).c_str(), e.csvLine,
                   e.unit.receiver ? "receiver" : "transmitter", e.unit.band, e.unit.sid,
                   e.unit.did, e.unit.channel, e.unit.interval);
            if (change)
                printf(", \"old\": {\"source_id\": %d, \"destination_id\": %d, \"channel\": %d, "
                       "\"interval\": %d}",
                       e.old.sid, e.old.did, e.old.channel, e.old.interval);
            if (e.uploadBytes >= 0)
                printf(", \"upload_bytes\": %lld, \"upload_file\": %s, \"upload_sha256\": %s",
                       e.uploadBytes, Quoted(e.uploadFile).c_str(), Quoted(e.uploadSha256).c_str());
            printf(", \"uuid\": %s}", Quoted(e.uuid).c_str());
            continue;
        }
        // Returns the number as text for change events and an empty cell otherwise.
        auto old = [&](int v) { return change ? std::to_string(v) : std::string(); };
        printf("%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,%d,%d,%d,%s,%s,%s,%s,%s,%s,%s,%s\n",
               e.timeUtc.c_str(), RegisterKindName(e.kind), CsvCell(e.tool).c_str(),
               CsvCell(e.user).c_str(), CsvCell(e.host).c_str(), CsvCell(e.csvFile).c_str(),
               e.csvLine ? std::to_string(e.csvLine).c_str() : "",
               e.unit.receiver ? "receiver" : "transmitter", e.unit.band, e.unit.sid, e.unit.did,
               e.unit.channel, e.unit.interval, old(e.old.sid).c_str(), old(e.old.did).c_str(),
               old(e.old.channel).c_str(), old(e.old.interval).c_str(), bytes.c_str(),
               CsvCell(e.uploadFile).c_str(), e.uploadSha256.c_str(), e.uuid.c_str());
    }
    if (json)
        printf("]\n");
    return kExitOk;
}

// Each pair is a unit and a fact about another unit. A shared source ID is labelled
// "same-source-id", and every other fact kind is labelled "receiver-channel".
int Conflicts(bool json) {
    std::vector<std::pair<RegisterUnit, PlanFact>> conflicts;
    std::string error;
    if (RegisterConflicts(&conflicts, &error) != kRegisterOk) {
        Sayf("The register could not be read: %s", error.c_str());
        return kExitFile;
    }
    if (json)
        printf("[");
    for (size_t i = 0; i < conflicts.size(); ++i) {
        const RegisterUnit &a = conflicts[i].first;
        const PlanFact &f = conflicts[i].second;
        bool same = f.kind == kFactSidTaken;
        if (json) {
            printf("%s{\"kind\": \"%s\", \"unit\": %s, \"other\": %s}", i ? ",\n " : "",
                   same ? "same-source-id" : "receiver-channel", Quoted(a.id).c_str(),
                   Quoted(f.other.id).c_str());
            continue;
        }
        if (same)
            printf("%s and %s hold the same source ID\n", UnitText(a).c_str(),
                   UnitText(f.other).c_str());
        else
            printf("%s sends to %s, which listens on another channel\n", UnitText(a).c_str(),
                   UnitText(f.other).c_str());
    }
    if (json)
        printf("]\n");
    return kExitOk;
}

int Export(const std::string &path) {
    std::vector<RegisterUnit> units;
    std::string error;
    if (RegisterListUnits(&units, &error) != kRegisterOk) {
        Sayf("The register could not be read: %s", error.c_str());
        return kExitFile;
    }
    std::string text = RegisterUnitsCsv(units);
    NewFile f;
    // Begin, write and commit run in order and stop at the first failure; the file is then
    // abandoned and the error number is reported with the path.
    if (NewFileBegin(&f, path) != 0 || NewFileWrite(&f, text.data(), text.size()) != 0 ||
        NewFileCommit(&f) != 0) {
        // The error number is taken from f before the file is abandoned.
        int err = f.error;
        NewFileAbort(&f);
        Sayf("%s: %s", path.c_str(), strerror(err));
        return kExitFile;
    }
    // Success prints the unit count, for example "12 units written to site.csv.".
    Sayf("%zu units written to %s.", units.size(), path.c_str());
    return kExitOk;
}

} // namespace

int CmdRegister(Args &a) {
    bool json = false;
    std::vector<std::string> words;
    // --json may appear anywhere. A word starting with '-' that is longer than one character is an
    // unknown option, but "-" on its own is kept as a plain word.
    for (; a.More(); ++a.next) {
        if (a.words[a.next] == "--json")
            json = true;
        else if (a.words[a.next].size() > 1 && a.words[a.next][0] == '-')
            return UsageError("register", "Unknown option \"" + a.words[a.next] + "\".");
        else
            words.push_back(a.words[a.next]);
    }
    if (words.empty())
        return UsageError("register", "Give list, history SID, conflicts or export FILE.");
    const std::string &what = words[0];
    // history and export need their subcommand plus one argument; list and conflicts take only the
    // subcommand.
    size_t wanted = what == "history" || what == "export" ? 2 : 1;
    if ((what != "list" && what != "history" && what != "conflicts" && what != "export"))
        return UsageError("register", "Unknown register command \"" + what + "\".");
    if (words.size() != wanted)
        return UsageError("register", what == "history"  ? "history takes one source ID."
                                      : what == "export" ? "export takes one file name."
                                                         : what + " takes no argument.");
    // The checks run in a fixed order: known subcommand, argument count, the --json/export clash,
    // then the source ID. The register is opened only after all of them pass.
    if (json && what == "export")
        return UsageError("register", "export writes CSV; --json is for what is printed.");
    int sid = 0;
    if (what == "history") {
        std::string problem = CheckId("The source ID", words[1], &sid);
        if (!problem.empty())
            return UsageError("register", problem);
    }
    // OpenRegister has already said why the register could not be opened, so only the exit code is
    // returned here.
    if (!OpenRegister())
        return kExitFile;
    if (what == "list")
        return List(json);
    if (what == "history")
        return History(sid, json);
    if (what == "conflicts")
        return Conflicts(json);
    // export is the only subcommand left at this point, and its file name is words[1].
    return Export(words[1]);
}
