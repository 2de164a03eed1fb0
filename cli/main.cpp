// kv520ctl: the KV520 unit from the command line, for batches, scripts and
// servers. Results go to stdout, messages to stderr.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {

struct Command {
    const char *name;
    int (*run)(Args &);
    const char *help;
};

const char kUsage[] =
    "Usage: kv520ctl [-p PORT] COMMAND [OPTIONS]\n"
    "The KV520 transmitter or receiver on a serial port, from the command line.\n"
    "\n"
    "Commands:\n"
    "  ports       list the serial ports by COM number\n"
    "  info        identify the unit and show its parameters\n"
    "  set         program source ID, destination ID, channel or interval\n"
    "  readings    a transmitter's temperature and RH, as CSV\n"
    "  upload      a receiver's recorded data into a file\n"
    "  erase       erase a receiver's recorded data\n"
    "  calibrate   calibrate a receiver's RH sensor, or restore the factory calibration\n"
    "  batch       program one unit after another from a CSV file\n"
    "  register    the site register: list, history SID, conflicts, export FILE\n"
    "\n"
    "Options:\n"
    "  -p, --port PORT  COMn or a device path such as /dev/ttyUSB0 (default: the\n"
    "                   configurator's saved port); COM numbers follow KV520_COMn\n"
    "                   and the Ports group of the configurator's settings\n"
    "  -h, --help       this help; COMMAND --help for a command's own\n"
    "  -V, --version    the version\n"
    "\n"
    "Exit status: 0 success, 1 the unit refused or did not answer, 2 usage error\n"
    "(nothing was sent), 3 port error, 4 file error, 5 the site register names a\n"
    "conflict (nothing was sent).\n";

const Command kCommands[] = {
    {"ports", CmdPorts,
     "Usage: kv520ctl ports\n"
     "Lists each COM number with its device, its /dev/serial/by-id name, the USB\n"
     "vendor, product and serial number where known, and whether the port is free\n"
     "or busy. Tab-separated, with a header line.\n"},
    {"info", CmdInfo,
     "Usage: kv520ctl [-p PORT] info [--json]\n"
     "Identifies the unit and prints its type, band, firmware, source ID,\n"
     "destination ID, channel (number and MHz) and interval.\n"
     "  --json   one JSON object instead of lines\n"},
    {"set", CmdSet,
     "Usage: kv520ctl [-p PORT] set [--sid N] [--did N] [--channel N|MHZ]\n"
     "                             [--interval S] [--broadcast]\n"
     "Programs only what is given, then reads the unit back and fails when it\n"
     "reports something else. Every value is checked before anything is sent.\n"
     "  --sid N          source ID, 0 to 255 (transmitters)\n"
     "  --did N          destination ID, 0 to 255 (transmitters); 0 sends to every\n"
     "                   receiver within range and needs --broadcast\n"
     "  --channel N|MHZ  channel 1, 3, 6 (868 MHz band) or 167, 187, 207 (900 MHz\n"
     "                   band), or its frequency in MHz; it must be in the unit's band\n"
     "  --interval S     transmit interval, an even number of seconds, 2 to 3600\n"
     "                   (transmitters)\n"
     "  --allow-conflict program even when the site register names a conflict\n"
     "                   (a source ID another transmitter holds, a receiver on\n"
     "                   another channel); without it such a plan exits with 5\n"},
    {"readings", CmdReadings,
     "Usage: kv520ctl [-p PORT] readings [--celsius] [--watch SECONDS] [--count N]\n"
     "A transmitter's readings as CSV: a header line, then one line per reading\n"
     "with an ISO 8601 time, the temperature and the RH. Ctrl+C stops cleanly.\n"
     "  --celsius          temperature in Celsius (default Fahrenheit)\n"
     "  --watch SECONDS    a reading every SECONDS, until --count or Ctrl+C\n"
     "  --count N          N readings (default 1, or endless with --watch)\n"},
    {"upload", CmdUpload,
     "Usage: kv520ctl [-p PORT] upload [--force] FILE|-\n"
     "Writes a receiver's recorded data, exactly the bytes the unit sends, into\n"
     "FILE, or to stdout for -. On a terminal stderr shows the progress.\n"
     "  --force   replace FILE when it exists\n"
     "A link that fails midway keeps what arrived, and says so (exit 1).\n"},
    {"erase", CmdErase,
     "Usage: kv520ctl [-p PORT] erase [--yes]\n"
     "Erases a receiver's recorded data. Without --yes it asks on the terminal;\n"
     "with no terminal it refuses.\n"},
    {"calibrate", CmdCalibrate,
     "Usage: kv520ctl [-p PORT] calibrate --ref33 X --ref75 Y\n"
     "       kv520ctl [-p PORT] calibrate --reset\n"
     "Calibrates a receiver's RH sensor at its 33 % and 75 % points with the\n"
     "reference RH values X and Y (0 to 100), or restores the factory calibration.\n"},
    {"batch", CmdBatch,
     "Usage: kv520ctl [-p PORT] batch [--report FILE] [--broadcast] FILE.csv\n"
     "Programs one unit per row of FILE.csv. The first line names the columns\n"
     "(sid, did, channel, interval; any of them, in any order); an empty cell\n"
     "leaves that parameter as the unit has it; lines starting with # are skipped.\n"
     "For each row the tool waits for the next unit on the port (plugged in, or\n"
     "swapped on the same cable: a different identification), programs and\n"
     "verifies it and prints a report line. A unit that fails is reported and its\n"
     "row goes to the next unit. At the end, or on Ctrl+C between units, the report\n"
     "is written as CSV.\n"
     "  --report FILE   the report (default: FILE-report.csv beside FILE.csv)\n"
     "  --broadcast     allow destination ID 0\n"
     "  --allow-conflict  program even when the site register names a conflict\n"
     "Every row is checked against the site register and against the other rows\n"
     "before the first unit; a conflict stops the batch with exit status 5.\n"},
    {"register", CmdRegister,
     "Usage: kv520ctl register list|history SID|conflicts [--json]\n"
     "       kv520ctl register export FILE\n"
     "The site register: every unit that kv520ctl or the configurator identified\n"
     "or changed ($XDG_DATA_HOME/Torva/KV520/register.db, or the shared register\n"
     "named by KV520_REGISTER or [Register] Database= in the settings).\n"
     "  list         one line per unit (CSV with a header)\n"
     "  history SID  the records of the units that hold or held source ID SID\n"
     "  conflicts    units that share a source ID, transmitters whose receiver\n"
     "               listens on another channel\n"
     "  export FILE  the units as CSV into FILE\n"
     "  --json       JSON instead of CSV\n"},
};

const Command *FindCommand(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    InstallInterruptHandler();

    std::string port;
    int i = 1;
    for (; i < argc; ++i) {
        std::string w = argv[i];
        if (w == "-h" || w == "--help") {
            fputs(kUsage, stdout);
            return kExitOk;
        }
        if (w == "-V" || w == "--version") {
            printf("kv520ctl %s\n", VERSION);
            return kExitOk;
        }
        if (w == "-p" || w == "--port") {
            if (i + 1 >= argc)
                return UsageError("", "Option " + w + " needs a port.");
            port = argv[++i];
        } else if (w.compare(0, 7, "--port=") == 0) {
            port = w.substr(7);
        } else if (w.compare(0, 2, "-p") == 0 && w.size() > 2) {
            port = w.substr(2);
        } else if (!w.empty() && w[0] == '-') {
            return UsageError("", "Unknown option \"" + w + "\".");
        } else {
            break;
        }
    }
    if (i >= argc)
        return UsageError("", "Give a command.");
    const Command *command = FindCommand(argv[i]);
    if (!command)
        return UsageError("", std::string("Unknown command \"") + argv[i] + "\".");
    Args args;
    for (int k = i + 1; k < argc; ++k)
        args.words.push_back(argv[k]);
    if (WantsHelp(args)) {
        fputs(command->help, stdout);
        return kExitOk;
    }
    if (command->run != CmdPorts && command->run != CmdRegister) {
        int r = SelectPort(port);
        if (r != 0)
            return r;
    }
    int r = command->run(args);
    fflush(stdout);
    if (ferror(stdout)) {
        Say("Could not write the output.");
        return kExitFile;
    }
    return r;
}
