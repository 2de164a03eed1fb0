/*
 * Collects every callback name a panel can name, paired with its function, in one table, and
 * registers the table with the run-time layer in a single pass. That pass then installs the
 * exchange hooks. The header requires the whole pass to run once before the first panel is loaded,
 * so that each name the panel files use is already known when they load.
 */
#include "app/callbacks.h"

#include "app/dialogs.h"
#include "app/kv520.h"
#include "app/memory.h"
#include "app/unit.h"
#include "history/histbuf.h"

#include "platform/userint.h"
#include "update/ftpint.h"

namespace {
// Pairs a callback name with its function; the name has to match the spelling used in the panel
// files, because registration is keyed by that string.
struct Binding {
    const char *name;
    CtrlCallbackPtr fn;
};

// One line per callback named in a panel.
const Binding kBindings[] = {
    // Start-up, shutdown and the event log.
    {"AppTimer", AppTimer},
    {"QuitCB", QuitCB},
    {"MainCallback", MainCallback},
    {"MainPanelCB", MainPanelCB},
    {"StatusCenterTimer", StatusCenterTimer},

    // Unit operations.
    {"ReadCB", ReadCB},
    {"ProgramCB", ProgramCB},
    {"SIDSelect", SIDSelect},
    {"DIDSelect", DIDSelect},
    {"IntervalSelect", IntervalSelect},
    {"FreqSelect", FreqSelect},
    {"QuartzReadout", QuartzReadout},

    // Software update.
    {"CheckUpdates", CheckUpdates},
    {"Exit", Exit},
    {"Download2", Download2},
    {"CancelUpdate", CancelUpdate},
    {"FtpPanelCB", FtpPanelCB},

    // Memory and calibration.
    {"MemCB", MemCB},
    {"CancelUploadCB", CancelUploadCB},
    {"EraseCB", EraseCB},
    {"CalibrationSet", CalibrationSet},
    {"CalibrationReset", CalibrationReset},

    // Settings, About box, port list and the log viewer.
    {"SettingsCB", SettingsCB},
    {"SettingsOkCB", SettingsOkCB},
    {"Cancel", Cancel},
    {"SettingsPanelCB", SettingsPanelCB},
    {"AvailableCom", AvailableCom},
    {"KeepPortCB", KeepPortCB},
    {"ReleasePortCB", ReleasePortCB},
    {"AboutCB", AboutCB},
    {"OkAbout", OkAbout},
    {"AboutPanelCB", AboutPanelCB},
    {"HideHistory", HideHistory},
    {"HistPanelCB", HistPanelCB},
    {"EraseHistory", EraseHistory},
    {"FindInHistory", FindInHistory},
    {"PrintHistory", PrintHistory},
    {"MsgBoxEvents", MsgBoxEvents},

    // The site register's window.
    {"RegisterCB", RegisterCB},
    {"RegisterFilterCB", RegisterFilterCB},
    {"RegisterSortCB", RegisterSortCB},
    {"RegisterListCB", RegisterListCB},
    {"RegisterExportCB", RegisterExportCB},
    {"RegisterCloseCB", RegisterCloseCB},
    {"RegisterPanelCB", RegisterPanelCB},
};
} // namespace

void RegisterProgramCallbacks(void) {
    // Entries with a null name are skipped, so a blank line in the table does nothing; every entry
    // shown has a name.
    for (const Binding &b : kBindings)
        if (b.name)
            RegisterCallback(b.name, b.fn);
    // The exchange hooks hand the wait layer StopWaiting and InExchange, so waits can tell whether
    // an exchange is under way and whether a waiting quit may cut it. Installing them here puts
    // them in place before any panel loads.
    InstallExchangeHooks();
}
