// Receiver memory upload and erase, sensor calibration.
#pragma once

#include "app/kv520.h"

KV520_CB(MemCB);
KV520_CB(EraseCB);
KV520_CB(CalibrationSet);
KV520_CB(CalibrationReset);
