// Checks shared by the two receive targets.
#pragma once

#include "check.h"
#include "fake/layer.h"

#include "history/histbuf.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <string>

// Every serial failure is shown in one popup titled "Error" and logged at
// LOG_ERR with the same text: one log line per popup, in the same order.
inline void CheckErrorsReported(void) {
    const std::vector<FakePopup> &popups = FakePopups();
    const std::vector<FakeItem> &lines = FakeCtrl(historyHandle, HIST_LIST).items;
    FUZZ_CHECK(lines.size() == popups.size());
    for (size_t i = 0; i < popups.size(); ++i) {
        FUZZ_CHECK(popups[i].title == "Error");
        FUZZ_CHECK(!popups[i].text.empty());
        std::string tail = "ERR : " + popups[i].text;
        const std::string &line = lines[i].label;
        FUZZ_CHECK(line.size() >= tail.size());
        FUZZ_CHECK(line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    }
}

// The rest of MsgRx from offset on is zeros.
inline bool ZerosFrom(size_t offset) {
    for (size_t i = offset; i < sizeof MsgRx; ++i)
        if (MsgRx[i] != 0)
            return false;
    return true;
}
