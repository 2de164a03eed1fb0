// The event log loader: the input is "hist.dat" as found at start-up. It is
// loaded into the log list (InitHistoryViewer), one line is logged as
// start-up does, the log is saved at shutdown (CloseHistory) and loaded
// again. Checks the lines loaded against the file and that a saved log
// loads back as it was.
#include "check.h"
#include "fake/layer.h"

#include "history/histbuf.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const size_t kReadLimit = 100; // characters kept of a line read from the file
std::string histPath;

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(fclose(f) == 0);
}

std::vector<std::string> Load(void) {
    historyHandle = LoadPanel(0, "history.uir", HIST);
    histLineCount = 0;
    FUZZ_CHECK(InitHistoryViewer(1, 0) == 0);
    std::vector<std::string> lines;
    for (const FakeItem &item : FakeCtrl(historyHandle, HIST_LIST).items)
        lines.push_back(item.label);
    FUZZ_CHECK(histLineCount == lines.size());
    return lines;
}

// The lines of the file as the loader is to read them: split at LF, a CR in
// front of an LF dropped, the rest of a line after 100 characters dropped,
// and the label ending at its first NUL (the list holds C strings).
std::vector<std::string> ExpectedLines(const uint8_t *data, size_t size) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < size) {
        size_t end = i;
        while (end < size && data[end] != '\n')
            ++end;
        std::string line(reinterpret_cast<const char *>(data + i), end - i);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kReadLimit)
            line.resize(kReadLimit);
        lines.push_back(line.substr(0, strnlen(line.c_str(), line.size())));
        i = end + 1;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The log lives in the directory the program started in: a directory of
    // our own, taken before returning to where libFuzzer was started (its
    // corpus paths may be relative).
    std::string dir = FuzzTempDir("hist");
    char cwd[4096];
    FUZZ_CHECK(getcwd(cwd, sizeof cwd) != nullptr);
    FUZZ_CHECK(chdir(dir.c_str()) == 0);
    histPath = HistFilePath("hist.dat");
    FUZZ_CHECK(chdir(cwd) == 0);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeUiReset();
    WriteFile(histPath, data, size);

    std::vector<std::string> loaded = Load();
    FUZZ_CHECK(loaded == ExpectedLines(data, size));
    // Above 1000 lines each entry first drops the oldest.
    if (loaded.size() > 1000)
        loaded.erase(loaded.begin());
    SendStat(LOG_STAT, "Program started!", 0, 0);
    loaded.push_back(FakeCtrl(historyHandle, HIST_LIST).items.back().label);
    FUZZ_CHECK(loaded.back().size() > strlen("Program started!"));
    CloseHistory();
    FUZZ_CHECK(historyHandle == 0);

    // A line that ends in a CR (one cut off at 100 characters or at a NUL
    // byte may) loses that CR when it is saved and read again: the loader
    // takes a CR in front of a line feed for part of the line end. Every
    // other line comes back as it was.
    for (std::string &line : loaded)
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    std::vector<std::string> reloaded = Load();
    FUZZ_CHECK(reloaded == loaded);
    CloseHistory();
    return 0;
}
