// Settings dialog, About box and the port list.
#pragma once

#include "app/kv520.h"
#include "platform/porttable.h"

#include <string>
#include <vector>

KV520_CB(SettingsCB);
KV520_CB(SettingsOkCB);
KV520_CB(Cancel);
KV520_CB(SettingsPanelCB); // panel callback: closing the window cancels

KV520_CB(AboutCB);
void DisplayAbout(void);
KV520_CB(OkAbout);
KV520_CB(AboutPanelCB); // panel callback: closing the window acts as OK
// The resource file the About panel is loaded from; tests may name another.
extern const char *aboutPanelFile;

int DetectSerialPorts(void);
KV520_CB(AvailableCom);
// One entry of the port list: its label and port number.
struct PortItem {
    std::string label;
    int value;
};
// Reads the system's port list as DetectSerialPorts does, into items. 0 or
// the registry's error; *asked is false when the list could not be asked
// for at all (items then stay empty).
int ReadSerialPorts(std::vector<PortItem> *items, bool *asked);
// Replaces the ring's entries with items.
void FillPortRing(const std::vector<PortItem> &items);
// Selects the port ring's entry whose value is the port; false when there is none.
bool SelectPortInRing(int port);

// The port list while the dialog is open: it follows plugging, keeps the
// selection on the port the user chose, and explains the selected port.
// Looks at who holds the listed devices (the dialog opens, the list changed).
void ScanHolders(void);
void StartPortList(void); // the dialog opens: comPort is the chosen port
void StopPortList(void);  // the dialog closes
void PortPicked(void);    // the user picked an entry
// The device watch saw a change: the list, while the dialog is open, follows.
void PortListChanged(void);
KV520_CB(KeepPortCB);    // asks to keep the number, once OK is pressed
KV520_CB(ReleasePortCB); // asks to release it, once OK is pressed
// OK: writes the numbers kept and released to the settings file and logs them.
void ApplyPortBindings(void);

// The words for a kept number ("number kept for this adapter") and for the
// system services that may hold a port, each with its fix.
std::string PortKeptWords(const PortEntry &e);
std::string PortServicesWords(const std::vector<std::string> &services);
// The ring's label for a port of the system's list: its device, the
// adapter's product (or its socket), and marks in words; the label as read
// when the port table does not know it.
std::string PortListLabel(const PortItem &item);

// Where DetectSerialPorts reads the port list: the registry helpers of the
// run-time layer. Tests may point these at a list of their own.
extern int (*portQueryInfoOnKey)(int rootKey, const char *subkeyName, int *subkeys, int *values,
                                 int *maxSubkeyLen, int *maxValueNameLen, int *maxValueLen);
extern int (*portEnumerateValue)(int rootKey, const char *subkeyName, int index, char *valueName,
                                 int *nameLen, unsigned char *data, int *dataLen, int *type);

// The site register's window (registerwin.cpp); its panel, 0 while closed.
int RegisterWindow(void);
KV520_CB(RegisterCB);
KV520_CB(RegisterFilterCB);
KV520_CB(RegisterSortCB);
KV520_CB(RegisterListCB);
KV520_CB(RegisterExportCB);
KV520_CB(RegisterCloseCB);
KV520_CB(RegisterPanelCB);
