// Software update: asks the update server over FTP whether a newer version
// of the program has been published, downloads its archive and checks it
// against the checksum and signature published beside it. Everything runs on
// the user-interface thread and blocks it. The update panel's status line
// reports progress and outcomes; only an archive that fails its checks (and
// a maker's key that cannot be read) also reaches the event log, since the
// user will run what the archive holds.
#include "update/ftpint.h"

#include "app/notify.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/ftp.h"
#include "platform/verify.h"
#include "ui_ids.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char kProductDir[] = "//public//VIZAROROVIDIvoro//products//KV520//";
const char kSearchPattern[] =
    "//public//VIZAROROVIDIvoro//products//KV520//distkit.VELTRANIX_KV520*.zip";
const char kArchivePrefix[] = "distkit.VELTRANIX_KV520";
// Used when neither KV520_UPDATE_SERVER nor the Update/Server setting names
// a server: a reserved name that never resolves, so the check fails cleanly.
const char kPlaceholderServer[] = "ftp.update.invalid";
const char kDefaultArchiveName[] = "update.zip";
enum { kChunkSize = 10000 };
// Files published beside the archive: its checksum and its signature.
const char kChecksumSuffix[] = ".sha256";
const char kSignatureSuffix[] = ".sig";
// They are a line or two; anything much larger is not one of them.
enum { kSideFileLimit = 65536 };
// Settings of the maker's public keys: Update/PublicKey, then
// Update/PublicKey2 ... Update/PublicKey9.
enum { kMaxMakerKeys = 9 };

FtpHandle hInternet;      // session
FtpHandle hFTP;           // connection to the update server
FtpHandle hRequest;       // search for the archive
FtpHandle hFile;          // the archive opened for reading
char fname[FTP_MAX_PATH]; // archive name exactly as listed
uint32_t fsize;           // listed size, low 32 bits
char ver[FTP_MAX_PATH];   // the version the name carries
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

// A status shown while the download copies: no events run then, so the
// line is painted at once.
void ShowProgress(const char *text) {
    SetStatus(text);
    ProcessDrawEvents();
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

int VersionInfoFailure(int error) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "An error occurred while getting version information. [%d]", error);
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

// ---- checks of the downloaded archive ----------------------------------------

enum Fetch { kFetched, kAbsent, kFetchFailed };

// Reads a small file published beside the archive (name + suffix) into
// text. A file the server does not have is absent; any other failure, or a
// file far larger than such a file can be, is a failed fetch, with *reason
// saying why.
Fetch FetchSideFile(const char *what, const char *suffix, std::string *text, std::string *reason) {
    std::string path = std::string(kProductDir) + fname + suffix;
    FtpHandle file = FtpOpenFile(hFTP, path.c_str(), FTP_TRANSFER_BINARY | FTP_FLAG_RELOAD, 0);
    int error = FtpGetLastError();
    if (!file && error == FTP_ERROR_REMOTE_FILE_NOT_FOUND)
        return kAbsent;
    text->clear();
    for (char chunk[1024]; file;) {
        unsigned bytesRead = 0;
        if (!FtpReadFile(file, chunk, sizeof chunk, &bytesRead)) {
            error = FtpGetLastError();
            break;
        }
        if (bytesRead == 0) {
            FtpCloseHandle(file);
            return kFetched;
        }
        text->append(chunk, bytesRead);
        if (text->size() > kSideFileLimit) {
            FtpCloseHandle(file);
            *reason = std::string("the ") + what + " on the server is far too large";
            return kFetchFailed;
        }
    }
    if (file)
        FtpCloseHandle(file);
    *reason = std::string("the ") + what + " could not be fetched: " + FtpGetErrorString(error) +
              " [" + std::to_string(error) + "]";
    return kFetchFailed;
}

// A maker's public key from the settings.
struct MakerKey {
    char name[16]; // setting name: PublicKey, PublicKey2, ...
    unsigned char key[ED25519_KEY_SIZE];
    bool usable; // 32 bytes of base64
};

// Reads the maker's public keys that the settings hold. A key that cannot
// be read still counts, so that a broken setting makes downloads fail
// rather than go unchecked; it is named in the event log.
std::vector<MakerKey> ReadMakerKeys(void) {
    std::vector<MakerKey> keys;
    for (int i = 1; i <= kMaxMakerKeys; ++i) {
        MakerKey k = {};
        if (i == 1)
            std::snprintf(k.name, sizeof k.name, "PublicKey");
        else
            std::snprintf(k.name, sizeof k.name, "PublicKey%d", i);
        std::string setting = std::string("Update/") + k.name;
        std::string text = ReadSettingString(setting.c_str());
        if (text.empty())
            continue;
        k.usable = DecodeBase64(text.c_str(), k.key, sizeof k.key) == ED25519_KEY_SIZE;
        if (!k.usable) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "Update: the setting %s is not an Ed25519 public key (32 bytes in "
                          "base64); it accepts no signature.",
                          k.name);
            SendStat(LOG_WARN, line, 0, 0);
        }
        keys.push_back(k);
    }
    return keys;
}

// How the checks of a downloaded archive ended.
enum Verdict { kAccepted, kDamaged, kNotSigned, kUncheckable };

struct CheckReport {
    bool checksumMatched = false; // a checksum was published and matches
    bool keySet = false;          // the settings hold a maker's key
    bool signedByMaker = false;   // its signature is valid for one of them
    std::string reason;           // why it was rejected, for the message
};

// Compares the archive with the checksum published beside it, if any.
Verdict CheckChecksum(const char *localPath, CheckReport *report) {
    std::string text;
    Fetch fetched = FetchSideFile("checksum file", kChecksumSuffix, &text, &report->reason);
    if (fetched == kAbsent)
        return kAccepted;
    if (fetched == kFetchFailed)
        return kUncheckable;
    unsigned char listed[SHA256_DIGEST_SIZE];
    if (!FindListedDigest(text.c_str(), fname, listed)) {
        report->reason = "the checksum file on the server does not list it";
        return kUncheckable;
    }
    unsigned char actual[SHA256_DIGEST_SIZE];
    if (Sha256File(localPath, actual) < 0) {
        report->reason = VerifyGetErrorString(VerifyGetLastError());
        return kUncheckable;
    }
    if (std::memcmp(listed, actual, sizeof actual) != 0)
        return kDamaged;
    report->checksumMatched = true;
    return kAccepted;
}

// With a maker's key set, the archive must carry a valid signature by one
// of the keys.
Verdict CheckSignature(const char *localPath, CheckReport *report) {
    std::vector<MakerKey> keys = ReadMakerKeys();
    report->keySet = !keys.empty();
    if (keys.empty())
        return kAccepted;
    std::string text;
    Fetch fetched = FetchSideFile("signature", kSignatureSuffix, &text, &report->reason);
    if (fetched == kAbsent) {
        report->reason = "no signature was published with it";
        return kNotSigned;
    }
    if (fetched == kFetchFailed)
        return kUncheckable;
    unsigned char signature[ED25519_SIGNATURE_SIZE];
    if (DecodeBase64(text.c_str(), signature, sizeof signature) != ED25519_SIGNATURE_SIZE) {
        report->reason = "its signature file holds no signature";
        return kNotSigned;
    }
    for (const MakerKey &k : keys) {
        if (!k.usable)
            continue;
        int valid = VerifyFileSignature(localPath, signature, k.key);
        if (valid < 0) {
            report->reason = VerifyGetErrorString(VerifyGetLastError());
            return kUncheckable;
        }
        if (valid) {
            report->signedByMaker = true;
            return kAccepted;
        }
    }
    report->reason = "its signature is not valid";
    return kNotSigned;
}

Verdict CheckArchive(const char *localPath, CheckReport *report) {
    Verdict verdict = CheckChecksum(localPath, report);
    if (verdict != kAccepted)
        return verdict;
    return CheckSignature(localPath, report);
}

// A rejected archive is deleted, so that it is not unpacked by mistake;
// the user and the event log are told why.
void RejectArchive(Verdict verdict, const char *localPath, const CheckReport &report) {
    bool deleted = CVI_DeleteFile(localPath) == 0;
    std::string status, text = std::string("Version ") + ver;
    const char *afterDeletion = "";
    switch (verdict) {
    case kDamaged:
        status = "The file arrived damaged and has been deleted. Download it again.";
        text += " arrived damaged: the downloaded file does not match the checksum published "
                "with it.";
        afterDeletion = " The file has been deleted; download it again.";
        break;
    case kNotSigned:
        status = "The file is not signed by the maker and has been deleted.";
        text += " is not signed by the maker (" + report.reason +
                "): the downloaded file must not be used.";
        afterDeletion = " It has been deleted.";
        break;
    default:
        status = "The file could not be checked and has been deleted. Try again later.";
        text += " could not be checked (" + report.reason + ").";
        afterDeletion = " The downloaded file has been deleted; download it again later.";
        break;
    }
    if (deleted) {
        text += afterDeletion;
    } else {
        status = "The file failed its check. Delete it: it must not be used.";
        text += std::string(" It could not be deleted (") + GetFmtIOErrorString(GetFmtIOError()) +
                "): delete " + localPath + " yourself and do not use it.";
    }
    EndDownload(status.c_str());
    MyMessageBox("Software Update", text.c_str(), true, LOG_ERR);
}

// The line of the success message that tells what was checked.
std::string CheckSummary(const CheckReport &report) {
    std::string summary;
    if (report.checksumMatched && report.signedByMaker)
        summary = "The archive was checked: its checksum matches and it is signed by the maker.";
    else if (report.signedByMaker)
        summary = "The archive was checked: it is signed by the maker.";
    else if (report.checksumMatched)
        summary = "The archive was checked: its checksum matches.";
    else
        summary = "The archive was not checked: the server publishes no checksum for it.";
    if (!report.keySet)
        summary += " It is not signed (no maker's key is set).";
    return summary;
}

// ---- leaving the update ------------------------------------------------------

// Closes the handles and removes the panel: what Exit does.
void LeaveUpdate(void) {
    CloseHandleIfSet(&hInternet);
    CloseHandleIfSet(&hFTP);
    CloseHandleIfSet(&hRequest);
    CloseHandleIfSet(&hFile);
    RemovePopup(0);
    // Each check loads a fresh copy, so this one is not kept. A download
    // waiting for its animation sees the panel gone and stops waiting.
    DiscardPanel(ftpPanel);
}

// Closing the window and Esc act as Exit, and only while Exit can be
// pressed. Returns 1 when the update was left.
int LeaveAsExit(void) {
    int dimmed = 1;
    if (GetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, &dimmed) < 0 || dimmed)
        return 0;
    LeaveUpdate();
    return 1;
}

bool IsEscape(int event, int keyCode) {
    return event == EVENT_KEYPRESS && keyCode == VAL_ESC_VKEY;
}

// Asks before an existing file is replaced by the download; No is the
// default. True when the user answered Yes.
bool ConfirmReplace(const char *localPath) {
    char name[260] = "";
    BareFileName(localPath, name, sizeof name);
    std::string question = std::string(name) + " already exists.\nDo you want to replace it?";
    return ConfirmDestructivePopup("Software Update", question.c_str()) == 1;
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
        return VersionInfoFailure(FtpGetLastError());
    fsize = found.fileSizeLow;
    std::snprintf(fname, sizeof fname, "%s", found.fileName);

    // A name without ".zip" or without a version in front of it is no
    // archive of the product: reported as when none is found.
    if (!ArchiveVersion(fname, ver, sizeof ver))
        return VersionInfoFailure(FTP_ERROR_REMOTE_FILE_NOT_FOUND);

    if (CompareVersions(ver, VERSION) > 0) {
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
    (void)eventData2;
    if (IsEscape(event, eventData1))
        return LeaveAsExit();
    if (event != EVENT_COMMIT)
        return 0;
    LeaveUpdate();
    return 0;
}

KV520_CB(FtpPanelCB) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData2;
    if (event == EVENT_CLOSE || IsEscape(event, eventData1))
        return LeaveAsExit();
    return 0;
}

KV520_CB(Download2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData2;
    if (IsEscape(event, eventData1))
        return LeaveAsExit();
    if (event != EVENT_COMMIT)
        return 0;

    char localPath[260] = "";
    char defaultName[FTP_MAX_PATH];
    BareFileName(fname, defaultName, sizeof defaultName);
    int chosen = FileSelectPopup("", defaultName, "*.zip", "Software Update", VAL_SAVE_BUTTON, 0, 1,
                                 1, 1, localPath);
    if (chosen != VAL_EXISTING_FILE_SELECTED && chosen != VAL_NEW_FILE_SELECTED)
        return 0;
    if (chosen == VAL_EXISTING_FILE_SELECTED && !ConfirmReplace(localPath))
        return 0;

    SetStatus("Downloading...");
    SetCtrlAttribute(ftpPanel, FTP_DOWNLOAD, ATTR_DIMMED, 1);
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 1);
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    ProcessDrawEvents();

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
        ShowProgress(message);
    }

    // The archive is whole only once its file is closed without error.
    if (CVI_CloseFile(local) < 0) {
        LocalFailure(0);
        return 0;
    }

    ShowProgress("Checking the archive...");
    CheckReport report;
    Verdict verdict = CheckArchive(localPath, &report);
    if (verdict != kAccepted) {
        RejectArchive(verdict, localPath, report);
        return 0;
    }

    SetStatus("Download Complete.");
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    PlayAnimationOnce();

    std::string message = std::string("Version ") + ver +
                          " was successfully downloaded. Exit software update and the "
                          "application,\nunzip and run the update while following the "
                          "instructions on the screen.\n\n" +
                          CheckSummary(report);
    MessagePopup("Software Update", message.c_str());
    return 0;
}

// ---- versions ------------------------------------------------------------------

int ArchiveVersion(const char *name, char *version, size_t size) {
    int zip = FindPattern(name, 0, -1, ".zip", 0, 0);
    if (zip < 0)
        return 0;
    // The prefix ends in digits of its own (KV520), which are no part of
    // the version that may follow it directly.
    size_t start = 0;
    size_t prefixLength = std::strlen(kArchivePrefix);
    if (strncasecmp(name, kArchivePrefix, prefixLength) == 0)
        start = prefixLength;
    size_t end = static_cast<size_t>(zip);
    size_t first = end;
    while (first > start &&
           (std::isdigit(static_cast<unsigned char>(name[first - 1])) || name[first - 1] == '.'))
        --first;
    while (first < end && name[first] == '.') // a separator in front: "_v.1.0.4"
        ++first;
    std::string text(name + first, end - first);
    // Numbers separated by single points, at least two of them.
    if (text.empty() || text.find('.') == std::string::npos || text.back() == '.' ||
        text.find("..") != std::string::npos || text.size() >= size)
        return 0;
    std::memcpy(version, text.c_str(), text.size() + 1);
    return 1;
}

int CompareVersions(const char *a, const char *b) {
    while (*a || *b) {
        // One number of each, without its leading zeros (none left: 0).
        while (*a == '0')
            ++a;
        while (*b == '0')
            ++b;
        size_t lengthA = 0, lengthB = 0;
        while (std::isdigit(static_cast<unsigned char>(a[lengthA])))
            ++lengthA;
        while (std::isdigit(static_cast<unsigned char>(b[lengthB])))
            ++lengthB;
        if (lengthA != lengthB)
            return lengthA < lengthB ? -1 : 1;
        int order = std::strncmp(a, b, lengthA);
        if (order != 0)
            return order < 0 ? -1 : 1;
        a += lengthA;
        b += lengthB;
        if (*a)
            ++a; // the point
        if (*b)
            ++b;
    }
    return 0;
}
