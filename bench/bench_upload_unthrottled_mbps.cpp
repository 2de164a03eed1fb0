// Memory upload from a receiver that streams as fast as the pty takes it,
// in MB/s (10^6 bytes a second): 256 KiB uploaded by the Upload button.
//
// Every upload has costs that do not grow with the data: the dialog and the
// question, the progress messages, and the 0.5 s of silence that is the only
// sign of the end of the data. An upload from an empty memory has all of
// them and no data, so the time the data itself took is the difference
// between the two uploads. They run in pairs, one right after the other, 15
// pairs after a first one that only warms up; the medians count.
//
// Prints:
//   upload_empty_seconds        the Upload button, empty memory, click to return
//   upload_unthrottled_seconds  the same with 256 KiB
//   upload_data_seconds         the difference within a pair
//   upload_unthrottled_mbps     256 KiB / upload_data_seconds
#include "upload_env.h"

#include <algorithm>
#include <vector>

namespace {

const size_t kMemorySize = 256 * 1024;
const int kPairs = 15;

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
    // The first pair only warms up: the first showing of the messages and
    // the first file cost more.
    std::vector<double> withData, without, data;
    for (int pair = 0; pair <= kPairs; ++pair) {
        SimConfigure(sim, empty);
        double emptySeconds = bench::ClickUpload(path);
        if (emptySeconds < 0 || !bench::ReadWholeFile(path).empty())
            return bench::Fail(me, "the upload from an empty memory did not complete");

        SimConfigure(sim, full);
        double fullSeconds = bench::ClickUpload(path);
        if (fullSeconds < 0)
            return bench::Fail(me, "the upload did not complete");
        if (bench::ReadWholeFile(path) != memory)
            return bench::Fail(me, "the uploaded file differs from the unit's memory");
        if (pair == 0)
            continue;
        without.push_back(emptySeconds);
        withData.push_back(fullSeconds);
        data.push_back(fullSeconds - emptySeconds);
    }
    unlink(path.c_str());
    SimStop(sim);
    CloseHistory();
    rmdir(dir);

    double dataSeconds = Median(data);
    if (dataSeconds <= 0)
        return bench::Fail(me, "the data took no time that could be told from the rest");
    printf("upload_empty_seconds %.4f\n", Median(without));
    printf("upload_unthrottled_seconds %.4f\n", Median(withData));
    printf("upload_data_seconds %.4f\n", dataSeconds);
    printf("upload_unthrottled_mbps %.1f\n", kMemorySize / dataSeconds / 1e6);
    return 0;
}
