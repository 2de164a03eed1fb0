// Registry helpers of the run-time layer over the settings store.
//
// HKEY_LOCAL_MACHINE "SOFTWARE\Torva\KV520" is the INI file
// $XDG_CONFIG_HOME/Torva/KV520.ini (~/.config when unset); its top-level
// entries are the key's values, its groups ("Ports", "Update") are subkeys.
// A DWORD value is stored as its decimal text; any other text is a value of
// another type. HKEY_LOCAL_MACHINE "HARDWARE\DEVICEMAP\SERIALCOMM" is the
// port table: one string value per port, named by the device path, whose
// data is "COMn <device>".
#pragma once

#include <string>

enum { REGKEY_HKLM = 2 };
enum { REG_SZ = 1, REG_DWORD = 4 };
enum {
    kRegNoError = 0,
    kRegKeyNotFound = -1,
    kRegValueNotFound = -2,
    kRegWrongType = -3,
    kRegAccessDenied = -4, // file or folder not writable
    kRegFormatError = -5,
    kRegIndexOutOfRange = -6,
    kRegBufferTooSmall = -7,
};

// Outputs may be null. Returns 0 or a negative code.
int RegQueryInfoOnKey(int rootKey, const char *subkeyName, int *subkeys, int *values,
                      int *maxSubkeyLen, int *maxValueNameLen, int *maxValueLen);
int RegReadULong(int rootKey, const char *subkeyName, const char *valueName, unsigned int *value,
                 int bigEndian);
int RegWriteULong(int rootKey, const char *subkeyName, const char *valueName, unsigned int value,
                  int bigEndian);
// On input *nameLen and *dataLen are the buffer sizes; on output the lengths
// stored (without the NUL). A value that does not fit is an error.
int RegEnumerateValue(int rootKey, const char *subkeyName, int index, char *valueName, int *nameLen,
                      unsigned char *data, int *dataLen, int *type);

// Path of the settings file (for messages and tests).
const char *SettingsFilePath(void);
// A string setting in a group ("Update/Server"), "" when absent.
std::string ReadSettingString(const char *key);
