// The event log store: SendStat composes each entry as one line of the log
// list on the log panel and lights the level's LED; the list is loaded from
// "hist.dat" at start-up and written back at shutdown.
//
// "hist.dat" lives in the directory the program started in: the process's
// current directory when the log is first touched (start-up loads it before
// any user action), remembered as an absolute path so that a later change of
// directory does not move the log.
#include "history/histbuf.h"

#include "platform/cvi.h"
#include "ui_ids.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

std::string HistFilePath(const char *name) {
    static std::string dir;
    if (dir.empty()) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return name;
        dir = cwd;
    }
    return dir + "/" + name;
}

int histfile;
uint16_t BLINK_REG;
int histSaveOnClose;
uint32_t histLineCount;

namespace {
const int kLineSize = 200;       // one composed log line, NUL included
const int kReadLimit = 100;      // characters kept of a line read from the file
const uint32_t kMaxLines = 1000; // above this, each entry drops the oldest line

const char kEscGreen[] = "\033fg00FF00";
const char kEscWhite[] = "\033fgFFFFFF";
const char kEscYellow[] = "\033fgFFFF00";
const char kEscRed[] = "\033fgFF0000";

const char *HistPath(void) {
    static std::string path;
    if (path.empty())
        path = HistFilePath("hist.dat");
    return path.c_str();
}

// Appends escape, tag, text and code to the line. A text too long for the
// line is cut (at a character boundary) so that the code still follows it.
void Compose(char *line, const char *escape, const char *tag, const char *text, int code) {
    char codeText[16] = "";
    if (code != 0)
        snprintf(codeText, sizeof codeText, "%X", static_cast<unsigned>(code));
    size_t used = strlen(line);
    snprintf(line + used, kLineSize - used, "%s%s", escape, tag);
    used = strlen(line);
    size_t room = kLineSize - 1 - used - strlen(codeText);
    size_t take = strlen(text);
    if (take > room) {
        take = room;
        // Do not leave half of a UTF-8 sequence behind.
        while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80)
            --take;
    }
    memcpy(line + used, text, take);
    line[used + take] = '\0';
    strcat(line, codeText);
}

void AddLine(const char *line) {
    InsertListItem(historyHandle, HIST_LIST, -1, line, 0);
}

void SetLed(int led, int on) {
    SetCtrlVal(historyHandle, led, on);
}

void ToggleLed(int led) {
    int on = 0;
    GetCtrlVal(historyHandle, led, &on);
    SetCtrlVal(historyHandle, led, on == 0 ? 1 : 0);
}

void RecountLines(void) {
    int count = 0;
    if (GetNumListItems(historyHandle, HIST_LIST, &count) >= 0 && count >= 0)
        histLineCount = static_cast<uint32_t>(count);
}
} // namespace

void SendStat(int level, const char *text, int code, int blink) {
    // Nothing is logged once the log panel is gone (after CloseHistory).
    if (historyHandle <= 0)
        return;
    if (!text)
        text = "";
    char line[kLineSize] = "";

    if (histLineCount > kMaxLines)
        DeleteListItem(historyHandle, HIST_LIST, 0, 1);

    int month, day, year, hours, minutes, seconds;
    int dateOk = GetSystemDate(&month, &day, &year);
    int timeOk = CVI_GetSystemTime(&hours, &minutes, &seconds);
    if (dateOk == 0 && timeOk == 0)
        snprintf(line, sizeof line, "%d/%d %02d:%02d ", month, day, hours, minutes);

    switch (level) {
    case LOG_DONE:
        SetLed(HIST_LED_DONE, 1);
        Compose(line, kEscGreen, "DONE: ", text, code);
        AddLine(line);
        SetLed(HIST_LED_ERR, 0);
        break;
    case LOG_INFO:
        SetLed(HIST_LED_INFO, 1);
        Compose(line, kEscWhite, "INFO: ", text, code);
        AddLine(line);
        break;
    case LOG_WARN:
        SetLed(HIST_LED_WARN, 1);
        Compose(line, kEscYellow, "WARN: ", text, code);
        AddLine(line);
        break;
    case LOG_ERR:
        SetLed(HIST_LED_ERR, 1);
        Compose(line, kEscRed, "ERR : ", text, code);
        SetLed(HIST_LED_DONE, 0);
        AddLine(line);
        break;
    case LOG_CLEAR:
        if (text[0] != '\0') {
            Compose(line, kEscWhite, "STAT: ", text, code);
            AddLine(line);
        }
        SetLed(HIST_LED_DONE, 0);
        SetLed(HIST_LED_INFO, 0);
        SetLed(HIST_LED_ERR, 0);
        SetLed(HIST_LED_WARN, 0);
        BLINK_REG = 0;
        blink = 0;
        break;
    default: // LOG_STAT and anything unknown
        Compose(line, kEscWhite, "STAT: ", text, code);
        AddLine(line);
        break;
    }

    RecountLines();
    if (histLineCount > 0)
        SetCtrlIndex(historyHandle, HIST_LIST, static_cast<int>(histLineCount - 1));
    if (blink != 0 && level >= 0 && level < 16)
        BLINK_REG = static_cast<uint16_t>(BLINK_REG | (1u << level));
}

KV520_CB(StatusCenterTimer) {
    (void)panel, (void)control, (void)callbackData, (void)eventData1, (void)eventData2;
    if (event != EVENT_TIMER_TICK)
        return 0;
    if (BLINK_REG & (1u << LOG_DONE))
        ToggleLed(HIST_LED_DONE);
    if (BLINK_REG & (1u << LOG_ERR))
        ToggleLed(HIST_LED_ERR);
    if (BLINK_REG & (1u << LOG_INFO))
        ToggleLed(HIST_LED_INFO);
    if (BLINK_REG & (1u << LOG_WARN))
        ToggleLed(HIST_LED_WARN);
    return 0;
}

void DisableHistTimer(void) {
    SetCtrlAttribute(historyHandle, HIST_TIMER, ATTR_ENABLED, 0);
}

int InitHistoryViewer(int saveOnClose, int blinkTimer) {
    if (historyHandle <= 0)
        return 1;
    int result = 0;
    histfile = CVI_OpenFile(HistPath(), VAL_READ_WRITE, VAL_OPEN_AS_IS, VAL_ASCII);
    if (histfile <= 0) {
        result = 2;
    } else {
        char line[kReadLimit + 1];
        // Stops at the end of the file (-2) and on a read error (-1).
        while (ReadLine(histfile, line, kReadLimit) >= 0)
            AddLine(line);
        RecountLines();
        CVI_CloseFile(histfile);
        histfile = 0;
        // The log file is meant to stay out of sight; Linux has no hidden attribute,
        // so the layer's SetFileAttrs does nothing here.
        SetFileAttrs(HistPath(), -1, -1, 1, -1);
    }
    histSaveOnClose = saveOnClose;
    if (blinkTimer == 0)
        DisableHistTimer();
    return result;
}

void CloseHistory(void) {
    if (historyHandle <= 0)
        return;
    if (histSaveOnClose == 1) {
        histfile = CVI_OpenFile(HistPath(), VAL_READ_WRITE, VAL_TRUNCATE, VAL_ASCII);
        if (histfile > 0) {
            char label[kLineSize];
            for (uint32_t i = 0; i < histLineCount; ++i) {
                if (GetLabelFromIndex(historyHandle, HIST_LIST, static_cast<int>(i), label) < 0)
                    continue;
                WriteLine(histfile, label, -1);
            }
            CVI_CloseFile(histfile);
            histfile = 0;
        }
    } else {
        CVI_DeleteFile(HistPath());
    }
    DisableHistTimer();
    DiscardPanel(historyHandle);
    historyHandle = 0;
}
