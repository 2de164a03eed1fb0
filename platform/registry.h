// Registry helpers of the run-time layer over the settings store.
//
// HKEY_LOCAL_MACHINE "SOFTWARE\Torva\KV520" is the INI file
// $XDG_CONFIG_HOME/Torva/KV520.ini (~/.config when unset); its top-level
// entries are the key's values, its groups ("Ports", "Update") are subkeys.
// A DWORD value is stored as its decimal text; any other text is a value of
// another type. HKEY_LOCAL_MACHINE "HARDWARE\DEVICEMAP\SERIALCOMM" is the
// port table (porttable.h): one string value per port, named by the device
// path, whose data is "COMn <device>" (for a kept adapter that is not plugged
// in, the link it is kept by). A query on that key takes one look at the
// table; the enumerations that follow read what it saw.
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

// A string value of the settings key or of one of its subkeys
// ("SOFTWARE\Torva\KV520\Ports"). 0 or a negative code.
int RegWriteString(int rootKey, const char *subkeyName, const char *valueName, const char *value);
// Removes a value; a value that is not there is kRegValueNotFound.
int RegDeleteValue(int rootKey, const char *subkeyName, const char *valueName);

// Path of the settings file (for messages and tests).
const char *SettingsFilePath(void);
// A string setting in a group ("Update/Server"), "" when absent.
std::string ReadSettingString(const char *key);
