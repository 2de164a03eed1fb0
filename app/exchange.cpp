// Exchanges with the unit and the quits that arrive during them: an exchange
// that changes the unit runs to its end, an upload stops after the block
// under way, one that only reads may be cut; then the quit is carried out.
#include "app/kv520.h"
#include "app/notify.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "platform/cvi.h"
#include "platform/waits.h"

#include <cstdio>

bool unitBusy = false;

namespace {

// The line falls silent this long after the unit's last block.
const double kStreamQuietSeconds = 0.5;

int changingDepth = 0; // exchanges under way that must not be cut
bool quitWaiting = false;
bool uploadCancelled = false;
bool streaming = false;

bool QuitAsked(void) {
    return quitWaiting || QuitRequested();
}

bool StopWaiting(void) {
    return changingDepth == 0 && QuitAsked();
}

bool InExchange(void) {
    return unitBusy;
}

void RunWaitingQuit(void *) {
    QuitRoutine();
}

void ShowDrained(long long dropped) {
    char text[120];
    snprintf(text, sizeof text, "Waiting for the unit to end its upload... %lld bytes", dropped);
    DisplayMagicMsg(text, 0);
}

// Reads away what the unit still sends of a stopped upload, so that the next
// reply is the answer to the next command.
void DrainStoppedStream(void) {
    if (!streaming || !comMgr.linkReady)
        return;
    streaming = false;
    ShowDrained(0);
    DrainLine(comMgr.comPort, kStreamQuietSeconds, ShowDrained);
    HideMagicMsg();
}

} // namespace

UnitBusyScope::UnitBusyScope(ExchangeKind k) : was(unitBusy), kind(k) {
    unitBusy = true;
    if (kind != kExchangeReads)
        ++changingDepth;
    if (was)
        return;
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    uploadCancelled = false;
    DrainStoppedStream();
}

UnitBusyScope::~UnitBusyScope() {
    unitBusy = was;
    if (kind != kExchangeReads)
        --changingDepth;
    if (was)
        return;
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    // The callback that ran the exchange may still log its ending: the quit
    // runs once it has returned.
    if (quitWaiting)
        PostDeferredCall(RunWaitingQuit, nullptr);
}

void InstallExchangeHooks(void) {
    SetWaitHooks(StopWaiting, InExchange);
}

void QuitAfterExchange(bool fromOutside) {
    if (!quitWaiting)
        StatusSetQuitPending(true);
    quitWaiting = true;
    // Nobody may be there to answer a popup of the exchange's ending.
    if (fromOutside)
        DismissPopups();
}

bool UploadStopRequested(void) {
    return uploadCancelled || QuitAsked();
}

void CancelUpload(void) {
    uploadCancelled = true;
}

void UnitStillStreaming(void) {
    streaming = true;
}
