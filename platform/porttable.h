// The port table: which device stands behind COMn, and the facts about it.
//
// Defaults: the serial devices found, /dev/ttyS* (those backed by hardware),
// then /dev/ttyUSB*, then /dev/ttyACM*, each group in numeric order, get
// COM1, COM2, ... An explicit mapping wins: the environment variable
// KV520_COMn=/dev/... first, then the "Ports" group of the settings file
// (COMn=/dev/...). A device mapped explicitly is dropped from the automatic
// numbering so that it does not show twice, and the automatic numbering skips
// the numbers taken by explicit mappings. Serial devices of other names
// (ttyAMA*, rfcomm*, ...) follow ttyACM*.
//
// This module states facts only (device, by-id and by-path names, USB
// product, access, holders); the program turns them into words. While the
// device watch runs (portwatch.h) the table is kept and rebuilt only after
// the watch has seen a change; without it every call looks afresh.
#pragma once

#include <map>
#include <string>
#include <vector>

struct PortEntry {
    int number;               // n of COMn
    std::string device;       // /dev/...: what COMn opens (the binding itself when absent)
    std::string link = {};    // the adapter's name that a kept number uses, "" when none
    std::string product = {}; // the USB product name, "" when unknown
    bool bound = false;       // the number is bound to the adapter's link
    bool present = true;      // the device is there
    std::string byPath = {};  // the socket's by-path link, "" when none
    // link is the socket's by-path name: the adapter shares its by-id name
    // with another of its kind (no USB serial number) or has none.
    bool bySocket = false;
    bool accessible = true; // the user may open the device for reading and writing
};

// What a device reports of itself, where the system tells it.
struct PortDeviceInfo {
    std::string product;
    std::string serial; // USB serial number, "" when the adapter has none
};

// The table, ordered by COM number. Read afresh on every call.
std::vector<PortEntry> PortTable(void);
// The table the program works from: kept while the device watch runs and
// rebuilt only after it has seen a change; without a watch, PortTable().
const std::vector<PortEntry> &CurrentPortTable(void);
// COMn's entry of CurrentPortTable; false when the table has none.
bool FindPortEntry(int number, PortEntry *entry);
// Device of COMn, or "" when unmapped.
std::string PortDevice(int number);

// Serial devices present, as QSerialPortInfo finds them (unordered).
std::vector<std::string> FoundSerialDevices(void);
// Explicit mappings, COM number -> device: KV520_COMn first, then the
// settings file's "Ports" group.
std::map<int, std::string> ExplicitPortMappings(void);
// The table from the devices found and the explicit mappings. Found devices
// are ordered ttyS*, ttyUSB*, ttyACM*, then any other name, each group by the
// number its name ends in; they take the lowest numbers that no explicit
// mapping uses.
std::vector<PortEntry> BuildPortTable(const std::vector<std::string> &found,
                                      const std::map<int, std::string> &mapped);
// The device folder (/dev, or KV520_DEV_DIR) and its adapters' link folders.
std::string SerialDevDir(void);
std::string SerialByIdDir(void);
std::string SerialByPathDir(void);
// True for the names of serial devices (ttyS3, ttyUSB0, ttyACM1, ttyAMA0).
bool IsSerialDeviceName(const std::string &name);

// The device watch tells the table what changed; the next CurrentPortTable
// looks again at that part only. Watched on: the table is kept between
// changes.
void PortTableDevicesChanged(void);
void PortTableSettingsChanged(void);
void PortTableSetWatched(bool on);

// Who holds a device open, from /proc, on demand. Only readlink() on other
// processes' descriptors (never stat(), which can hang on a stalled mount),
// names read without waiting, and a bound on the time the scan takes.
struct PortHolder {
    int pid = 0;
    std::string name; // the process's command name, "" when unreadable
};
struct PortHolderScan {
    std::map<std::string, PortHolder> holders; // by device, as asked
    // System services known to take serial ports that are running
    // ("ModemManager", "brltty"); their names are readable to every user
    // even where their open files are not.
    std::vector<std::string> services;
    bool complete = true; // false when the time bound cut the scan short
};
PortHolderScan ScanPortHolders(const std::vector<std::string> &devices);

// How often the table's sources were read, for tests and benchmarks.
struct PortLookCounts {
    long listings = 0;      // serial devices listed
    long settingsReads = 0; // settings file read for its "Ports" group
    long holderScans = 0;   // /proc scanned for holders
};
PortLookCounts PortTableLookCounts(void);

// Tests: replaces the devices found with this list (not copied; it must
// outlive its use). Null returns to the system's list.
void PortTableSetFoundDevices(const std::vector<std::string> *devices);
// Tests: what devices report of themselves (not copied). Null: the system's.
void PortTableSetDeviceInfo(const std::map<std::string, PortDeviceInfo> *info);
