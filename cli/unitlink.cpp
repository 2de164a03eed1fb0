// The port and the identify exchange, through the configurator's own serial
// link, command frames and reply parsing.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"
#include "platform/porttable.h"
#include "platform/registry.h"
#include "platform/rs232.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char kSettingsKey[] = "SOFTWARE\\Torva\\KV520";
const char kFindFailed[] = "Could not retrieve some or all of the parameters.";
// The configurator's port when its settings hold none.
const int kDefaultPort = 1;
// The upload's read time-out: a stream that paused this long has ended.
const double kStreamQuietSeconds = 0.5;
// A device path the port table does not number: named by itself.
std::string unnumberedDevice;
bool portOpened = false;

// A device path is known by the COM number the port table gives it; one
// that has none is bound, for this run only, to the first number the table
// leaves free: the same binding KV520_COMn gives.
int BindDevice(const std::string &path, bool *numbered) {
    *numbered = true;
    struct stat want;
    bool exists = stat(path.c_str(), &want) == 0;
    int free = 1;
    for (const PortEntry &e : PortTable()) {
        struct stat st;
        if (e.device == path || (exists && stat(e.device.c_str(), &st) == 0 &&
                                 st.st_dev == want.st_dev && st.st_ino == want.st_ino))
            return e.number;
        if (e.number >= free)
            free = e.number + 1;
    }
    setenv(("KV520_COM" + std::to_string(free)).c_str(), path.c_str(), 1);
    *numbered = false;
    return free;
}

int SavedPort(void) {
    unsigned int value = kDefaultPort;
    if (RegReadULong(REGKEY_HKLM, kSettingsKey, "COM", &value, 0) < 0 || value < 1 || value > 255)
        return kDefaultPort;
    return static_cast<int>(value);
}
} // namespace

int SelectPort(bool given, const std::string &port) {
    if (!given) {
        comMgr.comPort = SavedPort();
        return 0;
    }
    if (port.empty())
        return UsageError("", "The port is given empty: give COMn or a device path.");
    if (port[0] == '/') {
        bool numbered = true;
        comMgr.comPort = BindDevice(port, &numbered);
        if (!numbered)
            unnumberedDevice = port;
        return 0;
    }
    long number = 0;
    if ((port.compare(0, 3, "COM") == 0 || port.compare(0, 3, "com") == 0) &&
        ParseInt(port.substr(3), &number) && number >= 1 && number <= 255) {
        comMgr.comPort = static_cast<int>(number);
        return 0;
    }
    return UsageError("", "The port must be COMn (n from 1 to 255) or a device path such as "
                          "/dev/ttyUSB0, not \"" +
                              port + "\".");
}

void SayOnPort(const char *text) {
    Sayf("%s: %s", PortLabel().c_str(), text);
}

std::string PortLabel(void) {
    if (!unnumberedDevice.empty())
        return unnumberedDevice;
    std::string device = PortDevice(comMgr.comPort);
    std::string label = "COM" + std::to_string(comMgr.comPort);
    return device.empty() ? label : label + " (" + device + ")";
}

int OpenUnitPort(void) {
    // The serial layer has said why, in the configurator's words.
    if (OpenTheComport(comMgr.comPort, 115200) != 0)
        return kExitPort;
    portOpened = true;
    return 0;
}

namespace {
// On a terminal, the bytes dropped so far, on one line.
void ShowDrained(long long dropped) {
    fprintf(stderr, "\r%lld bytes dropped  ", dropped);
    fflush(stderr);
}
} // namespace

void DrainUnit(bool silent) {
    if (!portOpened)
        return;
    const bool shown = !silent && !QuietNotes();
    if (shown)
        Note("Waiting for the unit's stream to end...");
    // The unit has no command that stops its stream; it must fall silent
    // before the port is left, or the next command reads it. A Ctrl+C meanwhile
    // waits for the silence too (a second one ends the tool).
    SetInterruptible(false);
    SetQuietLink(true);
    const bool progress = shown && isatty(2);
    DrainLine(comMgr.comPort, kStreamQuietSeconds, progress ? ShowDrained : nullptr);
    if (progress)
        fputc('\n', stderr);
    SetQuietLink(false);
}

int IdentifyUnit(bool quiet) {
    SetQuietLink(quiet);
    bool ok = SendMsg(1, 0.0f) && GetMsg() && ParseIdentifyHead() && ParseIdentifyFields();
    SetQuietLink(false);
    if (!ok && !quiet)
        Sayf("%s: %s", PortLabel().c_str(), kFindFailed);
    return ok ? 1 : 0;
}

int ConnectUnit(void) {
    int r = OpenUnitPort();
    if (r != 0)
        return r;
    if (!IdentifyUnit(false))
        return kExitUnit;
    RecordIdentification();
    return 0;
}

const char *UnitTypeName(void) {
    return comMgr.isReceiver ? "receiver" : "transmitter";
}

const char *UnitBandName(void) {
    return UnitBand() == BandChannels(true) ? "900 MHz" : "868 MHz";
}

const char *ChannelLabel(int channel) {
    const BandEntry *band = UnitBand();
    for (int i = 0; i < kBandChannels; ++i)
        if (band[i].channel == channel)
            return band[i].label;
    return "";
}
