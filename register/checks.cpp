// The radio-plan checks and the register's listings. Each check returns facts
// (which unit, which channel); the configurator and kv520ctl word them.
#include "register/register.h"
#include "register/store.h"

#include "app/unitreply.h"

#include <QSqlError>
#include <QSqlQuery>

#include <map>

namespace {

// UnitFromQuery reads these by position 0 to 12, so the order here and there must stay the same.
const char kUnitColumns[] = "unit_id, unit_type, band, firmware, sid, did, channel, frequency,"
                            " tx_interval, first_seen, last_seen, last_change, last_change_by";

RegisterUnit UnitFromQuery(const QSqlQuery &q) {
    RegisterUnit u;
    // Values are converted as they come; any unit_type other than "receiver" is read as a
    // transmitter.
    auto s = [&](int i) { return q.value(i).toString().toStdString(); };
    u.id = s(0);
    u.values.receiver = s(1) == "receiver";
    u.values.band = q.value(2).toInt();
    u.values.firmware = s(3);
    u.values.sid = q.value(4).toInt();
    u.values.did = q.value(5).toInt();
    u.values.channel = q.value(6).toInt();
    u.values.frequency = s(7);
    u.values.interval = q.value(8).toInt();
    u.firstSeen = s(9);
    u.lastSeen = s(10);
    u.lastChange = s(11);
    u.lastChangeBy = s(12);
    return u;
}

// Units of a type and band whose column (sid or did) is value, but for the
// unit itself and for units a given batch row programmed last.
bool UnitsWhere(QSqlDatabase &db, bool receiver, int band, const char *column, int value,
                const std::string &self, const std::string &csvFile, int csvLine,
                std::vector<RegisterUnit> *out, std::string *error) {
    QSqlQuery q(db);
    // The column name is pasted into the SQL text, so it must be one of the fixed names the
    // callers pass ("sid" or "did"); every value is bound.
    QString sql = QString("SELECT %1 FROM units u WHERE unit_type = ? AND band = ? AND %2 = ?"
                          " AND unit_id <> ?")
                      .arg(kUnitColumns, column);
    // A unit is left out when an event records a batch row (file and line) programming it with the
    // sid it still holds, so checking that row again does not flag what the row itself wrote. Once
    // the unit's sid changes, it counts again.
    if (csvLine > 0)
        sql += " AND NOT EXISTS (SELECT 1 FROM events e WHERE e.unit_id = u.unit_id"
               " AND e.kind = 'program' AND e.csv_file = ? AND e.csv_line = ? AND e.sid = u.sid)";
    sql += " ORDER BY sid, last_seen";
    q.prepare(sql);
    // Bound in placeholder order: type, band, value, self, then file and line only when that
    // clause was added.
    q.addBindValue(receiver ? "receiver" : "transmitter");
    q.addBindValue(band);
    q.addBindValue(value);
    q.addBindValue(QString::fromStdString(self));
    if (csvLine > 0) {
        q.addBindValue(QString::fromStdString(csvFile));
        q.addBindValue(csvLine);
    }
    // On failure the store is told and out keeps what it had.
    if (!q.exec()) {
        *error = q.lastError().text().toStdString();
        StoreReadFailed(db, *error);
        return false;
    }
    while (q.next())
        out->push_back(UnitFromQuery(q));
    return true;
}

// The checks of one transmitter plan (sid, did and channel as they will be)
// or one receiver's channel change, against the register.
bool CheckAgainst(QSqlDatabase &db, const UnitValues &current, const UnitValues &planned,
                  bool hasSid, bool hasDid, bool hasChannel, const std::string &self,
                  const std::string &csvFile, int csvLine, PlanCheck *check) {
    // An alias: a failing query writes its text straight into the check's why.
    std::string &error = check->why;
    int band = planned.band;
    std::vector<RegisterUnit> found;
    // A transmitter: another transmitter holding its planned sid in the band, a destination naming
    // no known receiver, and receivers with that sid on another channel than planned.
    if (!current.receiver) {
        if (hasSid) {
            if (!UnitsWhere(db, false, band, "sid", planned.sid, self, csvFile, csvLine, &found,
                            &error))
                return false;
            for (const RegisterUnit &u : found)
                check->facts.push_back({kFactSidTaken, u, 0});
            found.clear();
        }
        // A destination of 0 names no receiver, so it is not looked up.
        if (hasDid && planned.did != 0) {
            if (!UnitsWhere(db, true, band, "sid", planned.did, self, "", 0, &found, &error))
                return false;
            if (found.empty())
                check->facts.push_back({kFactUnknownReceiver, RegisterUnit(), 0});
            for (const RegisterUnit &u : found)
                if (hasChannel && u.values.channel != planned.channel)
                    check->facts.push_back({kFactReceiverChannel, u, 0});
        }
        return true;
    }
    // Broadcast (0) reaches whatever listens on the channel: no receiver is named by it.
    if (hasChannel && planned.channel != current.channel && current.sid != 0) {
        if (!UnitsWhere(db, false, band, "did", current.sid, self, "", 0, &found, &error))
            return false;
        for (const RegisterUnit &u : found)
            if (u.values.channel != planned.channel)
                check->facts.push_back({kFactReceiverMoved, u, 0});
    }
    return true;
}

} // namespace

// An unknown receiver is only a note; an empty list is no conflict.
bool PlanCheck::HasConflict() const {
    for (const PlanFact &f : facts)
        if (f.kind != kFactUnknownReceiver)
            return true;
    return false;
}

int BandOfChannel(int channel) {
    // The 900 table is searched first, so a channel in both tables counts as 900; 0 when in
    // neither.
    for (bool band900 : {true, false}) {
        const BandEntry *b = BandChannels(band900);
        for (int i = 0; i < kBandChannels; ++i)
            if (b[i].channel == channel)
                return band900 ? 900 : 868;
    }
    return 0;
}

const char *FrequencyOfChannel(int channel) {
    for (bool band900 : {true, false}) {
        const BandEntry *b = BandChannels(band900);
        for (int i = 0; i < kBandChannels; ++i)
            if (b[i].channel == channel)
                return b[i].label;
    }
    // Unknown channels give "", which RegisterUnitsCsv writes as an empty cell.
    return "";
}

UnitValues IdentifiedUnit(void) {
    UnitValues v;
    v.receiver = comMgr.isReceiver != 0;
    // The band comes from which table UnitBand returns; anything but the 900 table counts as 868.
    v.band = UnitBand() == BandChannels(true) ? 900 : 868;
    v.firmware = comMgr.firmwareInfo;
    v.sid = comMgr.sourceId;
    v.did = comMgr.destId;
    v.channel = comMgr.channel;
    v.interval = comMgr.txInterval;
    v.frequency = FrequencyOfChannel(comMgr.channel);
    return v;
}

PlanCheck RegisterCheckPlan(const UnitValues &current, const UnitValues &planned,
                            const std::string &csvFile, int csvLine) {
    PlanCheck check;
    QSqlDatabase db;
    if (!StoreReadable(&db, &check.why))
        return check;
    // The unit's own register entry, so the unit never conflicts with itself.
    std::string self = StoreHolder(db, current.receiver, current.band, current.sid);
    if (!CheckAgainst(db, current, planned, true, true, true, self, csvFile, csvLine, &check)) {
        // Facts found before a failing query are dropped, so made false always comes with an empty
        // list.
        check.facts.clear();
        return check;
    }
    check.made = true;
    return check;
}

std::vector<PlanCheck> RegisterCheckBatch(const std::vector<PlanRow> &rows,
                                          const std::string &csvFile) {
    // One check per row, in the rows' order.
    std::vector<PlanCheck> checks(rows.size());
    QSqlDatabase db;
    std::string why;
    bool readable = StoreReadable(&db, &why);
    for (size_t i = 0; i < rows.size(); ++i) {
        const PlanRow &r = rows[i];
        PlanCheck &c = checks[i];
        // Without a channel the band is 0, unknown.
        int band = r.hasChannel ? BandOfChannel(r.channel) : 0;
        // Against the other rows: a source ID given twice within one band.
        for (size_t k = 0; k < rows.size(); ++k) {
            const PlanRow &o = rows[k];
            if (k == i || !r.hasSid || !o.hasSid || o.sid != r.sid)
                continue;
            int otherBand = o.hasChannel ? BandOfChannel(o.channel) : 0;
            if (band && otherBand && band != otherBand)
                continue;
            PlanFact f{kFactBatchSidTwice, RegisterUnit(), o.line};
            c.facts.push_back(f);
        }
        // Against the register: only when the row's band is known.
        if (!readable) {
            c.why = why;
            continue;
        }
        // An unknown band cannot be looked up: the check counts as made with the batch facts
        // alone.
        if (!band) {
            c.made = true;
            continue;
        }
        UnitValues planned;
        planned.band = band;
        planned.sid = r.sid;
        planned.did = r.did;
        planned.channel = r.channel;
        UnitValues current = planned;
        // Self is empty, so no unit is exempt by identity; only what this file's row programmed is
        // left out.
        if (!CheckAgainst(db, current, planned, r.hasSid, r.hasDid, r.hasChannel, "", csvFile,
                          r.line, &c)) {
            // After the first failed query the remaining rows skip the register and get the same
            // reason.
            readable = false;
            why = c.why;
            continue;
        }
        c.made = true;
    }
    return checks;
}

int RegisterListUnits(std::vector<RegisterUnit> *units, std::string *error) {
    units->clear();
    QSqlDatabase db;
    if (!StoreReadable(&db, error))
        return kRegisterSharedDown;
    QSqlQuery q(db);
    // Descending type text puts transmitters before receivers.
    if (!q.exec(QString("SELECT %1 FROM units ORDER BY unit_type DESC, band, sid, last_seen")
                    .arg(kUnitColumns))) {
        *error = q.lastError().text().toStdString();
        StoreReadFailed(db, *error);
        return kRegisterLocalError;
    }
    while (q.next())
        units->push_back(UnitFromQuery(q));
    return kRegisterOk;
}

namespace {

// Quoted only when holding a comma, quote, CR or LF; each quote is doubled, so a"b becomes "a""b".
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

} // namespace

std::string RegisterUnitsCsv(const std::vector<RegisterUnit> &units) {
    std::string csv = "type,band,source_id,destination_id,channel,frequency,interval,firmware,"
                      "first_seen,last_seen,last_change,last_change_by\n";
    for (const RegisterUnit &u : units) {
        const UnitValues &v = u.values;
        // Receivers leave destination and interval empty; the time fields go in unquoted.
        csv += std::string(v.receiver ? "receiver" : "transmitter") + "," + std::to_string(v.band) +
               "," + std::to_string(v.sid) + "," + (v.receiver ? "" : std::to_string(v.did)) + "," +
               std::to_string(v.channel) + "," + CsvCell(v.frequency) + "," +
               (v.receiver ? "" : std::to_string(v.interval)) + "," + CsvCell(v.firmware) + "," +
               u.firstSeen + "," + u.lastSeen + "," + u.lastChange + "," + CsvCell(u.lastChangeBy) +
               "\n";
    }
    return csv;
}

int RegisterHistory(int sid, std::vector<RegisterEvent> *events, std::string *error) {
    events->clear();
    QSqlDatabase db;
    if (!StoreReadable(&db, error))
        return kRegisterSharedDown;
    QSqlQuery q(db);
    // Events of any unit now holding sid, or that record sid as a new or old value; uuid keeps
    // equal times in a fixed order.
    q.prepare("SELECT * FROM events WHERE unit_id IN (SELECT unit_id FROM units WHERE sid = ?)"
              " OR sid = ? OR old_sid = ? ORDER BY time_utc, uuid");
    q.addBindValue(sid);
    q.addBindValue(sid);
    q.addBindValue(sid);
    if (!q.exec()) {
        *error = q.lastError().text().toStdString();
        StoreReadFailed(db, *error);
        return kRegisterLocalError;
    }
    while (q.next())
        events->push_back(EventFromRecord(q.record()));
    return kRegisterOk;
}

int RegisterConflicts(std::vector<std::pair<RegisterUnit, PlanFact>> *conflicts,
                      std::string *error) {
    conflicts->clear();
    std::vector<RegisterUnit> units;
    int r = RegisterListUnits(&units, error);
    if (r != kRegisterOk)
        return r;
    // Units by (band, source ID): transmitters and receivers apart.
    std::map<std::pair<int, int>, std::vector<size_t>> transmitters, receivers;
    for (size_t i = 0; i < units.size(); ++i) {
        const UnitValues &v = units[i].values;
        (v.receiver ? receivers : transmitters)[{v.band, v.sid}].push_back(i);
    }
    // n transmitters sharing a band and sid give n(n-1)/2 pairs: three units a, b, c give (a,b),
    // (a,c), (b,c).
    for (const auto &held : transmitters)
        for (size_t a = 0; a < held.second.size(); ++a)
            for (size_t b = a + 1; b < held.second.size(); ++b)
                conflicts->push_back(
                    {units[held.second[a]], {kFactSidTaken, units[held.second[b]], 0}});
    for (const RegisterUnit &u : units) {
        const UnitValues &v = u.values;
        // Receivers and broadcast (did 0) transmitters name no receiver.
        if (v.receiver || v.did == 0)
            continue;
        auto found = receivers.find({v.band, v.did});
        if (found == receivers.end())
            continue;
        for (size_t k : found->second)
            if (units[k].values.channel != v.channel)
                conflicts->push_back({u, {kFactReceiverChannel, units[k], 0}});
    }
    return kRegisterOk;
}
