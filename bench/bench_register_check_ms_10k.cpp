// The radio-plan check before a Program with 10 000 units in the SQLite
// register: milliseconds per check (median of 200), and of the check with the
// Program's record after it.
#include "register/register.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The vector is taken by value and sorted in place. With the 200 samples taken here, it returns
// v[100], the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 10 000 units: 9 000 transmitters and 1 000 receivers, both bands, filled in
// one transaction through a connection of the benchmark's own.
bool Fill(const std::string &file) {
    // The benchmark uses a connection name of its own, kept apart from the register's connection.
    // It is removed only after db.close(), once Fill has returned.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench-fill");
    db.setDatabaseName(QString::fromStdString(file));
    if (!db.open())
        return false;
    QSqlQuery q(db);
    // All 10 000 inserts share one transaction, so the file is written at COMMIT instead of once
    // per row.
    if (!q.exec("BEGIN"))
        return false;
    q.prepare("INSERT INTO units (unit_id, unit_type, band, firmware, sid, did, channel, frequency,"
              " tx_interval, first_seen, last_seen) VALUES (?, ?, ?, 'bench', ?, ?, ?, '', 60,"
              " '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
    // Every tenth unit is a receiver, with DID 0. Odd units sit in the 868 band on channel 3, even
    // units in the 900 band on channel 187. For example, i = 2571 gives a transmitter on 868,
    // channel 3, with SID 11 and DID 1.
    for (int i = 0; i < 10000; ++i) {
        bool receiver = i % 10 == 0;
        q.addBindValue(QString("unit-%1").arg(i));
        q.addBindValue(receiver ? "receiver" : "transmitter");
        q.addBindValue(i % 2 ? 868 : 900);
        q.addBindValue(i % 256);
        q.addBindValue(receiver ? 0 : (i / 10) % 256);
        q.addBindValue(i % 2 ? 3 : 187);
        if (!q.exec())
            return false;
    }
    bool ok = q.exec("COMMIT");
    // The prepared statement is finished before the database closes.
    q.finish();
    db.close();
    return ok;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    char tmpl[] = "/tmp/kv520regbench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string folder = tmpl, message;
    // The register is opened and closed once first, so register.db and its units table exist
    // before Fill inserts into them.
    if (RegisterOpen(folder, "", &message) != kRegisterOk)
        return 1;
    RegisterClose();
    if (!Fill(folder + "/register.db"))
        return 1;
    QSqlDatabase::removeDatabase("bench-fill");
    // The register is reopened after the fill, so the checks run against all 10 000 rows.
    if (RegisterOpen(folder, "", &message) != kRegisterOk)
        return 1;

    UnitValues current;
    current.band = 900;
    current.sid = 1;
    current.channel = 187;
    current.frequency = "915.038452 MHz";
    // The planned values differ from the current ones only in SID 77 and DID 20.
    UnitValues planned = current;
    planned.sid = 77;
    planned.did = 20;
    std::vector<double> check, program;
    for (int i = 0; i < 200; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        PlanCheck c = RegisterCheckPlan(current, planned);
        auto t1 = std::chrono::steady_clock::now();
        if (!c.made)
            return 1;
        RegisterEvent e;
        e.kind = kEventProgram;
        e.old = current;
        e.unit = planned;
        e.tool = "bench";
        std::string error;
        if (RegisterRecord(&e, &error) != kRegisterOk)
            return 1;
        auto t2 = std::chrono::steady_clock::now();
        check.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // The second figure runs from the same start as the check, so it covers the check plus the
        // record.
        program.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    printf("register_check_ms_10k %.2f\n", Median(check));
    printf("register_check_and_record_ms_10k %.2f\n", Median(program));
    RegisterClose();
    std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}
