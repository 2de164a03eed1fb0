// Unit operations: identification, live readings, programming, enablement.
#pragma once

#include "platform/userint.h"

#include "app/kv520.h"
#include "app/unitreply.h"

#include <cstdint>

// Set while an exchange with the unit runs. The serial write lets pending
// events run, so a second click can reach a command callback in the middle of
// an exchange; the command callbacks ignore it while this is set.
extern bool unitBusy;

// What an exchange does to the unit decides whether a quit may cut it.
enum ExchangeKind {
    kExchangeReads,   // identification, readings: a quit cuts its waits at once
    kExchangeChanges, // programming, calibration, reset, erase: runs to its end
    kExchangeUpload,  // the memory upload: stops after the block under way
};

// Marks an exchange for its lifetime (nests; an exchange inside one that
// changes the unit is not cut either). While it runs, the busy cursor shows;
// a quit that arrives meanwhile is carried out once the outermost exchange
// and the callback that ran it have ended. Before the outermost exchange
// starts, a stream the unit still sends after a stopped upload is drained.
struct UnitBusyScope {
    explicit UnitBusyScope(ExchangeKind kind = kExchangeReads);
    ~UnitBusyScope();
    UnitBusyScope(const UnitBusyScope &) = delete;
    UnitBusyScope &operator=(const UnitBusyScope &) = delete;
    bool was;
    ExchangeKind kind;
};

// Sets the serial layer's and Delay's wait hooks (platform/waits.h).
void InstallExchangeHooks(void);
// A quit (the Quit button, the window's close, or from outside) that arrives
// while an exchange runs: carried out when the exchange ends, with the status
// line saying so meanwhile.
void QuitAfterExchange(bool fromOutside);
// True when the upload under way should stop after its current block.
bool UploadStopRequested(void);
// The user asks the upload under way to stop (its Cancel).
void CancelUpload(void);
// After a stopped upload the unit goes on sending: the next exchange first
// waits for the line to fall silent.
void UnitStillStreaming(void);

// Identification.
int FindUnit(void);
void EnableRx(uint8_t receiver);
// Steps of FindUnit after the exchange: takes the identify reply in MsgRx
// apart into comMgr and the main panel. 1 when all four parameters were
// stored and shown, 0 otherwise (no message: FindUnit gives the warning).
int TakeIdentifyReply(void);
// Opens comPort at 115200 baud and records the outcome through DisableFind.
// 1 when the port is open.
int OpenUnitLink(void);

// Live readings and units.
int QueryUnit(void);
// Steps of QueryUnit after the exchange: parses the readings reply in MsgRx
// into comMgr and shows it. 1 when both readings were parsed and shown.
int TakeReadingsReply(void);
void ChangeUnitsTemp(int unit);
KV520_CB(QuartzReadout);

// Programming.
KV520_CB(ReadCB);
KV520_CB(ProgramCB);
KV520_CB(SIDSelect);
KV520_CB(DIDSelect);
KV520_CB(IntervalSelect);
KV520_CB(FreqSelect);

// The status bar (app/status.cpp writes it; the others tell it what to say).
// Shows the port, its device and the unit (or what to do) as they are now.
void ShowLinkStatus(void);
// Identification has taken the unit's reply (true); the link was lost or
// the port changed (false).
void StatusSetUnit(bool identified);
// A quit waits for the exchange to end: said before anything else.
void StatusSetQuitPending(bool pending);
// A problem an operation met on the port: kRS232DeviceVanished (unplugged);
// 0 when it is over. Open failures (no permission, in use) are learnt from
// the serial layer itself.
void StatusSetPortProblem(int problem);
// Start-up: the status bar and the Settings list follow devices and the
// settings file through the device watch, and the open port's loss at once.
void StartDeviceWatch(void);

// Control enablement.
void DisableUser(uint8_t dim);
void DisableFind(uint8_t failed);
