// kv520ctl info against the simulated transmitter: from the start of the
// process to the parameters printed (the process's end), median of 9 runs,
// beside the time the exchange itself takes on the wire at 115200 baud.
#include "../tests/support/proc.h"
#include "sim.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

int main() {
    Sim *sim = SimStart(SimTransmitter());
    if (!sim)
        return 1;
    const std::string ctl = BinDir() + "/kv520ctl";
    std::vector<double> runs;
    long replyBytes = 0;
    for (int i = 0; i < 9; ++i) {
        const long sentBefore = SimBytesSent(sim);
        Proc p;
        const auto start = std::chrono::steady_clock::now();
        if (!p.Start({ctl, "-p", SimDevice(sim), "info"}) || !p.Wait(30000) || p.ExitCode() != 0 ||
            p.out.find("interval: ") == std::string::npos) {
            fprintf(stderr, "kv520ctl info failed: %s\n", p.err.c_str());
            SimStop(sim);
            return 1;
        }
        runs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        replyBytes = SimBytesSent(sim) - sentBefore;
    }
    SimStop(sim);
    std::sort(runs.begin(), runs.end());
    // "vr" CR out, the identify reply back: 10 bits a byte at 115200 baud.
    const double wire = (3 + replyBytes) * 10.0 / 115200.0;
    printf("cli_info_seconds %.4f\n", runs[runs.size() / 2]);
    printf("cli_info_wire_seconds %.4f\n", wire);
    return 0;
}
