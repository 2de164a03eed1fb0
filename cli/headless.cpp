// The widgets' side of the run-time layer, as kv520ctl has it: no display, so
// popups become lines on stderr, there is no event log to write (the
// configurator owns it), no cursor and no beep. A Ctrl+C makes the serial
// layer stop waiting, as a quit does in the configurator.
#include "cli/kv520ctl.h"

#include "history/histbuf.h"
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
bool quiet = false;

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
    fprintf(stderr, "kv520ctl: %s\n", text);
    fflush(stderr);
}

int MessagePopup(const char *title, const char *message) {
    (void)title;
    if (!quiet)
        Say(message);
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
