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
#include "upload_env.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

namespace {

const size_t kMemorySize = 256 * 1024;
const double kLineBytesPerSecond = 11520.0; // 115200 baud, 10 bits a byte
const int kSilenceMs = 500;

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
    double start = bench::Now();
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
    double seconds = bench::Now() - start;
    close(fd);
    return seconds;
}

int Fail(const char *what) {
    return bench::Fail("bench_upload", what);
}

} // namespace

int main(int argc, char *argv[]) {
    (void)argc;
    char dir[] = "/tmp/kv520bench.XXXXXX";
    if (!bench::EnterTempDir(dir))
        return Fail("no temporary directory");

    std::string memory = bench::RecordedData(kMemorySize);
    SimConfig config = SimReceiver();
    config.memory = memory;
    config.paced = true;
    Sim *sim = SimStart(config);
    if (!sim)
        return Fail("the simulated receiver did not start");
    std::string device = SimDevice(sim);
    setenv("KV520_COM1", device.c_str(), 1);
    if (!bench::StartProgram(argv))
        return Fail("panels not loaded");

    std::string plainData;
    double plainBefore = PlainRead(device, &plainData);
    if (plainBefore < 0 || plainData != memory)
        return Fail("plain reader did not receive the stream");

    std::string path = std::string(dir) + "/upload.txt";
    double upload = bench::ClickUpload(path);
    if (upload < 0)
        return Fail("the upload did not complete");
    if (bench::ReadWholeFile(path) != memory)
        return Fail("the uploaded file differs from the unit's memory");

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
