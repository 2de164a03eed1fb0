// Settings dialog, About box and the port list.
#pragma once

#include "app/kv520.h"

KV520_CB(SettingsCB);
KV520_CB(SettingsOkCB);
KV520_CB(Cancel);

KV520_CB(AboutCB);
void DisplayAbout(void);
KV520_CB(OkAbout);

int DetectSerialPorts(void);
KV520_CB(AvailableCom);
