// Persistent settings: the COM port, whether the log panel is shown and
// whether sounds are on, kept as three DWORD values of one registry key.
#include "app/settings.h"

#include "app/kv520.h"
#include "app/notify.h"
#include "history/histbuf.h"
#include "platform/registry.h"

namespace {
const char kSettingsKey[] = "SOFTWARE\\Torva\\KV520";

// Reads one DWORD into a field; a missing value or one of another type
// leaves the field as it was.
void ReadValue(const char *name, int32_t *field) {
    unsigned int value = static_cast<unsigned int>(*field);
    RegReadULong(REGKEY_HKLM, kSettingsKey, name, &value, 0);
    *field = static_cast<int32_t>(value);
}

bool WriteValue(const char *name, int32_t field) {
    return RegWriteULong(REGKEY_HKLM, kSettingsKey, name, static_cast<unsigned int>(field), 0) >= 0;
}
} // namespace

void GetStartUpParms(void) {
    int values = 0;
    // Anything but exactly our three values means the key is not ours as we
    // wrote it: keep every default rather than mix.
    if (RegQueryInfoOnKey(REGKEY_HKLM, kSettingsKey, nullptr, &values, nullptr, nullptr, nullptr) <
            0 ||
        values != 3) {
        MyMessageBox("Warning",
                     "Some program information could not be retrieved. Defaults will be used.",
                     true, LOG_WARN);
        return;
    }
    ReadValue("COM", &comMgr.comPort);
    ReadValue("HIST", &comMgr.historyVisible);
    ReadValue("SOUND", &comMgr.soundEnabled);
}

void SaveStartUpParms(void) {
    // Every write is tried, whatever became of the one before.
    bool ok = WriteValue("COM", comMgr.comPort);
    ok = WriteValue("HIST", comMgr.historyVisible) && ok;
    ok = WriteValue("SOUND", comMgr.soundEnabled) && ok;
    if (!ok)
        MyMessageBox("Error", "Some program information could not be saved.", true, LOG_ERR);
}
