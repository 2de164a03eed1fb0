// FTP part of the run-time layer, over libcurl: a session, a connection to
// a server, a search for the first file matching a pattern, and a remote
// file opened for reading and read in blocking, pull-style chunks.
//
// The shapes are those of the platform's Internet functions the program was
// written against (open, connect, find first file, open file, read file,
// close handle, last error):
// - Handles are ints above 0; 0 means no handle (the call failed).
// - Calls returning a status give 1 on success and 0 on failure.
// - Every failure records an error number for FtpGetLastError: libcurl's
//   CURLcode values, or the layer's own codes below (1000 and up). A call
//   that succeeds sets it to 0 (unlike the platform's last error, which kept
//   stale values).
// - All calls block the calling thread until they complete; nothing runs in
//   the background and no thread is started.
//
// Where this differs from the original platform: a connection handle is the
// server's address, credentials and flags, checked by logging on when it is
// opened; every later operation (search, retrieval) logs on again with a
// fresh libcurl handle. There is no cache, so nothing is ever served from
// one. Closing a handle closes the handles opened from it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int FtpHandle;
typedef uintptr_t FtpContext;

enum { FTP_DEFAULT_PORT = 21 }; // a port of 0 means this one
enum { FTP_MAX_PATH = 260 };

// Connection flags.
enum { FTP_FLAG_PASSIVE = 0x08000000 };
// Open-file flags: image-type (binary) transfer, and always from the server.
enum : unsigned { FTP_TRANSFER_BINARY = 0x00000002u, FTP_FLAG_RELOAD = 0x80000000u };

// libcurl's code for a file the server does not have or will not send (a
// 550 answer), named here for callers that tell that case apart.
enum { FTP_ERROR_REMOTE_FILE_NOT_FOUND = 78 };

// Error numbers of the layer (libcurl's own codes are all below 1000).
enum {
    FTP_ERROR_INVALID_HANDLE = 1000, // not a live handle, or the wrong kind
    FTP_ERROR_NAME_TOO_LONG = 1001,  // a listed name or a path does not fit
    FTP_ERROR_OUT_OF_HANDLES = 1002,
    FTP_ERROR_NO_LIBRARY = 1003, // libcurl could not be loaded; the text gives the reason
    FTP_ERROR_STOPPED = 1004,    // the stop check asked the call to give up
};

// While a call of this layer waits for the network it asks the stop check,
// at least every FTP_STOP_CHECK_MS and once a chunk, whether to go on; a
// nonzero answer ends the call at once with FTP_ERROR_STOPPED (a file being
// read fails its next read the same way). The check may let the user's
// events run (a Cancel button); it must not call this layer. Null: no check.
typedef int (*FtpStopCheck)(void);
enum { FTP_STOP_CHECK_MS = 100 };
void FtpSetStopCheck(FtpStopCheck check);
// A descriptor that turns readable when the stop check has news (the pipe a
// quit signal writes to): a wait for the network then ends at once to ask
// the check, instead of at the end of its FTP_STOP_CHECK_MS. -1: none.
void FtpSetWakeDescriptor(int fd);

// One entry of a listing.
struct FtpFindData {
    char fileName[FTP_MAX_PATH]; // as the server lists it, NUL-terminated
    uint32_t fileSizeLow;        // listed size, low and high 32 bits
    uint32_t fileSizeHigh;       //   (both 0 when the listing gives none)
    int isDirectory;
};

// Status callback of a connection. It is called only for operations given a
// nonzero context value, with that value: FTP_STATUS_REQUEST_SENT when a
// search or retrieval starts, FTP_STATUS_REQUEST_COMPLETE when it has its
// answer, and FTP_STATUS_HANDLE_CLOSING when such a handle (or the
// connection itself) is closed. info/infoLength carry the handle concerned.
typedef void (*FtpStatusCallback)(FtpHandle handle, FtpContext context, unsigned long status,
                                  void *info, unsigned long infoLength);
enum {
    FTP_STATUS_REQUEST_SENT = 31,
    FTP_STATUS_HANDLE_CLOSING = 70,
    FTP_STATUS_REQUEST_COMPLETE = 100,
};

// Opens a session: no network activity. agent names the program (kept for
// messages; FTP sends no agent). Proxies are never used, whatever the
// environment says. The first session opens libcurl (libcurl.so.4), which
// the program does not link. Returns the session handle, or 0
// (FTP_ERROR_NO_LIBRARY when libcurl cannot be loaded: the error's text
// names the library and the loader's reason; the next session tries again).
FtpHandle FtpSessionOpen(const char *agent);

// Connects to an FTP server and logs on; the connection is checked now, so
// an unreachable server or a refused log-on fails here. host is a name or an
// address (IPv6 without brackets); port 0 means 21. user and password null
// or "" log on anonymously. flags: FTP_FLAG_PASSIVE (transfers are always
// passive here). context is given to the status callback. Returns the
// connection handle, or 0 (error: a CURLcode such as CURLE_COULDNT_CONNECT).
FtpHandle FtpConnect(FtpHandle session, const char *host, int port, const char *user,
                     const char *password, int flags, FtpContext context);

// Sets the connection's status callback (null removes it); searches and
// files opened later on the connection report through it. Returns the
// previous callback (null at first).
FtpStatusCallback FtpSetStatusCallback(FtpHandle connection, FtpStatusCallback callback);

// Lists the directory of searchPath and fills *data with the first entry,
// in the server's order, whose name matches the pattern after the last '/'
// ('*' any run of characters, '?' one character, ASCII case ignored). The
// directory part is sent as written; the pattern must be plain URL-safe
// text. Only the listing is read: nothing is downloaded. Returns a search
// handle, or 0 with *data untouched: CURLE_REMOTE_FILE_NOT_FOUND when
// nothing matches, CURLE_FTP_BAD_FILE_LIST when the listing cannot be read,
// FTP_ERROR_NAME_TOO_LONG when the first match's name does not fit in
// fileName (it is never cut).
FtpHandle FtpFindFirstFile(FtpHandle connection, const char *searchPath, FtpFindData *data,
                           int flags, FtpContext context);

// Opens a remote file for reading: retrieves exactly the path given (sent
// as written, without changing directory), in binary. flags:
// FTP_TRANSFER_BINARY, FTP_FLAG_RELOAD (accepted; there is no cache). Blocks
// until the server has started sending the file (or has sent all of an
// empty one). Returns the file handle, or 0 (error: a CURLcode such as
// CURLE_REMOTE_FILE_NOT_FOUND when the server refuses the file).
FtpHandle FtpOpenFile(FtpHandle connection, const char *path, unsigned flags, FtpContext context);

// Reads up to bytesToRead bytes of an open remote file. Blocks until that
// many bytes have arrived or the file has ended; *bytesRead is 0 once the
// whole file has been read. Returns 1 on success, 0 on failure with
// *bytesRead 0 (a transfer broken off: CURLE_PARTIAL_FILE,
// CURLE_RECV_ERROR, CURLE_OPERATION_TIMEDOUT, ...). Bytes received before a
// failure are all delivered first; the failure is reported by the read
// after them. Holds at most one chunk of the server's data besides the
// bytes asked for.
int FtpReadFile(FtpHandle file, void *buffer, unsigned bytesToRead, unsigned *bytesRead);

// Closes any handle and the handles opened from it. Returns 1, or 0 when
// the handle is not live (FTP_ERROR_INVALID_HANDLE).
int FtpCloseHandle(FtpHandle handle);

// Error number of the last call of this layer (0 after a success).
int FtpGetLastError(void);
// Text for an error number of this layer (libcurl's text for its codes).
const char *FtpGetErrorString(int error);
