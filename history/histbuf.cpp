// The event log store: SendStat composes each entry as one line of the log
// list on the log panel and lights the level's LED; the list is loaded from
// "hist.dat" at start-up and written back at shutdown.
//
// "hist.dat" lives in the directory the program started in: the process's
// current directory when the log is first touched (start-up loads it before
// any user action), remembered as an absolute path so that a later change of
// directory does not move the log.
#include "history/histbuf.h"

#include "app/kv520.h"

#include "platform/cvi.h"
#include "platform/newfile.h"
#include "ui_ids.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

int LockHistoryFolder(std::string *why) {
    const std::string runtime = UserRuntimeFolder("kv520", why);
    if (runtime.empty())
        return -1;
    const std::string id = FolderIdentity(HistFilePath(".").c_str(), why);
    if (id.empty())
        return -1;
    return LockFileForUser((runtime + "/kv520-log-" + id + ".lock").c_str(), why);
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

// An existing "hist.dat" that could not be read at start-up is never
// written over: it may hold earlier runs' lines.
bool histLoadFailed = false;
// Lines this run has logged, for the last resort when no file takes them.
uint32_t histRunLines = 0;
// "hist.dat" as this run read (or last wrote) it: when it is not so at the
// save, someone else wrote it meanwhile (another user's instance on a shared
// folder), and writing over it would drop their lines.
FileStamp histStamp;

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

void AddRunLine(const char *line) {
    AddLine(line);
    ++histRunLines;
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
        AddRunLine(line);
        SetLed(HIST_LED_ERR, 0);
        break;
    case LOG_INFO:
        SetLed(HIST_LED_INFO, 1);
        Compose(line, kEscWhite, "INFO: ", text, code);
        AddRunLine(line);
        break;
    case LOG_WARN:
        SetLed(HIST_LED_WARN, 1);
        Compose(line, kEscYellow, "WARN: ", text, code);
        AddRunLine(line);
        break;
    case LOG_ERR:
        SetLed(HIST_LED_ERR, 1);
        Compose(line, kEscRed, "ERR : ", text, code);
        SetLed(HIST_LED_DONE, 0);
        AddRunLine(line);
        break;
    case LOG_CLEAR:
        if (text[0] != '\0') {
            Compose(line, kEscWhite, "STAT: ", text, code);
            AddRunLine(line);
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
        AddRunLine(line);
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

namespace {

// Why "hist.dat" is not to be read or written, by what its name is; nullptr
// when it is a regular file, missing, or the user's own link to the user's
// own file (which is followed, so that a log kept elsewhere keeps working).
const char *Unusable(int kind) {
    switch (kind) {
    case kNameForeignLink:
        return "it is a link that another user owns, which is not followed";
    case kNameLinkToForeign:
        return "it is a link to a file that another user owns, which is not followed";
    case kNameLinkToOther:
        return "it is a link to something that is not a regular file, which is not followed";
    case kNameDanglingLink:
        return "it is a link to a missing file, which is not followed";
    case kNameOther:
        return "it is not a regular file";
    default:
        return nullptr;
    }
}

// The file the log is written to: "hist.dat", or the file the user's own
// link names.
std::string HistTarget(void) {
    std::string target = HistPath();
    char resolved[PATH_MAX];
    if (NameKind(HistPath()) == kNameOwnLink && realpath(HistPath(), resolved))
        target = resolved;
    return target;
}

// Creates the empty log of a first start; never through a link.
void CreateEmptyLog(void) {
    NewFile f;
    if (NewFileBegin(&f, HistPath()) != 0)
        return;
    if (NewFileCommit(&f, kNewFileNoReplace) != 0)
        NewFileAbort(&f);
}

} // namespace

int InitHistoryViewer(int saveOnClose, int blinkTimer) {
    if (historyHandle <= 0)
        return 1;
    int result = 0;
    const int kind = NameKind(HistPath());
    const char *why = Unusable(kind);
    if (kind == kNameMissing)
        CreateEmptyLog();
    // A pipe or a device in its place would block the start for ever, and a
    // stranger's link could lead anywhere.
    histfile = why ? 0 : CVI_OpenFile(HistPath(), VAL_READ_WRITE, VAL_OPEN_AS_IS, VAL_ASCII);
    if (histfile <= 0) {
        result = 2;
        if (!why)
            why = GetFmtIOErrorString(GetFmtIOError());
        histLoadFailed = kind != kNameMissing;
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
    histStamp = StampOfFile(HistPath());
    histSaveOnClose = saveOnClose;
    if (blinkTimer == 0)
        DisableHistTimer();
    if (histLoadFailed) {
        char text[kLineSize];
        snprintf(text, sizeof text,
                 "The event log hist.dat could not be read (%s); it is left as it is.", why);
        SendStat(LOG_WARN, text, 0, 0);
    }
    return result;
}

namespace {

// Every line of the log list, each ended by a line end: the file's content.
std::string LogText(void) {
    std::string text;
    char label[kLineSize];
    for (uint32_t i = 0; i < histLineCount; ++i) {
        if (GetLabelFromIndex(historyHandle, HIST_LIST, static_cast<int>(i), label) < 0)
            continue;
        text += label;
        text += '\n';
    }
    return text;
}

// Writes text as the file path through a new file: kept mode, owner and
// group for a file that exists; a new file is never made through a link or
// over a name that appeared meanwhile.
int WriteThroughNewFile(const std::string &path, const std::string &text, int how, int *error) {
    NewFile f;
    if (NewFileBegin(&f, path) != 0 || NewFileWrite(&f, text.data(), text.size()) != 0 ||
        NewFileCommit(&f, how) != 0) {
        NewFileAbort(&f);
        *error = f.error;
        return -1;
    }
    return 0;
}

// Saves the log in place of "hist.dat". Through a new file renamed over it,
// so that a save that fails half-way leaves the old log whole; in a folder
// that takes no new file, over the file itself. *oldLost tells that such a
// write failed after the old content was cut.
bool SaveInPlace(const std::string &text, std::string *why, bool *oldLost) {
    if (const char *unusable = Unusable(NameKind(HistPath()))) {
        *why = unusable;
        return false;
    }
    if (histLoadFailed) {
        *why = "it could not be read at start-up";
        return false;
    }
    const std::string target = HistTarget();
    if (StampOfFile(target.c_str()) != histStamp) {
        *why = "another program changed it after this one loaded it";
        return false;
    }
    int error = 0;
    bool saved = WriteThroughNewFile(target, text, kNewFileReplace, &error) == 0;
    // A folder that takes no new file while hist.dat itself may be written.
    if (!saved && (error == EACCES || error == EPERM) && histStamp.exists)
        saved = RewriteFileInPlace(target, text.data(), text.size(), &error, oldLost) == 0;
    if (!saved) {
        *why = FileErrorText(error);
        return false;
    }
    histStamp = StampOfFile(target.c_str());
    return true;
}

// Writes the log to a new file in the per-user data folder, named with the
// date and time; the path used, or "" with the reason in *why.
std::string SaveToFallback(const std::string &text, std::string *why) {
    const std::string folder = UserDataFolder(kUserDataFolderName);
    if (folder.empty()) {
        *why = "no per-user data folder";
        return "";
    }
    int month = 1, day = 1, year = 1970, hours = 0, minutes = 0, seconds = 0;
    GetSystemDate(&month, &day, &year);
    CVI_GetSystemTime(&hours, &minutes, &seconds);
    char name[64];
    snprintf(name, sizeof name, "hist-%04d-%02d-%02d-%02d%02d%02d", year, month, day, hours,
             minutes, seconds);
    int error = 0;
    for (int n = 1; n < 100; ++n) {
        const std::string path =
            folder + "/" + name + (n == 1 ? "" : "-" + std::to_string(n)) + ".dat";
        if (WriteThroughNewFile(path, text, kNewFileNoReplace, &error) == 0)
            return path;
        if (error != EEXIST)
            break;
    }
    *why = FileErrorText(error);
    return "";
}

// When "hist.dat" cannot take the log, the whole log goes to a file of its
// own, and the user is told where: on stderr always, in a message box unless
// the quit came from outside (nobody may be there to answer).
void SaveElsewhere(const std::string &log, const std::string &why, bool oldLost) {
    std::string why2;
    const std::string fallback = SaveToFallback(log, &why2);
    std::string text;
    const bool saved = !fallback.empty();
    if (saved)
        text = "The event log could not be saved to " + std::string(HistPath()) + " (" + why +
               "). It was saved to " + fallback + " instead.";
    else
        text = "The event log could not be saved to " + std::string(HistPath()) + " (" + why +
               "), nor in the per-user data folder (" + why2 + "). " +
               (oldLost ? "The whole log follows" : "This run's lines follow") +
               " on the error output.";
    fprintf(stderr, "kv520: %s\n", text.c_str());
    if (!saved) {
        // When hist.dat kept its old lines, this run's are enough.
        char label[kLineSize];
        const uint32_t first =
            !oldLost && histRunLines < histLineCount ? histLineCount - histRunLines : 0;
        for (uint32_t i = first; i < histLineCount; ++i)
            if (GetLabelFromIndex(historyHandle, HIST_LIST, static_cast<int>(i), label) >= 0)
                fprintf(stderr, "%s\n", label);
    }
    if (!EndTaskRequested()) {
        CVI_Beep();
        MessagePopup("Warning", text.c_str());
    }
}

} // namespace

void SaveHistoryNow(void) {
    if (historyHandle <= 0 || histSaveOnClose != 1)
        return;
    const std::string log = LogText();
    std::string why;
    bool oldLost = false;
    if (!SaveInPlace(log, &why, &oldLost))
        SaveElsewhere(log, why, oldLost);
}

void CloseHistory(void) {
    if (historyHandle <= 0)
        return;
    if (histSaveOnClose == 1) {
        const std::string log = LogText();
        std::string why;
        bool oldLost = false;
        if (!SaveInPlace(log, &why, &oldLost))
            SaveElsewhere(log, why, oldLost);
    } else {
        CVI_DeleteFile(HistPath());
    }
    DisableHistTimer();
    DiscardPanel(historyHandle);
    historyHandle = 0;
}
