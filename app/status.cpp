// The status line at the foot of the main panel: the port, its device and
// adapter, the line settings, the unit once identified, and what to do while
// there is none. A timer watches the open port, so that an adapter pulled
// out shows at once, and looks for the port's device while no unit is
// connected, so that plugging it in shows too.
#include "app/siteregister.h"
#include "app/unit.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstdio>
#include <cstring>
#include <string>

bool unitIdentified = false;

namespace {
const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char kLineSettings[] = "115200 8N1";
const char kDot[] = " \xC2\xB7 ";
const char kTitle[] = "KV520 Configurator";
// By-id names can be long; the status line keeps their ends.
const size_t kLinkShown = 64;

// The watched port went away while open; cleared once its device has been
// gone and is back (a hung-up line can leave its device behind), or the
// port opened again.
bool unplugged = false;
bool goneSeen = false;
// Ticks of the watch timer while no unit is connected.
int idleTicks = 0;

std::string BaseName(const std::string &path) {
    return path.substr(path.find_last_of('/') + 1);
}

std::string Shortened(const std::string &name) {
    if (name.size() <= kLinkShown)
        return name;
    size_t half = (kLinkShown - 1) / 2;
    return name.substr(0, half) + "\xE2\x80\xA6" + name.substr(name.size() - half);
}

std::string ComName(void) {
    return "COM" + std::to_string(comMgr.comPort);
}

// Receivers' texts carry the band digit at position 6 ('0' = 900 MHz),
// transmitters' at position 0 ('1' = 900 MHz), as identification reads them.
const char *BandText(void) {
    const char *fw = comMgr.firmwareInfo;
    bool band900 = comMgr.isReceiver ? strlen(fw) >= 7 && fw[6] == '0' : fw[0] == '1';
    return band900 ? "900 MHz band" : "868 MHz band";
}

std::string PortLine(bool known, const SerialPortDetails &d) {
    std::string line = ComName();
    if (!known)
        return line + kDot + "no serial device" + kDot + kLineSettings;
    if (!d.present)
        return line + kDot + "adapter " + Shortened(BaseName(d.link)) + " not plugged in" + kDot +
               kLineSettings;
    line += " " + d.device;
    if (!d.link.empty())
        line += kDot + Shortened(BaseName(d.link));
    else if (!d.product.empty())
        line += kDot + d.product;
    if (d.kept)
        line += " (number kept)";
    line += std::string(kDot) + kLineSettings;
    if (d.problem == kRS232PermissionDenied)
        line += std::string(kDot) + "no permission: see Settings";
    else if (d.problem == kRS232PortBusy)
        line += std::string(kDot) + "in use by another program: see Settings";
    return line;
}

std::string UnitLine(bool known, const SerialPortDetails &d) {
    const std::string com = ComName();
    if (comMgr.linkReady && unitIdentified)
        return std::string(comMgr.isReceiver ? "Receiver" : "Transmitter") + kDot + "firmware " +
               comMgr.firmwareInfo + kDot + BandText();
    if (unplugged)
        return com + " was unplugged: plug the adapter in again, then press Read";
    if (!known)
        return "Not connected: no serial device on " + com +
               ". Plug in the adapter, or choose a port in Settings";
    if (!d.present)
        return "Not connected: the adapter kept as " + com +
               " is not plugged in. Plug it in, then press Read";
    return "Not connected: press Read to look for a unit on " + com;
}
} // namespace

void ShowLinkStatus(void) {
    int values = 0;
    RegQueryInfoOnKey(REGKEY_HKLM, kSerialCommKey, nullptr, &values, nullptr, nullptr, nullptr);
    SerialPortDetails d;
    bool known = GetSerialPortDetails(comMgr.comPort, &d);
    if (unplugged && !(known && d.present)) {
        goneSeen = true;
    } else if (unplugged && (goneSeen || comMgr.linkReady)) {
        unplugged = false;
        SetPanelAttribute(mainPanel, ATTR_TITLE, kTitle);
    }
    std::string unit = UnitLine(known, d), site = SiteRegisterStatus();
    if (!site.empty())
        unit += " · " + site;
    SetCtrlVal(mainPanel, MAIN_STATUS, unit.c_str());
    SetCtrlVal(mainPanel, MAIN_PORT, PortLine(known, d).c_str());
}

KV520_CB(LinkWatch) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    // An exchange reports a lost device itself; before start-up has shown
    // the main panel there is nothing to watch.
    if (event != EVENT_TIMER_TICK || unitBusy || intro != 0)
        return 0;
    if (comMgr.linkReady) {
        idleTicks = 0;
        if (!ComDeviceGone(comMgr.comPort))
            return 0;
        unplugged = true;
        goneSeen = false;
        // Dropped quietly: the status line and the title say it, and the
        // next Read opens the port afresh.
        CloseCom(comMgr.comPort);
        std::string title = std::string(kTitle) + " - [" + ComName() + " unplugged]";
        SetPanelAttribute(mainPanel, ATTR_TITLE, title.c_str());
        DisableFind(1);
        return 0;
    }
    if (++idleTicks % 2 == 0)
        ShowLinkStatus();
    return 0;
}
