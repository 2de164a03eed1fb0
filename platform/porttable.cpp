#include "porttable.h"

#include "registry.h"

#include <QDir>
#include <QSerialPortInfo>
#include <QSettings>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

const std::vector<std::string> *foundOverride = nullptr;
// USB product names of the devices found by the last look, by path.
std::map<std::string, std::string> foundProducts;

std::string DevDir() {
    const char *dir = getenv("KV520_DEV_DIR");
    return dir && dir[0] ? dir : "/dev";
}

bool IsSerialName(const std::string &name) {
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

bool IsByIdPath(const std::string &path) {
    std::string dir = SerialByIdDir() + "/";
    return path.compare(0, dir.size(), dir) == 0;
}

// The by-id links present, by the device they point at.
std::map<std::string, std::string> ByIdLinks() {
    std::map<std::string, std::string> links;
    std::string dir = SerialByIdDir();
    QDir d(QString::fromLocal8Bit(dir.c_str()));
    for (const QString &name :
         d.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        std::string link = dir + "/" + name.toStdString();
        links.emplace(LinkTarget(link), link);
    }
    return links;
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

std::string SerialByIdDir(void) {
    return DevDir() + "/serial/by-id";
}

std::vector<std::string> FoundSerialDevices(void) {
    foundProducts.clear();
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
        if (info.hasVendorIdentifier() && !info.description().isEmpty())
            foundProducts[path] = info.description().toStdString();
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
    const std::map<std::string, std::string> links = ByIdLinks();
    std::set<std::string> taken;
    std::vector<PortEntry> table;
    for (const auto &m : mapped) {
        PortEntry e{m.first, m.second};
        e.present = Exists(m.second);
        if (IsByIdPath(m.second)) {
            e.link = m.second;
            e.bound = true;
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
    for (PortEntry &e : table) {
        auto link = links.find(e.device);
        if (e.link.empty() && e.present && link != links.end())
            e.link = link->second;
    }
    std::sort(table.begin(), table.end(),
              [](const PortEntry &a, const PortEntry &b) { return a.number < b.number; });
    return table;
}

std::vector<PortEntry> PortTable(void) {
    std::vector<PortEntry> table = BuildPortTable(FoundSerialDevices(), ExplicitPortMappings());
    for (PortEntry &e : table) {
        auto product = foundProducts.find(e.device);
        if (product != foundProducts.end())
            e.product = product->second;
    }
    return table;
}

std::string PortDevice(int number) {
    // An explicit mapping wins; only without one are the devices looked up.
    // A kept adapter's by-id link names the device it is plugged into now.
    std::map<int, std::string> mapped = ExplicitPortMappings();
    auto it = mapped.find(number);
    if (it != mapped.end() && !IsByIdPath(it->second))
        return it->second;
    if (it != mapped.end())
        return Exists(it->second) ? LinkTarget(it->second) : it->second;
    for (const PortEntry &e : BuildPortTable(FoundSerialDevices(), mapped))
        if (e.number == number)
            return e.device;
    return "";
}
