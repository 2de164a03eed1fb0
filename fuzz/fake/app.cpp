// The panel handles (app/kv520.cpp holds the real ones, with start-up code
// the fuzz targets do not link), and the message box of app/notify.cpp
// without its sound and magic message.
#include "app/kv520.h"
#include "app/notify.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "history/histbuf.h"
#include "platform/userint.h"
#include "platform/utility.h"

int mainPanel;
int historyHandle;
int settingsPanel;
int ftpPanel;

// The status line (app/status.cpp) is panel text only.
void ShowLinkStatus(void) {}
void StatusSetUnit(bool) {}

// The site register (app/siteregister.cpp) keeps no record here.
void SiteRegisterIdentified(void) {}

void MyMessageBox(const char *title, const char *message, bool log, int level) {
    CVI_Beep();
    if (log)
        SendStat(level, message, 0, 0);
    MessagePopup(title, message);
}

// Exchanges (app/exchange.cpp) without quits: the fuzzed replies come from
// memory, and nothing streams or quits.
bool unitBusy = false;
UnitBusyScope::UnitBusyScope(ExchangeKind k) : was(unitBusy), kind(k) {
    unitBusy = true;
}
UnitBusyScope::~UnitBusyScope() {
    unitBusy = was;
}
