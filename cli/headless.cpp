// The widgets' side of the run-time layer, as kv520ctl has it: no display, so
// popups become lines on stderr, there is no event log to write (the
// configurator owns it), no cursor and no beep. A Ctrl+C makes the serial
// layer stop waiting, as a quit does in the configurator.
#include "cli/kv520ctl.h"

#include "comms/comms.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/porttable.h"
#include "platform/userint.h"
#include "platform/utility.h"
#include "platform/waits.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
volatile sig_atomic_t interruptCount = 0;
bool interruptible = true;
bool quiet = false;      // the link's own reports, while looking for a unit
bool quietNotes = false; // --quiet

void OnInterrupt(int) {
    interruptCount = interruptCount + 1;
}
} // namespace

namespace {
// A Ctrl+C ends the serial layer's waits, unless the step under way must not
// be cut.
bool StopWaiting(void) {
    return interruptible && Interrupted();
}
// The tool reads only inside its exchanges: a full input queue is a fast
// stream being read, never bytes to drop.
bool AlwaysInExchange(void) {
    return true;
}
} // namespace

void InstallInterruptHandler(void) {
    SetWaitHooks(StopWaiting, AlwaysInExchange);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // A second Ctrl+C ends the program at once, whatever it is doing.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted(void) {
    return interruptCount > 0;
}

void SetInterruptible(bool on) {
    interruptible = on;
}

void SetQuietLink(bool on) {
    quiet = on;
}

void Say(const char *text) {
    // A message may span lines; every other control byte is escaped.
    std::string out;
    std::string line;
    for (const char *c = text;; ++c) {
        if (*c == '\n' || *c == '\0') {
            out += Printable(line);
            line.clear();
            if (*c == '\0')
                break;
            out += '\n';
        } else {
            line += *c;
        }
    }
    fprintf(stderr, "kv520ctl: %s\n", out.c_str());
    fflush(stderr);
}

void Note(const char *text) {
    if (!quietNotes)
        Say(text);
}

void SetQuiet(bool on) {
    quietNotes = on;
}

bool QuietNotes(void) {
    return quietNotes;
}

namespace {
void TraceFrame(bool sent, const char *bytes, int count) {
    fprintf(stderr, "kv520ctl: %s %s\n", sent ? "sent" : "received",
            Printable(std::string(bytes, static_cast<size_t>(count))).c_str());
    fflush(stderr);
}
} // namespace

void SetDebug(bool on) {
    SetFrameTrace(on ? TraceFrame : nullptr);
}

// The serial layer names a port "device (COMn)"; one given by a path that
// the port table does not number is named by its path alone.
int MessagePopup(const char *title, const char *message) {
    (void)title;
    if (quiet)
        return 0;
    std::string text = message;
    std::string label = PortLabel();
    if (label.compare(0, 3, "COM") != 0) {
        std::string invented = label + " (COM" + std::to_string(comMgr.comPort) + ")";
        for (size_t at; (at = text.find(invented)) != std::string::npos;)
            text.replace(at, invented.size(), label);
        if (text.find(label) == std::string::npos)
            text = label + ": " + text;
    } else if (text.find(label.substr(0, label.find(' '))) == std::string::npos &&
               text.find(PortDevice(comMgr.comPort)) == std::string::npos) {
        text = label + ": " + text;
    }
    Say(text.c_str());
    return 0;
}

void SendStat(int level, const char *text, int code, int blink) {
    (void)level;
    (void)text;
    (void)code;
    (void)blink;
}

void CVI_Beep(void) {}

int SetMouseCursor(int cursor) {
    (void)cursor;
    return 0;
}

int ProcessSystemEvents(void) {
    QCoreApplication::processEvents();
    return 0;
}
