// The settings dialog's port list while the dialog is open: it follows
// adapters plugged in and pulled out (the device watch tells it), keeps the
// selection on the port the user chose, explains the selected port (its
// adapter, a kept number, what keeps the user from opening it), and keeps or
// releases a USB adapter's number when OK applies the settings. Who holds a
// port is looked up when the list is filled: when the dialog opens and when
// the list changes.
#include "app/dialogs.h"

#include "app/notify.h"
#include "app/unit.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {
const char kPortsKey[] = "SOFTWARE\\Torva\\KV520\\Ports";
const int kLabelSize = 520;

// The port the user chose: the selection returns to it whenever it is in
// the list, also after it was gone for a while.
int wantedPort = 0;
bool listOpen = false;
// Who held the listed devices when the list was last filled.
PortHolderScan holders;

// Keep number and Release wait for OK, like every other setting of the
// dialog: by port, keep (true) or release, and the adapter's by-id link.
struct PendingBinding {
    bool keep;
    std::string link;
    bool bySocket; // the link names a socket, not an adapter
};
std::map<int, PendingBinding> pendingBindings;

const PendingBinding *PendingFor(int port) {
    auto it = pendingBindings.find(port);
    return it == pendingBindings.end() ? nullptr : &it->second;
}

int SelectedPort(void) {
    int count = 0;
    if (GetNumListItems(settingsPanel, SETTINGS_COM_PORT, &count) < 0 || count == 0)
        return 0;
    int port = 0;
    if (GetCtrlVal(settingsPanel, SETTINGS_COM_PORT, &port) < 0)
        return 0;
    return port;
}

std::vector<PortItem> RingItems(void) {
    std::vector<PortItem> items;
    int count = 0;
    GetNumListItems(settingsPanel, SETTINGS_COM_PORT, &count);
    for (int index = 0; index < count; ++index) {
        char label[kLabelSize] = "";
        int value = 0;
        GetLabelFromIndex(settingsPanel, SETTINGS_COM_PORT, index, label);
        GetValueFromIndex(settingsPanel, SETTINGS_COM_PORT, index, &value);
        items.push_back({label, value});
    }
    return items;
}

bool SameItems(const std::vector<PortItem> &a, const std::vector<PortItem> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].label != b[i].label || a[i].value != b[i].value)
            return false;
    return true;
}

std::string BaseName(const std::string &path) {
    return path.substr(path.find_last_of('/') + 1);
}

std::string HolderWords(const PortHolder &h) {
    return (h.name.empty() ? std::string("another program") : h.name) + ", process " +
           std::to_string(h.pid);
}

const PortHolder *HolderOf(const std::string &device) {
    auto it = holders.holders.find(device);
    return it == holders.holders.end() ? nullptr : &it->second;
}

std::string PortNote(int port, const PortEntry &e) {
    const std::string com = "COM" + std::to_string(port);
    const std::string adapter = BaseName(e.link);
    std::string note;
    const PendingBinding *pending = PendingFor(port);
    if (pending && pending->keep)
        note = com +
               (e.bySocket ? " will be kept for the socket " : " will be kept for the adapter ") +
               adapter + (e.bySocket ? "" : " in whatever socket it is plugged") +
               ", once you press OK.";
    else if (pending)
        note = com +
               (e.bySocket ? " will no longer be kept for the socket "
                           : " will no longer be kept for the adapter ") +
               adapter + ", once you press OK.";
    else if (e.bound && !e.present)
        note = com + " is kept for the adapter " + adapter +
               ", which is not plugged in. Plug it in, or release the number.";
    else if (e.bound && e.bySocket)
        note = com + " is kept for the socket " + adapter +
               ": it follows the socket, not the adapter, since adapters of this kind have no "
               "serial number to tell them apart.";
    else if (e.bound)
        note = com + " is kept for the adapter " + adapter + " in whatever socket it is plugged.";
    else if (e.bySocket)
        note = (e.product.empty() ? std::string("USB adapter") : e.product) + " in the socket " +
               adapter + ". Keep number makes it " + com +
               " for this socket: such a number follows the socket, not the adapter, since "
               "adapters of this kind have no serial number to tell them apart.";
    else if (!e.link.empty())
        note = "USB adapter " + adapter + ". Keep number makes it " + com + " in any socket.";
    else if (!e.product.empty())
        note = e.product + ".";
    std::string fix;
    if (e.present && !e.accessible)
        fix = RS232PermissionText(e.device, nullptr);
    else if (const PortHolder *h = e.present ? HolderOf(e.device) : nullptr)
        fix = e.device + " is in use by " + HolderWords(*h) +
              ". Close the program that holds it and try again.";
    if (!fix.empty())
        note += (note.empty() ? "" : "\n") + fix;
    return note;
}

// Explains the selected port, from the port table, and offers Keep or
// Release as they apply to it.
void ShowPortNote(void) {
    int port = SelectedPort();
    PortEntry e{};
    bool known = port > 0 && FindPortEntry(port, &e);
    SetCtrlVal(settingsPanel, SETTINGS_PORT_NOTE, known ? PortNote(port, e).c_str() : "");
    // Each button also takes back the other's press that OK has not applied.
    const PendingBinding *pending = known ? PendingFor(port) : nullptr;
    const bool keepOffered = pending ? !pending->keep : e.present && !e.link.empty() && !e.bound;
    const bool releaseOffered = pending ? pending->keep : e.bound;
    SetCtrlAttribute(settingsPanel, SETTINGS_KEEP_PORT, ATTR_DIMMED, !(known && keepOffered));
    SetCtrlAttribute(settingsPanel, SETTINGS_RELEASE_PORT, ATTR_DIMMED, !(known && releaseOffered));
}

} // namespace

// Looks at who holds the devices the table lists.
void ScanHolders(void) {
    std::vector<std::string> devices;
    for (const PortEntry &e : CurrentPortTable())
        if (e.present)
            devices.push_back(e.device);
    holders = ScanPortHolders(devices);
}

namespace {
std::vector<PortItem> Labelled(const std::vector<PortItem> &items) {
    std::vector<PortItem> out;
    for (const PortItem &item : items)
        out.push_back({PortListLabel(item), item.value});
    return out;
}

// Takes a new look at the port list; the ring is refilled only when the
// list changed, so that an open drop-down is left alone.
void RefreshPortList(void) {
    std::vector<PortItem> items;
    bool asked = false;
    ReadSerialPorts(&items, &asked);
    ScanHolders();
    items = Labelled(items);
    if (asked && !SameItems(items, RingItems())) {
        FillPortRing(items);
        SelectPortInRing(wantedPort);
    }
    ShowPortNote();
}

void SettingsNotice(const std::string &text) {
    MyMessageBox("Settings", text.c_str(), true, LOG_ERR);
}
} // namespace

std::string PortListLabel(const PortItem &item) {
    PortEntry e{};
    if (!FindPortEntry(item.value, &e) ||
        item.label != "COM" + std::to_string(e.number) + " " + e.device)
        return item.label;
    std::string label = "COM" + std::to_string(e.number) + " ";
    if (!e.present)
        return label + BaseName(e.link) + " (not plugged in, " + PortKeptWords(e) + ")";
    label += e.device;
    std::string about = e.product;
    if (e.bySocket && !e.link.empty())
        about += (about.empty() ? "" : ", ") + std::string("socket ") + BaseName(e.link);
    else if (about.empty() && !e.link.empty())
        about = BaseName(e.link);
    std::vector<std::string> marks;
    if (e.bound)
        marks.push_back(PortKeptWords(e));
    if (!e.accessible)
        marks.push_back("no permission");
    else if (const PortHolder *h = HolderOf(e.device))
        marks.push_back("in use by " + HolderWords(*h));
    if (!about.empty())
        label += " (" + about + ")";
    for (const std::string &m : marks)
        label += " \xC2\xB7 " + m;
    return label;
}

void StartPortList(void) {
    pendingBindings.clear();
    wantedPort = SelectedPort();
    listOpen = true;
    ShowPortNote();
}

void StopPortList(void) {
    pendingBindings.clear(); // not applied by now: cancelled
    listOpen = false;
}

void PortPicked(void) {
    wantedPort = SelectedPort();
    ShowPortNote();
}

void PortListChanged(void) {
    if (listOpen)
        RefreshPortList();
}

KV520_CB(KeepPortCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    int port = SelectedPort();
    PortEntry d{};
    if (port <= 0 || !FindPortEntry(port, &d))
        return 0;
    const PendingBinding *pending = PendingFor(port);
    if (pending && !pending->keep)
        pendingBindings.erase(port);
    else if (!pending && !d.link.empty() && !d.bound)
        pendingBindings[port] = {true, d.link, d.bySocket};
    wantedPort = port;
    ShowPortNote();
    return 0;
}

KV520_CB(ReleasePortCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    int port = SelectedPort();
    PortEntry d{};
    if (port <= 0 || !FindPortEntry(port, &d))
        return 0;
    const PendingBinding *pending = PendingFor(port);
    if (pending && pending->keep) {
        pendingBindings.erase(port);
        ShowPortNote();
        return 0;
    }
    if (pending || !d.bound)
        return 0;
    const std::string com = "COM" + std::to_string(port);
    if (ReadSettingString(("Ports/" + com).c_str()).empty()) {
        MyMessageBox("Settings",
                     (com + " is bound by the environment variable KV520_" + com +
                      ", not by the settings file: it cannot be released here.")
                         .c_str(),
                     false, 0);
        return 0;
    }
    pendingBindings[port] = {false, d.link, d.bySocket};
    ShowPortNote();
    return 0;
}

void ApplyPortBindings(void) {
    const std::map<int, PendingBinding> bindings = pendingBindings;
    pendingBindings.clear();
    for (const auto &entry : bindings) {
        const std::string com = "COM" + std::to_string(entry.first);
        const std::string adapter = BaseName(entry.second.link);
        if (entry.second.keep) {
            if (RegWriteString(REGKEY_HKLM, kPortsKey, com.c_str(), entry.second.link.c_str()) < 0)
                SettingsNotice(com + " could not be kept for its adapter: the settings file " +
                               SettingsFilePath() + " could not be written.");
            else
                SendStat(
                    LOG_INFO,
                    (com +
                     (entry.second.bySocket ? " kept for the socket " : " kept for the adapter ") +
                     adapter)
                        .c_str(),
                    0, 0);
            continue;
        }
        const int error = RegDeleteValue(REGKEY_HKLM, kPortsKey, com.c_str());
        if (error < 0 && error != kRegValueNotFound && error != kRegKeyNotFound)
            SettingsNotice(com + " could not be released: the settings file " + SettingsFilePath() +
                           " could not be written.");
        else
            SendStat(LOG_INFO, (com + " released from the adapter " + adapter).c_str(), 0, 0);
    }
}
