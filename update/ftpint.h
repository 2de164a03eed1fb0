// Software update over FTP: check and download.
#pragma once

#include "app/kv520.h"
#include "platform/ftp.h"

#include <cstddef>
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
// Cancel button of the update panel: ends the running check or download
// (enabled only while one runs).
KV520_CB(CancelUpdate);
// Panel callback of the update panel: closing its window and Esc act as
// Exit while Exit can be pressed.
KV520_CB(FtpPanelCB);

// The version an archive name carries: the numbers separated by points
// (at least two) that stand right before its ".zip", after the product's
// "distkit.VELTRANIX_KV520" prefix when the name begins with it. Returns 1
// with the text copied into version, 0 when the name carries none (or it
// does not fit in size).
int ArchiveVersion(const char *name, char *version, size_t size);
// Compares two versions number by number, of any length; a missing number
// counts as 0 (1.0 equals 1.0.0). Returns <0, 0 or >0 as a is older, the
// same or newer than b.
int CompareVersions(const char *a, const char *b);
