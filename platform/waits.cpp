// The program's answers to the layer's waits (waits.h).
#include "platform/waits.h"

namespace {
WaitHook stopHook = nullptr;
WaitHook exchangeHook = nullptr;
} // namespace

void SetWaitHooks(WaitHook stopWaiting, WaitHook exchangeRunning) {
    stopHook = stopWaiting;
    exchangeHook = exchangeRunning;
}

bool WaitShouldStop(void) {
    return stopHook && stopHook();
}

bool ExchangeRunning(void) {
    return exchangeHook && exchangeHook();
}
