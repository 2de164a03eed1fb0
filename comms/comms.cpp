// Serial link and command frames.
//
// Return codes: besides the RS-232 layer's own codes (-99 is the time-out),
// -305 means no framed reply ('%' not within 50 bytes, or no CR within the
// maximum length), -4 a timed receive that ended in an unexpected state and
// -1 a timed receive whose read failed. Every failure beeps, is logged at
// LOG_ERR and shown in a popup titled "Error".
#include "comms/comms.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
const int kQueueSize = 32000;
const double kFramedByteTimeout = 5.0;
// A framed reply's '%' must come within this many bytes.
const int kHuntLimit = 50;

// The most recent RS-232 status after a failed call; never "no error", so a
// failure is never shown as one.
int LastError(int result, int fallback) {
    int code = ReturnRS232Err();
    if (code == 0)
        code = result < 0 ? result : fallback;
    return code;
}
} // namespace

void commMessageBox(const char *title, int code, bool log) {
    CVI_Beep();
    std::string text = code == -1 ? "Unknown system error." : GetRS232ErrorString(code);
    if (log)
        SendStat(LOG_ERR, text.c_str(), 0, 0);
    MessagePopup(title, text.c_str());
}

int OpenTheComport(int port, int baudRate) {
    int result = OpenComConfig(port, "", baudRate, 0, 8, 1, kQueueSize, kQueueSize);
    if (result < 0) {
        commMessageBox("Error", result, true);
        return result;
    }
    SetCTSMode(port, 0);
    FlushInQ(port);
    FlushOutQ(port);
    return 0;
}

int SendMsgToPort(const char *bytes, int count) {
    int port = comMgr.comPort;
    SetComTime(port, comMgr.writeTimeout);
    // Whatever an earlier exchange left behind is not the answer to this one.
    FlushInQ(port);
    FlushOutQ(port);
    ProcessSystemEvents();
    int written = ComWrt(port, bytes, count);
    if (written != count) {
        SetMouseCursor(VAL_DEFAULT_CURSOR);
        commMessageBox("Error", LastError(written, kRS232WriteFailed), true);
    }
    return written;
}

long long DrainLine(int port, double quietSeconds, void (*progress)(long long dropped)) {
    char chunk[4096];
    long long dropped = 0;
    SetComTime(port, quietSeconds);
    for (;;) {
        const int n = ComRd(port, chunk, static_cast<int>(sizeof chunk));
        if (n < 0)
            return n;
        dropped += n;
        if (progress)
            progress(dropped);
        // A read that waited the whole time for nothing is the silence.
        if (n == 0)
            return dropped;
    }
}

int GetMsg(void) {
    SetComTime(comMgr.comPort, kFramedByteTimeout);
    return GetMsgFromPort(kMsgRxSize) > 0 ? 1 : 0;
}

int GetMsgFromPort(int maxLength) {
    int port = comMgr.comPort;
    memset(MsgRx, 0, sizeof MsgRx);
    if (maxLength > kMsgRxSize)
        maxLength = kMsgRxSize;

    // Hunt for the '%' that starts the reply.
    for (int skipped = 0;;) {
        int r = ComRd(port, MsgRx, 1);
        if (r != 1) {
            commMessageBox("Error", LastError(r, kRS232Timeout), true);
            return r;
        }
        if (MsgRx[0] == '%')
            break;
        if (++skipped >= kHuntLimit) {
            commMessageBox("Error", kRS232NoFramedReply, true);
            return kRS232NoFramedReply;
        }
    }
    // The body overwrites the '%'; the CR stays in the buffer.
    for (int i = 0; i < maxLength; ++i) {
        int r = ComRd(port, MsgRx + i, 1);
        if (r != 1) {
            commMessageBox("Error", LastError(r, kRS232Timeout), true);
            return r;
        }
        if (MsgRx[i] == '\r')
            return i;
    }
    commMessageBox("Error", kRS232NoFramedReply, true);
    return kRS232NoFramedReply;
}

int GetPort(float timeoutSeconds) {
    SetComTime(comMgr.comPort, timeoutSeconds);
    return GetFromPort(kMsgRxSize);
}

int GetFromPort(int count) {
    memset(MsgRx, 0, sizeof MsgRx);
    if (count > kMsgRxSize)
        count = kMsgRxSize;
    int r = ComRd(comMgr.comPort, MsgRx, count);
    int status = ReturnRS232Err();
    if (r < 0) {
        commMessageBox("Error", status != 0 ? status : r, true);
        return -1;
    }
    if (r == 0 && status == kRS232Timeout)
        return 0;
    if (r > 0 && (status == kRS232Timeout || status == 0))
        return 1;
    commMessageBox("Error", kRS232UnexpectedState, true);
    return kRS232UnexpectedState;
}

namespace {
// Command words by number; 0 is unused.
const char *const kCommandWords[] = {"",   "vr", "rd", "pm",  "cm",  "si",
                                     "di", "ch", "tx", "cl8", "cl9", "cla"};
const int kLastCommand = 11;

// Truncation toward zero; values an int cannot hold are pinned to its range
// (and NaN to 0) instead of converting them undefined.
int TruncToInt(float value) {
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<float>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<float>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}
// word and the value with one decimal and a '.', whatever the user's locale
// (Qt puts the process into it, and printf would write "cl832,8").
int FormatTenths(char *frame, size_t size, const char *word, float value) {
    int length = snprintf(frame, size, "%s", word);
    if (length < 0 || static_cast<size_t>(length) >= size)
        return -1;
    const auto r = std::to_chars(frame + length, frame + size - 1, static_cast<double>(value),
                                 std::chars_format::fixed, 1);
    if (r.ec != std::errc())
        return -1;
    *r.ptr = '\0';
    return static_cast<int>(r.ptr - frame);
}
} // namespace

int SendMsg(int command, float value) {
    if (command < 1 || command > kLastCommand)
        return 0;
    const char *word = kCommandWords[command];
    char frame[300];
    int length = 0;
    switch (command) {
    case 5: // source ID
    case 6: // destination ID
    case 7: // channel
        length = snprintf(frame, sizeof frame, "%s%d", word, TruncToInt(value));
        break;
    case 8: { // interval: a transmitter counts in halves of what it reports
        int interval = TruncToInt(value);
        if (!comMgr.isReceiver)
            interval /= 2;
        length = snprintf(frame, sizeof frame, "%s%d", word, interval);
        break;
    }
    case 9:  // 33 % RH reference
    case 10: // 75 % RH reference
        length = FormatTenths(frame, sizeof frame, word, value);
        break;
    default:
        length = snprintf(frame, sizeof frame, "%s", word);
        break;
    }
    if (length < 0 || length >= static_cast<int>(sizeof frame) - 1)
        return 0;
    frame[length++] = '\r';
    return SendMsgToPort(frame, length) == length ? 1 : 0;
}
