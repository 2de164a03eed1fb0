// Software update over FTP: check and download.
#pragma once

#include "app/kv520.h"
#include "platform/ftp.h"

#include <cstdint>

KV520_CB(CheckUpdates);
// Runs the whole check; 1 when it reached an answer or the user declined,
// 0 when the panel did not load or the check failed.
int SoftwareUpdate(void);
// Status callback of the update server's connection: takes no action.
void OpStatus(FtpHandle handle, FtpContext ctx, unsigned long status, void *info,
              unsigned long infoLength);
KV520_CB(Exit);
KV520_CB(Download2);
