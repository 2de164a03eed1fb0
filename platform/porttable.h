// The port table: which device stands behind COMn.
//
// Defaults: the serial devices found, /dev/ttyS* (those backed by hardware),
// then /dev/ttyUSB*, then /dev/ttyACM*, each group in numeric order, get
// COM1, COM2, ... An explicit mapping wins: the environment variable
// KV520_COMn=/dev/... first, then the "Ports" group of the settings file
// (COMn=/dev/...). A device mapped explicitly is dropped from the automatic
// numbering so that it does not show twice, and the automatic numbering skips
// the numbers taken by explicit mappings. Serial devices of other names
// (ttyAMA*, rfcomm*, ...) follow ttyACM*.
#pragma once

#include <map>
#include <string>
#include <vector>

struct PortEntry {
    int number;               // n of COMn
    std::string device;       // /dev/...: what COMn opens (the binding itself when absent)
    std::string link = {};    // the adapter's by-id link, "" when it has none
    std::string product = {}; // the USB product name, "" when unknown
    bool bound = false;       // the number is bound to the adapter's by-id link
    bool present = true;      // the device is there
};

// The current table, ordered by COM number. Read afresh on every call.
std::vector<PortEntry> PortTable(void);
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
// The folder of the adapters' by-id links (/dev/serial/by-id).
std::string SerialByIdDir(void);
// Tests: replaces the devices found with this list (not copied; it must
// outlive its use). Null returns to the system's list.
void PortTableSetFoundDevices(const std::vector<std::string> *devices);
