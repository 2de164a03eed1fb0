#include "rs232.h"

#include "porttable.h"
#include "registry.h"

#include "waits.h"

#include <QCoreApplication>
#include <QSerialPort>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A write with time-out 0.0 waits this long at most for the bytes to leave.
constexpr double kWriteSafetyCapSeconds = 5.0;
// Default time-out of a port until SetComTime is called.
constexpr double kDefaultTimeoutSeconds = 10.0;
// Reads a flush makes at most to empty what the OS still holds.
constexpr int kFlushDrainRounds = 64;
constexpr int kMaxQueueSize = 16 * 1024 * 1024;

struct ComPort {
    std::unique_ptr<QSerialPort> serial;
    std::string device;
    double timeout = kDefaultTimeoutSeconds;
    // The device went away; the QSerialPort is closed. Every call returns
    // kRS232DeviceVanished until a read, write or close has reported it.
    bool vanished = false;
    // The input queue's size (0: unbounded). Bytes that arrive while it is
    // full are dropped, as a driver's overrun drops them; the next read
    // reports the first overrun of the open port.
    int queueSize = 0;
    bool overrun = false;
    bool overrunReported = false;
    long long dropped = 0;
};

std::map<int, ComPort> ports;
int lastStatus = 0;
// The code of each port's last failed open; gone after a successful one.
std::map<int, int> openErrors;
void (*lossHook)(int port) = nullptr;
// Texts that name the device of the latest failure, by code.
std::map<int, std::string> details;

int Status(int code) {
    lastStatus = code;
    return code;
}

int Fail(int code, const std::string &detail) {
    details[code] = detail;
    return Status(code);
}

std::string PortName(int port, const std::string &device) {
    return device + " (COM" + std::to_string(port) + ")";
}

ComPort *Find(int port) {
    auto it = ports.find(port);
    return it == ports.end() ? nullptr : &it->second;
}

// A hung-up tty (USB adapter pulled, pty master closed) polls as HUP or ERR;
// the ports are opened with CLOCAL, so a modem hang-up does not count.
bool DeviceGone(ComPort &p) {
    int fd = p.serial->isOpen() ? p.serial->handle() : -1;
    if (fd < 0)
        return true;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) < 0)
        return false;
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void MarkVanished(ComPort &p) {
    if (p.vanished)
        return;
    p.vanished = true;
    p.serial->close();
}

// Tells the program of a port lost while nobody was using it, from the event
// loop once the serial port's own signal has returned.
void TellLoss(int port) {
    if (!lossHook)
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [port] {
            ComPort *p = Find(port);
            if (lossHook && p && p->vanished)
                lossHook(port);
        },
        Qt::QueuedConnection);
}

// Checks the device before an operation; true when it has gone.
bool CheckGone(ComPort &p) {
    if (!p.vanished && DeviceGone(p))
        MarkVanished(p);
    return p.vanished;
}

// Reports a vanished device. With consume the port is dropped, so later
// calls find it not open.
int Vanished(int port, bool consume) {
    ComPort *p = Find(port);
    std::string device = p ? p->device : "the device";
    if (consume)
        ports.erase(port);
    return Fail(kRS232DeviceVanished,
                "The serial device " + PortName(port, device) +
                    " has gone away: the adapter was unplugged or the line hung up. "
                    "The port has been closed.");
}

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

Clock::time_point DeadlineIn(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Waits of the blocking calls are cut into slices this long, so that a
// termination signal ends them at once instead of after the time-out.
constexpr int kWaitSliceMs = 50;

// With the input queue full, QSerialPort stops reading and the bytes pile up
// in the kernel: drop those, as a driver's overrun would, and remember it.
// Only outside an exchange: during one the program is reading, and a full
// queue is a moment's backlog of a fast stream, not a loss.
void CheckOverrun(ComPort &p) {
    if (ExchangeRunning())
        return;
    if (p.queueSize <= 0 || p.vanished || p.serial->bytesAvailable() < p.queueSize)
        return;
    const int fd = p.serial->handle();
    int pending = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0)
        return;
    tcflush(fd, TCIFLUSH);
    p.dropped += pending;
    p.overrun = true;
}

// COM number under which this program has the device open, 0 if none.
int OpenPortOf(const std::string &device) {
    struct stat want;
    if (stat(device.c_str(), &want) != 0)
        return 0;
    for (const auto &entry : ports) {
        struct stat st;
        if (!entry.second.vanished && stat(entry.second.device.c_str(), &st) == 0 &&
            st.st_rdev == want.st_rdev)
            return entry.first;
    }
    return 0;
}

// Name and pid of another process that has the device open ("" when none
// is found). Only processes whose open files we may see are found.
std::string DeviceHolder(const std::string &device) {
    PortHolderScan scan = ScanPortHolders({device});
    auto it = scan.holders.find(device);
    if (it == scan.holders.end())
        return "";
    const PortHolder &h = it->second;
    return (h.name.empty() ? std::string("a program") : h.name) + ", process " +
           std::to_string(h.pid);
}

std::string BusyText(const std::string &where, const std::string &holder) {
    std::string by = holder.empty() ? "another program" : "another program (" + holder + ")";
    return where + " is in use by " + by + ". Close the program that holds it and try again.";
}

// The serial lock file (the UUCP convention QSerialPort follows) that claims
// the device, when the process named in it has ended and the file belongs to
// another user: the sticky lock folder keeps us from removing it, so the port
// stays refused until someone does. "" when there is no such file.
std::string ForeignStaleLock(const std::string &device) {
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    std::replace(name.begin(), name.end(), '/', '_');
    for (const char *folder : {"/var/lock/", "/run/lock/"}) {
        const std::string path = folder + ("LCK.." + name);
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        char text[32] = {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const ssize_t n = regular ? ::read(fd, text, sizeof text - 1) : -1;
        ::close(fd);
        if (n <= 0 || st.st_uid == geteuid())
            continue;
        const long pid = std::strtol(text, nullptr, 10);
        if (pid > 0 && pid <= INT_MAX && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return path;
    }
    return "";
}

// After QSerialPort failed to open: tell apart the reasons the user can act on.
int OpenFailure(int port, const std::string &device, QSerialPort &serial) {
    std::string where = PortName(port, device);
    int other = OpenPortOf(device);
    if (other > 0)
        return Fail(kRS232PortBusy, where + " is already open as COM" + std::to_string(other) +
                                        " in this program.");
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        bool haveStat = stat(device.c_str(), &st) == 0;
        switch (err) {
        case EACCES:
        case EPERM:
            return Fail(kRS232PermissionDenied,
                        RS232PermissionText(device, haveStat ? &st : nullptr));
        case EBUSY:
            return Fail(kRS232PortBusy, BusyText(where, DeviceHolder(device)));
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return Fail(kRS232NoSuchDevice,
                        "The serial device " + where + " is not there. Is it plugged in?");
        default:
            return Fail(kRS232OpenFailed,
                        "Could not open " + where + ": " + std::strerror(err) + ".");
        }
    }
    bool tty = isatty(fd);
    ::close(fd);
    if (!tty)
        return Fail(kRS232NotSerialDevice, device + " is not a serial device (COM" +
                                               std::to_string(port) + " is mapped to it).");
    if (serial.error() == QSerialPort::PermissionError) {
        // The device itself opens, so its lock is held by another program,
        // or was, by one that ended without removing it.
        const std::string stale = ForeignStaleLock(device);
        if (!stale.empty())
            return Fail(kRS232PortBusy,
                        where + " is claimed by the lock file " + stale +
                            ", which another user's program left behind when it ended. "
                            "Remove that file (sudo rm " +
                            stale + ") and try again.");
        return Fail(kRS232PortBusy, BusyText(where, DeviceHolder(device)));
    }
    return Fail(kRS232OpenFailed,
                "Could not open " + where + ": " + serial.errorString().toStdString() + ".");
}

bool ValidSettings(long baudRate, int parity, int dataBits, int stopBits, int inputQueueSize,
                   int outputQueueSize) {
    return baudRate >= 50 && baudRate <= 4000000 && parity >= 0 && parity <= 4 && dataBits >= 5 &&
           dataBits <= 8 && (stopBits == 1 || stopBits == 2) && inputQueueSize >= 0 &&
           inputQueueSize <= kMaxQueueSize && outputQueueSize >= 0 &&
           outputQueueSize <= kMaxQueueSize;
}

bool Configure(QSerialPort &serial, long baudRate, int parity, int dataBits, int stopBits) {
    static const QSerialPort::Parity parities[] = {QSerialPort::NoParity, QSerialPort::OddParity,
                                                   QSerialPort::EvenParity, QSerialPort::MarkParity,
                                                   QSerialPort::SpaceParity};
    return serial.setBaudRate(static_cast<qint32>(baudRate)) &&
           serial.setParity(parities[parity]) &&
           serial.setDataBits(static_cast<QSerialPort::DataBits>(dataBits)) &&
           serial.setStopBits(stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) &&
           serial.setFlowControl(QSerialPort::NoFlowControl);
}

const char *GenericText(int code) {
    switch (code) {
    case kRS232NoError:
        return "No error.";
    case kRS232UnknownSystemError:
        return "Unknown system error.";
    case kRS232InvalidPort:
        return "The port is not mapped to any serial device.";
    case kRS232PortNotOpen:
        return "The port is not open.";
    case kRS232UnexpectedState:
        return "Unexpected state of the serial port after a read.";
    case kRS232OpenFailed:
        return "The serial port could not be opened.";
    case kRS232PermissionDenied:
        return "Permission denied on the serial device.";
    case kRS232PortBusy:
        return "The serial port is in use by another program.";
    case kRS232NotSerialDevice:
        return "The device is not a serial port.";
    case kRS232DeviceVanished:
        return "The serial device has gone away (unplugged?). The port has been closed.";
    case kRS232WriteFailed:
        return "Writing to the serial port failed.";
    case kRS232ReadFailed:
        return "Reading from the serial port failed.";
    case kRS232BadParameter:
        return "Invalid serial port setting (baud rate, parity, data bits, stop bits or "
               "queue size).";
    case kRS232NoSuchDevice:
        return "The serial device does not exist.";
    case kRS232Timeout:
        return "Time-out: the unit did not answer in time. Check that it is connected "
               "and switched on.";
    case kRS232InputOverrun:
        return "The unit sent more than the input queue holds; bytes were dropped.";
    case kRS232NoFramedReply:
        return "No reply from the unit: no framed answer ('%' ... CR) was received.";
    default:
        return nullptr;
    }
}

// Lets the read machinery of QSerialPort stop at a hung-up device: left
// alone it reports a read error for every poll of the dead descriptor.
void WatchInput(int port, QSerialPort *serial) {
    QObject::connect(serial, &QSerialPort::readyRead, [port] {
        if (ComPort *p = Find(port))
            CheckOverrun(*p);
    });
}

void WatchErrors(int port, QSerialPort *serial) {
    QObject::connect(serial, &QSerialPort::errorOccurred, [port](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::ReadError && e != QSerialPort::ResourceError)
            return;
        ComPort *p = Find(port);
        if (p && !p->vanished && DeviceGone(*p)) {
            MarkVanished(*p);
            TellLoss(port);
        }
    });
}

// Closes and drops a port; false when it was not open.
bool Drop(int port) {
    auto it = ports.find(port);
    if (it == ports.end())
        return false;
    if (!it->second.vanished)
        it->second.serial->close();
    ports.erase(it);
    return true;
}

} // namespace

bool ComDeviceGone(int port) {
    ComPort *p = Find(port);
    return p && CheckGone(*p);
}

void ComSetLossHook(void (*hook)(int port)) {
    lossHook = hook;
}

int ComOpenError(int port) {
    auto it = openErrors.find(port);
    return it == openErrors.end() ? 0 : it->second;
}

std::string RS232PermissionText(const std::string &path, const struct stat *st) {
    std::string text = "Permission denied on " + path + ": ";
    const struct group *gr = nullptr;
    if (st && st->st_gid != 0)
        gr = getgrgid(st->st_gid);
    if (!gr || !gr->gr_name || !gr->gr_name[0])
        return text + "only the administrator may use this device. Ask for access to it "
                      "(for example through the dialout group) and log in again.";
    std::string group = gr->gr_name;
    return text + "add your user to the " + group + " group (sudo usermod -aG " + group +
           " $USER) and log in again.";
}

namespace {
int OpenPort(int port, const char *devName, long baudRate, int parity, int dataBits, int stopBits,
             int inputQueueSize, int outputQueueSize);
}

int OpenComConfig(int port, const char *devName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize) {
    int result = OpenPort(port, devName, baudRate, parity, dataBits, stopBits, inputQueueSize,
                          outputQueueSize);
    if (result < 0)
        openErrors[port] = result;
    else
        openErrors.erase(port);
    return result;
}

namespace {
int OpenPort(int port, const char *devName, long baudRate, int parity, int dataBits, int stopBits,
             int inputQueueSize, int outputQueueSize) {
    if (port < 1)
        return Fail(kRS232InvalidPort,
                    "COM" + std::to_string(port) + " is not a valid port number.");
    if (!ValidSettings(baudRate, parity, dataBits, stopBits, inputQueueSize, outputQueueSize))
        return Status(kRS232BadParameter);
    Drop(port);

    std::string device = devName && devName[0] ? devName : PortDevice(port);
    std::string com = "COM" + std::to_string(port);
    if (device.empty())
        return Fail(kRS232InvalidPort,
                    com +
                        " is not mapped to any serial device. Plug in the adapter, or bind "
                        "the port with KV520_" +
                        com + "=/dev/... or a " + com + " entry in the Ports group of " +
                        SettingsFilePath() + ".");

    struct stat st;
    if (stat(device.c_str(), &st) != 0) {
        if (errno == EACCES)
            return Fail(kRS232PermissionDenied, RS232PermissionText(device, nullptr));
        return Fail(kRS232NoSuchDevice, "The serial device " + PortName(port, device) +
                                            " is not there. Is it plugged in?");
    }
    if (!S_ISCHR(st.st_mode))
        return Fail(kRS232NotSerialDevice,
                    device + " is not a serial device (" + com + " is mapped to it).");

    auto serial = std::make_unique<QSerialPort>();
    serial->setPortName(QString::fromLocal8Bit(device.c_str()));
    if (!serial->open(QIODevice::ReadWrite))
        return OpenFailure(port, device, *serial);
    if (!Configure(*serial, baudRate, parity, dataBits, stopBits)) {
        std::string why = serial->errorString().toStdString();
        serial->close();
        return Fail(kRS232BadParameter, PortName(port, device) + " does not accept " +
                                            std::to_string(baudRate) +
                                            " baud, these bits or "
                                            "this parity (" +
                                            why + ").");
    }
    if (inputQueueSize > 0)
        serial->setReadBufferSize(inputQueueSize);
    WatchErrors(port, serial.get());
    WatchInput(port, serial.get());
    ComPort &p = ports[port];
    p.serial = std::move(serial);
    p.device = device;
    p.queueSize = inputQueueSize;
    return Status(kRS232NoError);
}
} // namespace

int CloseCom(int port) {
    if (!Drop(port))
        return Status(kRS232PortNotOpen);
    return Status(kRS232NoError);
}

int SetCTSMode(int port, int mode) {
    ComPort *p = Find(port);
    if (!p)
        return Status(kRS232PortNotOpen);
    if (mode != 0 && mode != 1)
        return Status(kRS232BadParameter);
    if (CheckGone(*p))
        return Vanished(port, false);
    if (!p->serial->setFlowControl(mode ? QSerialPort::HardwareControl
                                        : QSerialPort::NoFlowControl))
        return Status(kRS232UnknownSystemError);
    return Status(kRS232NoError);
}

int FlushInQ(int port) {
    ComPort *p = Find(port);
    if (!p)
        return Status(kRS232PortNotOpen);
    if (CheckGone(*p))
        return Vanished(port, false);
    QSerialPort &s = *p->serial;
    s.clear(QSerialPort::Input);
    // Bytes already on their way from the device still arrive after the
    // kernel's queue was flushed: take and drop whatever is readable now.
    for (int i = 0; i < kFlushDrainRounds && !p->vanished && s.waitForReadyRead(0); ++i)
        s.readAll();
    if (p->vanished)
        return Vanished(port, false);
    s.readAll();
    s.clearError();
    // What was dropped belongs to the past: the exchange that flushes starts
    // clean, and only an overrun during it is its error.
    p->overrun = false;
    p->overrunReported = false;
    p->dropped = 0;
    return Status(kRS232NoError);
}

int FlushOutQ(int port) {
    ComPort *p = Find(port);
    if (!p)
        return Status(kRS232PortNotOpen);
    if (CheckGone(*p))
        return Vanished(port, false);
    p->serial->clear(QSerialPort::Output);
    p->serial->clearError();
    return Status(kRS232NoError);
}

int SetComTime(int port, double seconds) {
    ComPort *p = Find(port);
    if (!p)
        return Status(kRS232PortNotOpen);
    if (!(seconds >= 0.0) || seconds > 1e6)
        return Status(kRS232BadParameter);
    if (p->vanished)
        return Vanished(port, false);
    p->timeout = seconds;
    return Status(kRS232NoError);
}

int ComWrt(int port, const char *buffer, int count) {
    ComPort *p = Find(port);
    if (!p)
        return Status(kRS232PortNotOpen);
    if (CheckGone(*p))
        return Vanished(port, true);
    if (!buffer || count < 0)
        return Status(kRS232BadParameter);
    if (count == 0)
        return Status(kRS232NoError);
    QSerialPort &s = *p->serial;
    if (s.write(buffer, count) != count) {
        s.clear(QSerialPort::Output);
        s.clearError();
        return Fail(kRS232WriteFailed, "Writing to " + PortName(port, p->device) + " failed.");
    }
    auto deadline = DeadlineIn(p->timeout > 0.0 ? p->timeout : kWriteSafetyCapSeconds);
    while (s.bytesToWrite() > 0) {
        int ms = MsLeft(deadline);
        if (ms == 0) {
            int pending = static_cast<int>(s.bytesToWrite());
            s.clear(QSerialPort::Output);
            Status(kRS232Timeout);
            return count - pending;
        }
        if (WaitShouldStop()) {
            s.clear(QSerialPort::Output);
            return Fail(kRS232WriteFailed, "Writing to " + PortName(port, p->device) +
                                               " was stopped: the program is ending.");
        }
        if (s.waitForBytesWritten(std::min(ms, kWaitSliceMs)))
            continue;
        if (p->vanished || CheckGone(*p))
            return Vanished(port, true);
        if (s.error() == QSerialPort::TimeoutError) {
            s.clearError();
            continue;
        }
        std::string why = s.errorString().toStdString();
        s.clear(QSerialPort::Output);
        s.clearError();
        return Fail(kRS232WriteFailed,
                    "Writing to " + PortName(port, p->device) + " failed: " + why + ".");
    }
    Status(kRS232NoError);
    return count;
}

int ComRd(int port, char *buffer, int count) {
    ComPort *p = Find(port);
    if (!p)
        return Status(kRS232PortNotOpen);
    if (p->vanished)
        return Vanished(port, true);
    if (!buffer || count < 0)
        return Status(kRS232BadParameter);
    QSerialPort &s = *p->serial;
    if (p->overrun && !p->overrunReported) {
        p->overrunReported = true;
        return Fail(kRS232InputOverrun,
                    "The unit on " + PortName(port, p->device) + " sent more than the " +
                        std::to_string(p->queueSize) +
                        "-byte input queue holds: " + std::to_string(p->dropped) +
                        " bytes were dropped. A unit that sends without end is faulty or "
                        "wired to the wrong device; check the unit and its cable.");
    }
    auto deadline = DeadlineIn(p->timeout);
    int got = 0;
    for (;;) {
        qint64 n = s.read(buffer + got, count - got);
        if (n > 0)
            got += static_cast<int>(n);
        if (got >= count) {
            Status(kRS232NoError);
            return got;
        }
        if (CheckGone(*p))
            return Vanished(port, true);
        int ms = MsLeft(deadline);
        if (ms == 0 || WaitShouldStop()) {
            Status(kRS232Timeout);
            return got;
        }
        if (s.waitForReadyRead(std::min(ms, kWaitSliceMs)))
            continue;
        if (p->vanished || CheckGone(*p))
            return Vanished(port, true);
        if (s.error() == QSerialPort::TimeoutError) {
            s.clearError();
            continue;
        }
        std::string why = s.errorString().toStdString();
        s.clearError();
        return Fail(kRS232ReadFailed,
                    "Reading from " + PortName(port, p->device) + " failed: " + why + ".");
    }
}

int GetInQLen(int port) {
    ComPort *p = Find(port);
    if (!p)
        return Status(kRS232PortNotOpen);
    if (p->vanished)
        return Vanished(port, true);
    QSerialPort &s = *p->serial;
    qint64 held = s.bytesAvailable();
    // The device's own queue is asked only when the layer holds nothing: a
    // system call per look would cost more than the look saves.
    int queued = 0;
    if (held == 0 && (ioctl(s.handle(), FIONREAD, &queued) != 0 || queued < 0))
        queued = 0;
    Status(kRS232NoError);
    return static_cast<int>(std::min<qint64>(held + queued, INT_MAX));
}

int ReturnRS232Err(void) {
    return lastStatus;
}

const char *GetRS232ErrorString(int code) {
    auto it = details.find(code);
    if (it != details.end())
        return it->second.c_str();
    if (const char *text = GenericText(code))
        return text;
    static char unknown[64];
    std::snprintf(unknown, sizeof unknown, "Unknown serial port error (code %d).", code);
    return unknown;
}
