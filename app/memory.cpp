// Receiver memory: upload of the recorded data into a text file, and erase.
#include "app/memory.h"

#include "app/notify.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/newfile.h"
#include "ui_ids.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum { kPathSize = 260 };

const double kEraseReadTimeout = 0.2;
// The message panel's height as drawn.
const int kMagicPanelHeight = 75;

// The blocks written before the error stay in the file.
const char kWriteFailed[] = "Could not write the file: %s. Upload aborted.";

// Reports a file error of the upload: "Error" popup, logged at LOG_ERR.
void FileErrorBox(const char *format, const char *why) {
    char text[300];
    snprintf(text, sizeof text, format, why);
    MyMessageBox("Error", text, true, LOG_ERR);
}

// Where the upload's bytes go. A new file is written under its name as the
// blocks arrive. An existing file that the user chose to replace stays whole
// until the upload is complete: the blocks go to a file beside it.
struct UploadFile {
    std::string path;
    int handle = 0; // the new file
    bool replacing = false;
    NewFile next; // the replacement of an existing file
    long long bytes = 0;
};

// Opens the chosen file for the upload and asks the user. Returns 1 when the
// upload may start, 0 when the user answered No, or -1 after the error was
// reported.
int OpenUploadFile(UploadFile *f, bool existed) {
    const char *question = "Memory content will be saved to the selected file, continue?";
    // A regular file is replaced only once the new content is whole; a
    // device or pipe the user chose is written as it is.
    if (existed && FileKind(f->path.c_str()) == kFileRegular) {
        if (NewFileBegin(&f->next, f->path) != 0) {
            FileErrorBox("%s. Upload aborted.", strerror(f->next.error));
            return -1;
        }
        // Replacing a file the user already has is the one answer Enter must not give.
        if (!ConfirmDestructivePopup("Memory Upload", question)) {
            NewFileAbort(&f->next);
            return 0;
        }
        f->replacing = true;
        return 1;
    }
    f->handle = CVI_OpenFile(f->path.c_str(), VAL_READ_WRITE,
                             existed ? VAL_OPEN_AS_IS : VAL_TRUNCATE, VAL_ASCII);
    if (f->handle <= 0) {
        FileErrorBox("%s. Upload aborted.", GetFmtIOErrorString(GetFmtIOError()));
        return -1;
    }
    if (!(existed ? ConfirmDestructivePopup("Memory Upload", question)
                  : ConfirmPopup("Memory Upload", question))) {
        CVI_CloseFile(f->handle);
        if (!existed)
            CVI_DeleteFile(f->path.c_str());
        return 0;
    }
    if (!existed)
        return 1;
    CVI_CloseFile(f->handle);
    f->handle = CVI_OpenFile(f->path.c_str(), VAL_READ_WRITE, VAL_TRUNCATE, VAL_ASCII);
    if (f->handle <= 0) {
        FileErrorBox("%s. Upload aborted.", GetFmtIOErrorString(GetFmtIOError()));
        return -1;
    }
    return 1;
}

// How the upload ended.
enum UploadEnd {
    kUploadComplete,
    kUploadRecording,
    kUploadStopped,
    kUploadLinkError,
    kUploadFileError
};

// Blocks go to the file in batches: on a fast stream a write per block cost
// more than all the rest of the upload.
const size_t kWriteBatch = 32 * 1024;
std::string pendingBlocks;
std::string fileError; // why the last write failed

// Writes the blocks collected so far. False when the write failed.
bool WritePendingBlocks(UploadFile *f) {
    if (pendingBlocks.empty())
        return true;
    const size_t size = pendingBlocks.size();
    bool written;
    if (f->replacing) {
        written = NewFileWrite(&f->next, pendingBlocks.data(), size) == 0;
        if (!written)
            fileError = strerror(f->next.error);
    } else {
        written = CVI_WriteFile(f->handle, pendingBlocks.data(), static_cast<int>(size)) ==
                  static_cast<int>(size);
        if (!written)
            fileError = GetFmtIOErrorString(GetFmtIOError());
    }
    if (written)
        f->bytes += static_cast<long long>(size);
    pendingBlocks.clear();
    return written;
}

// Adds the bytes of a block to the batch, written once it is full. Only the
// bytes the unit sent: the rest of MsgRx is zero filling, not data. False
// when a write failed.
bool StoreBlock(UploadFile *f, int count) {
    pendingBlocks.append(MsgRx, static_cast<size_t>(count));
    return pendingBlocks.size() < kWriteBatch || WritePendingBlocks(f);
}

// Lets pending user-interface events run before a block, so that timers and
// redrawing go on during the upload. At the unit's 115200 baud a block takes
// 26 ms and events run before every one; a faster stream brings a block every
// few microseconds, and events running every 10 ms look no different on
// screen while the time goes to the data.
void RunEventsBetweenBlocks(std::chrono::steady_clock::time_point *lastRun) {
    const auto kEventInterval = std::chrono::milliseconds(10);
    auto now = std::chrono::steady_clock::now();
    if (now - *lastRun < kEventInterval)
        return;
    ProcessSystemEvents();
    *lastRun = now;
}

// The upload's message: bytes received and time elapsed, at a fixed length so
// the message keeps its size, and Cancel under it. Updated a few times a
// second, not for every block.
const auto kProgressInterval = std::chrono::milliseconds(250);
const int kProgressPanelHeight = 110;
const int kCancelTop = 72;

std::string ProgressText(long long bytes, std::chrono::steady_clock::duration elapsed) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    char text[96];
    snprintf(text, sizeof text, "Uploading data... %9lld bytes %3lld:%02lld", bytes, seconds / 60,
             seconds % 60);
    return text;
}

void ShowProgressPanel(void) {
    DisplayMagicMsg(ProgressText(0, {}).c_str(), 0);
    int width = 0, cancelWidth = 0;
    GetPanelAttribute(magicmsg__, ATTR_WIDTH, &width);
    GetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_WIDTH, &cancelWidth);
    SetPanelAttribute(magicmsg__, ATTR_HEIGHT, kProgressPanelHeight);
    SetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_TOP, kCancelTop);
    SetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_LEFT, (width - cancelWidth) / 2);
    SetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_VISIBLE, 1);
}

void HideProgressPanel(void) {
    SetCtrlAttribute(magicmsg__, MSG_CANCEL, ATTR_VISIBLE, 0);
    HideMagicMsg();
    SetPanelAttribute(magicmsg__, ATTR_HEIGHT, kMagicPanelHeight);
}

struct Progress {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown = start;
};

void UpdateProgress(Progress *p, long long bytes) {
    const auto now = std::chrono::steady_clock::now();
    if (now - p->shown < kProgressInterval)
        return;
    p->shown = now;
    SetCtrlVal(magicmsg__, MSG_TEXT, ProgressText(bytes, now - p->start).c_str());
}

// Reads the unit's stream block by block until silence, the recording reply,
// a stop, a link error or a failed write. Only the unit's first reply can be
// its refusal: later blocks are data, whatever they hold.
UploadEnd ReadStream(UploadFile *f) {
    auto eventsRan = std::chrono::steady_clock::now() - std::chrono::hours(1);
    Progress progress;
    long long received = 0;
    for (bool first = true;; first = false) {
        UpdateProgress(&progress, received);
        RunEventsBetweenBlocks(&eventsRan);
        if (!first && UploadStopRequested())
            return kUploadStopped;
        int got = ReadUploadBlock();
        if (first && got > 0 && ReplyHasTag("_rec"))
            return kUploadRecording;
        if (got == 0)
            return kUploadComplete;
        if (got < 0)
            return kUploadLinkError;
        received += got;
        // A lost block must not end as a complete upload.
        if (!StoreBlock(f, got))
            return kUploadFileError;
        if (got < kMsgRxSize)
            return kUploadComplete; // the block ended in silence
    }
}

// Reads the stream into the file. However the upload ends, the blocks read
// before the end are written; failing to write them is a file error.
UploadEnd ReceiveBlocks(UploadFile *f) {
    pendingBlocks.clear();
    pendingBlocks.reserve(kWriteBatch + kMsgRxSize);
    UploadEnd end = ReadStream(f);
    if (!WritePendingBlocks(f))
        return kUploadFileError;
    return end;
}

// The data is safe only once the file is closed (or has replaced the old
// one) without error.
bool FinishFile(UploadFile *f) {
    if (f->replacing) {
        if (NewFileCommit(&f->next, kNewFileReplace) == 0)
            return true;
        fileError = strerror(f->next.error);
        return false;
    }
    if (CVI_CloseFile(f->handle) == 0)
        return true;
    fileError = GetFmtIOErrorString(GetFmtIOError());
    return false;
}

// An upload that ended before the unit's stream did: what arrived is kept
// and named. An existing file stays as it was, the bytes go beside it. The
// text leads with what matters, as the log keeps only a line's beginning.
void KeepWhatArrived(UploadFile *f, const char *how) {
    char text[kPathSize * 2 + 200];
    if (!f->replacing) {
        CVI_CloseFile(f->handle);
        snprintf(text, sizeof text, "%s: %lld bytes were saved to %s.", how, f->bytes,
                 f->path.c_str());
    } else if (f->bytes == 0) {
        NewFileAbort(&f->next);
        snprintf(text, sizeof text, "%s before any data arrived; %s is unchanged.", how,
                 f->path.c_str());
    } else {
        std::string kept;
        if (NewFileKeepAs(&f->next, f->path + ".partial", &kept) == 0)
            snprintf(text, sizeof text, "%s: %lld bytes were saved to %s; %s is unchanged.", how,
                     f->bytes, kept.c_str(), f->path.c_str());
        else
            snprintf(text, sizeof text,
                     "%s: the %lld bytes that arrived could not be kept (%s); %s is unchanged.",
                     how, f->bytes, strerror(f->next.error), f->path.c_str());
    }
    MyMessageBox("Warning", text, true, LOG_WARN);
}

} // namespace

int MemCB(int panel, int control, int event, void *callbackData, int eventData1, int eventData2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;

    char path[kPathSize] = "";
    int chosen =
        FileSelectPopup("", ".txt", "", "Memory Upload ", VAL_SAVE_BUTTON, 0, 1, 1, 0, path);
    if (chosen != VAL_EXISTING_FILE_SELECTED && chosen != VAL_NEW_FILE_SELECTED)
        return 0;

    UploadFile file;
    file.path = path;
    if (OpenUploadFile(&file, chosen == VAL_EXISTING_FILE_SELECTED) <= 0) {
        DisableUser(0);
        return 0;
    }

    UnitBusyScope busy(kExchangeUpload);
    DisableUser(1);
    DisplayMagicMsg("Setting link...", 0.5);
    UploadEnd end = kUploadLinkError;
    if (SendMsg(3, 0)) {
        ShowProgressPanel();
        end = ReceiveBlocks(&file);
    }
    HideProgressPanel();

    switch (end) {
    case kUploadComplete:
        if (!FinishFile(&file)) {
            DisableUser(0);
            FileErrorBox(kWriteFailed, fileError.c_str());
            break;
        }
        SiteRegisterUploaded(path);
        DisplayMagicMsg("Upload complete!", 0.5);
        HideMagicMsg();
        DisableUser(0);
        break;
    case kUploadRecording:
        DisableUser(0);
        MyMessageBox("Memory", "Recorded data can not be uploaded while the unit is recording!\n",
                     false, 0);
        if (file.replacing)
            NewFileAbort(&file.next);
        else
            CVI_CloseFile(file.handle);
        break;
    case kUploadStopped:
        // The unit has no command that stops its stream.
        UnitStillStreaming();
        DisableUser(0);
        KeepWhatArrived(&file, "Upload interrupted");
        break;
    case kUploadFileError:
        UnitStillStreaming();
        DisableUser(0);
        if (file.replacing)
            NewFileAbort(&file.next);
        else
            CVI_CloseFile(file.handle);
        FileErrorBox(kWriteFailed, fileError.c_str());
        break;
    case kUploadLinkError:
        DisableUser(0);
        if (file.replacing) {
            KeepWhatArrived(&file, "Upload ended");
            break;
        }
        CVI_CloseFile(file.handle);
        MyMessageBox("Warning", "Upload ended!", true, LOG_WARN);
        break;
    }
    return 0;
}

int CancelUploadCB(int panel, int control, int event, void *callbackData, int eventData1,
                   int eventData2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event == EVENT_COMMIT)
        CancelUpload();
    return 0;
}

int EraseCB(int panel, int control, int event, void *callbackData, int eventData1, int eventData2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;

    if (!ConfirmDestructivePopup("Warning",
                                 "When you erase the memory, all previously recorded data\nwill "
                                 "be lost. Are you sure you want to proceed?"))
        return 0;
    UnitBusyScope busy(kExchangeChanges);
    if (SendMsg(4, 0) && GetPort(static_cast<float>(kEraseReadTimeout)) > 0) {
        if (ReplyHasTag("_ok")) {
            SiteRegisterErased();
            MyMessageBox("Memory", "All recorded data erased successfully.", false, 0);
            return 0;
        }
        if (ReplyHasTag("_rec")) {
            MyMessageBox("Memory", "Recorded data can not be erased while the unit is recording!",
                         false, 0);
            return 0;
        }
    }
    MyMessageBox("Warning", "Memory may have not been erased.", false, 0);
    return 0;
}
