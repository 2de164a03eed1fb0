// Settings dialog, About box and the port list.
#pragma once

#include "app/kv520.h"

KV520_CB(SettingsCB);
KV520_CB(SettingsOkCB);
KV520_CB(Cancel);
KV520_CB(SettingsPanelCB); // panel callback: closing the window cancels

KV520_CB(AboutCB);
void DisplayAbout(void);
KV520_CB(OkAbout);
KV520_CB(AboutPanelCB); // panel callback: closing the window acts as OK
// The resource file the About panel is loaded from; tests may name another.
extern const char *aboutPanelFile;

int DetectSerialPorts(void);
KV520_CB(AvailableCom);

// Where DetectSerialPorts reads the port list: the registry helpers of the
// run-time layer. Tests may point these at a list of their own.
extern int (*portQueryInfoOnKey)(int rootKey, const char *subkeyName, int *subkeys, int *values,
                                 int *maxSubkeyLen, int *maxValueNameLen, int *maxValueLen);
extern int (*portEnumerateValue)(int rootKey, const char *subkeyName, int index, char *valueName,
                                 int *nameLen, unsigned char *data, int *dataLen, int *type);
