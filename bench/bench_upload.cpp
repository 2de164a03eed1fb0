// Memory upload against the line: 256 KiB streamed by the simulated receiver
// at 115200-baud pace, uploaded by the Upload button, compared with a plain
// reader of the same pty receiving the same stream up to 0.5 s of silence.
// The plain reader runs before and after the upload; its mean is the base.
//
// The upload's two fixed progress messages ("Setting link..." and "Upload
// complete!", half a second each) are shown without their wait: they are
// display time, not transfer time.
//
// Prints:
//   upload_wire_seconds   the stream's time on the wire (262144 B at 11520 B/s)
//   upload_plain_seconds  plain reader: "pm" to 0.5 s after the last byte
//   upload_seconds        the Upload button, click to return
//   upload_paced_ratio    upload_seconds / upload_plain_seconds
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
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

const size_t kMemorySize = 256 * 1024;
const double kLineBytesPerSecond = 11520.0; // 115200 baud, 10 bits a byte
const int kSilenceMs = 500;

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Sends "pm" and reads the stream until 0.5 s pass without a byte. Returns
// the seconds from the frame to the end of that silence, or -1.
double PlainRead(const std::string &device, std::string *received) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tio.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);

    received->clear();
    double start = Now();
    if (write(fd, "pm\r", 3) != 3) {
        close(fd);
        return -1;
    }
    char chunk[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, kSilenceMs);
        if (ready == 0)
            break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        received->append(chunk, static_cast<size_t>(n));
    }
    double seconds = Now() - start;
    close(fd);
    return seconds;
}

std::string ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Fail(const char *what) {
    fprintf(stderr, "bench_upload: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char *argv[]) {
    (void)argc;
    char dir[] = "/tmp/kv520bench.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        return Fail("no temporary directory");
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    std::string memory(kMemorySize, '\0');
    unsigned seed = 12345;
    for (char &c : memory) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(' ' + (seed >> 16) % 95); // printable records
    }
    SimConfig config = SimReceiver();
    config.memory = memory;
    config.paced = true;
    Sim *sim = SimStart(config);
    if (!sim)
        return Fail("the simulated receiver did not start");
    std::string device = SimDevice(sim);
    setenv("KV520_COM1", device.c_str(), 1);

    if (InitCVIRTE(nullptr, argv, nullptr) == 0)
        return Fail("no run-time");
    RegisterProgramCallbacks();
    TestUsePopupScript(true);
    TestSetDelayScale(0.0);
    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    historyHandle = LoadPanel(0, "history.uir", HIST);
    magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
    settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
    if (mainPanel <= 0 || historyHandle <= 0 || magicmsg__ <= 0 || settingsPanel <= 0)
        return Fail("panels not loaded");
    InitHistoryViewer(0, 0);
    DisplayPanel(mainPanel);

    std::string plainData;
    double plainBefore = PlainRead(device, &plainData);
    if (plainBefore < 0 || plainData != memory)
        return Fail("plain reader did not receive the stream");

    comMgr.comPort = 1;
    comMgr.isReceiver = 1;
    if (OpenTheComport(1, 115200) != 0)
        return Fail("COM1 did not open");
    DisableFind(0);
    std::string path = std::string(dir) + "/upload.txt";
    TestQueuePopupAnswer(VAL_NEW_FILE_SELECTED, path);
    TestQueuePopupAnswer(1);
    double start = Now();
    TestClick(mainPanel, MAIN_UPLOAD);
    double upload = Now() - start;
    CloseCom(1);

    std::string stored = ReadWholeFile(path);
    std::string expected = memory;
    expected.resize((memory.size() + 299) / 300 * 300, '\0');
    if (stored != expected)
        return Fail("the uploaded file differs from the unit's memory");
    if (TestPopups().size() != 2)
        return Fail("the upload showed a message");

    double plainAfter = PlainRead(device, &plainData);
    if (plainAfter < 0 || plainData != memory)
        return Fail("plain reader did not receive the stream");
    double plain = (plainBefore + plainAfter) / 2;

    SimStop(sim);
    CloseHistory();
    unlink(path.c_str());
    rmdir(dir);

    printf("upload_wire_seconds %.3f\n", kMemorySize / kLineBytesPerSecond);
    printf("upload_plain_seconds %.3f\n", plain);
    printf("upload_seconds %.3f\n", upload);
    printf("upload_paced_ratio %.4f\n", upload / plain);
    return 0;
}
