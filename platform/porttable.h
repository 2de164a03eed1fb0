// The port table: which device stands behind COMn.
//
// Defaults: the serial devices found, /dev/ttyS* (those backed by hardware),
// then /dev/ttyUSB*, then /dev/ttyACM*, each group in numeric order, get
// COM1, COM2, ... An explicit mapping wins: the environment variable
// KV520_COMn=/dev/... first, then the "Ports" group of the settings file
// (COMn=/dev/...). A device mapped explicitly is dropped from the automatic
// numbering so that it does not show twice.
#pragma once

#include <string>
#include <vector>

struct PortEntry {
    int number;         // n of COMn
    std::string device; // /dev/...
};

// The current table, ordered by COM number. Read afresh on every call.
std::vector<PortEntry> PortTable(void);
// Device of COMn, or "" when unmapped.
std::string PortDevice(int number);
