// Receiver memory upload and erase, sensor calibration.
#pragma once

#include "app/kv520.h"

KV520_CB(MemCB);
// Cancel under the upload's progress: the upload stops after its block.
KV520_CB(CancelUploadCB);
KV520_CB(EraseCB);
KV520_CB(CalibrationSet);
KV520_CB(CalibrationReset);
