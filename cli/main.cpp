// kv520ctl: the KV520 unit from the command line, for batches, scripts and
// servers. Results go to stdout, messages to stderr.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"

#include <QCoreApplication>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A command's name on the command line, the function that runs it, and the help text printed for
// "COMMAND --help".
struct Command {
    const char *name;
    int (*run)(Args &);
    const char *help;
};

// The general help, printed for -h or --help given before any command.
const char kUsage[] =
    "Usage: kv520ctl [-p PORT] [--quiet] [--debug] COMMAND [OPTIONS]\n"
    "The KV520 transmitter or receiver on a serial port, from the command line.\n"
    "\n"
    "Commands:\n"
    "  ports       list the serial ports by COM number\n"
    "  info        identify the unit and show its parameters\n"
    "  set         program source ID, destination ID, channel or interval\n"
    "  readings    a transmitter's temperature and RH, as CSV or JSON\n"
    "  upload      a receiver's recorded data into a file\n"
    "  erase       erase a receiver's recorded data\n"
    "  calibrate   calibrate a receiver's RH sensor, or restore the factory calibration\n"
    "  batch       program one unit after another from a CSV file\n"
    "  register    the site register: list, history SID, conflicts, export FILE\n"
    "\n"
    "Options (before or after the command):\n"
    "  -p, --port PORT  COMn or a device path such as /dev/ttyUSB0 (default:\n"
    "                   $KV520_PORT, else the configurator's saved port); COM\n"
    "                   numbers follow KV520_COMn and the Ports group of the\n"
    "                   configurator's settings. An empty PORT is a usage error.\n"
    "  -q, --quiet      no progress or guidance messages; errors still show\n"
    "      --debug      the frames sent and the replies received, on stderr\n"
    "  -h, --help       this help; COMMAND --help for a command's own\n"
    "  -V, --version    the version\n"
    "\n"
    "Numbers are plain decimal digits with at most one '.', in every locale:\n"
    "no sign, no hex, no exponent, no spaces.\n"
    "\n"
    "Exit status:\n"
    "    0  success\n"
    "    1  the unit refused, did not answer, or is not the type the command needs;\n"
    "       an exchange was cut (link lost, Ctrl+C); a batch unit failed\n"
    "    2  usage error: a bad option or value; nothing was sent\n"
    "    3  the port could not be used\n"
    "    4  a file could not be read or written, or an output was refused\n"
    "       (exists, a link, no such folder) before anything was sent\n"
    "    5  the site register names a conflict; nothing was sent\n"
    "  141  stdout was closed (broken pipe); nothing more is printed\n";

// The command table: FindCommand searches it by name, and main prints an entry's help when
// WantsHelp sees the command's own --help.
const Command kCommands[] = {
    {"ports", CmdPorts,
     "Usage: kv520ctl ports [--json]\n"
     "Lists each COM number with its device, its /dev/serial/by-id name, the USB\n"
     "vendor, product and serial number where known, and whether the port is free\n"
     "or busy. Tab-separated, with a header line.\n"
     "  --json   one JSON object: {\"ports\": [{\"port\", \"device\", \"by_id\",\n"
     "           \"vendor\", \"product\", \"serial\", \"state\"}, ...]}\n"},
    {"info", CmdInfo,
     "Usage: kv520ctl [-p PORT] info [--json]\n"
     "Identifies the unit and prints its type, band, firmware, source ID,\n"
     "destination ID, channel (number and MHz) and interval.\n"
     "  --json   one JSON object instead of lines\n"},
    {"set", CmdSet,
     "Usage: kv520ctl [-p PORT] set [--sid N] [--did N] [--channel N|MHZ]\n"
     "                             [--interval S] [--broadcast] [--json]\n"
     "Programs only what is given, then reads the unit back and fails when it\n"
     "reports something else. Every value is checked before anything is sent.\n"
     "  --sid N          source ID, 0 to 255 (transmitters)\n"
     "  --did N          destination ID, 0 to 255 (transmitters); 0 sends to every\n"
     "                   receiver within range and needs --broadcast\n"
     "  --channel N|MHZ  channel 1, 3, 6 (868 MHz band) or 167, 187, 207 (900 MHz\n"
     "                   band), or its frequency in MHz; it must be in the unit's band\n"
     "  --interval S     transmit interval, an even number of seconds, 2 to 3600\n"
     "                   (transmitters)\n"
     "  --json           what was read back, as info --json prints it\n"
     "  --allow-conflict program even when the site register names a conflict\n"
     "                   (a source ID another transmitter holds, a receiver on\n"
     "                   another channel); without it such a plan exits with 5\n"},
    {"readings", CmdReadings,
     "Usage: kv520ctl [-p PORT] readings [--celsius] [--watch SECONDS] [--count N]\n"
     "                                  [--json] [--no-header]\n"
     "A transmitter's readings as CSV: a header line, then one line per reading\n"
     "with an ISO 8601 time, the temperature and the RH. Ctrl+C stops cleanly.\n"
     "No header is written when stdout is a non-empty file being appended to.\n"
     "  --celsius          temperature in Celsius (default Fahrenheit)\n"
     "  --watch SECONDS    a reading every SECONDS, until --count or Ctrl+C\n"
     "  --count N          N readings (default 1, or endless with --watch)\n"
     "  --json             one JSON object a line: time, temperature,\n"
     "                     temperature_unit, humidity\n"
     "  --no-header        no header line\n"},
    {"upload", CmdUpload,
     "Usage: kv520ctl [-p PORT] upload [--force] [--json] FILE|-\n"
     "Writes a receiver's recorded data, exactly the bytes the unit sends, into\n"
     "FILE, or to stdout for -. On a terminal stderr shows the progress. FILE is\n"
     "written beside its name and takes it only when the upload is complete; an\n"
     "existing name, a link, a missing folder are refused before anything is sent.\n"
     "  --force   replace FILE when it is an existing regular file\n"
     "  --json    a summary object (file, bytes, result, partial) on stdout, or on\n"
     "            stderr when the data goes to stdout\n"
     "An upload cut midway (link lost, Ctrl+C) keeps what arrived as FILE.partial,\n"
     "leaves FILE as it was, and says so (exit 1).\n"},
    {"erase", CmdErase,
     "Usage: kv520ctl [-p PORT] erase [--yes]\n"
     "Erases a receiver's recorded data. Without --yes it asks on the terminal;\n"
     "with no terminal it refuses.\n"},
    {"calibrate", CmdCalibrate,
     "Usage: kv520ctl [-p PORT] calibrate --ref33 X --ref75 Y\n"
     "       kv520ctl [-p PORT] calibrate --reset\n"
     "Calibrates a receiver's RH sensor at its 33 % and 75 % points with the\n"
     "reference RH values X and Y (0.0 to 100.0, X below Y), or restores the\n"
     "factory calibration.\n"},
    {"batch", CmdBatch,
     "Usage: kv520ctl [-p PORT] batch [--report FILE] [--force|--append] [--from LINE]\n"
     "                               [--broadcast] [--allow-conflict] [--bell] [--json]\n"
     "                               FILE.csv|-\n"
     "Programs one unit per row of FILE.csv (RFC 4180; a UTF-8 BOM, quoted cells\n"
     "and CRLF are fine). The first line names the columns (sid, did, channel,\n"
     "interval; any of them, in any order); an empty cell leaves that parameter as\n"
     "the unit has it; lines starting with # are skipped. Lines up to 1024 bytes,\n"
     "files up to 1 MiB. For each row the tool waits for the next unit on the port\n"
     "(plugged in, or swapped on the same cable: a different identification),\n"
     "programs and verifies it and prints a report line, then says \"unit N done:\n"
     "disconnect it and connect the next\". A unit that fails is reported (\"set it\n"
     "aside\") and its row goes to the next unit. At the end, or on Ctrl+C between\n"
     "units, the report is written as CSV.\n"
     "  --report FILE   the report (default: FILE-report.csv beside FILE.csv;\n"
     "                  needed when the rows come from -)\n"
     "  --force         replace an existing report\n"
     "  --append        add to an existing report\n"
     "  --from LINE     start at the row on line LINE of the file (resume)\n"
     "  --broadcast     allow destination ID 0\n"
     "  --allow-conflict  program even when the site register names a conflict\n"
     "  --bell          ring the terminal bell when a unit is done or failed\n"
     "  --json          JSON lines on stdout instead of CSV: one object per unit\n"
     "                  (\"event\": \"unit\") and a summary (\"event\": \"summary\")\n"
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

// Looks up a name by exact, case-sensitive match in table order. An unknown name gives nullptr,
// which main reports as an unknown command.
const Command *FindCommand(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace

namespace {
// Takes -p/--port, --quiet and --debug wherever they stand. 0, or
// kExitUsage after a message.
int TakeGlobalOption(const std::vector<std::string> &w, size_t *i, bool *portGiven,
                     std::string *port, bool *isGlobal) {
    // Recognises four port forms: "-p X", "--port X", "--port=X" and "-pX". For example,
    // "-p/dev/ttyUSB0" gives the port "/dev/ttyUSB0". The two-word forms move *i past the value so
    // the caller's loop skips it.
    const std::string &o = w[*i];
    *isGlobal = true;
    // The exact "-p" test comes before the "-pX" prefix test, so a bare "-p" takes the next word
    // instead of an empty value.
    if (o == "-p" || o == "--port") {
        // A -p or --port with nothing after it is a usage error.
        if (*i + 1 >= w.size())
            return UsageError("", "Option " + o + " needs a port.");
        *port = w[++*i];
        *portGiven = true;
    } else if (o.compare(0, 7, "--port=") == 0) {
        *port = o.substr(7);
        *portGiven = true;
    } else if (o.compare(0, 2, "-p") == 0 && o.size() > 2) {
        *port = o.substr(2);
        *portGiven = true;
    } else if (o == "-q" || o == "--quiet") {
        // --quiet and --debug take effect while the words are still being scanned, before any
        // command runs.
        SetQuiet(true);
    } else if (o == "--debug") {
        SetDebug(true);
    } else {
        *isGlobal = false;
    }
    // Any other word returns 0 with *isGlobal false, which leaves it to the caller.
    return 0;
}
} // namespace

int main(int argc, char *argv[]) {
    // The Qt application object is created first; the headless layer's ProcessSystemEvents relies
    // on it to run Qt's event loop.
    QCoreApplication app(argc, argv);
    // Qt has put the process into the user's locale; every number kv520ctl
    // reads or prints is data and keeps the C locale's '.'.
    setlocale(LC_NUMERIC, "C");
    // A closed stdout is an EPIPE on the write, so the tool can drain the
    // unit's stream before it ends as a filter does.
    signal(SIGPIPE, SIG_IGN);
    // The interrupt handler is in place before any port work, so even the first exchange can be
    // stopped by Ctrl+C.
    InstallInterruptHandler();

    // The words after the program's name. One pass puts global options anywhere, the first other
    // word as the command, and everything after it into the command's arguments.
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string port;
    bool portGiven = false;
    const Command *command = nullptr;
    Args args;
    for (size_t i = 0; i < words.size(); ++i) {
        // w is bound before TakeGlobalOption may move i past a port value, so it still names the
        // option word and not the port.
        const std::string &w = words[i];
        bool isGlobal = false;
        int r = TakeGlobalOption(words, &i, &portGiven, &port, &isGlobal);
        if (r != 0)
            return r;
        if (isGlobal)
            continue;
        // Once the command is known, every non-global word goes to it, including --help, which
        // WantsHelp checks later.
        if (command) {
            args.words.push_back(w);
            continue;
        }
        // -h and -V count only before the command; after it they belong to the command's own
        // options.
        if (w == "-h" || w == "--help") {
            fputs(kUsage, stdout);
            return kExitOk;
        }
        if (w == "-V" || w == "--version") {
            printf("kv520ctl %s\n", VERSION);
            return kExitOk;
        }
        // A dash word that is not a global option and comes before the command is unknown to the
        // tool itself.
        if (!w.empty() && w[0] == '-')
            return UsageError("", "Unknown option \"" + w + "\".");
        command = FindCommand(w);
        if (!command)
            return UsageError("", "Unknown command \"" + w + "\".");
    }
    if (!command)
        return UsageError("", "Give a command.");
    // A command's --help is answered before any port is selected, so it works without a unit or a
    // port.
    if (WantsHelp(args)) {
        fputs(command->help, stdout);
        return kExitOk;
    }
    // -p or --port takes priority: KV520_PORT is read only when neither was given.
    if (!portGiven && getenv("KV520_PORT")) {
        port = getenv("KV520_PORT");
        portGiven = true;
    }
    // ports and register do not talk to a unit, so they run without a selected port; the check
    // compares the table's function pointers.
    if (command->run != CmdPorts && command->run != CmdRegister) {
        int r = SelectPort(portGiven, port);
        if (r != 0)
            return r;
    }
    int r = command->run(args);
    // A closed stdout ends the run silently with 141, whatever the command returned, after the
    // unit's stream has been drained so that the next command starts clean.
    if (OutputClosed()) {
        // Whoever read stdout has gone: end silently, as a filter does, with
        // the unit's stream drained for the next command.
        DrainUnit(true);
        return kExitPipe;
    }
    // Output written with printf may still sit in stdout's buffer. Flushing it here catches a late
    // write error, which then overrides the command's exit code with kExitFile.
    fflush(stdout);
    if (ferror(stdout)) {
        Say("Could not write the output.");
        return kExitFile;
    }
    return r;
}
