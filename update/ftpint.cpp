// Software update: asks the update server over FTP whether a newer version
// of the program has been published and downloads its archive. Everything
// runs on the user-interface thread and blocks it; the update panel's status
// line is the only report (nothing goes to the event log).
#include "update/ftpint.h"

#include "platform/cvi.h"
#include "platform/ftp.h"
#include "ui_ids.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kProductDir[] = "//public//VIZAROROVIDIvoro//products//KV520//";
const char kSearchPattern[] =
    "//public//VIZAROROVIDIvoro//products//KV520//distkit.VELTRANIX_KV520*.zip";
// Used when neither KV520_UPDATE_SERVER nor the Update/Server setting names
// a server: a reserved name that never resolves, so the check fails cleanly.
const char kPlaceholderServer[] = "ftp.update.invalid";
const char kDefaultArchiveName[] = "update.zip";
enum { kChunkSize = 10000 };

FtpHandle hInternet;      // session
FtpHandle hFTP;           // connection to the update server
FtpHandle hRequest;       // search for the archive
FtpHandle hFile;          // the archive opened for reading
char fname[FTP_MAX_PATH]; // archive name exactly as listed
uint32_t fsize;           // listed size, low 32 bits
char ver[6];              // the five characters before ".zip"
FtpStatusCallback iscCallback;
FtpContext context;

// Host and port of the update server: KV520_UPDATE_SERVER, else the
// Update/Server setting, else the placeholder; each "host[:port]", an IPv6
// address in brackets. A port that is not a number from 1 to 65535 is left
// in the host name, where the connection then fails.
void GetUpdateServer(std::string *host, int *port) {
    const char *env = std::getenv("KV520_UPDATE_SERVER");
    std::string text = env && *env ? env : ReadSettingString("Update/Server");
    if (text.empty())
        text = kPlaceholderServer;
    *host = text;
    *port = FTP_DEFAULT_PORT;
    std::string portText;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return;
        *host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':')
            portText = text.substr(close + 2);
        else if (close + 1 < text.size())
            *host = text;
    } else {
        size_t colon = text.find(':');
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
            return; // no port, or a bare IPv6 address
        *host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (portText.empty())
        return;
    char *end = nullptr;
    long value = std::strtol(portText.c_str(), &end, 10);
    if (*end || value < 1 || value > 65535 ||
        !std::isdigit(static_cast<unsigned char>(portText[0])))
        *host = text;
    else
        *port = static_cast<int>(value);
}

// The archive name as a bare file name for the save dialog: the server
// chooses the name, so directory parts, control characters and the names
// "." and ".." are not passed on as a place to write.
void BareFileName(const char *name, char *out, size_t size) {
    const char *base = name;
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    size_t n = 0;
    for (const char *p = base; *p && n + 1 < size; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F)
            out[n++] = *p;
    }
    out[n] = '\0';
    if (n == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0)
        std::snprintf(out, size, "%s", kDefaultArchiveName);
}

void SetStatus(const char *text) {
    SetCtrlVal(ftpPanel, FTP_STATUS, text);
}

void CloseHandleIfSet(FtpHandle *handle) {
    if (*handle) {
        FtpCloseHandle(*handle);
        *handle = 0;
    }
}

int ConnectionFailure(void) {
    char message[200];
    std::snprintf(message, sizeof message, "Could not connect to server. [%d]", FtpGetLastError());
    SetStatus(message);
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    return 0;
}

int VersionInfoFailure(void) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "An error occurred while getting version information. [%d]", FtpGetLastError());
    SetStatus(message);
    CloseHandleIfSet(&hRequest);
    CloseHandleIfSet(&hInternet);
    CloseHandleIfSet(&hFTP);
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    return 0;
}

// The end of every download that got past the file dialog: Exit is the way
// out, Download stays dimmed.
void EndDownload(const char *message) {
    SetStatus(message);
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
}

void RemoteFailure(int error) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "An error occurred during download. Try again later. [%d]", error);
    EndDownload(message);
}

void LocalFailure(int fileHandle) {
    // The error is taken before the file is closed, so that a successful
    // close cannot replace it.
    int error = GetFmtIOError();
    if (fileHandle > 0)
        CVI_CloseFile(fileHandle);
    char message[200];
    std::snprintf(message, sizeof message, "%s. Try again later. [%d]", GetFmtIOErrorString(error),
                  error);
    EndDownload(message);
}

void NetworkFailure(int fileHandle) {
    int error = FtpGetLastError();
    CVI_CloseFile(fileHandle);
    char message[200];
    std::snprintf(message, sizeof message,
                  "The download was interrupted: %s. Try again later. [%d]",
                  FtpGetErrorString(error), error);
    EndDownload(message);
}

// Plays the panel's animation once, up to its 24th picture, letting events
// run meanwhile (the animation advances only then).
void PlayAnimationOnce(void) {
    int last = 23;
    int frames = 0;
    if (AnimateCtrl_GetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_FRAME_COUNT, &frames) >= 0 &&
        frames < 24)
        last = frames > 0 ? frames - 1 : 0; // stops on its last picture
    AnimateCtrl_SetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_RUNNING, 1);
    int frame = 0;
    do {
        ProcessSystemEvents();
        if (AnimateCtrl_GetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_CURRENT_FRAME, &frame) <
            0)
            break;
    } while (frame < last);
}

} // namespace

void OpStatus(FtpHandle handle, FtpContext ctx, unsigned long status, void *info,
              unsigned long infoLength) {
    (void)handle;
    (void)ctx;
    (void)status;
    (void)info;
    (void)infoLength;
}

KV520_CB(CheckUpdates) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event == EVENT_COMMIT)
        SoftwareUpdate();
    return 0;
}

int SoftwareUpdate(void) {
    ftpPanel = LoadPanel(0, "ftp.uir", FTP);
    if (ftpPanel < 0)
        return 0;
    SetCtrlVal(ftpPanel, FTP_STATUS, "");
    InstallPopup(ftpPanel);
    CVI_Beep();

    if (ConfirmPopup("Software Update",
                     "This operation requires an active internet connection.\nIf your computer is "
                     "properly connected, press 'Yes' otherwise press 'No'.") != 1) {
        SetStatus("Canceled.");
        SetCtrlAttribute(ftpPanel, FTP_DOWNLOAD, ATTR_DIMMED, 1);
        SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
        return 1;
    }

    AnimateCtrl_ConvertFromPictRing(ftpPanel, FTP_ANIMATION);
    AnimateCtrl_SetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_DELAY, 0.0625);
    AnimateCtrl_SetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_PLAY_ONCE, 1);
    AnimateCtrl_SetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_RUNNING, 0);

    SetStatus("Initializing connection...");
    Delay(0.5);
    hInternet = FtpSessionOpen("VELTRANIX_ZEV");
    if (!hInternet)
        return ConnectionFailure();
    SetStatus("Initialized.");
    Delay(0.5);

    SetStatus("Connecting to server...");
    Delay(1.0);
    std::string host;
    int port = FTP_DEFAULT_PORT;
    GetUpdateServer(&host, &port);
    hFTP = FtpConnect(hInternet, host.c_str(), port, nullptr, nullptr, FTP_FLAG_PASSIVE,
                      reinterpret_cast<FtpContext>(&context));
    if (!hFTP)
        return ConnectionFailure();
    context = static_cast<FtpContext>(hFTP);

    SetStatus("Server found. Getting version information...");
    Delay(1.0);
    iscCallback = FtpSetStatusCallback(hFTP, OpStatus);

    FtpFindData found;
    hRequest = FtpFindFirstFile(hFTP, kSearchPattern, &found, 0, 0);
    if (!hRequest)
        return VersionInfoFailure();
    fsize = found.fileSizeLow;
    std::snprintf(fname, sizeof fname, "%s", found.fileName);

    int zip = FindPattern(fname, 0, -1, ".zip", 0, 0);
    if (zip < 5) // absent, or too close to the start to carry a version
        return VersionInfoFailure();
    std::memcpy(ver, fname + zip - 5, 5);
    ver[5] = '\0';

    if (std::strcmp(ver, VERSION) > 0) {
        SetStatus("Newer version found!, click download to proceed.");
        SetCtrlAttribute(ftpPanel, FTP_DOWNLOAD, ATTR_DIMMED, 0);
    } else {
        SetStatus("Current version is up to date!");
    }
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    return 1;
}

KV520_CB(Exit) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    CloseHandleIfSet(&hInternet);
    CloseHandleIfSet(&hFTP);
    CloseHandleIfSet(&hRequest);
    CloseHandleIfSet(&hFile);
    RemovePopup(0);
    // Each check loads a fresh copy, so this one is not kept. A download
    // waiting for its animation sees the panel gone and stops waiting.
    DiscardPanel(ftpPanel);
    return 0;
}

KV520_CB(Download2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;

    char localPath[260] = "";
    char defaultName[FTP_MAX_PATH];
    BareFileName(fname, defaultName, sizeof defaultName);
    int chosen = FileSelectPopup("", defaultName, "*.zip", "Software Update", VAL_SAVE_BUTTON, 0, 1,
                                 1, 1, localPath);
    if (chosen != VAL_EXISTING_FILE_SELECTED && chosen != VAL_NEW_FILE_SELECTED)
        return 0;

    SetStatus("Downloading...");
    SetCtrlAttribute(ftpPanel, FTP_DOWNLOAD, ATTR_DIMMED, 1);
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 1);
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);

    char remotePath[260];
    int length = std::snprintf(remotePath, sizeof remotePath, "%s%s", kProductDir, fname);
    if (length < 0 || static_cast<size_t>(length) >= sizeof remotePath) {
        RemoteFailure(FTP_ERROR_NAME_TOO_LONG);
        return 0;
    }
    hFile = FtpOpenFile(hFTP, remotePath, FTP_TRANSFER_BINARY | FTP_FLAG_RELOAD, 0);
    if (!hFile) {
        RemoteFailure(FtpGetLastError());
        return 0;
    }

    int local = CVI_OpenFile(localPath, VAL_READ_WRITE, VAL_TRUNCATE, VAL_BINARY);
    if (local <= 0) {
        LocalFailure(local);
        return 0;
    }

    // The panel does not respond while the archive is copied; only the
    // status line changes, once a chunk.
    char chunk[kChunkSize];
    double received = 0;
    for (;;) {
        unsigned bytesRead = 0;
        if (!FtpReadFile(hFile, chunk, kChunkSize, &bytesRead)) {
            NetworkFailure(local);
            return 0;
        }
        if (bytesRead == 0)
            break;
        if (CVI_WriteFile(local, chunk, static_cast<int>(bytesRead)) < 0) {
            LocalFailure(local);
            return 0;
        }
        received += bytesRead;
        char message[200];
        if (fsize > 0)
            std::snprintf(message, sizeof message, "Downloading...%.0f%s",
                          100.0 * received / static_cast<double>(fsize), "%");
        else // the listing gave no size: count the bytes instead
            std::snprintf(message, sizeof message, "Downloading...%.0f bytes", received);
        SetStatus(message);
    }

    CVI_CloseFile(local);
    SetStatus("Download Complete.");
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    PlayAnimationOnce();

    char message[200];
    std::snprintf(message, sizeof message,
                  "Version %s was successfully downloaded. Exit software update and the "
                  "application,\nunzip and run the update while following the instructions on "
                  "the screen.",
                  ver);
    MessagePopup("Software Update", message);
    return 0;
}
