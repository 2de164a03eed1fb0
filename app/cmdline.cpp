// The command line: --help and --version answer without a display; Qt's own
// options pass through to the application object; anything else is refused.
#include "app/kv520.h"

#include <cstdio>
#include <cstring>

namespace {

// Printed as-is on stdout by -h or --help.
const char kUsage[] =
    "Usage: kv520 [--from-menu] [Qt options]\n"
    "Sets up and services a KV520 transmitter or receiver on a serial port.\n"
    "\n"
    "Options:\n"
    "  -h, --help         show this help and exit\n"
    "  -v, --version      show the version and exit\n"
    "  --from-menu        (the installed launcher) work in $XDG_DATA_HOME/Torva/KV520\n"
    "                     instead of the current folder\n"
    "  -style NAME, -platform NAME, -display DISPLAY, -session ID, -reverse, ...\n"
    "                     Qt's standard options\n"
    "\n"
    "Environment:\n"
    "  KV520_COMn=DEVICE  bind port COMn to DEVICE for this run (KV520_COM3=/dev/ttyUSB1);\n"
    "                     lasting bindings go into the [Ports] group of the settings file\n"
    "                     (Settings, Keep number binds a USB adapter's /dev/serial/by-id link)\n"
    "  KV520_DEV_DIR=DIR  look for serial devices (ttyS*, ttyUSB*, ttyACM*, ttyAMA*) in DIR\n"
    "                     instead of /dev, and for adapters' links in DIR/serial/by-id\n"
    "  KV520_UPDATE_SERVER=HOST[:PORT]\n"
    "                     the FTP server of the update check (the setting Server in the\n"
    "                     [Update] group otherwise)\n"
    "  KV520_REGISTER=postgresql://[USER@]HOST[:PORT]/DATABASE\n"
    "                     the shared site register (the setting Database in the\n"
    "                     [Register] group otherwise; no password: ~/.pgpass)\n"
    "  XDG_CONFIG_HOME    the settings live in $XDG_CONFIG_HOME/Torva/KV520.ini\n"
    "                     (default ~/.config/Torva/KV520.ini)\n"
    "  XDG_DATA_HOME      with --from-menu, the event log lives in\n"
    "                     $XDG_DATA_HOME/Torva/KV520 (default ~/.local/share/Torva/KV520)\n"
    "  XDG_RUNTIME_DIR    the user's private folder for the one-instance lock\n"
    "                     (default /tmp/kv520-UID, made with mode 0700)\n"
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
    "                     the display the windows open on\n"
    "\n"
    "Files:\n"
    "  hist.dat           the event log, in the folder the program was started from\n"
    "                     (with --from-menu, in $XDG_DATA_HOME/Torva/KV520); one\n"
    "                     instance of a user at a time per folder\n"
    "  $XDG_RUNTIME_DIR/kv520-log-DEV-INO.lock\n"
    "                     that instance's lock (/tmp/kv520-UID/ without\n"
    "                     XDG_RUNTIME_DIR)\n"
    "  $XDG_DATA_HOME/Torva/KV520/hist-DATE-TIME.dat\n"
    "                     the whole log when hist.dat could not be written at quit\n"
    "  $XDG_DATA_HOME/Torva/KV520/register.db\n"
    "                     the site register (SQLite), or the outbox of a shared one\n"
    "  kv520.uir, history.uir, ftp.uir\n"
    "                     the program's panels, beside the program\n";

// Qt's own options, with or without a value (QGuiApplication takes them
// with one dash or two).
const char *const kQtOptionsWithValue[] = {"style",
                                           "stylesheet",
                                           "platform",
                                           "platformpluginpath",
                                           "platformtheme",
                                           "plugin",
                                           "qwindowgeometry",
                                           "qwindowicon",
                                           "qwindowtitle",
                                           "session",
                                           "display",
                                           "geometry",
                                           "name",
                                           "title",
                                           "visual",
                                           "im",
                                           "inputstyle",
                                           "cmap",
                                           "ncols"};
// Flags take no value. Names are matched after the dashes are stripped, so "-reverse" and
// "--reverse" both match.
const char *const kQtFlags[] = {"reverse", "nograb", "dograb", "sync", "widgetcount"};

// The option's name without its leading dashes, or nullptr for an argument.
const char *OptionName(const char *arg) {
    // A plain argument, or "-" on its own, yields nullptr and is refused as unexpected. "--"
    // yields an empty name, which no list holds, so it is refused as an unknown option.
    if (arg[0] != '-' || arg[1] == '\0')
        return nullptr;
    // "--style" and "-style" both give "style".
    return arg[1] == '-' ? arg + 2 : arg + 1;
}

// Exact, case-sensitive comparison: "Style" matches nothing.
bool InList(const char *name, const char *const *list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (strcmp(name, list[i]) == 0)
            return true;
    return false;
}

// Exit status 2 tells the caller to stop; the message goes to stderr, not stdout.
int Refuse(const char *what, const char *arg) {
    fprintf(stderr, "kv520: %s '%s'\nTry 'kv520 --help' for more information.\n", what, arg);
    return 2;
}

} // namespace

int ProgramOptions(int argc, char *argv[]) {
    // Help and version are looked for first, in all arguments, so they answer even beside
    // arguments the second pass would refuse. For example, "kv520 bogus --help" prints the help
    // and returns 0, and in "-v -h" the earlier one, the version, wins.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(arg, "-v") == 0 || strcmp(arg, "--version") == 0) {
            printf("kv520 %s\n", VERSION);
            return 0;
        }
    }
    // The second pass validates; its first refusal ends the scan.
    for (int i = 1; i < argc; ++i) {
        const char *name = OptionName(argv[i]);
        if (!name)
            return Refuse("unexpected argument", argv[i]);
        if (InList(name, kQtFlags, sizeof kQtFlags / sizeof *kQtFlags))
            continue;
        // A name that is neither a flag nor a valued option is refused.
        if (!InList(name, kQtOptionsWithValue,
                    sizeof kQtOptionsWithValue / sizeof *kQtOptionsWithValue))
            return Refuse("unknown option", argv[i]);
        // A valued option as the last argument has nothing to take: "-style" alone is refused as
        // missing its value.
        if (i + 1 >= argc)
            return Refuse("missing value for", argv[i]);
        // The next argument is taken as the value whatever it looks like. For example, in
        // "-display -reverse", "-reverse" becomes the display and is not checked as a flag.
        ++i;
    }
    // -1 means no answer was printed and nothing was refused, so the caller goes on to start the
    // program.
    return -1;
}
