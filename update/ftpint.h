// Software update over FTP: check and download.
#pragma once

#include "app/kv520.h"

#include <cstdint>

KV520_CB(CheckUpdates);
int SoftwareUpdate(void);
KV520_CB(Exit);
KV520_CB(Download2);
