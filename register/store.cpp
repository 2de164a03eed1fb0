// The register's store: the local SQLite file, the shared PostgreSQL
// database, the schema and its migrations, the outbox, and the records. Both
// databases are reached through Qt SQL with the same statements; the few
// lines that differ (taking the write lock, the connection's options) say so.
#include "register/store.h"
#include "register/reach.h"
#include "register/register.h"

#include "platform/registry.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pwd.h>
#include <unistd.h>

namespace {

const char kLocalName[] = "kv520-register-local";
const char kSharedName[] = "kv520-register-shared";
const char kFileName[] = "register.db";
// Another process writing the file holds its lock only for one transaction.
const int kBusyTimeoutMs = 5000;
// After a failed attempt, records go to the outbox without a new attempt for
// this long, so that a dead server costs one time-out, not one per record.
const int kRetryAfterSeconds = 10;

// Set by a program with an event loop: a TCP server is reached in the
// background before the database connects (see RegisterConnectInBackground).
bool connectInBackground = false;
void (*backgroundChanged)(void) = nullptr;

struct Store {
    bool open = false;
    std::string localPath;
    bool shared = false; // a shared register is configured
    bool sharedUp = false;
    RegisterUrl url;
    time_t lastAttempt = 0;
    std::string sharedError;    // why the last attempt failed
    bool reaching = false;      // a background attempt to reach the server runs
    std::string reachedAddress; // the server's address, reached just now
} store;

// The event columns, in the order EventValues gives them. The outbox has the
// same columns; the events table has unit_id besides.
const char *const kEventColumns[] = {
    "uuid",        "time_utc",     "user_name",    "host",        "tool",         "csv_file",
    "csv_line",    "kind",         "unit_type",    "band",        "firmware",     "sid",
    "did",         "channel",      "frequency",    "tx_interval", "old_sid",      "old_did",
    "old_channel", "old_interval", "upload_bytes", "upload_file", "upload_sha256"};
const int kEventColumnCount = sizeof kEventColumns / sizeof kEventColumns[0];

// One step of the schema. Steps of a version run in one transaction.
struct Migration {
    int version;
    bool localOnly; // the outbox lives only in the local file
    const char *sql;
};

const Migration kMigrations[] = {
    {1, false,
     "CREATE TABLE events ("
     " uuid TEXT PRIMARY KEY, time_utc TEXT NOT NULL, user_name TEXT NOT NULL,"
     " host TEXT NOT NULL, tool TEXT NOT NULL, csv_file TEXT, csv_line INTEGER,"
     " kind TEXT NOT NULL, unit_id TEXT NOT NULL, unit_type TEXT NOT NULL,"
     " band INTEGER NOT NULL, firmware TEXT, sid INTEGER NOT NULL, did INTEGER,"
     " channel INTEGER, frequency TEXT, tx_interval INTEGER, old_sid INTEGER,"
     " old_did INTEGER, old_channel INTEGER, old_interval INTEGER)"},
    {1, false,
     "CREATE TABLE units ("
     " unit_id TEXT PRIMARY KEY, unit_type TEXT NOT NULL, band INTEGER NOT NULL,"
     " firmware TEXT, sid INTEGER NOT NULL, did INTEGER, channel INTEGER, frequency TEXT,"
     " tx_interval INTEGER, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
     " last_change TEXT, last_change_by TEXT)"},
    {1, false, "CREATE INDEX events_unit ON events (unit_id)"},
    // Version 2: uploads are recorded with their file, the checks look units
    // up by source and destination ID, and a shared register has an outbox.
    {2, false, "ALTER TABLE events ADD COLUMN upload_bytes BIGINT"},
    {2, false, "ALTER TABLE events ADD COLUMN upload_file TEXT"},
    {2, false, "ALTER TABLE events ADD COLUMN upload_sha256 TEXT"},
    {2, false, "CREATE INDEX units_sid ON units (unit_type, band, sid)"},
    {2, false, "CREATE INDEX units_did ON units (unit_type, band, did)"},
    {2, true,
     "CREATE TABLE outbox ("
     " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
     " uuid TEXT NOT NULL UNIQUE, time_utc TEXT NOT NULL, user_name TEXT NOT NULL,"
     " host TEXT NOT NULL, tool TEXT NOT NULL, csv_file TEXT, csv_line INTEGER,"
     " kind TEXT NOT NULL, unit_type TEXT NOT NULL, band INTEGER NOT NULL, firmware TEXT,"
     " sid INTEGER NOT NULL, did INTEGER, channel INTEGER, frequency TEXT, tx_interval INTEGER,"
     " old_sid INTEGER, old_did INTEGER, old_channel INTEGER, old_interval INTEGER,"
     " upload_bytes BIGINT, upload_file TEXT, upload_sha256 TEXT)"},
};

bool IsPostgres(const QSqlDatabase &db) {
    return db.driverName() == "QPSQL";
}

// The database's own words on one line (libpq writes several), else the
// driver's.
std::string ErrorText(const QSqlError &e) {
    QString t = e.databaseText().isEmpty() ? e.driverText() : e.databaseText();
    t = t.simplified();
    return t.isEmpty() ? "unknown database error" : t.toStdString();
}

bool Exec(QSqlDatabase &db, const char *sql, std::string *error) {
    QSqlQuery q(db);
    if (q.exec(QString::fromUtf8(sql)))
        return true;
    if (error)
        *error = ErrorText(q.lastError());
    return false;
}

} // namespace

// A write transaction. SQLite takes its write lock at the start, so that a
// second writer waits for the busy time-out instead of failing later;
// PostgreSQL serialises the schema's migration with an advisory lock.
bool StoreBegin(QSqlDatabase &db, std::string *error) {
    return Exec(db, IsPostgres(db) ? "BEGIN" : "BEGIN IMMEDIATE", error);
}

bool StoreCommit(QSqlDatabase &db, std::string *error) {
    return Exec(db, "COMMIT", error);
}

void StoreRollback(QSqlDatabase &db) {
    Exec(db, "ROLLBACK", nullptr);
}

namespace {

int SchemaVersion(QSqlDatabase &db, std::string *error) {
    if (!db.tables().contains("schema_version"))
        return 0;
    QSqlQuery q(db);
    if (!q.exec("SELECT MAX(version) FROM schema_version")) {
        *error = ErrorText(q.lastError());
        return -1;
    }
    return q.next() ? q.value(0).toInt() : 0;
}

// Brings the schema up to target, one version per transaction.
int Migrate(QSqlDatabase &db, bool local, int target, std::string *error) {
    if (!StoreBegin(db, error))
        return kRegisterLocalError;
    if (IsPostgres(db) && !Exec(db, "SELECT pg_advisory_xact_lock(520520)", error)) {
        StoreRollback(db);
        return kRegisterSharedDown;
    }
    int version = SchemaVersion(db, error);
    if (version < 0) {
        StoreRollback(db);
        return kRegisterLocalError;
    }
    if (version > kRegisterSchemaVersion) {
        StoreRollback(db);
        *error = "the register was made by a newer version of the program (schema " +
                 std::to_string(version) + ")";
        return kRegisterNewerSchema;
    }
    bool ok = true;
    if (version == 0)
        ok = Exec(db, "CREATE TABLE schema_version (version INTEGER NOT NULL)", error);
    for (const Migration &m : kMigrations) {
        if (!ok)
            break;
        if (m.version <= version || m.version > target || (m.localOnly && !local))
            continue;
        ok = Exec(db, m.sql, error);
    }
    if (ok && version < target) {
        QSqlQuery q(db);
        q.prepare("INSERT INTO schema_version (version) VALUES (?)");
        q.addBindValue(target);
        ok = q.exec();
        if (!ok)
            *error = ErrorText(q.lastError());
    }
    if (!ok) {
        StoreRollback(db);
        return kRegisterLocalError;
    }
    return StoreCommit(db, error) ? kRegisterOk : kRegisterLocalError;
}

int OpenLocal(const std::string &folder, int target, std::string *error) {
    if (!QDir().mkpath(QString::fromStdString(folder))) {
        *error = "could not create the folder " + folder;
        return kRegisterLocalError;
    }
    std::string path = folder + "/" + kFileName;
    QSqlDatabase db = QSqlDatabase::contains(kLocalName)
                          ? QSqlDatabase::database(kLocalName, false)
                          : QSqlDatabase::addDatabase("QSQLITE", kLocalName);
    db.setDatabaseName(QString::fromStdString(path));
    db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open()) {
        *error = path + ": " + ErrorText(db.lastError());
        return kRegisterLocalError;
    }
    // WAL lets readers and one writer work at once: the configurator and
    // kv520ctl share the file.
    QSqlQuery q(db);
    if (!q.exec("PRAGMA journal_mode=WAL") || !q.next() ||
        q.value(0).toString().compare("wal", Qt::CaseInsensitive) != 0) {
        *error = path + ": could not switch to write-ahead logging";
        q.finish();
        db.close();
        return kRegisterLocalError;
    }
    q.finish();
    int r = Migrate(db, true, target, error);
    if (r != kRegisterOk) {
        *error = path + ": " + *error;
        db.close();
        return r;
    }
    store.localPath = path;
    return kRegisterOk;
}

bool ConnectShared(std::string *error);
int SendOutbox(std::string *error);

// A host name, not the folder of a Unix socket (nor the default one).
bool OverTcp(const RegisterUrl &url) {
    return !url.host.empty() && url.host[0] != '/';
}

void ServerReached(bool reached, const std::string &text) {
    store.reaching = false;
    std::string why;
    if (reached) {
        store.reachedAddress = text;
        if (ConnectShared(&why))
            SendOutbox(&why);
    } else {
        store.sharedError = store.url.host + ": " + text;
        store.lastAttempt = time(nullptr);
    }
    if (backgroundChanged)
        backgroundChanged();
}

// One attempt to reach the shared register; the schema is brought up to date
// on the first contact. In the background mode, a TCP server is first reached
// by ReachInBackground: until it answers, this fails at once.
bool ConnectShared(std::string *error) {
    store.lastAttempt = time(nullptr);
    std::string address;
    if (connectInBackground && OverTcp(store.url)) {
        if (store.reachedAddress.empty()) {
            if (!store.reaching)
                store.reaching =
                    ReachInBackground(store.url.host, store.url.port > 0 ? store.url.port : 5432,
                                      kRegisterConnectSeconds, ServerReached);
            *error = store.reaching ? "its server has not answered yet"
                                    : "no connection to its server can be started";
            store.sharedError = *error;
            store.sharedUp = false;
            return false;
        }
        // Connect to the address just reached, without a second name look-up;
        // the next attempt reaches the server afresh.
        address = store.reachedAddress;
        store.reachedAddress.clear();
    }
    QSqlDatabase db = QSqlDatabase::contains(kSharedName)
                          ? QSqlDatabase::database(kSharedName, false)
                          : QSqlDatabase::addDatabase("QPSQL", kSharedName);
    if (!db.isValid()) {
        *error = "the PostgreSQL driver of Qt SQL is not installed";
        return false;
    }
    db.close();
    db.setHostName(QString::fromStdString(store.url.host));
    db.setDatabaseName(QString::fromStdString(store.url.database));
    db.setUserName(QString::fromStdString(store.url.user));
    db.setPort(store.url.port > 0 ? store.url.port : -1);
    QString options =
        QString("connect_timeout=%1;application_name=kv520").arg(kRegisterConnectSeconds);
    if (!address.empty())
        options += ";hostaddr=" + QString::fromStdString(address);
    db.setConnectOptions(options);
    if (!db.open()) {
        *error = ErrorText(db.lastError());
        store.sharedError = *error;
        store.sharedUp = false;
        return false;
    }
    Exec(db, "SET client_min_messages = warning", nullptr);
    int r = Migrate(db, false, kRegisterSchemaVersion, error);
    if (r != kRegisterOk) {
        db.close();
        store.sharedError = *error;
        store.sharedUp = false;
        return false;
    }
    store.sharedUp = true;
    store.sharedError.clear();
    return true;
}

// Microseconds, and never the same twice in one process: a unit's history is
// ordered by time, and two records of one exchange must keep their order.
std::string NowUtc(void) {
    using namespace std::chrono;
    static long long last = 0;
    long long us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    if (us <= last)
        us = last + 1;
    last = us;
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%06lldZ", us % 1000000);
    return text;
}

std::string UserName(void) {
    if (const passwd *pw = getpwuid(getuid()))
        return pw->pw_name;
    const char *u = getenv("USER");
    return u ? u : "";
}

std::string HostName(void) {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "";
    return buf;
}

QVariant Text(const std::string &s) {
    return s.empty() ? QVariant(QMetaType(QMetaType::QString))
                     : QVariant(QString::fromStdString(s));
}

QVariant Int(bool present, long long v) {
    return present ? QVariant(v) : QVariant(QMetaType(QMetaType::LongLong));
}

const char *TypeName(bool receiver) {
    return receiver ? "receiver" : "transmitter";
}

// The event's values in kEventColumns' order.
std::vector<QVariant> EventValues(const RegisterEvent &e) {
    bool change = e.kind == kEventProgram;
    bool upload = e.uploadBytes >= 0;
    return {Text(e.uuid),
            Text(e.timeUtc),
            QString::fromStdString(e.user),
            QString::fromStdString(e.host),
            QString::fromStdString(e.tool),
            Text(e.csvFile),
            Int(e.csvLine > 0, e.csvLine),
            RegisterKindName(e.kind),
            TypeName(e.unit.receiver),
            e.unit.band,
            Text(e.unit.firmware),
            e.unit.sid,
            e.unit.did,
            e.unit.channel,
            Text(e.unit.frequency),
            e.unit.interval,
            Int(change, e.old.sid),
            Int(change, e.old.did),
            Int(change, e.old.channel),
            Int(change, e.old.interval),
            Int(upload, e.uploadBytes),
            Text(e.uploadFile),
            Text(e.uploadSha256)};
}

std::string ColumnList(void) {
    std::string s;
    for (int i = 0; i < kEventColumnCount; ++i)
        s += std::string(i ? ", " : "") + kEventColumns[i];
    return s;
}

std::string Placeholders(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += i ? ", ?" : "?";
    return s;
}

int KindOfName(const QString &name) {
    for (int k = kEventIdentify; k <= kEventUpload; ++k)
        if (name == RegisterKindName(static_cast<RegisterKind>(k)))
            return k;
    return kEventIdentify;
}

} // namespace

RegisterEvent EventFromRecord(const QSqlRecord &r) {
    RegisterEvent e;
    auto s = [&](const char *c) { return r.value(c).toString().toStdString(); };
    auto i = [&](const char *c) { return r.value(c).toInt(); };
    e.uuid = s("uuid");
    e.timeUtc = s("time_utc");
    e.user = s("user_name");
    e.host = s("host");
    e.tool = s("tool");
    e.csvFile = s("csv_file");
    e.csvLine = i("csv_line");
    e.kind = static_cast<RegisterKind>(KindOfName(r.value("kind").toString()));
    e.unit.receiver = s("unit_type") == "receiver";
    e.unit.band = i("band");
    e.unit.firmware = s("firmware");
    e.unit.sid = i("sid");
    e.unit.did = i("did");
    e.unit.channel = i("channel");
    e.unit.frequency = s("frequency");
    e.unit.interval = i("tx_interval");
    e.old = e.unit;
    if (!r.value("old_sid").isNull()) {
        e.old.sid = i("old_sid");
        e.old.did = i("old_did");
        e.old.channel = i("old_channel");
        e.old.interval = i("old_interval");
    }
    e.uploadBytes = r.value("upload_bytes").isNull() ? -1 : r.value("upload_bytes").toLongLong();
    e.uploadFile = s("upload_file");
    e.uploadSha256 = s("upload_sha256");
    if (r.contains("unit_id"))
        e.unitId = s("unit_id");
    return e;
}

// The unit that now holds a type, band and source ID: the one seen last when
// several do (a conflict the register already shows). "" for none.
std::string StoreHolder(QSqlDatabase &db, bool receiver, int band, int sid) {
    QSqlQuery q(db);
    q.prepare("SELECT unit_id FROM units WHERE unit_type = ? AND band = ? AND sid = ?"
              " ORDER BY last_seen DESC LIMIT 1");
    q.addBindValue(TypeName(receiver));
    q.addBindValue(band);
    q.addBindValue(sid);
    if (q.exec() && q.next())
        return q.value(0).toString().toStdString();
    return "";
}

namespace {

// Appends one event and brings its unit's row up to date, in one
// transaction. 1 when stored, 0 when an event with this UUID is already
// there (nothing changed), -1 on an error.
int ApplyEvent(QSqlDatabase &db, const RegisterEvent &e, std::string *error) {
    if (!StoreBegin(db, error))
        return -1;
    bool change = e.kind == kEventProgram;
    int keySid = change ? e.old.sid : e.unit.sid;
    std::string unitId = StoreHolder(db, e.unit.receiver, e.unit.band, keySid);
    bool fresh = unitId.empty();
    if (fresh)
        unitId = e.uuid; // a new unit is named by the event that found it

    QSqlQuery q(db);
    q.prepare(QString::fromStdString("INSERT INTO events (" + ColumnList() + ", unit_id) VALUES (" +
                                     Placeholders(kEventColumnCount + 1) +
                                     ") ON CONFLICT (uuid) DO NOTHING"));
    for (const QVariant &v : EventValues(e))
        q.addBindValue(v);
    q.addBindValue(QString::fromStdString(unitId));
    if (!q.exec()) {
        *error = ErrorText(q.lastError());
        q.finish();
        StoreRollback(db);
        return -1;
    }
    if (q.numRowsAffected() == 0) {
        q.finish();
        StoreRollback(db);
        return 0;
    }
    q.finish();
    if (fresh) {
        QSqlQuery n(db);
        n.prepare("INSERT INTO units (unit_id, unit_type, band, sid, first_seen, last_seen)"
                  " VALUES (?, ?, ?, ?, ?, ?)");
        n.addBindValue(QString::fromStdString(unitId));
        n.addBindValue(TypeName(e.unit.receiver));
        n.addBindValue(e.unit.band);
        n.addBindValue(keySid);
        n.addBindValue(QString::fromStdString(e.timeUtc));
        n.addBindValue(QString::fromStdString(e.timeUtc));
        if (!n.exec()) {
            *error = ErrorText(n.lastError());
            n.finish();
            StoreRollback(db);
            return -1;
        }
    }
    QSqlQuery u(db);
    bool changed = e.kind != kEventIdentify;
    u.prepare(QString("UPDATE units SET firmware = ?, sid = ?, did = ?, channel = ?, frequency = ?,"
                      " tx_interval = ?, last_seen = ?%1 WHERE unit_id = ?")
                  .arg(changed ? ", last_change = ?, last_change_by = ?" : ""));
    u.addBindValue(Text(e.unit.firmware));
    u.addBindValue(e.unit.sid);
    u.addBindValue(e.unit.did);
    u.addBindValue(e.unit.channel);
    u.addBindValue(Text(e.unit.frequency));
    u.addBindValue(e.unit.interval);
    u.addBindValue(QString::fromStdString(e.timeUtc));
    if (changed) {
        u.addBindValue(QString::fromStdString(e.timeUtc));
        u.addBindValue(QString::fromStdString(e.user + "@" + e.host + " (" + e.tool + ")"));
    }
    u.addBindValue(QString::fromStdString(unitId));
    if (!u.exec()) {
        *error = ErrorText(u.lastError());
        u.finish();
        StoreRollback(db);
        return -1;
    }
    u.finish();
    if (!StoreCommit(db, error)) {
        StoreRollback(db);
        return -1;
    }
    return 1;
}

int AddToOutbox(const RegisterEvent &e, std::string *error) {
    QSqlDatabase db = QSqlDatabase::database(kLocalName, false);
    QSqlQuery q(db);
    q.prepare(QString::fromStdString("INSERT INTO outbox (" + ColumnList() + ") VALUES (" +
                                     Placeholders(kEventColumnCount) + ")"));
    for (const QVariant &v : EventValues(e))
        q.addBindValue(v);
    if (!q.exec()) {
        *error = store.localPath + ": " + ErrorText(q.lastError());
        return kRegisterLocalError;
    }
    return kRegisterOk;
}

void MarkSharedDown(const std::string &why) {
    store.sharedUp = false;
    store.sharedError = why;
    store.lastAttempt = time(nullptr);
    QSqlDatabase::database(kSharedName, false).close();
}

// Sends the outbox in order, each record in its own transaction on the
// server, and takes what the server has out of the outbox, a chunk at a time
// (one local commit per chunk, not per record). A record the server already
// holds (sent before a crash took the outbox's delete) is skipped by its UUID.
const int kReplayChunk = 200;

int TakeOutOfOutbox(QSqlDatabase &local, long long upToSeq, std::string *error) {
    QSqlQuery d(local);
    d.prepare("DELETE FROM outbox WHERE seq <= ?");
    d.addBindValue(upToSeq);
    if (!d.exec()) {
        *error = store.localPath + ": " + ErrorText(d.lastError());
        return kRegisterLocalError;
    }
    return kRegisterOk;
}

int SendOutbox(std::string *error) {
    QSqlDatabase local = QSqlDatabase::database(kLocalName, false);
    QSqlDatabase shared = QSqlDatabase::database(kSharedName, false);
    for (;;) {
        std::vector<std::pair<long long, RegisterEvent>> chunk;
        {
            QSqlQuery q(local);
            q.prepare("SELECT * FROM outbox ORDER BY seq LIMIT ?");
            q.addBindValue(kReplayChunk);
            if (!q.exec()) {
                *error = store.localPath + ": " + ErrorText(q.lastError());
                return kRegisterLocalError;
            }
            while (q.next())
                chunk.push_back({q.value("seq").toLongLong(), EventFromRecord(q.record())});
        }
        if (chunk.empty())
            return kRegisterOk;
        long long sent = -1;
        for (const auto &item : chunk) {
            if (ApplyEvent(shared, item.second, error) < 0) {
                MarkSharedDown(*error);
                std::string ignored; // the server's error is the one to tell
                if (sent >= 0)
                    TakeOutOfOutbox(local, sent, &ignored);
                return kRegisterSharedDown;
            }
            sent = item.first;
        }
        int r = TakeOutOfOutbox(local, sent, error);
        if (r != kRegisterOk)
            return r;
    }
}

// Whether the shared register can be used now: connects when it is down and
// either forced or the last attempt is long enough ago.
bool SharedReady(bool force, std::string *error) {
    if (store.sharedUp)
        return true;
    if (!force && time(nullptr) - store.lastAttempt < kRetryAfterSeconds) {
        *error = store.sharedError;
        return false;
    }
    return ConnectShared(error);
}

} // namespace

const char *RegisterKindName(RegisterKind kind) {
    switch (kind) {
    case kEventIdentify:
        return "identify";
    case kEventProgram:
        return "program";
    case kEventCalibrate:
        return "calibrate";
    case kEventCalibrationReset:
        return "calibration-reset";
    case kEventErase:
        return "erase";
    case kEventUpload:
        return "upload";
    }
    return "identify";
}

std::string RegisterUrlSetting(void) {
    if (const char *env = getenv("KV520_REGISTER"))
        return env;
    return ReadSettingString("Register/Database");
}

int RegisterOpen(const std::string &folder, const std::string &url, std::string *message) {
    message->clear();
    RegisterClose();
    std::string error;
    int r = OpenLocal(folder, kRegisterSchemaVersion, &error);
    if (r != kRegisterOk) {
        *message = "The site register could not be opened: " + error;
        return r;
    }
    store.open = true;
    if (url.empty())
        return kRegisterOk;
    RegisterUrl parsed;
    if (RegisterParseUrl(url, &parsed, &error) != kRegisterOk) {
        *message = "The shared register's address is not usable: " + error +
                   " The local register " + store.localPath + " is used.";
        return kRegisterOk;
    }
    store.shared = true;
    store.url = parsed;
    if (!ConnectShared(&error)) {
        if (store.reaching)
            return kRegisterOk; // the answer comes through the event loop
        *message = "The shared register cannot be reached: " + error + " Records wait in " +
                   store.localPath + " until it can.";
        return kRegisterOk;
    }
    if (SendOutbox(&error) != kRegisterOk)
        *message = "Records waiting for the shared register could not all be sent: " + error;
    return kRegisterOk;
}

void RegisterConnectInBackground(void (*changed)(void)) {
    connectInBackground = true;
    backgroundChanged = changed;
}

void RegisterClose(void) {
    ReachCancel();
    if (QSqlDatabase::contains(kSharedName)) {
        QSqlDatabase::database(kSharedName, false).close();
        QSqlDatabase::removeDatabase(kSharedName);
    }
    if (QSqlDatabase::contains(kLocalName)) {
        QSqlDatabase::database(kLocalName, false).close();
        QSqlDatabase::removeDatabase(kLocalName);
    }
    store = Store();
}

bool RegisterIsOpen(void) {
    return store.open;
}

bool RegisterIsShared(void) {
    return store.shared;
}

std::string RegisterLocalPath(void) {
    return store.localPath;
}

int RegisterRecord(RegisterEvent *e, std::string *error) {
    if (!store.open) {
        *error = "the site register is not open";
        return kRegisterNotOpen;
    }
    if (e->uuid.empty())
        e->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    if (e->timeUtc.empty())
        e->timeUtc = NowUtc();
    if (e->user.empty())
        e->user = UserName();
    if (e->host.empty())
        e->host = HostName();
    if (!store.shared) {
        QSqlDatabase db = QSqlDatabase::database(kLocalName, false);
        if (ApplyEvent(db, *e, error) < 0) {
            *error = store.localPath + ": " + *error;
            return kRegisterLocalError;
        }
        return kRegisterOk;
    }
    // Order matters: what waits goes first.
    std::string why;
    if (SharedReady(false, &why) && SendOutbox(&why) == kRegisterOk) {
        QSqlDatabase db = QSqlDatabase::database(kSharedName, false);
        if (ApplyEvent(db, *e, &why) >= 0)
            return kRegisterOk;
        MarkSharedDown(why);
    }
    return AddToOutbox(*e, error);
}

std::string RegisterFileSha256(const std::string &path) {
    QFile in(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!in.open(QIODevice::ReadOnly) || !hash.addData(&in))
        return "";
    return hash.result().toHex().toStdString();
}

int RegisterOutboxCount(void) {
    if (!store.open || !store.shared)
        return 0;
    QSqlQuery q(QSqlDatabase::database(kLocalName, false));
    if (q.exec("SELECT COUNT(*) FROM outbox") && q.next())
        return q.value(0).toInt();
    return 0;
}

int RegisterReplayOutbox(std::string *error) {
    if (!store.open)
        return kRegisterNotOpen;
    if (!store.shared)
        return kRegisterOk;
    if (!SharedReady(true, error))
        return kRegisterSharedDown;
    return SendOutbox(error);
}

// The database that answers questions: the shared one when configured (nullptr
// with *error set when it cannot be reached), else the local file.
bool StoreReadable(QSqlDatabase *db, std::string *error) {
    if (!store.open) {
        *error = "the site register is not open";
        return false;
    }
    if (!store.shared) {
        *db = QSqlDatabase::database(kLocalName, false);
        return true;
    }
    if (!SharedReady(false, error)) {
        *error = "the shared register cannot be reached: " + *error;
        return false;
    }
    *db = QSqlDatabase::database(kSharedName, false);
    return true;
}

// A query failed on the shared register: it is taken as down until the next
// attempt.
void StoreReadFailed(const QSqlDatabase &db, const std::string &why) {
    if (IsPostgres(db))
        MarkSharedDown(why);
}

int RegisterCreateLocalAt(const std::string &folder, int version, std::string *error) {
    RegisterClose();
    int r = OpenLocal(folder, version, error);
    RegisterClose();
    return r;
}
