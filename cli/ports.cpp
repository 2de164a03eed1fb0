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
    DIR *dir = opendir(kById);
    if (!dir)
        return names;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string(kById) + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            names[st.st_rdev] = path;
    }
    closedir(dir);
    return names;
}

std::string Or(const std::string &text) {
    return text.empty() ? "-" : text;
}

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
    if (a.More())
        return UsageError("ports", "Unknown option \"" + a.words[a.next] + "\".");
    std::map<dev_t, std::string> byId = ByIdNames();
    std::map<std::string, QSerialPortInfo> infos;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        infos[info.systemLocation().toStdString()] = info;
    printf("port\tdevice\tby-id\tvendor\tproduct\tserial\tstate\n");
    for (const PortEntry &e : PortTable()) {
        std::string id, vendor, product, serial;
        struct stat st;
        if (stat(e.device.c_str(), &st) == 0 && byId.count(st.st_rdev))
            id = byId[st.st_rdev];
        auto it = infos.find(e.device);
        if (it != infos.end()) {
            const QSerialPortInfo &info = it->second;
            std::string vid = Hex4(info.hasVendorIdentifier(), info.vendorIdentifier());
            std::string pid = Hex4(info.hasProductIdentifier(), info.productIdentifier());
            std::string maker = info.manufacturer().toStdString();
            std::string name = info.description().toStdString();
            vendor = vid.empty() ? maker : maker.empty() ? vid : vid + " " + maker;
            product = pid.empty() ? name : name.empty() ? pid : pid + " " + name;
            serial = info.serialNumber().toStdString();
        }
        printf("COM%d\t%s\t%s\t%s\t%s\t%s\t%s\n", e.number, e.device.c_str(), Or(id).c_str(),
               Or(vendor).c_str(), Or(product).c_str(), Or(serial).c_str(),
               PortState(e.number).c_str());
    }
    return kExitOk;
}
