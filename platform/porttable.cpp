#include "porttable.h"

#include "registry.h"

#include <QDir>
#include <QSerialPortInfo>
#include <QSettings>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

const std::vector<std::string> *foundOverride = nullptr;
const std::map<std::string, PortDeviceInfo> *infoOverride = nullptr;
// What the devices found by the last look report of themselves, by path.
std::map<std::string, PortDeviceInfo> foundInfo;
PortLookCounts counts;

// The kept table and what the watch has marked as changed since it was built.
bool watched = false;
bool devicesStale = true;
bool settingsStale = true;
std::vector<std::string> keptFound;
std::map<std::string, PortDeviceInfo> keptInfo;
std::map<int, std::string> keptMapped;
std::vector<PortEntry> keptTable;

// A holder scan gives up after this long: the answer is for a person who
// waits for it.
constexpr int kHolderScanBoundMs = 300;
// System services that open USB serial adapters by themselves.
const char *const kSerialServices[] = {"ModemManager", "brltty"};

std::string DevDir() {
    const char *dir = getenv("KV520_DEV_DIR");
    return dir && dir[0] ? dir : "/dev";
}

bool IsSerialName(const std::string &name) {
    // ttyS0, ttyUSB12, ...: a known prefix followed by digits only.
    static const char *const prefixes[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"};
    for (const char *prefix : prefixes) {
        size_t len = strlen(prefix);
        if (name.size() > len && name.compare(0, len, prefix) == 0 &&
            std::all_of(name.begin() + static_cast<long>(len), name.end(),
                        [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
            return true;
    }
    return false;
}

// The serial devices of a folder standing for /dev.
std::vector<std::string> DevDirDevices(const std::string &dir) {
    std::vector<std::string> found;
    QDir d(QString::fromLocal8Bit(dir.c_str()));
    for (const QString &name : d.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        std::string base = name.toStdString();
        if (IsSerialName(base))
            found.push_back(dir + "/" + base);
    }
    return found;
}

// Where a symbolic link points, as a clean absolute path; the path itself
// when it is no link. One level only: a by-id link names the device node.
std::string LinkTarget(const std::string &path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return path;
    target[n] = '\0';
    QString t = QString::fromLocal8Bit(target);
    if (!t.startsWith('/'))
        t = QString::fromLocal8Bit(path.substr(0, path.find_last_of('/') + 1).c_str()) + t;
    return QDir::cleanPath(t).toStdString();
}

bool IsUnder(const std::string &path, const std::string &dir) {
    return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// A binding to an adapter's link rather than to a device: it follows the
// adapter (by-id) or the socket (by-path).
bool IsAdapterLink(const std::string &path) {
    return IsUnder(path, SerialByIdDir()) || IsUnder(path, SerialByPathDir());
}

// The links of a folder, by the device they point at; where two point at one
// device, the first by name.
std::map<std::string, std::string> LinksOf(const std::string &dir) {
    std::map<std::string, std::string> links;
    QDir d(QString::fromLocal8Bit(dir.c_str()));
    for (const QString &name :
         d.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        std::string link = dir + "/" + name.toStdString();
        links.emplace(LinkTarget(link), link);
    }
    return links;
}

bool Accessible(const std::string &device) {
    // Access as an open would be checked: by the effective user.
    return faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || errno != EACCES;
}

// Adapters of one kind without a serial number: udev gives them one by-id
// name, which names whichever was plugged in last.
std::set<std::string> Twins(const std::vector<PortEntry> &table,
                            const std::map<std::string, PortDeviceInfo> &info) {
    std::map<std::string, int> kinds;
    for (const PortEntry &e : table) {
        auto it = info.find(e.device);
        if (e.present && it != info.end() && !it->second.product.empty() &&
            it->second.serial.empty())
            ++kinds[it->second.product];
    }
    std::set<std::string> twins;
    for (const PortEntry &e : table) {
        auto it = info.find(e.device);
        if (e.present && it != info.end() && it->second.serial.empty() &&
            kinds[it->second.product] > 1)
            twins.insert(e.device);
    }
    return twins;
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// "COM12" (any case) -> 12; 0 when the name is not of that form.
int ComNumber(const std::string &name) {
    if (name.size() < 4 || strncasecmp(name.c_str(), "COM", 3) != 0)
        return 0;
    long n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(name[i])) || n > 100000)
            return 0;
        n = n * 10 + (name[i] - '0');
    }
    return static_cast<int>(n);
}

// Sort key of a found device: its group, then the number at the end of its
// name, then the name itself.
struct DeviceKey {
    int group;
    long number;
    std::string name;
    bool operator<(const DeviceKey &o) const {
        if (group != o.group)
            return group < o.group;
        if (number != o.number)
            return number < o.number;
        return name < o.name;
    }
};

DeviceKey KeyOf(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    static const char *const groups[] = {"ttyS", "ttyUSB", "ttyACM"};
    int group = 3;
    for (int g = 0; g < 3; ++g) {
        size_t len = strlen(groups[g]);
        if (base.compare(0, len, groups[g]) == 0 && base.size() > len &&
            isdigit(static_cast<unsigned char>(base[len])))
            group = g;
    }
    size_t digits = base.size();
    while (digits > 0 && isdigit(static_cast<unsigned char>(base[digits - 1])))
        --digits;
    long number = -1;
    if (digits < base.size() && base.size() - digits < 10)
        number = std::strtol(base.c_str() + digits, nullptr, 10);
    return {group, number, path};
}

} // namespace

void PortTableSetFoundDevices(const std::vector<std::string> *devices) {
    foundOverride = devices;
}

void PortTableSetDeviceInfo(const std::map<std::string, PortDeviceInfo> *info) {
    infoOverride = info;
}

std::string SerialDevDir(void) {
    return DevDir();
}

std::string SerialByIdDir(void) {
    return DevDir() + "/serial/by-id";
}

std::string SerialByPathDir(void) {
    return DevDir() + "/serial/by-path";
}

bool IsSerialDeviceName(const std::string &name) {
    return IsSerialName(name);
}

std::vector<std::string> FoundSerialDevices(void) {
    ++counts.listings;
    foundInfo.clear();
    if (infoOverride)
        foundInfo = *infoOverride;
    if (foundOverride)
        return *foundOverride;
    if (getenv("KV520_DEV_DIR"))
        return DevDirDevices(DevDir());
    std::vector<std::string> found;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        std::string path = info.systemLocation().toStdString();
        if (path.empty())
            continue;
        found.push_back(path);
        if (info.hasVendorIdentifier() && !infoOverride)
            foundInfo[path] = {info.description().toStdString(), info.serialNumber().toStdString()};
    }
    return found;
}

std::map<int, std::string> ExplicitPortMappings(void) {
    std::map<int, std::string> mapped;
    static const char prefix[] = "KV520_";
    for (char **env = environ; env && *env; ++env) {
        const char *entry = *env;
        if (strncmp(entry, prefix, sizeof prefix - 1) != 0)
            continue;
        const char *eq = strchr(entry, '=');
        if (!eq || !eq[1])
            continue;
        std::string name(entry + sizeof prefix - 1, eq);
        if (name.compare(0, 3, "COM") != 0)
            continue;
        int n = ComNumber(name);
        if (n > 0)
            mapped[n] = eq + 1;
    }

    ++counts.settingsReads;
    QSettings settings(QString::fromLocal8Bit(SettingsFilePath()), QSettings::IniFormat);
    settings.beginGroup("Ports");
    for (const QString &key : settings.childKeys()) {
        int n = ComNumber(key.toStdString());
        std::string device = settings.value(key).toString().trimmed().toStdString();
        if (n > 0 && !device.empty() && mapped.find(n) == mapped.end())
            mapped[n] = device;
    }
    return mapped;
}

std::vector<PortEntry> BuildPortTable(const std::vector<std::string> &found,
                                      const std::map<int, std::string> &mapped) {
    const std::map<std::string, std::string> links = LinksOf(SerialByIdDir());
    const std::map<std::string, std::string> sockets = LinksOf(SerialByPathDir());
    std::set<std::string> taken;
    std::vector<PortEntry> table;
    for (const auto &m : mapped) {
        PortEntry e{m.first, m.second};
        e.present = Exists(m.second);
        if (IsAdapterLink(m.second)) {
            e.link = m.second;
            e.bound = true;
            e.bySocket = IsUnder(m.second, SerialByPathDir());
            if (e.present)
                e.device = LinkTarget(m.second);
        }
        taken.insert(m.second);
        taken.insert(e.device);
        table.push_back(e);
    }

    std::vector<DeviceKey> keys;
    std::set<std::string> seen;
    for (const std::string &path : found)
        if (!taken.count(path) && seen.insert(path).second)
            keys.push_back(KeyOf(path));
    std::sort(keys.begin(), keys.end());

    int next = 1;
    for (const DeviceKey &k : keys) {
        while (mapped.count(next))
            ++next;
        table.push_back({next++, k.name});
    }
    const std::set<std::string> twins = Twins(table, foundInfo);
    for (PortEntry &e : table) {
        if (!e.present)
            continue;
        auto link = links.find(e.device);
        auto socket = sockets.find(e.device);
        if (socket != sockets.end())
            e.byPath = socket->second;
        // Twins, and adapters udev gave no by-id name, are told apart by
        // their sockets.
        bool bySocket = twins.count(e.device) || (link == links.end() && foundInfo.count(e.device));
        if (e.link.empty() && bySocket && !e.byPath.empty()) {
            e.link = e.byPath;
            e.bySocket = true;
        } else if (e.link.empty() && link != links.end()) {
            e.link = link->second;
        }
        auto info = foundInfo.find(e.device);
        if (info != foundInfo.end())
            e.product = info->second.product;
        e.accessible = Accessible(e.device);
    }
    std::sort(table.begin(), table.end(),
              [](const PortEntry &a, const PortEntry &b) { return a.number < b.number; });
    return table;
}

std::vector<PortEntry> PortTable(void) {
    return BuildPortTable(FoundSerialDevices(), ExplicitPortMappings());
}

const std::vector<PortEntry> &CurrentPortTable(void) {
    if (!watched) {
        keptTable = PortTable();
        return keptTable;
    }
    if (!devicesStale && !settingsStale)
        return keptTable;
    if (devicesStale) {
        keptFound = FoundSerialDevices();
        keptInfo = foundInfo;
    }
    if (settingsStale)
        keptMapped = ExplicitPortMappings();
    devicesStale = settingsStale = false;
    foundInfo = keptInfo;
    keptTable = BuildPortTable(keptFound, keptMapped);
    return keptTable;
}

bool FindPortEntry(int number, PortEntry *entry) {
    for (const PortEntry &e : CurrentPortTable())
        if (e.number == number) {
            if (entry)
                *entry = e;
            return true;
        }
    return false;
}

void PortTableDevicesChanged(void) {
    devicesStale = true;
}

void PortTableSettingsChanged(void) {
    settingsStale = true;
}

void PortTableSetWatched(bool on) {
    watched = on;
    devicesStale = settingsStale = true;
}

PortLookCounts PortTableLookCounts(void) {
    return counts;
}

std::string PortDevice(int number) {
    if (watched) {
        PortEntry e;
        return FindPortEntry(number, &e) ? e.device : "";
    }
    // An explicit mapping wins; only without one are the devices looked up.
    // A kept adapter's link names the device it is plugged into now.
    std::map<int, std::string> mapped = ExplicitPortMappings();
    auto it = mapped.find(number);
    if (it != mapped.end() && !IsAdapterLink(it->second))
        return it->second;
    if (it != mapped.end())
        return Exists(it->second) ? LinkTarget(it->second) : it->second;
    for (const PortEntry &e : BuildPortTable(FoundSerialDevices(), mapped))
        if (e.number == number)
            return e.device;
    return "";
}

// ---- holders ------------------------------------------------------------------

namespace {

std::string ProcDir() {
    const char *dir = getenv("KV520_PROC_DIR");
    return dir && dir[0] ? dir : "/proc";
}

// A process's command name, read without waiting: a name that is no regular
// file (a FIFO in a stand-in tree) gives "".
std::string CommandName(const std::string &procDir, const char *pid) {
    std::string path = procDir + "/" + pid + "/comm";
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return "";
    char name[64] = "";
    ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    if (n <= 0)
        return "";
    name[n] = '\0';
    name[strcspn(name, "\n")] = '\0';
    return name;
}

// The path a device is opened by, as /proc shows other processes' descriptors.
std::string OpenedPath(const std::string &device) {
    char resolved[4096];
    if (!realpath(device.c_str(), resolved))
        return device;
    return resolved;
}

} // namespace

PortHolderScan ScanPortHolders(const std::vector<std::string> &devices) {
    ++counts.holderScans;
    PortHolderScan scan;
    std::map<std::string, std::string> wanted; // opened path -> device as asked
    for (const std::string &d : devices)
        if (!d.empty())
            wanted.emplace(OpenedPath(d), d);
    const std::string procDir = ProcDir();
    DIR *proc = opendir(procDir.c_str());
    if (!proc) {
        scan.complete = false;
        return scan;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHolderScanBoundMs);
    const std::string self = std::to_string(getpid());
    std::set<std::string> services;
    while (struct dirent *pe = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(pe->d_name[0])) || self == pe->d_name)
            continue;
        if (std::chrono::steady_clock::now() > deadline) {
            scan.complete = false;
            break;
        }
        const std::string name = CommandName(procDir, pe->d_name);
        for (const char *service : kSerialServices)
            if (name == service)
                services.insert(service);
        if (wanted.empty() || scan.holders.size() == wanted.size())
            continue;
        const std::string fdDir = procDir + "/" + pe->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (struct dirent *fe = readdir(fds)) {
            if (fe->d_name[0] == '.')
                continue;
            char target[4096];
            ssize_t n = readlink((fdDir + "/" + fe->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            auto it = wanted.find(target);
            if (it != wanted.end() && !scan.holders.count(it->second))
                scan.holders[it->second] = {atoi(pe->d_name), name};
        }
        closedir(fds);
    }
    closedir(proc);
    scan.services.assign(services.begin(), services.end());
    return scan;
}
