// Replaying 1 000 records that waited in the outbox to a PostgreSQL register
// (a private server on a Unix socket, as the tests start it): seconds.
#include "register/register.h"

#include "../tests/support/pgserver.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    PgServer pg;
    if (!pg.Create()) {
        fprintf(stderr, "%s\n", pg.Error().c_str());
        return 1;
    }
    char tmpl[] = "/tmp/kv520outbench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string folder = tmpl, message, error;
    // A failed open, or an open that leaves any message, ends the benchmark.
    if (RegisterOpen(folder, pg.Url(), &message) != kRegisterOk || !message.empty()) {
        fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    // With the server stopped, every record has to wait in the outbox. The count check below
    // confirms that all 1 000 did.
    if (!pg.Stop())
        return 1;
    for (int i = 0; i < 1000; ++i) {
        RegisterEvent e;
        // Even records are identifications with SID 1. Odd records are programs with SID 10 + i/2,
        // so i = 5 gives SID 12. Every old SID is 1.
        e.kind = i % 2 ? kEventProgram : kEventIdentify;
        e.unit.band = 900;
        e.unit.channel = 187;
        e.unit.sid = i % 2 ? 10 + i / 2 : 1;
        e.unit.did = 5;
        e.old = e.unit;
        e.old.sid = 1;
        e.tool = "bench";
        if (RegisterRecord(&e, &error) != kRegisterOk) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    // The server restarts before the clock starts, so only the replay itself is timed.
    if (RegisterOutboxCount() != 1000 || !pg.Start())
        return 1;
    auto t0 = std::chrono::steady_clock::now();
    if (RegisterReplayOutbox(&error) != kRegisterOk) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    // The outbox must be empty after the replay; otherwise no time is printed.
    if (RegisterOutboxCount() != 0)
        return 1;
    printf("register_outbox_replay_s_1k %.2f\n", std::chrono::duration<double>(t1 - t0).count());
    RegisterClose();
    std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}
