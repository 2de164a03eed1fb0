// Shared by the upload benchmarks: the program's panels loaded offscreen, a
// simulated receiver holding printable recorded data, and the Upload button
// worked as the user works it (a new file chosen, the question answered Yes).
#pragma once

#include "app/callbacks.h"
#include "app/kv520.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

inline double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline int Fail(const char *program, const char *what) {
    fprintf(stderr, "%s: %s\n", program, what);
    return 1;
}

// Printable records of the given size, the same every run.
inline std::string RecordedData(size_t size) {
    std::string memory(size, '\0');
    unsigned seed = 12345;
    for (char &c : memory) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(' ' + (seed >> 16) % 95);
    }
    return memory;
}

inline std::string ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes a temporary directory from the mkdtemp template dir (filled in
// place) and works in it, with settings of its own. False on failure.
inline bool EnterTempDir(char *dir) {
    if (!mkdtemp(dir) || chdir(dir) != 0)
        return false;
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return true;
}

// Starts the run-time with popups answered by script and the progress
// messages shown without their wait (display time, not transfer time), and
// loads the panels that the upload uses. False on failure.
inline bool StartProgram(char *argv[]) {
    if (InitCVIRTE(nullptr, argv, nullptr) == 0)
        return false;
    RegisterProgramCallbacks();
    TestUsePopupScript(true);
    TestSetDelayScale(0.0);
    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    historyHandle = LoadPanel(0, "history.uir", HIST);
    magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
    settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
    if (mainPanel <= 0 || historyHandle <= 0 || magicmsg__ <= 0 || settingsPanel <= 0)
        return false;
    InitHistoryViewer(0, 0);
    DisplayPanel(mainPanel);
    return true;
}

// Opens COM1 (bound to the simulated receiver), clicks Upload into path and
// closes the port. Returns the seconds from the click until the button's
// callback returned, or -1 when the port did not open or the upload showed
// a message (anything beyond the file dialog and the question).
inline double ClickUpload(const std::string &path) {
    comMgr.comPort = 1;
    comMgr.isReceiver = 1;
    if (OpenTheComport(1, 115200) != 0)
        return -1;
    DisableFind(0);
    TestClearPopups();
    TestQueuePopupAnswer(VAL_NEW_FILE_SELECTED, path);
    TestQueuePopupAnswer(1);
    double start = Now();
    TestClick(mainPanel, MAIN_UPLOAD);
    double seconds = Now() - start;
    CloseCom(1);
    return TestPopups().size() == 2 ? seconds : -1;
}

} // namespace bench
