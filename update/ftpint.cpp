// Software update: asks the update server over FTP whether a newer version
// of the program has been published and downloads its archive.
//
// What the user will run is checked before it gets the name the user chose:
// the archive is received into a private temporary file beside that name
// and renamed to it only when every check has passed; every other ending
// removes the temporary file and leaves a file of that name as it was. With
// a maker's key, the release's manifest (name, version, size, SHA-256) must
// carry a valid signature by one of the keys, name the listed archive and a
// version newer than this program's, and the archive must match it. Without
// a key, a checksum published beside the archive is compared, and the user
// is told that only transfer damage was looked for.
//
// Everything runs on the user-interface thread. While the network works,
// the user's input is taken (the Cancel button) but a quit from outside is
// not run: the operation ends, returns to the event loop, and the quit runs
// there. The update panel's status line reports progress and outcomes; every
// ending of a download other than success also reaches the event log.
#include "update/ftpint.h"

#include "app/notify.h"
#include "history/histbuf.h"
#include "platform/busy.h"
#include "platform/cvi.h"
#include "platform/ftp.h"
#include "platform/newfile.h"
#include "platform/verify.h"
#include "ui_ids.h"
#include "update/manifest.h"
#include "update/updatekeys.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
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
// Files published beside the archive: the signed manifest, its signature,
// and (for builds without a maker's key) the archive's checksum.
const char kManifestSuffix[] = ".manifest";
const char kManifestSignatureSuffix[] = ".manifest.sig";
const char kChecksumSuffix[] = ".sha256";
// They are a few lines; anything much larger is not one of them.
enum { kSideFileLimit = 65536 };
// The product a manifest must name.
const char kProduct[] = "KV520";
// Limits of an update, with the settings that change them: the most bytes an
// archive without a signed manifest may have, and the seconds that a check
// or a download may take in all.
const char kMaxBytesSetting[] = "Update/MaxBytes";
const uint64_t kDefaultMaxBytes = 200ull * 1024 * 1024;
const char kTimeLimitSetting[] = "Update/TimeLimit";
const long kDefaultTimeLimit = 600;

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

// A status shown while the download copies: painted at once.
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

// ---- a running check or download: Cancel, the time limit, a quit --------------

enum StopReason { kNotStopped, kCanceled, kTimeLimit, kQuit };

bool operationRunning = false;
bool cancelRequested = false;
StopReason stopReason = kNotStopped;
long timeLimit = kDefaultTimeLimit;
std::chrono::steady_clock::time_point deadline;

// A positive whole number from the settings, else the default.
uint64_t PositiveSetting(const char *key, uint64_t fallback) {
    std::string text = ReadSettingString(key);
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
    return value > 0 ? value : fallback;
}

// Asked by the FTP layer while it waits: lets the user's input run (the
// Cancel button) and says whether to give up. A quit from outside is only
// noted here; it runs once the operation has returned to the event loop.
int UpdateStopCheck(void) {
    if (stopReason == kNotStopped) {
        ProcessInputEvents();
        if (EndTaskRequested())
            stopReason = kQuit;
        else if (cancelRequested)
            stopReason = kCanceled;
        else if (std::chrono::steady_clock::now() >= deadline)
            stopReason = kTimeLimit;
    }
    return stopReason != kNotStopped;
}

// The check's pauses between its steps, in pieces, so that Cancel or a quit
// is seen within one of them. Returns true when the check is to stop.
bool Pause(double seconds) {
    const double kPiece = 0.125;
    for (double left = seconds; left > 0; left -= kPiece) {
        Delay(left < kPiece ? left : kPiece);
        if (UpdateStopCheck())
            return true;
    }
    return false;
}

void BeginOperation(void) {
    operationRunning = true;
    cancelRequested = false;
    stopReason = kNotStopped;
    timeLimit = static_cast<long>(PositiveSetting(kTimeLimitSetting, kDefaultTimeLimit));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit);
    FtpSetStopCheck(UpdateStopCheck);
    FtpSetWakeDescriptor(EndTaskWakeDescriptor());
    SetCtrlAttribute(ftpPanel, FTP_CANCEL, ATTR_DIMMED, 0);
}

void EndOperation(void) {
    FtpSetStopCheck(nullptr);
    FtpSetWakeDescriptor(-1);
    operationRunning = false;
    SetCtrlAttribute(ftpPanel, FTP_CANCEL, ATTR_DIMMED, 1);
}

// Why a stopped operation ended, for the status line and the event log.
std::string StopText(bool download) {
    switch (stopReason) {
    case kCanceled:
        return download ? "Download canceled. Nothing was saved." : "Canceled.";
    case kTimeLimit:
        return std::string(download ? "The download" : "The update check") +
               " was stopped: it took longer than its time limit of " + std::to_string(timeLimit) +
               " s ([Update] TimeLimit)." + (download ? " Nothing was saved." : "");
    default:
        return std::string(download ? "The download" : "The update check") +
               " was stopped: the program is ending." + (download ? " Nothing was saved." : "");
    }
}

// ---- outcomes of the check ----------------------------------------------------

int ConnectionFailure(void) {
    EndOperation();
    char message[200];
    std::snprintf(message, sizeof message, "Could not connect to server. [%d]", FtpGetLastError());
    SetStatus(message);
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    return 0;
}

int VersionInfoFailure(int error) {
    EndOperation();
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

// A check ended by Cancel, its time limit or a quit: the handles are closed,
// the user leaves with Exit.
int CheckStopped(void) {
    EndOperation();
    std::string text = StopText(false);
    SetStatus(text.c_str());
    CloseHandleIfSet(&hRequest);
    CloseHandleIfSet(&hFTP);
    CloseHandleIfSet(&hInternet);
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    SendStat(LOG_WARN, text.c_str(), 0, 0);
    return 0;
}

// ---- endings of a download -----------------------------------------------------

// Every ending of a download that got past the file dialog: the temporary
// file is gone, Exit is the way out, Download stays dimmed.
void EndDownload(NewFile *file, const std::string &status) {
    NewFileAbort(file);
    EndOperation();
    SetStatus(status.c_str());
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
}

// An ending told in the status line and the event log.
void FailDownload(NewFile *file, const std::string &status, int level = LOG_ERR) {
    EndDownload(file, status);
    SendStat(level, status.c_str(), 0, 0);
}

void RemoteFailure(NewFile *file, int error) {
    if (error == FTP_ERROR_STOPPED)
        return FailDownload(file, StopText(true), LOG_WARN);
    char message[200];
    std::snprintf(message, sizeof message,
                  "An error occurred during download. Try again later. [%d]", error);
    FailDownload(file, message);
}

void LocalFailure(NewFile *file, int systemError) {
    int error = FmtIOErrorFromErrno(systemError);
    char message[200];
    std::snprintf(message, sizeof message, "%s. Try again later. [%d]", GetFmtIOErrorString(error),
                  error);
    FailDownload(file, message);
}

void NetworkFailure(NewFile *file, int error) {
    if (error == FTP_ERROR_STOPPED)
        return FailDownload(file, StopText(true), LOG_WARN);
    char message[300];
    std::snprintf(message, sizeof message,
                  "The download was interrupted: %s. Nothing was saved; try again later. [%d]",
                  FtpGetErrorString(error), error);
    FailDownload(file, message);
}

// Plays the panel's animation once, up to its 24th picture, letting the
// user's events run meanwhile (the animation advances only then). A quit
// from outside ends the wait.
void PlayAnimationOnce(void) {
    int last = 23;
    int frames = 0;
    if (AnimateCtrl_GetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_FRAME_COUNT, &frames) >= 0 &&
        frames < 24)
        last = frames > 0 ? frames - 1 : 0; // stops on its last picture
    AnimateCtrl_SetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_RUNNING, 1);
    int frame = 0;
    do {
        if (EndTaskRequested())
            break;
        ProcessInputEvents();
        if (AnimateCtrl_GetAttribute(ftpPanel, FTP_ANIMATION, ATTR_ANIMATE_CURRENT_FRAME, &frame) <
            0)
            break;
    } while (frame < last);
}

// ---- what the release publishes beside the archive ------------------------------

enum Fetch { kFetched, kAbsent, kFetchFailed, kFetchStopped };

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
    if (error == FTP_ERROR_STOPPED)
        return kFetchStopped;
    *reason = std::string("the ") + what + " could not be fetched: " + FtpGetErrorString(error) +
              " [" + std::to_string(error) + "]";
    return kFetchFailed;
}

// How a download's checks ended.
enum Verdict { kAccepted, kDamaged, kNotSigned, kUncheckable, kNotNewer, kStopped };

// What the archive is checked against, learnt before it is fetched.
struct Expected {
    bool signedManifest = false; // a manifest signed by the maker vouches for it
    bool haveDigest = false;     // a SHA-256 to compare (manifest or checksum file)
    unsigned char digest[SHA256_DIGEST_SIZE] = {};
    bool haveSize = false; // the exact size (manifest)
    uint64_t size = 0;
    uint64_t limit = 0; // received bytes beyond this stop the download
    std::string reason; // why it was refused
};

// With a maker's key: the manifest and its signature are fetched, the
// signature checked first, then what the manifest says.
Verdict CheckManifest(const MakerKeys &keys, Expected *expected) {
    std::string manifestText, signatureText;
    Fetch fetched = FetchSideFile("manifest", kManifestSuffix, &manifestText, &expected->reason);
    if (fetched == kAbsent)
        expected->reason = "no signed manifest was published with it";
    if (fetched != kFetched)
        return fetched == kFetchStopped ? kStopped : fetched == kAbsent ? kNotSigned : kUncheckable;
    fetched = FetchSideFile("manifest's signature", kManifestSignatureSuffix, &signatureText,
                            &expected->reason);
    if (fetched == kAbsent)
        expected->reason = "its manifest carries no signature";
    if (fetched != kFetched)
        return fetched == kFetchStopped ? kStopped : fetched == kAbsent ? kNotSigned : kUncheckable;

    unsigned char signature[ED25519_SIGNATURE_SIZE];
    if (DecodeBase64(signatureText.c_str(), signature, sizeof signature) !=
        ED25519_SIGNATURE_SIZE) {
        expected->reason = "its manifest's signature file holds no signature";
        return kNotSigned;
    }
    bool valid = false;
    for (const MakerKey &key : keys.keys)
        if (VerifySignature(manifestText.data(), manifestText.size(), signature, key.data()) == 1)
            valid = true;
    if (!valid) {
        expected->reason = "the signature of its manifest is not valid for the maker's keys";
        return kNotSigned;
    }

    Manifest manifest;
    std::string why;
    if (!ParseManifest(manifestText.data(), manifestText.size(), &manifest, &why)) {
        expected->reason = "its signed manifest cannot be read: " + why;
        return kUncheckable;
    }
    if (manifest.product != kProduct) {
        expected->reason = "its signed manifest is for another product (" + manifest.product + ")";
        return kNotSigned;
    }
    if (CompareVersions(manifest.version.c_str(), VERSION) <= 0) {
        expected->reason = "the signed manifest published with it is for version " +
                           manifest.version + ", which is not newer than this program's " +
                           VERSION + ": an older release is not installed over a newer one";
        return kNotNewer;
    }
    if (manifest.file != fname || manifest.version != ver) {
        expected->reason = "its signed manifest is for " + manifest.file + ", version " +
                           manifest.version + ", not for the archive the server lists";
        return kNotSigned;
    }
    expected->signedManifest = true;
    expected->haveDigest = true;
    std::memcpy(expected->digest, manifest.sha256, sizeof expected->digest);
    expected->haveSize = true;
    expected->size = manifest.size;
    expected->limit = manifest.size;
    return kAccepted;
}

// Without a key: the checksum published beside the archive, if any.
Verdict CheckChecksumFile(Expected *expected) {
    expected->limit = PositiveSetting(kMaxBytesSetting, kDefaultMaxBytes);
    std::string text;
    Fetch fetched = FetchSideFile("checksum file", kChecksumSuffix, &text, &expected->reason);
    if (fetched == kAbsent)
        return kAccepted;
    if (fetched == kFetchStopped)
        return kStopped;
    if (fetched == kFetchFailed)
        return kUncheckable;
    if (!FindListedDigest(text.c_str(), fname, expected->digest)) {
        expected->reason = "the checksum file on the server does not list it";
        return kUncheckable;
    }
    expected->haveDigest = true;
    return kAccepted;
}

// A refused archive: nothing is kept, the user and the event log are told.
void RejectArchive(NewFile *file, Verdict verdict, const std::string &reason) {
    std::string status, text = std::string("Version ") + ver;
    switch (verdict) {
    case kDamaged:
        status = "The file arrived damaged and was not saved. Download it again.";
        text += " arrived damaged: " + reason + ". Nothing was saved; download it again.";
        break;
    case kNotSigned:
        status = "The file is not signed by the maker and was not saved.";
        text += " is not signed by the maker (" + reason + "). Nothing was saved.";
        break;
    case kNotNewer:
        status = "The server's release is not newer than this program and was not downloaded.";
        text += " was refused: " + reason + ". Nothing was saved.";
        break;
    default:
        status = "The file could not be checked and was not saved. Try again later.";
        text += " could not be checked (" + reason + "). Nothing was saved; try again later.";
        break;
    }
    EndDownload(file, status);
    MyMessageBox("Software Update", text.c_str(), true, LOG_ERR);
}

// The line of the success message that tells what was checked.
std::string CheckSummary(const Expected &expected) {
    if (expected.signedManifest)
        return "The archive was checked: its size and checksum match its manifest, which is "
               "signed by the maker.";
    if (expected.haveDigest)
        return "The archive was checked for transfer damage only (its checksum matches). Who "
               "made it is not verified: no maker's key is set.";
    return "The archive was not checked: the server publishes no checksum for it, and who made "
           "it is not verified: no maker's key is set.";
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

// A maker's key that cannot be read stops every download before it starts.
void RefuseForKeys(const MakerKeys &keys) {
    SetStatus("A maker's key cannot be read: no update is downloaded until it is mended.");
    std::string text = "No update can be downloaded: " + keys.problem +
                       ". Mend or remove it; a key that cannot be read is never taken for no key.";
    MyMessageBox("Software Update", text.c_str(), true, LOG_ERR);
}

// Receives the archive into the temporary file, hashing it on the way.
// Returns 1 when all of it arrived; 0 when the download has ended otherwise
// (reported).
int ReceiveArchive(NewFile *file, const Expected &expected, unsigned char *digest,
                   uint64_t *received) {
    Sha256State *sha = Sha256Begin();
    if (!sha) {
        LocalFailure(file, ENOMEM);
        return 0;
    }
    char chunk[kChunkSize];
    *received = 0;
    for (;;) {
        unsigned bytesRead = 0;
        if (!FtpReadFile(hFile, chunk, kChunkSize, &bytesRead)) {
            Sha256Free(sha);
            NetworkFailure(file, FtpGetLastError());
            return 0;
        }
        if (bytesRead == 0)
            break;
        if (bytesRead > expected.limit - *received) {
            Sha256Free(sha);
            std::string text =
                expected.haveSize
                    ? "The server sent more than the " + std::to_string(expected.size) +
                          " bytes that the signed manifest gives: the download was stopped. "
                          "Nothing was saved."
                    : "The file is larger than the limit of " + std::to_string(expected.limit) +
                          " bytes ([Update] MaxBytes): the download was stopped. Nothing was "
                          "saved.";
            FailDownload(file, text);
            return 0;
        }
        if (NewFileWrite(file, chunk, bytesRead) != 0 || Sha256Update(sha, chunk, bytesRead) != 0) {
            Sha256Free(sha);
            LocalFailure(file, file->error ? file->error : ENOMEM);
            return 0;
        }
        *received += bytesRead;
        char message[200];
        if (fsize > 0)
            std::snprintf(message, sizeof message, "Downloading...%.0f%s",
                          100.0 * static_cast<double>(*received) / static_cast<double>(fsize), "%");
        else // the listing gave no size: count the bytes instead
            std::snprintf(message, sizeof message, "Downloading...%.0f bytes",
                          static_cast<double>(*received));
        ShowProgress(message);
    }
    if (Sha256End(sha, digest) != 0) {
        LocalFailure(file, ENOMEM);
        return 0;
    }
    return 1;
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

    BeginOperation();
    SetStatus("Initializing connection...");
    if (Pause(0.5))
        return CheckStopped();
    hInternet = FtpSessionOpen("VELTRANIX_ZEV");
    if (!hInternet)
        return ConnectionFailure();
    SetStatus("Initialized.");
    if (Pause(0.5))
        return CheckStopped();

    SetStatus("Connecting to server...");
    if (Pause(1.0))
        return CheckStopped();
    std::string host;
    int port = FTP_DEFAULT_PORT;
    GetUpdateServer(&host, &port);
    hFTP = FtpConnect(hInternet, host.c_str(), port, nullptr, nullptr, FTP_FLAG_PASSIVE,
                      reinterpret_cast<FtpContext>(&context));
    if (!hFTP && FtpGetLastError() == FTP_ERROR_STOPPED)
        return CheckStopped();
    if (!hFTP)
        return ConnectionFailure();
    context = static_cast<FtpContext>(hFTP);

    SetStatus("Server found. Getting version information...");
    if (Pause(1.0))
        return CheckStopped();
    iscCallback = FtpSetStatusCallback(hFTP, OpStatus);

    FtpFindData found;
    hRequest = FtpFindFirstFile(hFTP, kSearchPattern, &found, 0, 0);
    if (!hRequest && FtpGetLastError() == FTP_ERROR_STOPPED)
        return CheckStopped();
    if (!hRequest)
        return VersionInfoFailure(FtpGetLastError());
    EndOperation();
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

KV520_CB(CancelUpdate) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    // Seen by the running operation the next time it looks.
    if (event == EVENT_COMMIT && operationRunning)
        cancelRequested = true;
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

    SetCtrlAttribute(ftpPanel, FTP_DOWNLOAD, ATTR_DIMMED, 1);
    NewFile file;
    // The archive replaces a file (or a link, not followed), never a folder
    // or a device that the user picked by mistake.
    struct stat target;
    if (lstat(localPath, &target) == 0 && !S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode)) {
        if (S_ISDIR(target.st_mode))
            LocalFailure(&file, EISDIR);
        else
            FailDownload(&file, std::string(localPath) +
                                    " is not a regular file: choose another name. Nothing was "
                                    "saved.");
        return 0;
    }
    MakerKeys keys;
    ReadMakerKeys(&keys);
    if (keys.broken) {
        RefuseForKeys(keys);
        SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
        return 0;
    }

    SetStatus("Downloading...");
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 1);
    SetMouseCursor(VAL_HOUR_GLASS_CURSOR);
    BeginOperation();
    ProcessDrawEvents();

    char remotePath[260];
    int length = std::snprintf(remotePath, sizeof remotePath, "%s%s", kProductDir, fname);
    if (length < 0 || static_cast<size_t>(length) >= sizeof remotePath) {
        RemoteFailure(&file, FTP_ERROR_NAME_TOO_LONG);
        return 0;
    }

    // What vouches for the archive is fetched and judged before it.
    Expected expected;
    Verdict verdict =
        keys.keys.empty() ? CheckChecksumFile(&expected) : CheckManifest(keys, &expected);
    if (verdict == kStopped) {
        FailDownload(&file, StopText(true), LOG_WARN);
        return 0;
    }
    if (verdict != kAccepted) {
        RejectArchive(&file, verdict, expected.reason);
        return 0;
    }

    hFile = FtpOpenFile(hFTP, remotePath, FTP_TRANSFER_BINARY | FTP_FLAG_RELOAD, 0);
    if (!hFile) {
        RemoteFailure(&file, FtpGetLastError());
        return 0;
    }
    if (NewFileBegin(&file, localPath) != 0) {
        LocalFailure(&file, file.error);
        return 0;
    }

    unsigned char digest[SHA256_DIGEST_SIZE];
    uint64_t received = 0;
    if (!ReceiveArchive(&file, expected, digest, &received))
        return 0;

    ShowProgress("Checking the archive...");
    if (expected.haveSize && received != expected.size) {
        RejectArchive(&file, kDamaged,
                      "it has " + std::to_string(received) +
                          " bytes, not the size its signed manifest gives");
        return 0;
    }
    if (expected.haveDigest && std::memcmp(digest, expected.digest, sizeof digest) != 0) {
        RejectArchive(&file, kDamaged,
                      expected.signedManifest
                          ? "the downloaded file does not match the checksum in its signed "
                            "manifest"
                          : "the downloaded file does not match the checksum published with it");
        return 0;
    }
    // Only now does the archive take the name the user chose.
    if (NewFileCommit(&file) != 0) {
        LocalFailure(&file, file.error);
        return 0;
    }

    EndOperation();
    SetStatus("Download Complete.");
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 0);
    SetMouseCursor(VAL_DEFAULT_CURSOR);
    PlayAnimationOnce();

    std::string message = std::string("Version ") + ver +
                          " was successfully downloaded. Exit software update and the "
                          "application,\nunzip and run the update while following the "
                          "instructions on the screen.\n\n" +
                          CheckSummary(expected);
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
