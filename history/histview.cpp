// The event log viewer: showing and hiding the log panel, moving through
// the log with the arrow keys, erasing, searching and printing it.
#include "history/histbuf.h"

#include "platform/cvi.h"
#include "ui_ids.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

void ShowHistoryPanel(void) {
    DisplayPanel(historyHandle);
}

void AppHideHistory(void) {
    comMgr.historyVisible = 0;
}

char histSearchText[26];
uint32_t histSearchPos;

int (*histPrintTextFile)(const char *fileName, const char *outputFile) = PrintTextFile;

namespace {
const int kLabelSize = 200; // one log line and its NUL
const int kSearchLength = 25;
const char kRule[] = "------------------------------------";

// Length of the colour escape at the start of text (ESC "fg" RRGGBB), or 0
// when text does not start with one.
size_t EscapeLength(const char *text) {
    const size_t length = 9;
    if (text[0] != '\033' || text[1] != 'f' || text[2] != 'g')
        return 0;
    for (size_t i = 3; i < length; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return 0;
    return length;
}

// Writes a log line without its colour escape: the date and time run on
// straight into the tag.
int WriteLogLine(int file, const char *label) {
    char line[kLabelSize];
    const char *escape = strchr(label, '\033');
    size_t skip = escape ? EscapeLength(escape) : 0;
    if (skip == 0)
        return WriteLine(file, label, -1);
    size_t head = static_cast<size_t>(escape - label);
    snprintf(line, sizeof line, "%.*s%s", static_cast<int>(head), label, escape + skip);
    return WriteLine(file, line, -1);
}

int WriteHeader(int file) {
    char stamp[32] = "";
    char timeLine[48];
    time_t now = time(nullptr);
    struct tm local;
    // asctime's form, line feed included, so that an empty line follows.
    if (!localtime_r(&now, &local) || !asctime_r(&local, stamp))
        stamp[0] = '\0';
    snprintf(timeLine, sizeof timeLine, "Time:   %s", stamp);
    const char *lines[] = {kRule, "Report: Event Log Printout", "", timeLine, kRule, ""};
    for (const char *line : lines)
        if (WriteLine(file, line, -1) < 0)
            return -1;
    return 0;
}

// Writes the whole printout; a negative result is a file error.
int WritePrintout(int file) {
    if (WriteHeader(file) < 0)
        return -1;
    int count = 0;
    GetNumListItems(historyHandle, HIST_LIST, &count);
    for (int index = 0; index < count; ++index) {
        char label[kLabelSize];
        if (GetLabelFromIndex(historyHandle, HIST_LIST, index, label) < 0)
            continue;
        if (WriteLogLine(file, label) < 0)
            return -1;
    }
    return 0;
}

void ShowFileError(int error) {
    MessagePopup("Print Error", GetFmtIOErrorString(error));
}
} // namespace

KV520_CB(HideHistory) {
    (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    HidePanel(panel);
    AppHideHistory();
    return 0;
}

KV520_CB(HistPanelCB) {
    (void)eventData1, (void)eventData2;
    if (event == EVENT_CLOSE)
        HideHistory(panel, control, EVENT_COMMIT, callbackData, 0, 0);
    return 0;
}

KV520_CB(MsgBoxEvents) {
    (void)panel, (void)control, (void)callbackData, (void)eventData2;
    if (event != EVENT_KEYPRESS)
        return 0;
    int index = -1;
    if (eventData1 == VAL_DOWN_ARROW_VKEY) {
        GetCtrlIndex(historyHandle, HIST_LIST, &index);
        if (static_cast<long long>(index) < static_cast<long long>(histLineCount) - 1)
            SetCtrlIndex(historyHandle, HIST_LIST, index + 1);
    } else if (eventData1 == VAL_UP_ARROW_VKEY) {
        GetCtrlIndex(historyHandle, HIST_LIST, &index);
        if (index > 0)
            SetCtrlIndex(historyHandle, HIST_LIST, index - 1);
    } else {
        return 0;
    }
    // The key is used up here: the list moving on its own as well would
    // step two lines per key.
    return 1;
}

KV520_CB(EraseHistory) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    if (ConfirmDestructivePopup("Event Log", "Are you sure you want to delete all log events?") !=
        1)
        return 0;
    ClearListCtrl(historyHandle, HIST_LIST);
    histLineCount = 0;
    SendStat(LOG_WARN, "Log events were erased!", 0, 0);
    SetCtrlVal(historyHandle, HIST_LED_DONE, 0);
    SetCtrlVal(historyHandle, HIST_LED_INFO, 0);
    SetCtrlVal(historyHandle, HIST_LED_ERR, 0);
    SetCtrlVal(historyHandle, HIST_LED_WARN, 0);
    return 0;
}

KV520_CB(FindInHistory) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    int selected = -1;
    if (GetCtrlIndex(historyHandle, HIST_LIST, &selected) < 0 || selected < 0)
        return 0;
    char response[kSearchLength + 1] = "";
    int button = GenericMessagePopup("Event Log", "Search for:", "Search", "Forget it", nullptr,
                                     response, kSearchLength, 0, VAL_GENERIC_POPUP_INPUT_STRING,
                                     VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN2);
    if (button != VAL_GENERIC_POPUP_BTN1)
        return 0;
    response[kSearchLength] = '\0';
    // A new text starts at the top; the same text goes on from the last match.
    if (strcmp(response, histSearchText) != 0)
        histSearchPos = 0;
    snprintf(histSearchText, sizeof histSearchText, "%s", response);

    bool found = false;
    while (histSearchPos < histLineCount) {
        char label[kLabelSize];
        int index = static_cast<int>(histSearchPos);
        ++histSearchPos;
        if (GetLabelFromIndex(historyHandle, HIST_LIST, index, label) < 0)
            continue;
        if (FindPattern(label, 0, -1, response, 0, 0) >= 0) {
            SetCtrlIndex(historyHandle, HIST_LIST, index);
            found = true;
            break;
        }
    }
    if (histSearchPos >= histLineCount)
        histSearchPos = 0;
    if (!found)
        MessagePopup("Event Log", "Nothing found from here to end of log.");
    return 0;
}

KV520_CB(PrintHistory) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    if (ConfirmPopup("Event Log", "Send all events to the default printer?") != 1)
        return 0;
    SetInputMode(historyHandle, VAL_ALL_CONTROLS, 0);
    ProcessSystemEvents();

    const std::string tmp = HistFilePath("hist.tmp");
    const char *path = tmp.c_str();
    int file = CVI_OpenFile(path, VAL_READ_WRITE, VAL_TRUNCATE, VAL_ASCII);
    if (file <= 0) {
        int error = GetFmtIOError();
        SetInputMode(historyHandle, VAL_ALL_CONTROLS, 1);
        ShowFileError(error);
        return 0;
    }
    int written = WritePrintout(file);
    int error = GetFmtIOError();
    // Lines still buffered are written on close: a failure there loses them.
    if (CVI_CloseFile(file) < 0 && written >= 0) {
        written = -1;
        error = GetFmtIOError();
    }
    if (written < 0) {
        SetInputMode(historyHandle, VAL_ALL_CONTROLS, 1);
        ShowFileError(error);
        return 0;
    }

    int printed = histPrintTextFile(path, "");
    CVI_DeleteFile(path);
    SetInputMode(historyHandle, VAL_ALL_CONTROLS, 1);
    if (printed < 0)
        MessagePopup("Print Error", GetUILErrorString(printed));
    else
        MessagePopup("Event Log", "All events printed successfully!");
    return 0;
}
