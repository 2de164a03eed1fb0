// kv520-sim: a simulated KV520 unit on a pseudo-terminal, for trying the
// configurator without hardware.
#include "sim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <sstream>
#include <string>

namespace {

// Two seconds of data at the unit's line speed.
constexpr long kDefaultReceiverMemory = 23040;

// Writes the help text to out: stdout for --help, which then exits with 0, or stderr before an
// exit with status 2.
void Usage(FILE *out) {
    std::fputs("Usage: kv520-sim [OPTION]...\n"
               "Plays a KV520 unit on a new pseudo-terminal until SIGTERM or SIGINT.\n"
               "Prints the device and the line KV520_COM<N>=<device> that binds it to COM<N>.\n"
               "\n"
               "  --transmitter        play a transmitter (default)\n"
               "  --receiver           play a receiver\n"
               "  --band 868|900       radio band (default 900)\n"
               "  --firmware TEXT      firmware text of the identify reply (the band\n"
               "                       digit in it is set from --band when given)\n"
               "  --sid N, --did N     source and destination ID (default 12 and 5)\n"
               "  --chn N              RF channel (default 187 at 900 MHz, 3 at 868 MHz)\n"
               "  --itx N              transmit interval as reported (default 60)\n"
               "  --rh N, --temp N     readings in tenths of %RH and of a degree F\n"
               "                       (default 523 and 725)\n"
               "  --memory-bytes N     recorded data: N bytes of generated records\n"
               "                       (default: 23040 for a receiver, none for a transmitter)\n"
               "  --memory-file F      recorded data: the content of file F\n"
               "  --unthrottled        send the recorded data as fast as possible instead\n"
               "                       of at 115200 baud\n"
               "  --recording          the unit is recording (upload and erase refused)\n"
               "  --refuse-cal         the unit refuses calibration commands\n"
               "  --com N              COM number in the printed binding (default 1)\n"
               "  --help               show this help\n",
               out);
}

// Accepts only a whole decimal number with an optional sign, within [min, max]. Empty text,
// trailing characters (as in "12x", where end stops at 'x') and overflow are rejected, and *out is
// left unchanged on failure.
bool ParseLong(const char *text, long min, long max, long *out) {
    char *end = nullptr;
    // strtol sets ERANGE on overflow but never clears errno, so a value left over from an earlier
    // call would wrongly fail the check below.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Reads in binary mode so CR and LF bytes reach the "pm" stream exactly as stored. Returns false
// when the file cannot be opened or reading fails, and the caller reports errno.
bool ReadWholeFile(const char *path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return !in.bad();
}

} // namespace

int main(int argc, char *argv[]) {
    // The values start at 1000 so they cannot clash with the '?' that getopt_long returns for an
    // unknown option. They must stay in the same order as the options table, because the error
    // message looks up opt - kTransmitter in it.
    enum {
        kTransmitter = 1000,
        kReceiver,
        kBand,
        kFirmware,
        kSid,
        kDid,
        kChn,
        kItx,
        kRh,
        kTemp,
        kMemoryBytes,
        kMemoryFile,
        kUnthrottled,
        kRecording,
        kRefuseCal,
        kCom,
        kHelp
    };
    static const struct option options[] = {
        {"transmitter", no_argument, nullptr, kTransmitter},
        {"receiver", no_argument, nullptr, kReceiver},
        {"band", required_argument, nullptr, kBand},
        {"firmware", required_argument, nullptr, kFirmware},
        {"sid", required_argument, nullptr, kSid},
        {"did", required_argument, nullptr, kDid},
        {"chn", required_argument, nullptr, kChn},
        {"itx", required_argument, nullptr, kItx},
        {"rh", required_argument, nullptr, kRh},
        {"temp", required_argument, nullptr, kTemp},
        {"memory-bytes", required_argument, nullptr, kMemoryBytes},
        {"memory-file", required_argument, nullptr, kMemoryFile},
        {"unthrottled", no_argument, nullptr, kUnthrottled},
        {"recording", no_argument, nullptr, kRecording},
        {"refuse-cal", no_argument, nullptr, kRefuseCal},
        {"com", required_argument, nullptr, kCom},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0}};

    bool receiver = false;
    long band = 0; // 0: not given
    const char *firmware = nullptr;
    // Any int is a valid sid, did, chn or itx, so -1 marks nothing; the have flags record whether
    // the option was given.
    long sid = -1, did = -1, chn = -1, itx = -1, rh = 523, temp = 725;
    bool haveSid = false, haveDid = false, haveChn = false, haveItx = false;
    long memoryBytes = -1;
    const char *memoryFile = nullptr;
    bool unthrottled = false, recording = false, refuseCal = false;
    long com = 1;

    int opt;
    // The empty short-option string allows long options only. An unknown option or a missing
    // argument returns '?' and lands in the default case.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        bool ok = true;
        switch (opt) {
        case kTransmitter:
            receiver = false;
            break;
        case kReceiver:
            receiver = true;
            break;
        case kBand:
            // The range check only guards the parse; only 868 and 900 are accepted.
            ok = ParseLong(optarg, 0, 1000, &band) && (band == 868 || band == 900);
            break;
        case kFirmware:
            firmware = optarg;
            // A CR inside the firmware text would end the identify reply early, since replies end
            // at CR.
            ok = std::strchr(optarg, '\r') == nullptr;
            break;
        case kSid:
            // The have flag takes the parse result, so a later failed --sid clears it. The INT32
            // bounds keep the later cast to int lossless.
            ok = haveSid = ParseLong(optarg, INT32_MIN, INT32_MAX, &sid);
            break;
        case kDid:
            ok = haveDid = ParseLong(optarg, INT32_MIN, INT32_MAX, &did);
            break;
        case kChn:
            ok = haveChn = ParseLong(optarg, INT32_MIN, INT32_MAX, &chn);
            break;
        case kItx:
            ok = haveItx = ParseLong(optarg, INT32_MIN, INT32_MAX, &itx);
            break;
        case kRh:
            ok = ParseLong(optarg, INT32_MIN, INT32_MAX, &rh);
            break;
        case kTemp:
            ok = ParseLong(optarg, INT32_MIN, INT32_MAX, &temp);
            break;
        case kMemoryBytes:
            // At most 1 << 30 (1073741824) bytes of generated records.
            ok = ParseLong(optarg, 0, 1L << 30, &memoryBytes);
            break;
        case kMemoryFile:
            memoryFile = optarg;
            break;
        case kUnthrottled:
            unthrottled = true;
            break;
        case kRecording:
            recording = true;
            break;
        case kRefuseCal:
            refuseCal = true;
            break;
        case kCom:
            ok = ParseLong(optarg, 1, 9999, &com);
            break;
        case kHelp:
            Usage(stdout);
            return 0;
        default:
            Usage(stderr);
            return 2;
        }
        // For example, a bad --chn gives opt 1006, which is index 6, "chn".
        if (!ok) {
            std::fprintf(stderr, "kv520-sim: invalid value for --%s: %s\n",
                         options[opt - kTransmitter].name, optarg);
            return 2;
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) {
        std::fprintf(stderr, "kv520-sim: unexpected argument: %s\n", argv[optind]);
        Usage(stderr);
        return 2;
    }
    // memoryBytes stays -1 unless given, so --memory-bytes 0 together with --memory-file is also
    // refused.
    if (memoryFile && memoryBytes >= 0) {
        std::fprintf(stderr, "kv520-sim: give --memory-bytes or --memory-file, not both\n");
        return 2;
    }

    SimConfig config = receiver ? SimReceiver() : SimTransmitter();
    if (firmware)
        config.firmware = firmware;
    // The band digit: first character of a transmitter's firmware, seventh
    // of a receiver's; they use opposite digits for 900 MHz.
    if (band != 0) {
        // The band digit is character 6 of a receiver's firmware and character 0 of a
        // transmitter's.
        size_t pos = receiver ? 6 : 0;
        // For a 900 transmitter, true == false is false, which gives '1'; for a 900 receiver, true
        // == true gives '0'. A band of 868 gives the opposite digit in each case.
        char digit = (band == 900) == receiver ? '0' : '1';
        // When the text ends exactly at the digit's position, the digit is appended. When it is
        // shorter, only a warning is printed and the unit starts anyway.
        if (config.firmware.size() > pos)
            config.firmware[pos] = digit;
        else if (config.firmware.size() == pos)
            config.firmware += digit;
        else
            std::fprintf(stderr, "kv520-sim: firmware text too short for a band digit\n");
    }
    // The default channel is 3 at 868 MHz; an explicit --chn overrides it just below.
    if (band == 868 && !haveChn)
        config.chn = 3;
    if (haveSid)
        config.sid = static_cast<int>(sid);
    if (haveDid)
        config.did = static_cast<int>(did);
    if (haveChn)
        config.chn = static_cast<int>(chn);
    if (haveItx)
        config.itx = static_cast<int>(itx);
    // The readings are always written; without --rh and --temp they take the defaults 523 and 725.
    config.rhTenths = static_cast<int>(rh);
    config.tempTenths = static_cast<int>(temp);
    if (memoryFile) {
        if (!ReadWholeFile(memoryFile, &config.memory)) {
            std::fprintf(stderr, "kv520-sim: cannot read %s: %s\n", memoryFile,
                         std::strerror(errno));
            return 1;
        }
    } else {
        // A receiver defaults to 23040 bytes, two seconds at 11520 B/s; a transmitter defaults to
        // 0 bytes.
        if (memoryBytes < 0)
            memoryBytes = receiver ? kDefaultReceiverMemory : 0;
        config.memory = SimMakeMemory(memoryBytes);
    }
    config.paced = !unthrottled;
    config.recording = recording;
    config.acceptCal = !refuseCal;

    // The unit's thread must not take the signals: block them before it
    // starts and wait for them here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask must be set before SimStart so that the unit's thread inherits it. Otherwise either
    // thread could take the signal, and the default action would end the process without SimStop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Sim *sim = SimStart(config);
    // The message shows errno as SimStart left it.
    if (!sim) {
        std::fprintf(stderr, "kv520-sim: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // This line is printed first and the binding line follows it; the flush makes both visible to
    // a pipe reader before the wait.
    std::printf("kv520-sim: simulated %s \"%s\" on %s (%zu bytes of recorded data)\n",
                receiver ? "receiver" : "transmitter", config.firmware.c_str(),
                SimDevice(sim).c_str(), config.memory.size());
    std::printf("KV520_COM%ld=%s\n", com, SimDevice(sim).c_str());
    std::fflush(stdout);

    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives. SimStop then ends the unit's thread and closes the
    // pty before a normal exit.
    sigwait(&signals, &sig);
    SimStop(sim);
    return 0;
}
