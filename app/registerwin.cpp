// The site register's window, opened from the main panel: one row per unit
// (filtered, sorted, conflicts marked in red), the history of the unit
// selected, and an export of the rows to CSV.
#include "app/dialogs.h"
#include "app/kv520.h"
#include "app/notify.h"
#include "app/siteregister.h"
#include "platform/cvi.h"
#include "platform/newfile.h"
#include "register/register.h"
#include "ui_ids.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

namespace {

// Handle of the loaded register panel, or 0 when none is loaded. RegisterCB loads it only while it
// is 0 or less, and CloseRegisterWindow discards it and sets it back to 0.
int regPanel = 0;
// Row i of REG_LIST is inserted with value i from this vector, so a list index is also an index
// here. Export writes these rows, which means it writes the filtered and sorted view rather than
// the whole register.
std::vector<RegisterUnit> shown; // the rows of REG_LIST, in order
// Ids of the units on either side of any conflict. It is rebuilt by FillList before rows are
// filtered, because RowText reads it.
std::set<std::string> conflicted;

const char kConflictColour[] = "\033fgD32F2F";

// Each byte goes through unsigned char before tolower, since passing a negative char to tolower is
// undefined.
std::string Lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// "2024-05-01 12:00" of an ISO 8601 time, "" for none.
std::string Minute(const std::string &iso) {
    // Keeps the first 16 characters, "YYYY-MM-DDTHH:MM", and turns the 'T' at position 10 into a
    // space. An empty or short string stays as it is.
    std::string t = iso.substr(0, 16);
    if (t.size() > 10)
        t[10] = ' ';
    return t;
}

// Conflicts lead the row, so that a narrow window still shows them.
std::string RowText(const RegisterUnit &u) {
    const UnitValues &v = u.values;
    char text[512];
    // The rest of the row is cut off at 511 characters, and firmware is cut to 18. The
    // std::to_string temporaries live until the call ends, so their c_str() pointers stay valid.
    // Receivers get blank DID and interval columns. The "changed … by …" tail appears only when
    // lastChange is set.
    snprintf(text, sizeof text, "%-8s  %-11s SID %3d  %-7s %-15s %-6s %-18.18s seen %s%s%s%s%s",
             conflicted.count(u.id) ? "CONFLICT" : "", v.receiver ? "receiver" : "transmitter",
             v.sid, v.receiver ? "" : ("DID " + std::to_string(v.did)).c_str(), v.frequency.c_str(),
             v.receiver ? "" : (std::to_string(v.interval) + " s").c_str(), v.firmware.c_str(),
             Minute(u.lastSeen).c_str(), u.lastChange.empty() ? "" : ", changed ",
             Minute(u.lastChange).c_str(), u.lastChange.empty() ? "" : " by ",
             u.lastChangeBy.c_str());
    return text;
}

// Strict ordering for the sort choice read from REG_SORT. Times are compared as strings, so units
// with an empty lastChange come last under sort 4.
bool Before(int sort, const RegisterUnit &a, const RegisterUnit &b) {
    const UnitValues &x = a.values, &y = b.values;
    switch (sort) {
    case 1:
        return std::tie(x.did, x.sid) < std::tie(y.did, y.sid);
    case 2:
        return std::tie(x.channel, x.sid) < std::tie(y.channel, y.sid);
    case 3:
        return a.lastSeen > b.lastSeen; // newest first
    case 4:
        return a.lastChange > b.lastChange;
    default:
        // Units whose receiver flag is false come before receivers, then rows go by band, then by
        // SID.
        return std::make_tuple(x.receiver, x.band, x.sid) <
               std::make_tuple(y.receiver, y.band, y.sid);
    }
}

// The history list is cleared first, so a missing or out-of-range selection leaves it empty. That
// includes the error row, which is shown while `shown` is empty.
void ShowHistory(void) {
    ClearListCtrl(regPanel, REG_HISTORY);
    int index = -1;
    if (GetCtrlIndex(regPanel, REG_LIST, &index) < 0 || index < 0 ||
        index >= static_cast<int>(shown.size()))
        return;
    const RegisterUnit &u = shown[index];
    std::vector<RegisterEvent> events;
    std::string error;
    // The history is fetched by SID and can hold events of other units with the same SID. The loop
    // keeps only this unit's id.
    if (RegisterHistory(u.values.sid, &events, &error) != kRegisterOk) {
        InsertListItem(regPanel, REG_HISTORY, -1, ("Cannot be read: " + error).c_str(), 0);
        return;
    }
    for (const RegisterEvent &e : events) {
        if (e.unitId != u.id)
            continue;
        // The first 19 characters give the date and the time to the second.
        std::string line = e.timeUtc.substr(0, 19) + "  " + RegisterKindName(e.kind);
        if (e.kind == kEventProgram)
            line += " SID " + std::to_string(e.old.sid) + "->" + std::to_string(e.unit.sid) +
                    " DID " + std::to_string(e.old.did) + "->" + std::to_string(e.unit.did) +
                    " channel " + std::to_string(e.old.channel) + "->" +
                    std::to_string(e.unit.channel);
        // Only events with a non-negative byte count get the upload part.
        if (e.uploadBytes >= 0)
            line += " " + std::to_string(e.uploadBytes) + " bytes to " + e.uploadFile;
        line += "  " + e.user + "@" + e.host + " (" + e.tool + ")";
        // The CSV file and line are added only when a line number above 0 was recorded.
        if (e.csvLine > 0)
            line += " " + e.csvFile + ":" + std::to_string(e.csvLine);
        InsertListItem(regPanel, REG_HISTORY, -1, line.c_str(), 0);
    }
}

// Rebuilds the list in a fixed order. It clears both lists and the state, reads the units and
// conflicts, marks the conflicted ids, and keeps the rows whose lowercased row text contains the
// filter. It then stable-sorts them and inserts them with their index as value. Any read failure
// leaves a single error row with value -1.
void FillList(void) {
    std::vector<RegisterUnit> all;
    std::vector<std::pair<RegisterUnit, PlanFact>> conflicts;
    std::string error;
    ClearListCtrl(regPanel, REG_LIST);
    ClearListCtrl(regPanel, REG_HISTORY);
    shown.clear();
    conflicted.clear();
    if (RegisterListUnits(&all, &error) != kRegisterOk ||
        RegisterConflicts(&conflicts, &error) != kRegisterOk) {
        SetCtrlVal(regPanel, REG_COUNT, "Cannot be read");
        InsertListItem(regPanel, REG_LIST, -1, ("The register cannot be read: " + error).c_str(),
                       -1);
        return;
    }
    for (const auto &c : conflicts) {
        conflicted.insert(c.first.id);
        conflicted.insert(c.second.other.id);
    }
    // If the filter cannot be read it stays "", and every unit is shown.
    char filter[256] = "";
    GetCtrlVal(regPanel, REG_FILTER, filter);
    std::string wanted = Lower(filter);
    int sort = 0;
    GetCtrlVal(regPanel, REG_SORT, &sort);
    for (const RegisterUnit &u : all)
        if (wanted.empty() || Lower(RowText(u)).find(wanted) != std::string::npos)
            shown.push_back(u);
    // A stable sort keeps the register's order among rows that compare equal.
    std::stable_sort(
        shown.begin(), shown.end(),
        [sort](const RegisterUnit &a, const RegisterUnit &b) { return Before(sort, a, b); });
    for (size_t i = 0; i < shown.size(); ++i) {
        std::string label = RowText(shown[i]);
        // The colour prefix goes only on the displayed label, so the filter never matches it.
        if (conflicted.count(shown[i].id))
            label = kConflictColour + label;
        InsertListItem(regPanel, REG_LIST, -1, label.c_str(), static_cast<int>(i));
    }
    char count[64];
    // Shows, for example, "3 of 10 units" when a filter kept 3 of 10 rows.
    snprintf(count, sizeof count, "%zu of %zu units", shown.size(), all.size());
    SetCtrlVal(regPanel, REG_COUNT, count);
}

// Used both by the Close button and by the panel's close event. The next RegisterCB loads a fresh
// panel.
void CloseRegisterWindow(void) {
    if (regPanel > 0)
        DiscardPanel(regPanel);
    regPanel = 0;
    shown.clear();
}

} // namespace

int RegisterWindow(void) {
    return regPanel;
}

KV520_CB(RegisterCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    // SiteRegisterReady opens the register on its first use and returns the remembered result
    // after that.
    if (!SiteRegisterReady()) {
        MyMessageBox("Site register", "The site register cannot be opened.", false, 0);
        return 0;
    }
    // An already loaded panel is reused, and each commit refreshes its rows.
    if (regPanel <= 0) {
        regPanel = LoadPanel(0, "kv520.uir", REG);
        if (regPanel < 0) {
            // A failed load goes back to 0, so the next click tries to load again.
            regPanel = 0;
            MyMessageBox("Site register", "The register window cannot be loaded.", false, 0);
            return 0;
        }
    }
    FillList();
    DisplayPanel(regPanel);
    return 0;
}

KV520_CB(RegisterFilterCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_COMMIT)
        FillList();
    return 0;
}

KV520_CB(RegisterSortCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_COMMIT)
        FillList();
    return 0;
}

KV520_CB(RegisterListCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    // The history follows the selection whenever it is committed or changed.
    if (event == EVENT_COMMIT || event == EVENT_VAL_CHANGED)
        ShowHistory();
    return 0;
}

KV520_CB(RegisterExportCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    char path[4096] = "";
    int chosen = FileSelectPopup("", "register.csv", "*.csv", "Export the site register",
                                 VAL_SAVE_BUTTON, 0, 1, 1, 1, path);
    // A result of 0 or less means no file was chosen, and nothing is written.
    if (chosen <= 0)
        return 0;
    std::string csv = RegisterUnitsCsv(shown);
    NewFile f;
    // The chain stops at the first step that fails. The message uses the errno kept in f, and then
    // the partial file is aborted.
    if (NewFileBegin(&f, path) != 0 || NewFileWrite(&f, csv.data(), csv.size()) != 0 ||
        NewFileCommit(&f) != 0) {
        std::string text = std::string("Could not write ") + path + ": " + strerror(f.error);
        NewFileAbort(&f);
        MyMessageBox("Error", text.c_str(), false, 0);
        return 0;
    }
    std::string text = std::to_string(shown.size()) + " units written to " + path + ".";
    MyMessageBox("Site register", text.c_str(), false, 0);
    return 0;
}

KV520_CB(RegisterCloseCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_COMMIT)
        CloseRegisterWindow();
    return 0;
}

KV520_CB(RegisterPanelCB) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event == EVENT_CLOSE)
        CloseRegisterWindow();
    return 0;
}
