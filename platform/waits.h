// How the layer's blocking waits (serial reads and writes, Delay) learn from
// the program whether to end early. Whether a wait may be cut belongs to the
// exchange that waits: an exchange that only reads may be cut by a quit, one
// that changes the unit may not. The program sets the hooks; without them no
// wait is cut and no exchange is running.
#pragma once

using WaitHook = bool (*)(void);

// stopWaiting: true when the current wait should end now (it then ends as a
// time-out would). exchangeRunning: true while the program is inside an
// exchange with the unit, so that bytes piling up are a stream being read,
// not a flood to drop. Either may be null.
void SetWaitHooks(WaitHook stopWaiting, WaitHook exchangeRunning);
bool WaitShouldStop(void);
bool ExchangeRunning(void);
