// Memory upload from a receiver that streams as fast as the pty takes it,
// in MB/s (10^6 bytes a second): 256 KiB uploaded by the Upload button.
//
// Every upload has costs that do not grow with the data: the dialog and the
// question, the progress messages, and the 0.5 s of silence that is the only
// sign of the end of the data. An upload from an empty memory has all of
// them and no data, so the time the data itself took is the difference
// between the two uploads, run in turns, median of 7 each.
//
// Prints:
//   upload_empty_seconds        the Upload button, empty memory, click to return
//   upload_unthrottled_seconds  the same with 256 KiB
//   upload_unthrottled_mbps     256 KiB / (their difference)
#include "upload_env.h"

#include <algorithm>
#include <vector>

namespace {

const size_t kMemorySize = 256 * 1024;
const int kRuns = 7;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[]) {
    (void)argc;
    const char *me = "bench_upload_unthrottled_mbps";
    char dir[] = "/tmp/kv520bench.XXXXXX";
    if (!bench::EnterTempDir(dir))
        return bench::Fail(me, "no temporary directory");

    std::string memory = bench::RecordedData(kMemorySize);
    SimConfig full = SimReceiver();
    full.memory = memory;
    full.paced = false;
    SimConfig empty = full;
    empty.memory.clear();
    Sim *sim = SimStart(full);
    if (!sim)
        return bench::Fail(me, "the simulated receiver did not start");
    setenv("KV520_COM1", SimDevice(sim).c_str(), 1);
    if (!bench::StartProgram(argv))
        return bench::Fail(me, "the program's panels did not load");

    std::string path = std::string(dir) + "/upload.txt";
    std::vector<double> withData, without;
    for (int run = 0; run < kRuns; ++run) {
        SimConfigure(sim, empty);
        double seconds = bench::ClickUpload(path);
        if (seconds < 0 || !bench::ReadWholeFile(path).empty())
            return bench::Fail(me, "the upload from an empty memory did not complete");
        without.push_back(seconds);

        SimConfigure(sim, full);
        seconds = bench::ClickUpload(path);
        if (seconds < 0)
            return bench::Fail(me, "the upload did not complete");
        if (bench::ReadWholeFile(path) != memory)
            return bench::Fail(me, "the uploaded file differs from the unit's memory");
        withData.push_back(seconds);
    }
    unlink(path.c_str());
    SimStop(sim);
    CloseHistory();
    rmdir(dir);

    double emptySeconds = Median(without);
    double fullSeconds = Median(withData);
    double dataSeconds = std::max(fullSeconds - emptySeconds, 1e-6);
    printf("upload_empty_seconds %.4f\n", emptySeconds);
    printf("upload_unthrottled_seconds %.4f\n", fullSeconds);
    printf("upload_unthrottled_mbps %.2f\n", kMemorySize / dataSeconds / 1e6);
    return 0;
}
