// The settings dialog's port list while the dialog is open: it follows
// adapters plugged in and pulled out, keeps the selection on the port the
// user chose, explains the selected port (its adapter, a kept number, what
// keeps the user from opening it), and keeps or releases a USB adapter's
// number when OK applies the settings.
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

// Keep number and Release wait for OK, like every other setting of the
// dialog: by port, keep (true) or release, and the adapter's by-id link.
struct PendingBinding {
    bool keep;
    std::string link;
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

std::string PortNote(int port, const SerialPortDetails &d) {
    const std::string com = "COM" + std::to_string(port);
    const std::string adapter = BaseName(d.link);
    std::string note;
    const PendingBinding *pending = PendingFor(port);
    if (pending && pending->keep)
        note = com + " will be kept for the adapter " + adapter +
               " in whatever socket it is plugged, once you press OK.";
    else if (pending)
        note = com + " will no longer be kept for the adapter " + adapter + ", once you press OK.";
    else if (d.kept && !d.present)
        note = com + " is kept for the adapter " + adapter +
               ", which is not plugged in. Plug it in, or release the number.";
    else if (d.kept)
        note = com + " is kept for the adapter " + adapter + " in whatever socket it is plugged.";
    else if (!d.link.empty())
        note = "USB adapter " + adapter + ". Keep number makes it " + com + " in any socket.";
    else if (!d.product.empty())
        note = d.product + ".";
    if (d.problem != 0)
        note += (note.empty() ? "" : "\n") + d.fix;
    return note;
}

// Explains the selected port, from the last look at the port list, and
// offers Keep or Release as they apply to it.
void ShowPortNote(void) {
    int port = SelectedPort();
    SerialPortDetails d;
    bool known = port > 0 && GetSerialPortDetails(port, &d);
    SetCtrlVal(settingsPanel, SETTINGS_PORT_NOTE, known ? PortNote(port, d).c_str() : "");
    // Each button also takes back the other's press that OK has not applied.
    const PendingBinding *pending = known ? PendingFor(port) : nullptr;
    const bool keepOffered = pending ? !pending->keep : d.present && !d.link.empty() && !d.kept;
    const bool releaseOffered = pending ? pending->keep : d.kept;
    SetCtrlAttribute(settingsPanel, SETTINGS_KEEP_PORT, ATTR_DIMMED, !(known && keepOffered));
    SetCtrlAttribute(settingsPanel, SETTINGS_RELEASE_PORT, ATTR_DIMMED, !(known && releaseOffered));
}

// Takes a new look at the port list; the ring is refilled only when the
// list changed, so that an open drop-down is left alone.
void RefreshPortList(void) {
    std::vector<PortItem> items;
    bool asked = false;
    ReadSerialPorts(&items, &asked);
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

void StartPortList(void) {
    pendingBindings.clear();
    wantedPort = SelectedPort();
    listOpen = true;
    ShowPortNote();
    SetCtrlAttribute(settingsPanel, SETTINGS_PORT_TIMER, ATTR_ENABLED, 1);
}

void StopPortList(void) {
    pendingBindings.clear(); // not applied by now: cancelled
    listOpen = false;
    SetCtrlAttribute(settingsPanel, SETTINGS_PORT_TIMER, ATTR_ENABLED, 0);
}

void PortPicked(void) {
    wantedPort = SelectedPort();
    ShowPortNote();
}

KV520_CB(PortListWatch) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_TIMER_TICK && listOpen)
        RefreshPortList();
    return 0;
}

KV520_CB(KeepPortCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    int port = SelectedPort();
    SerialPortDetails d;
    if (port <= 0 || !GetSerialPortDetails(port, &d))
        return 0;
    const PendingBinding *pending = PendingFor(port);
    if (pending && !pending->keep)
        pendingBindings.erase(port);
    else if (!pending && !d.link.empty() && !d.kept)
        pendingBindings[port] = {true, d.link};
    wantedPort = port;
    ShowPortNote();
    return 0;
}

KV520_CB(ReleasePortCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    int port = SelectedPort();
    SerialPortDetails d;
    if (port <= 0 || !GetSerialPortDetails(port, &d))
        return 0;
    const PendingBinding *pending = PendingFor(port);
    if (pending && pending->keep) {
        pendingBindings.erase(port);
        ShowPortNote();
        return 0;
    }
    if (pending || !d.kept)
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
    pendingBindings[port] = {false, d.link};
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
                SendStat(LOG_INFO, (com + " kept for the adapter " + adapter).c_str(), 0, 0);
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
