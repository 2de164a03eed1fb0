// The serial calls of the code under test over a scripted unit (layer.h).
// Results and statuses keep the real layer's contract: a read returns the
// count asked for with status 0, fewer bytes with the time-out status -99,
// or a negative code that is also the status.
#include "fake/layer.h"

#include "platform/rs232.h"

#include <cstdio>
#include <cstring>

namespace {

std::vector<uint8_t> script;
size_t pos = 0;
std::vector<uint8_t> delivered;
int reads = 0;
bool vanished = false;
int lastStatus = 0;

int Status(int code) {
    lastStatus = code;
    return code;
}

} // namespace

void FakeSerialSetScript(const uint8_t *data, size_t size) {
    script.assign(data, data + size);
    pos = 0;
    delivered.clear();
    reads = 0;
    vanished = false;
    lastStatus = 0;
}

const std::vector<uint8_t> &FakeSerialDelivered(void) {
    return delivered;
}

int FakeSerialReads(void) {
    return reads;
}

int OpenComConfig(int port, const char *, long, int, int, int, int, int) {
    vanished = false;
    return Status(port > 0 ? kRS232NoError : kRS232InvalidPort);
}

void ComSetLossHook(void (*)(int)) {}

int ComOpenError(int) {
    return 0;
}

int CloseCom(int) {
    return Status(kRS232NoError);
}

int SetCTSMode(int, int) {
    return Status(kRS232NoError);
}

// Bytes already waiting would be thrown away here; the script is what arrives
// after the flush, so nothing is dropped.
int FlushInQ(int) {
    return Status(kRS232NoError);
}

int FlushOutQ(int) {
    return Status(kRS232NoError);
}

int SetComTime(int, double seconds) {
    return Status(seconds >= 0.0 ? kRS232NoError : kRS232BadParameter);
}

int ComWrt(int, const char *buffer, int count) {
    if (!buffer || count < 0)
        return Status(kRS232BadParameter);
    if (vanished)
        return Status(kRS232DeviceVanished);
    Status(kRS232NoError);
    return count;
}

int ComRd(int, char *buffer, int count) {
    ++reads;
    if (vanished)
        return Status(kRS232DeviceVanished);
    if (!buffer || count < 0)
        return Status(kRS232BadParameter);
    int got = 0;
    while (got < count) {
        if (pos >= script.size()) {
            Status(kRS232Timeout);
            return got;
        }
        uint8_t b = script[pos++];
        if (b == 0xFF && pos < script.size()) {
            uint8_t event = script[pos];
            if (event <= 0x02 || event == 0xFF)
                ++pos;
            if (event == 0x00) {
                Status(kRS232Timeout);
                return got;
            }
            if (event == 0x01)
                return Status(kRS232ReadFailed);
            if (event == 0x02) {
                vanished = true;
                return Status(kRS232DeviceVanished);
            }
        }
        buffer[got++] = static_cast<char>(b);
        delivered.push_back(b);
    }
    Status(kRS232NoError);
    return got;
}

// Bytes waiting in the input queue: those of the script up to its next event.
int GetInQLen(int) {
    if (vanished)
        return Status(kRS232DeviceVanished);
    int waiting = 0;
    for (size_t i = pos; i < script.size(); ++i) {
        if (script[i] == 0xFF && i + 1 < script.size()) {
            if (script[i + 1] <= 0x02)
                break;
            if (script[i + 1] == 0xFF)
                ++i;
        }
        ++waiting;
    }
    Status(kRS232NoError);
    return waiting;
}

int ReturnRS232Err(void) {
    return lastStatus;
}

const char *GetRS232ErrorString(int code) {
    static char text[64];
    std::snprintf(text, sizeof text, "Serial port error %d.", code);
    return text;
}
