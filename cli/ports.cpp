// ports: the port table as the configurator numbers it, with what is known
// of each device.
#include "cli/kv520ctl.h"

#include "platform/porttable.h"
#include "platform/rs232.h"

#include <QSerialPortInfo>

#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>

namespace {
const char kById[] = "/dev/serial/by-id";

// /dev/serial/by-id names by the device they point to (st_rdev).
std::map<dev_t, std::string> ByIdNames(void) {
    std::map<dev_t, std::string> names;
    // A missing or unreadable directory gives an empty map, so every port's by-id column is then
    // blank.
    DIR *dir = opendir(kById);
    if (!dir)
        return names;
    while (struct dirent *e = readdir(dir)) {
        // Skips ".", ".." and any hidden entries.
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string(kById) + "/" + e->d_name;
        struct stat st;
        // stat follows the link, so st_rdev is the device number of the node it points to. If two
        // links reach the same device, the one read last wins.
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            names[st.st_rdev] = path;
    }
    closedir(dir);
    return names;
}

// Empty cells in the tab-separated table are shown as "-".
std::string Or(const std::string &text) {
    return text.empty() ? "-" : text;
}

std::string JsonOrNull(const std::string &text) {
    return text.empty() ? "null" : JsonString(text);
}

// Gives four lowercase hex digits, so 0x1a2b becomes "1a2b". It returns an empty string when the
// device reports no such identifier.
std::string Hex4(bool has, quint16 id) {
    if (!has)
        return "";
    char text[8];
    snprintf(text, sizeof text, "%04x", id);
    return text;
}

// "free", "busy" or why the port cannot be used; tried by opening it as the
// configurator would, and closing it again.
std::string PortState(int number) {
    // A zero result means the port opened, so it is closed straight away to leave it as it was.
    // Any other result is mapped below to a short state word.
    int r = OpenComConfig(number, "", 115200, 0, 8, 1, 512, 512);
    if (r == 0) {
        CloseCom(number);
        return "free";
    }
    switch (r) {
    case kRS232PortBusy:
        return "busy";
    case kRS232PermissionDenied:
        return "no-access";
    case kRS232NoSuchDevice:
        return "missing";
    case kRS232NotSerialDevice:
        return "not-serial";
    default:
        return "error";
    }
}
} // namespace

int CmdPorts(Args &a) {
    bool json = false;
    // "--json" is the only option; any other word ends the command with a usage error.
    for (; a.More(); ++a.next) {
        if (a.words[a.next] == "--json")
            json = true;
        else
            return UsageError("ports", "Unknown option \"" + a.words[a.next] + "\".");
    }
    // Devices are joined in two ways: to by-id names by device number, and to Qt's port
    // information by device path.
    std::map<dev_t, std::string> byId = ByIdNames();
    std::map<std::string, QSerialPortInfo> infos;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        infos[info.systemLocation().toStdString()] = info;
    std::string out =
        json ? "{\"ports\": [" : "port\tdevice\tby-id\tvendor\tproduct\tserial\tstate\n";
    bool first = true;
    for (const PortEntry &e : PortTable()) {
        std::string id, vendor, product, serial;
        struct stat st;
        // If the device node cannot be stat'ed or has no by-id link, id stays empty.
        if (stat(e.device.c_str(), &st) == 0 && byId.count(st.st_rdev))
            id = byId[st.st_rdev];
        auto it = infos.find(e.device);
        if (it != infos.end()) {
            const QSerialPortInfo &info = it->second;
            std::string vid = Hex4(info.hasVendorIdentifier(), info.vendorIdentifier());
            std::string pid = Hex4(info.hasProductIdentifier(), info.productIdentifier());
            std::string maker = info.manufacturer().toStdString();
            std::string name = info.description().toStdString();
            // Combines the hex id and the name when both are present ("1a2b Acme"). It keeps
            // whichever one exists otherwise, and stays empty when neither does, which is printed
            // as "-" or null.
            vendor = vid.empty() ? maker : maker.empty() ? vid : vid + " " + maker;
            product = pid.empty() ? name : name.empty() ? pid : pid + " " + name;
            serial = info.serialNumber().toStdString();
        }
        // The state is probed for every table entry, including entries that have no device
        // information.
        const std::string com = "COM" + std::to_string(e.number), state = PortState(e.number);
        if (json) {
            out += std::string(first ? "" : ", ") + "{\"port\": " + JsonString(com) +
                   ", \"device\": " + JsonString(e.device) + ", \"by_id\": " + JsonOrNull(id) +
                   ", \"vendor\": " + JsonOrNull(vendor) + ", \"product\": " + JsonOrNull(product) +
                   ", \"serial\": " + JsonOrNull(serial) + ", \"state\": " + JsonString(state) +
                   "}";
        } else {
            // A USB device's texts are the device's own: escaped for the terminal.
            out += com + "\t" + Printable(e.device) + "\t" + Printable(Or(id)) + "\t" +
                   Printable(Or(vendor)) + "\t" + Printable(Or(product)) + "\t" +
                   Printable(Or(serial)) + "\t" + state + "\n";
        }
        // After the first entry, every JSON object is preceded by a comma separator.
        first = false;
    }
    if (json)
        out += "]}\n";
    PrintOut(out);
    return kExitOk;
}
