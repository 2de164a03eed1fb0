// Unit operations: identification, live readings, programming, enablement.
#pragma once

#include "app/kv520.h"

#include <cstdint>

// Identification.
int FindUnit(void);
void EnableRx(uint8_t receiver);

// Live readings and units.
int QueryUnit(void);
double GetTemp(void);
double GetHumidity(void);
const char *GetTempUnitStr(void);
const char *GetHumidityUnitStr(void);
void ChangeUnitsTemp(int unit);
KV520_CB(QuartzReadout);

// Programming.
KV520_CB(ReadCB);
KV520_CB(ProgramCB);
KV520_CB(SIDSelect);
KV520_CB(DIDSelect);
KV520_CB(IntervalSelect);
KV520_CB(FreqSelect);

// Control enablement.
void DisableUser(uint8_t dim);
void DisableFind(uint8_t failed);
