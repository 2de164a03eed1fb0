// Loading an event log of 100 000 lines: seconds that InitHistoryViewer takes
// to fill the log list from "hist.dat" (offscreen, median of 3 runs).
#include "app/callbacks.h"
#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

int main() {
    // The toolkit is run offscreen, so the benchmark loads and fills its panels without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char tmpl[] = "/tmp/kv520histload.XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0)
        return 1;
    FILE *file = fopen("hist.dat", "w");
    if (!file)
        return 1;
    // The dates and times only cycle to make lines differ. For example, i = 30 gives month 7, day
    // 3, hour 06 and minute 30.
    for (int i = 0; i < 100000; ++i)
        fprintf(file, "%d/%d %02d:%02d \033fgFFFFFFSTAT: Program started! run %d\n", i % 12 + 1,
                i % 28 + 1, i % 24, i % 60, i);
    fclose(file);

    static char arg0[] = "bench_histload";
    static char *argv[] = {arg0, nullptr};
    if (!InitCVIRTE(nullptr, argv, nullptr))
        return 1;
    RegisterProgramCallbacks();
    std::vector<double> seconds;
    for (int run = 0; run < 3; ++run) {
        // A fresh panel is loaded for each run and discarded after it, so each fill starts from an
        // empty log list.
        historyHandle = LoadPanel(0, "history.uir", HIST);
        if (historyHandle <= 0)
            return 1;
        auto start = std::chrono::steady_clock::now();
        int result = InitHistoryViewer(1, 0);
        // The timed span also covers the events the fill left queued, not just the call.
        ProcessSystemEvents();
        auto end = std::chrono::steady_clock::now();
        // A fill that fails or counts other than 100 000 lines ends the benchmark, so a short load
        // cannot pass as a fast one.
        if (result != 0 || histLineCount != 100000)
            return 1;
        seconds.push_back(std::chrono::duration<double>(end - start).count());
        DiscardPanel(historyHandle);
        historyHandle = 0;
    }
    std::sort(seconds.begin(), seconds.end());
    // After sorting, index 1 is the median of the three runs.
    printf("histload_100k_seconds %.3f\n", seconds[1]);
    unlink("hist.dat");
    rmdir(tmpl);
    return 0;
}
