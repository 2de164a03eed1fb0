#include "porttable.h"

#include "registry.h"

#include <QSerialPortInfo>
#include <QSettings>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

extern char **environ;

namespace {

const std::vector<std::string> *foundOverride = nullptr;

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

std::vector<std::string> FoundSerialDevices(void) {
    if (foundOverride)
        return *foundOverride;
    std::vector<std::string> found;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        std::string path = info.systemLocation().toStdString();
        if (!path.empty())
            found.push_back(path);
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
    std::set<std::string> taken;
    for (const auto &m : mapped)
        taken.insert(m.second);

    std::vector<DeviceKey> keys;
    std::set<std::string> seen;
    for (const std::string &path : found)
        if (!taken.count(path) && seen.insert(path).second)
            keys.push_back(KeyOf(path));
    std::sort(keys.begin(), keys.end());

    std::vector<PortEntry> table;
    for (const auto &m : mapped)
        table.push_back({m.first, m.second});
    int next = 1;
    for (const DeviceKey &k : keys) {
        while (mapped.count(next))
            ++next;
        table.push_back({next++, k.name});
    }
    std::sort(table.begin(), table.end(),
              [](const PortEntry &a, const PortEntry &b) { return a.number < b.number; });
    return table;
}

std::vector<PortEntry> PortTable(void) {
    return BuildPortTable(FoundSerialDevices(), ExplicitPortMappings());
}

std::string PortDevice(int number) {
    // An explicit mapping wins; only without one are the devices looked up.
    std::map<int, std::string> mapped = ExplicitPortMappings();
    auto it = mapped.find(number);
    if (it != mapped.end())
        return it->second;
    for (const PortEntry &e : BuildPortTable(FoundSerialDevices(), mapped))
        if (e.number == number)
            return e.device;
    return "";
}
