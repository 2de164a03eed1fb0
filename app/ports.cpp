// The list of serial ports offered by the settings dialog, read afresh from
// the system's port table when the dialog opens and while it is open.
#include "app/dialogs.h"

#include "platform/cvi.h"
#include "ui_ids.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

int (*portQueryInfoOnKey)(int, const char *, int *, int *, int *, int *, int *) = RegQueryInfoOnKey;
int (*portEnumerateValue)(int, const char *, int, char *, int *, unsigned char *, int *,
                          int *) = RegEnumerateValue;

namespace {
const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const int kNameSize = 260;
const int kDataSize = 512;
const int kTagWindow = 50;   // "COM" must occur within this many characters
const int kNumberStart = 3;  // the number follows the three letters of "COM"
const int kNumberWidth = 10; // characters of the number that count

// The number of a port name such as "COM12 /dev/ttyUSB0": at most ten
// characters from position 3, read as a decimal number and truncated. No
// number, or one no port can have, gives 0.
int PortNumber(const char *data, size_t length) {
    char text[kNumberWidth + 1] = "";
    if (length > static_cast<size_t>(kNumberStart)) {
        size_t take = length - kNumberStart;
        if (take > static_cast<size_t>(kNumberWidth))
            take = kNumberWidth;
        memcpy(text, data + kNumberStart, take);
        text[take] = '\0';
    }
    double value = strtod(text, nullptr);
    if (!std::isfinite(value) || value <= INT_MIN || value >= INT_MAX)
        return 0;
    return static_cast<int>(value);
}
} // namespace

int ReadSerialPorts(std::vector<PortItem> *items, bool *asked) {
    *asked = false;
    int values = 0;
    int error = portQueryInfoOnKey(REGKEY_HKLM, kSerialCommKey, nullptr, &values, nullptr, nullptr,
                                   nullptr);
    if (error < 0)
        return error;
    *asked = true;
    for (int index = 0; index < values; ++index) {
        char name[kNameSize] = "";
        unsigned char data[kDataSize + 1] = {0};
        int nameLen = kNameSize;
        int dataLen = kDataSize;
        int type = 0;
        error = portEnumerateValue(REGKEY_HKLM, kSerialCommKey, index, name, &nameLen, data,
                                   &dataLen, &type);
        if (error < 0)
            return error;
        if (type != REG_SZ)
            continue;
        // The data need not carry its NUL; the extra byte ends it in any case.
        const char *text = reinterpret_cast<const char *>(data);
        size_t length = strnlen(text, kDataSize);
        int window =
            length < static_cast<size_t>(kTagWindow) ? static_cast<int>(length) : kTagWindow;
        if (FindPattern(text, 0, window, "COM", 0, 0) < 0)
            continue;
        items->push_back({text, PortNumber(text, length)});
    }
    return 0;
}

void FillPortRing(const std::vector<PortItem> &items) {
    ClearListCtrl(settingsPanel, SETTINGS_COM_PORT);
    for (const PortItem &item : items)
        InsertListItem(settingsPanel, SETTINGS_COM_PORT, -1, item.label.c_str(), item.value);
}

int DetectSerialPorts(void) {
    std::vector<PortItem> items;
    bool asked = false;
    int error = ReadSerialPorts(&items, &asked);
    // Unasked, the ring keeps its entries; a failed step keeps those read.
    if (asked) {
        std::vector<PortItem> labelled;
        for (const PortItem &item : items)
            labelled.push_back({PortListLabel(item), item.value});
        FillPortRing(labelled);
    }
    return error;
}

KV520_CB(AvailableCom) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_COMMIT)
        PortPicked();
    return 0;
}
