// The port and the identify exchange, through the configurator's own serial
// link, command frames and reply parsing.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"
#include "platform/porttable.h"
#include "platform/registry.h"
#include "platform/rs232.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {
const char kSettingsKey[] = "SOFTWARE\\Torva\\KV520";
const char kFindFailed[] = "Could not retrieve some or all of the parameters.";
// The configurator's port when its settings hold none.
const int kDefaultPort = 1;

// A device path is known by the COM number the port table gives it; one
// that has none is bound, for this run only, to the first number the table
// leaves free: the same binding KV520_COMn gives.
int BindDevice(const std::string &path) {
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
    return free;
}

int SavedPort(void) {
    unsigned int value = kDefaultPort;
    if (RegReadULong(REGKEY_HKLM, kSettingsKey, "COM", &value, 0) < 0 || value < 1 || value > 255)
        return kDefaultPort;
    return static_cast<int>(value);
}
} // namespace

int SelectPort(const std::string &port) {
    if (port.empty()) {
        comMgr.comPort = SavedPort();
        return 0;
    }
    if (port[0] == '/') {
        comMgr.comPort = BindDevice(port);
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

std::string PortLabel(void) {
    std::string device = PortDevice(comMgr.comPort);
    std::string label = "COM" + std::to_string(comMgr.comPort);
    return device.empty() ? label : label + " (" + device + ")";
}

int OpenUnitPort(void) {
    // The serial layer has said why, in the configurator's words.
    return OpenTheComport(comMgr.comPort, 115200) == 0 ? 0 : kExitPort;
}

int IdentifyUnit(bool quiet) {
    SetQuietLink(quiet);
    bool ok = SendMsg(1, 0.0f) && GetMsg() && ParseIdentifyHead() && ParseIdentifyFields();
    SetQuietLink(false);
    if (!ok && !quiet)
        Say(kFindFailed);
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
