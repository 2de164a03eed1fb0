#include "app/callbacks.h"

#include "app/dialogs.h"
#include "history/histbuf.h"
#include "platform/userint.h"

namespace {
struct Binding {
    const char *name;
    CtrlCallbackPtr fn;
};

// One line per callback named in a panel.
const Binding kBindings[] = {
    {"SettingsCB", SettingsCB},
    {"SettingsOkCB", SettingsOkCB},
    {"Cancel", Cancel},
    {"SettingsPanelCB", SettingsPanelCB},
    {"AvailableCom", AvailableCom},
    {"AboutCB", AboutCB},
    {"OkAbout", OkAbout},
    {"AboutPanelCB", AboutPanelCB},
    {"HideHistory", HideHistory},
    {"EraseHistory", EraseHistory},
    {"FindInHistory", FindInHistory},
    {"PrintHistory", PrintHistory},
    {"MsgBoxEvents", MsgBoxEvents},
};
} // namespace

void RegisterProgramCallbacks(void) {
    for (const Binding &b : kBindings)
        if (b.name)
            RegisterCallback(b.name, b.fn);
}
