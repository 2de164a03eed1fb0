// Receiver memory: upload of the recorded data into a text file, and erase.
#include "app/memory.h"

#include "app/notify.h"
#include "app/siteregister.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum { kPathSize = 260 };

const double kEraseReadTimeout = 0.2;

// The blocks written before the error stay in the file.
const char kWriteFailed[] = "Could not write the file: %s. Upload aborted.";

// Reports a file error of the upload: "Error" popup, logged at LOG_ERR.
void FileErrorBox(const char *format, int error) {
    char text[300];
    snprintf(text, sizeof text, format, GetFmtIOErrorString(error));
    MyMessageBox("Error", text, true, LOG_ERR);
}

// Opens the chosen file for the upload. A new file is created empty. An
// existing file is opened as it is and only emptied once the user has
// confirmed, so answering No keeps its content. Returns the handle (> 0), or
// 0 when the user answered No, or -1 after the error was reported.
int OpenUploadFile(const char *path, bool existed) {
    int file =
        CVI_OpenFile(path, VAL_READ_WRITE, existed ? VAL_OPEN_AS_IS : VAL_TRUNCATE, VAL_ASCII);
    if (file <= 0) {
        FileErrorBox("%s. Upload aborted.", GetFmtIOError());
        return -1;
    }
    // Replacing a file the user already has is the one answer Enter must not give.
    const char *question = "Memory content will be saved to the selected file, continue?";
    if (!(existed ? ConfirmDestructivePopup("Memory Upload", question)
                  : ConfirmPopup("Memory Upload", question))) {
        CVI_CloseFile(file);
        if (!existed)
            CVI_DeleteFile(path);
        return 0;
    }
    if (!existed)
        return file;
    CVI_CloseFile(file);
    file = CVI_OpenFile(path, VAL_READ_WRITE, VAL_TRUNCATE, VAL_ASCII);
    if (file <= 0) {
        FileErrorBox("%s. Upload aborted.", GetFmtIOError());
        return -1;
    }
    return file;
}

// How the upload ended.
enum UploadEnd { kUploadComplete, kUploadRecording, kUploadLinkError, kUploadFileError };

// Blocks go to the file in batches: on a fast stream a write per block cost
// more than all the rest of the upload.
const size_t kWriteBatch = 32 * 1024;
std::string pendingBlocks;

// Writes the blocks collected so far. False when the write failed.
bool WritePendingBlocks(int file) {
    if (pendingBlocks.empty())
        return true;
    int size = static_cast<int>(pendingBlocks.size());
    bool written = CVI_WriteFile(file, pendingBlocks.data(), size) == size;
    pendingBlocks.clear();
    return written;
}

// Adds the bytes of a block to the batch, written once it is full. Only the
// bytes the unit sent: the rest of MsgRx is zero filling, not data. False
// when a write failed.
bool StoreBlock(int file, int count) {
    pendingBlocks.append(MsgRx, static_cast<size_t>(count));
    return pendingBlocks.size() < kWriteBatch || WritePendingBlocks(file);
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

// Reads the unit's stream block by block until silence, the recording reply,
// a link error or a failed write.
UploadEnd ReadStream(int file) {
    auto eventsRan = std::chrono::steady_clock::now() - std::chrono::hours(1);
    for (;;) {
        RunEventsBetweenBlocks(&eventsRan);
        int got = ReadUploadBlock();
        if (ReplyHasTag("_rec"))
            return kUploadRecording;
        if (got == 0)
            return kUploadComplete;
        if (got < 0)
            return kUploadLinkError;
        // A lost block must not end as a complete upload.
        if (!StoreBlock(file, got))
            return kUploadFileError;
        if (got < kMsgRxSize)
            return kUploadComplete; // the block ended in silence
    }
}

// Reads the stream into the file. However the upload ends, the blocks read
// before the end are in the file; failing to write them is a file error.
UploadEnd ReceiveBlocks(int file) {
    pendingBlocks.clear();
    pendingBlocks.reserve(kWriteBatch + kMsgRxSize);
    UploadEnd end = ReadStream(file);
    if (!WritePendingBlocks(file))
        return kUploadFileError;
    return end;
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

    int file = OpenUploadFile(path, chosen == VAL_EXISTING_FILE_SELECTED);
    if (file <= 0) {
        DisableUser(0);
        return 0;
    }

    UnitBusyScope busy;
    DisableUser(1);
    DisplayMagicMsg("Setting link...", 0.5);
    UploadEnd end = kUploadLinkError;
    if (SendMsg(3, 0)) {
        DisplayMagicMsg("Uploading data...", 0);
        end = ReceiveBlocks(file);
    }

    switch (end) {
    case kUploadComplete:
        // The data is safe only once the file is closed without error.
        if (CVI_CloseFile(file) < 0) {
            HideMagicMsg();
            DisableUser(0);
            FileErrorBox(kWriteFailed, GetFmtIOError());
            break;
        }
        SiteRegisterUploaded(path);
        DisplayMagicMsg("Upload complete!", 0.5);
        HideMagicMsg();
        DisableUser(0);
        break;
    case kUploadRecording:
        HideMagicMsg();
        DisableUser(0);
        MyMessageBox("Memory", "Recorded data can not be uploaded while the unit is recording!\n",
                     false, 0);
        CVI_CloseFile(file);
        break;
    case kUploadFileError: {
        int error = GetFmtIOError(); // before the close can replace it
        HideMagicMsg();
        DisableUser(0);
        CVI_CloseFile(file);
        FileErrorBox(kWriteFailed, error);
        break;
    }
    case kUploadLinkError:
        HideMagicMsg();
        DisableUser(0);
        CVI_CloseFile(file);
        MyMessageBox("Warning", "Upload ended!", true, LOG_WARN);
        break;
    }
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
    UnitBusyScope busy;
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
