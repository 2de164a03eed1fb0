// The event log viewer: showing and hiding the log panel.
#include "history/histbuf.h"

#include "platform/cvi.h"

void ShowHistoryPanel(void) {
    DisplayPanel(historyHandle);
}

void AppHideHistory(void) {
    comMgr.historyVisible = 0;
}
