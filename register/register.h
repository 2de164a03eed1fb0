// The site register: every unit that the configurator or kv520ctl identified
// or changed, and the radio-plan checks made against it before a change is
// sent.
//
// One store, two places for it: an SQLite file on this machine, or a
// PostgreSQL database that a team shares. Both are reached through Qt SQL
// with the same statements. Records are events, appended and never changed;
// the units table holds each unit's current state and is updated in the same
// transaction as the event that changes it. A unit carries no serial number:
// it is the current holder of its (type, band, source ID).
//
// With a shared register, the local file keeps an outbox: records made while
// the server cannot be reached wait there and are sent in order, each once
// (its UUID is the events table's key), when the server answers again.
//
// Nothing here knows the program's folders or words: the caller passes the
// folder of the local file and the shared register's URL.
#pragma once

#include <string>
#include <vector>

// Status codes.
enum {
    kRegisterOk = 0,
    kRegisterNotOpen = -1,    // RegisterOpen was not called or failed
    kRegisterLocalError = -2, // the local file could not be created, opened or written
    kRegisterSharedDown = -3, // the shared register could not be reached
    kRegisterBadUrl = -4,
    kRegisterNewerSchema = -5, // the database was made by a newer version
};

// The schema version this code writes. Older databases are migrated.
enum { kRegisterSchemaVersion = 2 };

// A shared register's address, postgresql://[user@]host[:port]/database, as
// our parser reads it. A host that starts with "/" (written %2F...) is the
// folder of the server's Unix socket.
struct RegisterUrl {
    std::string user, host, database;
    int port = 0; // 0: the default
};
// kRegisterOk, or kRegisterBadUrl with *error saying what is wrong. A
// password in the URL is refused: credentials come from ~/.pgpass or the
// service file.
int RegisterParseUrl(const std::string &text, RegisterUrl *url, std::string *error);

// The shared register named by the environment (KV520_REGISTER) or, when it
// is unset, by the settings file ([Register] Database=...). "" for none.
std::string RegisterUrlSetting(void);

// Opens the register: the SQLite file "register.db" in folder (created with
// the folder when missing) and, when url is not empty, the shared register.
// A bad URL or a server that cannot be reached does not fail the open: the
// local register (or its outbox) is used and *message says why (it stays ""
// otherwise). Waiting records are sent when the server answers. Returns
// kRegisterOk, or an error when even the local file cannot be used.
int RegisterOpen(const std::string &folder, const std::string &url, std::string *message);
void RegisterClose(void);
bool RegisterIsOpen(void);
// Path of the local file ("" before the open).
std::string RegisterLocalPath(void);
// True while a shared register is configured (reachable or not).
bool RegisterIsShared(void);
// Seconds that a connection attempt to the shared register may take.
enum { kRegisterConnectSeconds = 3 };
// For a program with an event loop: a shared register on a TCP host is first
// reached by a connect in the background, so that a host that does not answer
// never holds the caller. Until it has answered, the shared register counts
// as not reachable (records wait in the outbox); once it has, the database
// connects and the outbox is sent. changed (may be null) is called from the
// event loop after each such answer. Without this, a connection attempt
// waits up to kRegisterConnectSeconds.
void RegisterConnectInBackground(void (*changed)(void));

// A unit's values as identified or as they will be.
struct UnitValues {
    bool receiver = false;
    int band = 0; // 900 or 868 (MHz)
    std::string firmware;
    int sid = 0, did = 0, channel = 0, interval = 0;
    std::string frequency; // the channel's label, "915.038452 MHz"
};

// Kinds of events.
enum RegisterKind {
    kEventIdentify,
    kEventProgram,
    kEventCalibrate,
    kEventCalibrationReset,
    kEventErase,
    kEventUpload,
};
const char *RegisterKindName(RegisterKind kind);

// One record. For a change, unit holds the values after it and old the values
// before it (the unit is found by old's source ID); for other kinds old is not
// used.
struct RegisterEvent {
    RegisterKind kind = kEventIdentify;
    UnitValues unit;
    UnitValues old;
    std::string tool;           // "kv520" or "kv520ctl"
    std::string csvFile;        // batch: the CSV file
    int csvLine = 0;            // batch: its line, 0 when not a batch row
    long long uploadBytes = -1; // upload: bytes written, -1 when not an upload
    std::string uploadFile, uploadSha256;
    // Filled by RegisterRecord when empty.
    std::string uuid, timeUtc, user, host;
    // The unit it was recorded for, when read back from the register.
    std::string unitId;
};

// Records one event: in the shared register when one is configured and
// reachable (after the records waiting in the outbox), in the outbox when it
// is not, else in the local register. kRegisterOk when it is stored in one of
// them, else an error with *error set.
int RegisterRecord(RegisterEvent *event, std::string *error);
// An uploaded file's SHA-256 as hex digits, for its record; "" when the file
// cannot be read.
std::string RegisterFileSha256(const std::string &path);
// Records waiting in the outbox; 0 without a shared register.
int RegisterOutboxCount(void);
// Sends the waiting records in order when the shared register answers.
// kRegisterOk when none are left, kRegisterSharedDown otherwise.
int RegisterReplayOutbox(std::string *error);

// A unit's row of the units table.
struct RegisterUnit {
    std::string id; // the UUID of the event that first recorded it
    UnitValues values;
    std::string firstSeen, lastSeen, lastChange, lastChangeBy;
};
// Every unit, by type, band and source ID. kRegisterOk or an error.
int RegisterListUnits(std::vector<RegisterUnit> *units, std::string *error);
// The units as CSV: a header line, then one line per unit.
std::string RegisterUnitsCsv(const std::vector<RegisterUnit> &units);
// The events of the units that hold or held source ID sid, oldest first.
int RegisterHistory(int sid, std::vector<RegisterEvent> *events, std::string *error);

// Radio-plan checks. A fact against the plan; the tools word it.
enum PlanFactKind {
    kFactSidTaken,        // another transmitter of the band holds the new source ID
    kFactReceiverChannel, // the destination receiver listens on another channel
    kFactReceiverMoved,   // transmitters send to this receiver on its old channel
    kFactUnknownReceiver, // the destination ID names no receiver (a note)
    kFactBatchSidTwice,   // two rows of one batch give the same source ID
};
struct PlanFact {
    PlanFactKind kind;
    RegisterUnit other; // the unit concerned (not for kFactUnknownReceiver)
    int csvLine = 0;    // kFactBatchSidTwice: the other row's line
};
struct PlanCheck {
    bool made = false; // false: the register could not be asked (why says why)
    std::string why;
    std::vector<PlanFact> facts;
    // Facts that stand against the plan (every kind but the note).
    bool HasConflict() const;
};
// Checks the plan for the unit identified as current. The unit's own entry
// (the holder of current's type, band and source ID) never conflicts. With
// csvFile and csvLine, a unit last programmed by that row does not conflict
// either (a batch resumed). A register that cannot be reached gives made
// false; it never fails the caller.
PlanCheck RegisterCheckPlan(const UnitValues &current, const UnitValues &planned,
                            const std::string &csvFile = "", int csvLine = 0);

// One row of a batch for the checks made before the first unit: what it will
// program (hasSid... false for an empty cell) and its line.
struct PlanRow {
    int line = 0;
    bool hasSid = false, hasDid = false, hasChannel = false;
    int sid = 0, did = 0, channel = 0;
};
// Transmitter rows checked against the register and against each other; the
// band follows from the row's channel, rows without a channel are checked
// when their unit is known. One PlanCheck per row, in the order given.
std::vector<PlanCheck> RegisterCheckBatch(const std::vector<PlanRow> &rows,
                                          const std::string &csvFile);

// Units that share a source ID within a type and band, and transmitters whose
// destination receiver listens on another channel. Each fact names both.
int RegisterConflicts(std::vector<std::pair<RegisterUnit, PlanFact>> *conflicts,
                      std::string *error);

// The band of a channel number (900 or 868), 0 when it is none of the six.
int BandOfChannel(int channel);
// "910.039673 MHz" ... for a channel number, "" for none.
const char *FrequencyOfChannel(int channel);
// The connected unit as its last identification left it in comMgr.
UnitValues IdentifiedUnit(void);

// Tests: creates the local file at an older schema version.
int RegisterCreateLocalAt(const std::string &folder, int version, std::string *error);
