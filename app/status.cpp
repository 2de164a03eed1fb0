// The status bar at the foot of the main panel, and the one module that
// writes it. Line 1 says the most urgent thing: a quit waiting for an
// exchange, then a problem with the port (unplugged, no permission, in use
// after an open failed), then the unit once identified, or what to do; the
// site register's state follows it. Line 2 states the port's facts: its
// device, adapter and line settings.
//
// Nothing here looks on a timer: the device watch tells of devices and
// settings changing, the serial layer of the open port's loss.
#include "app/dialogs.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "platform/cvi.h"
#include "platform/porttable.h"
#include "platform/portwatch.h"
#include "ui_ids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>

namespace {
const char kLineSettings[] = "115200 8N1";
const char kDot[] = " \xC2\xB7 ";
const char kTitle[] = "KV520 Configurator";
// A name shortened to fit keeps at least this many bytes of each end.
const size_t kShortestEnd = 4;
const char kEllipsis[] = "\xE2\x80\xA6";

bool unitIdentified = false;
bool quitPending = false;
// The open port went away; cleared once its device has been gone and is back
// (a hung-up line can leave its device behind), or the port opened again.
bool unplugged = false;
bool goneSeen = false;

std::string BaseName(const std::string &path) {
    return path.substr(path.find_last_of('/') + 1);
}

bool Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The name with its middle left out, so that at most `keep` bytes of it show
// (whole characters only).
std::string Shortened(const std::string &name, size_t keep) {
    if (name.size() <= keep)
        return name;
    size_t head = keep / 2, tail = name.size() - (keep - head);
    while (head > 0 && Continuation(name[head]))
        --head;
    while (tail < name.size() && Continuation(name[tail]))
        ++tail;
    return name.substr(0, head) + kEllipsis + name.substr(tail);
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

// The group whose members may use the device, "" when none but root.
std::string DeviceGroup(const std::string &device) {
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || st.st_gid == 0)
        return "";
    const struct group *gr = getgrgid(st.st_gid);
    return gr && gr->gr_name ? gr->gr_name : "";
}

// Line 2, with the device and adapter names cut to `keep` bytes each.
std::string PortLine(bool known, const PortEntry &e, size_t keep) {
    std::string line = ComName();
    if (!known)
        return line + kDot + "no serial device" + kDot + kLineSettings;
    if (!e.present)
        return line + kDot + "adapter " + Shortened(BaseName(e.link), keep) + " not plugged in" +
               kDot + kLineSettings;
    line += " " + Shortened(e.device, keep);
    if (!e.product.empty())
        line += kDot + e.product;
    if (!e.link.empty())
        line += kDot + Shortened(BaseName(e.link), keep);
    if (e.bound)
        line += kDot + PortKeptWords(e);
    return line + kDot + kLineSettings;
}

// Line 1 for a port another program holds: who, as far as can be seen, and
// what frees it.
std::string BusyLine(const PortEntry &e) {
    const std::string com = ComName();
    PortHolderScan scan = ScanPortHolders({e.device});
    auto it = scan.holders.find(e.device);
    if (it != scan.holders.end())
        return com + " is in use by " +
               (it->second.name.empty() ? std::string("another program") : it->second.name) +
               " (process " + std::to_string(it->second.pid) + "): close it, then press Read";
    std::string services = PortServicesWords(scan.services);
    if (!services.empty())
        return com + " is in use, likely by " + services;
    return com + " is in use by another program (sudo fuser -v " + e.device +
           " names it): close it, then press Read";
}

std::string NoPermissionLine(const PortEntry &e) {
    const std::string group = DeviceGroup(e.device);
    if (group.empty())
        return "No permission to open " + ComName() + " (" + e.device +
               "): only the administrator may use it";
    return "No permission to open " + ComName() + ": add yourself to the " + group +
           " group (sudo usermod -aG " + group + " $USER) and log in again";
}

std::string UnitLine(bool known, const PortEntry &e) {
    const std::string com = ComName();
    if (quitPending)
        return "Quitting when the exchange ends";
    if (unplugged)
        return com + " was unplugged: plug the adapter in again, then press Read";
    const int openError = ComOpenError(comMgr.comPort);
    if (known && e.present && (!e.accessible || openError == kRS232PermissionDenied))
        return NoPermissionLine(e);
    if (known && e.present && openError == kRS232PortBusy)
        return BusyLine(e);
    if (comMgr.linkReady && unitIdentified)
        return std::string(comMgr.isReceiver ? "Receiver" : "Transmitter") + kDot + "firmware " +
               comMgr.firmwareInfo + kDot + BandText();
    if (!known)
        return "Not connected: no serial device on " + com +
               ". Plug in the adapter, or choose a port in Settings";
    if (!e.present)
        return "Not connected: the adapter kept as " + com +
               " is not plugged in. Plug it in, then press Read";
    return "Not connected: press Read to look for a unit on " + com;
}

void SetTitle(void) {
    std::string title = kTitle;
    if (unplugged)
        title += " - [" + ComName() + " unplugged]";
    else if (comMgr.linkReady && unitIdentified)
        title += comMgr.isReceiver ? " - [Receiver]" : " - [Transmitter]";
    SetPanelAttribute(mainPanel, ATTR_TITLE, title.c_str());
}

// Line 2 as it fits: long device and adapter names lose their middles; the
// whole line is the tooltip and the accessible description.
void ShowPortLine(bool known, const PortEntry &e) {
    const std::string full = PortLine(known, e, std::string::npos);
    // The line may span the panel, with the margin it keeps on the left on
    // the right too.
    int panelWidth = 0, left = 0, width = 0;
    GetPanelAttribute(mainPanel, ATTR_WIDTH, &panelWidth);
    GetCtrlAttribute(mainPanel, MAIN_PORT, ATTR_LEFT, &left);
    const int room = panelWidth - 2 * left;
    std::string shown = full;
    size_t keep = std::max(e.device.size(), e.link.size());
    while (GetCtrlTextWidth(mainPanel, MAIN_PORT, shown.c_str(), &width) == 0 && width > room &&
           keep > 2 * kShortestEnd) {
        keep -= 2;
        shown = PortLine(known, e, keep);
    }
    SetCtrlVal(mainPanel, MAIN_PORT, shown.c_str());
    SetCtrlAttribute(mainPanel, MAIN_PORT, ATTR_TOOLTIP_TEXT, full.c_str());
    SetCtrlAttribute(mainPanel, MAIN_PORT, ATTR_ACCESSIBLE_DESCRIPTION, full.c_str());
}

// The open port was lost while no exchange ran: dropped quietly, the status
// bar and the title say it, and the next Read opens the port afresh.
void PortLost(int port) {
    if (port != comMgr.comPort || unitBusy || mainPanel <= 0)
        return;
    unplugged = true;
    goneSeen = false;
    CloseCom(port);
    DisableFind(1);
    SetTitle();
}

// Devices or the settings file changed.
void PortsChanged(void) {
    if (mainPanel > 0)
        ShowLinkStatus();
    PortListChanged();
}
} // namespace

std::string PortKeptWords(const PortEntry &e) {
    return e.bySocket ? "number kept for this socket" : "number kept for this adapter";
}

std::string PortServicesWords(const std::vector<std::string> &services) {
    std::string words;
    for (const std::string &s : services) {
        if (!words.empty())
            words += "; or ";
        if (s == "ModemManager")
            words += "ModemManager (sudo systemctl stop ModemManager)";
        else if (s == "brltty")
            words += "brltty (sudo apt remove brltty, then plug the adapter in again)";
        else
            words += s;
    }
    return words;
}

void ShowLinkStatus(void) {
    PortEntry e{};
    bool known = FindPortEntry(comMgr.comPort, &e);
    if (unplugged && !(known && e.present)) {
        goneSeen = true;
    } else if (unplugged && (goneSeen || comMgr.linkReady)) {
        unplugged = false;
        SetTitle();
    }
    std::string unit = UnitLine(known, e);
    const std::string site = SiteRegisterStatus();
    if (!site.empty())
        unit += " \xC2\xB7 " + site;
    SetCtrlVal(mainPanel, MAIN_STATUS, unit.c_str());
    ShowPortLine(known, e);
}

void StatusSetUnit(bool identified) {
    unitIdentified = identified;
    ShowLinkStatus();
}

void StatusSetQuitPending(bool pending) {
    quitPending = pending;
    ShowLinkStatus();
}

void StatusSetPortProblem(int problem) {
    if (problem == kRS232DeviceVanished) {
        unplugged = true;
        goneSeen = false;
    } else if (problem == 0) {
        unplugged = false;
    }
    SetTitle();
    ShowLinkStatus();
}

void StartDeviceWatch(void) {
    ComSetLossHook(PortLost);
    PortWatchStart(PortsChanged);
}
