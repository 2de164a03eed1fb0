// Serial part of the run-time layer: COM ports by number over QSerialPort,
// blocking, on the user-interface thread.
//
// Ports are numbered as on Windows. The port table (porttable.h) maps COMn to
// a device path. Every call records its status for ReturnRS232Err: 0, -99
// after a read that timed out, or the negative code it returned.
#pragma once

#include <cstddef>
#include <string>

struct stat;

enum {
    kRS232NoError = 0,
    kRS232UnknownSystemError = -1,
    kRS232InvalidPort = -2, // no device mapped to that COM number
    kRS232PortNotOpen = -3,
    kRS232OpenFailed = -6,       // any other open failure
    kRS232PermissionDenied = -7, // text names the device's group
    kRS232PortBusy = -8,         // another program holds the port
    kRS232NotSerialDevice = -9,  // path exists but is no tty
    kRS232DeviceVanished = -10,  // adapter pulled: reported once, port closed
    kRS232WriteFailed = -11,
    kRS232ReadFailed = -12,
    kRS232BadParameter = -13, // baud, parity, bits or queue size invalid
    kRS232NoSuchDevice = -14, // mapped path does not exist
    kRS232InputOverrun = -15, // more arrived than the input queue holds
    kRS232Timeout = -99,
    // The program's own codes; the layer gives their texts too.
    kRS232UnexpectedState = -4,
    kRS232NoFramedReply = -305,
};

// 0 on success. Reopening an open port closes and reopens it with the new
// settings. devName "" uses the port table's device for that number.
// inputQueueSize bounds what is held of unread input (0: no bound); bytes
// arriving while it is full are dropped, and the next ComRd reports the first
// such overrun of the open port with kRS232InputOverrun.
int OpenComConfig(int port, const char *devName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize);
int CloseCom(int port);
int SetCTSMode(int port, int mode); // 0 = no hardware handshake
int FlushInQ(int port);
int FlushOutQ(int port);
// Time-out of the following reads and writes, in seconds. 0.0 for a write
// means: wait until the bytes are handed to the device, without a limit
// beyond a safety cap of a few seconds.
int SetComTime(int port, double seconds);
// Returns the number of bytes written or a negative code.
int ComWrt(int port, const char *buffer, int count);
// Returns when count bytes have been read or the time-out has passed; the
// result is the number of bytes read (a shortfall means the time-out struck
// and ReturnRS232Err gives -99) or a negative code. When the program's wait
// hook says so (waits.h), reads and writes stop waiting: a read returns what
// it has, as after its time-out.
int ComRd(int port, char *buffer, int count);
// Number of received bytes that a read takes at once, without waiting; or a
// negative code. These are the bytes the layer holds; only when it holds
// none is the device's own queue counted, so while the layer holds some, more
// may already be waiting in the device.
int GetInQLen(int port);
int ReturnRS232Err(void);
// Text of a code. For the open errors and a vanished device it names the
// device of the most recent such failure and says what to do. The pointer
// stays valid until the next failure with the same code.
const char *GetRS232ErrorString(int code);

// True when the port is open and its device has gone away (adapter pulled,
// line hung up). The port is then closed underneath; the next operation on
// it still reports kRS232DeviceVanished.
bool ComDeviceGone(int port);

// What keeps the user from opening a device, before an open is tried:
// kRS232PermissionDenied or kRS232PortBusy with the text the open error
// would give (and its fix) in *text, or 0 when nothing is known against it.
// A device this program has open counts as usable. Looks through the open
// files of every process it may see.
int RS232DeviceProblem(int port, const std::string &device, std::string *text);

// Text shown when the device at path refuses access: names the group that
// owns it (st as stat() gave it; null when unknown) and how to join it.
std::string RS232PermissionText(const std::string &path, const struct stat *st);
