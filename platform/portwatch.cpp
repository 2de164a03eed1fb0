// The device watch over libudev and inotify, on socket notifiers of the
// event loop.
#include "portwatch.h"

#include "porttable.h"
#include "registry.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <libudev.h>
#include <map>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Events of one plug come in a burst (device node, its links, udev's change
// of group and mode): the program hears of them once, this long after the
// first.
constexpr int kSettleMs = 80;

// Names coming and going, and a device's group or mode changed (udev sets
// them after the kernel made the node). A device closed after writing is no
// change: every program that uses a port does that.
const uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// The settings file may also be rewritten in place.
const uint32_t kSettingsEvents = kDirEvents | IN_CLOSE_WRITE;

enum class Watched { DevDir, Serial, Links, ConfigHome, Settings };

struct Watch {
    int inotifyFd = -1;
    std::unique_ptr<QSocketNotifier> inotifyNote;
    std::map<int, Watched> dirs; // inotify watch descriptor -> what it is
    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
    std::unique_ptr<QSocketNotifier> udevNote;
    std::unique_ptr<QTimer> settle;
    void (*onChange)(void) = nullptr;
};
std::unique_ptr<Watch> watch;

std::string SettingsDir() {
    std::string path = SettingsFilePath();
    return path.substr(0, path.find_last_of('/'));
}

std::string SettingsName() {
    std::string path = SettingsFilePath();
    return path.substr(path.find_last_of('/') + 1);
}

std::string Parent(const std::string &dir) {
    return dir.substr(0, dir.find_last_of('/'));
}

void AddDir(const std::string &dir, Watched what) {
    const uint32_t events = what == Watched::Settings ? kSettingsEvents : kDirEvents;
    int wd = inotify_add_watch(watch->inotifyFd, dir.c_str(), events | IN_ONLYDIR);
    if (wd >= 0)
        watch->dirs[wd] = what;
}

// Watches every folder that exists now; a folder still missing is watched
// once its parent reports it.
void AddDirs() {
    AddDir(SerialDevDir(), Watched::DevDir);
    AddDir(SerialDevDir() + "/serial", Watched::Serial);
    AddDir(SerialByIdDir(), Watched::Links);
    AddDir(SerialByPathDir(), Watched::Links);
    // The settings folder, or while it is missing the nearest folder above
    // it, which reports the folder on its way being made.
    std::string dir = SettingsDir();
    AddDir(dir, Watched::Settings);
    while (access(dir.c_str(), F_OK) != 0 && dir.find('/') != std::string::npos && dir != "/") {
        dir = Parent(dir);
        AddDir(dir.empty() ? "/" : dir, Watched::ConfigHome);
    }
}

void Changed() {
    if (!watch->settle->isActive())
        watch->settle->start();
}

void ReadInotify() {
    alignas(struct inotify_event) char buffer[8192];
    bool devices = false, settings = false, folders = false;
    for (;;) {
        ssize_t n = read(watch->inotifyFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char *at = buffer; at < buffer + n;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(at);
            at += sizeof(struct inotify_event) + ev->len;
            std::string name = ev->len ? ev->name : "";
            if (ev->mask & IN_Q_OVERFLOW) {
                devices = settings = true;
                continue;
            }
            auto it = watch->dirs.find(ev->wd);
            if (it == watch->dirs.end())
                continue;
            if (ev->mask & IN_IGNORED) {
                watch->dirs.erase(it);
                continue;
            }
            switch (it->second) {
            case Watched::DevDir:
                devices |= IsSerialDeviceName(name);
                folders |= name == "serial";
                break;
            case Watched::Serial:
            case Watched::Links:
                devices = true;
                folders = true;
                break;
            case Watched::ConfigHome:
                // A folder on the way to the settings folder made, or replaced.
                if (!name.empty() && SettingsDir().find("/" + name) != std::string::npos)
                    folders = settings = true;
                break;
            case Watched::Settings:
                settings |= name == SettingsName();
                break;
            }
        }
    }
    if (folders)
        AddDirs();
    if (devices)
        PortTableDevicesChanged();
    if (settings)
        PortTableSettingsChanged();
    if (devices || settings)
        Changed();
}

void ReadUdev() {
    bool any = false;
    while (struct udev_device *dev = udev_monitor_receive_device(watch->monitor)) {
        udev_device_unref(dev);
        any = true;
    }
    if (any) {
        PortTableDevicesChanged();
        Changed();
    }
}

bool StartUdev() {
    watch->udev = udev_new();
    if (!watch->udev)
        return false;
    watch->monitor = udev_monitor_new_from_netlink(watch->udev, "udev");
    if (!watch->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(watch->monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(watch->monitor) < 0)
        return false;
    int fd = udev_monitor_get_fd(watch->monitor);
    if (fd < 0)
        return false;
    watch->udevNote = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(watch->udevNote.get(), &QSocketNotifier::activated, [] { ReadUdev(); });
    return true;
}

} // namespace

void PortWatchStop(void) {
    if (!watch)
        return;
    watch->inotifyNote.reset();
    watch->udevNote.reset();
    if (watch->inotifyFd >= 0)
        close(watch->inotifyFd);
    if (watch->monitor)
        udev_monitor_unref(watch->monitor);
    if (watch->udev)
        udev_unref(watch->udev);
    watch.reset();
    PortTableSetWatched(false);
}

int PortWatchStart(void (*onChange)(void)) {
    PortWatchStop();
    watch = std::make_unique<Watch>();
    watch->onChange = onChange;
    watch->settle = std::make_unique<QTimer>();
    watch->settle->setSingleShot(true);
    watch->settle->setInterval(kSettleMs);
    QObject::connect(watch->settle.get(), &QTimer::timeout, [] {
        if (watch && watch->onChange)
            watch->onChange();
    });

    bool any = false;
    watch->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->inotifyFd >= 0) {
        AddDirs();
        watch->inotifyNote =
            std::make_unique<QSocketNotifier>(watch->inotifyFd, QSocketNotifier::Read);
        QObject::connect(watch->inotifyNote.get(), &QSocketNotifier::activated,
                         [] { ReadInotify(); });
        any = !watch->dirs.empty();
    }
    // A folder standing for /dev has no udev behind it.
    const char *devDir = getenv("KV520_DEV_DIR");
    if (!(devDir && devDir[0]))
        any = StartUdev() || any;
    if (!any) {
        PortWatchStop();
        return -1;
    }
    PortTableSetWatched(true);
    return 0;
}

bool PortWatchUsesUdev(void) {
    return watch && watch->udevNote;
}
