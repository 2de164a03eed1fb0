// FTP part of the run-time layer over libcurl (see ftp.h).
//
// Each operation uses a fresh easy handle: libcurl's wildcard listing
// changes settings of the handle it runs on, and a fresh handle keeps one
// operation from inheriting another's state. A retrieval is driven through
// a multi handle of its own, so that the caller can pull it chunk by chunk
// on its own thread without a second thread or a callback of its own.
//
// libcurl is opened with dlopen when the first session needs it rather than
// linked: it and the libraries it pulls in (TLS, Kerberos, LDAP, SSH,
// HTTP/2, ...) would otherwise be mapped and relocated at every start of the
// program, costing start-up time and several MB of memory, while only an
// update check uses it. Its header still gives the types and constants.
#include "platform/ftp.h"
#include "platform/testapi.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

static_assert(static_cast<int>(FTP_ERROR_REMOTE_FILE_NOT_FOUND) ==
                  static_cast<int>(CURLE_REMOTE_FILE_NOT_FOUND),
              "the layer names libcurl's code");

namespace {

// ---- libcurl, opened on first use --------------------------------------------

const char kCurlLibrary[] = "libcurl.so.4";

// The libcurl functions this layer calls, typed by libcurl's own header.
struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt; // variadic: no type check of the value
    decltype(&curl_easy_pause) easy_pause;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_cleanup) multi_cleanup;
};

CurlApi curl = {};
bool curlLoaded = false;
std::string curlLibrary = kCurlLibrary; // the tests may name another
std::string curlLoadError;              // text of FTP_ERROR_NO_LIBRARY

template <typename F> bool Resolve(void *library, const char *name, F *function) {
    void *symbol = dlsym(library, name);
    if (!symbol)
        return false;
    *function = reinterpret_cast<F>(symbol);
    return true;
}

// Opens libcurl and resolves every function above, once; a failed attempt
// leaves nothing loaded and is tried again by the next session. Returns
// false, with curlLoadError set, when the library or a function is missing.
bool LoadCurl(void) {
    if (curlLoaded)
        return true;
    curlLoadError = "The FTP library " + curlLibrary + " could not be loaded";
    void *library = dlopen(curlLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        curlLoadError += std::string(": ") + (why ? why : "unknown reason");
        return false;
    }
    CurlApi api = {};
    bool found = Resolve(library, "curl_global_init", &api.global_init) &&
                 Resolve(library, "curl_easy_init", &api.easy_init) &&
                 Resolve(library, "curl_easy_setopt", &api.easy_setopt) &&
                 Resolve(library, "curl_easy_pause", &api.easy_pause) &&
                 Resolve(library, "curl_easy_cleanup", &api.easy_cleanup) &&
                 Resolve(library, "curl_easy_strerror", &api.easy_strerror) &&
                 Resolve(library, "curl_multi_init", &api.multi_init) &&
                 Resolve(library, "curl_multi_add_handle", &api.multi_add_handle) &&
                 Resolve(library, "curl_multi_remove_handle", &api.multi_remove_handle) &&
                 Resolve(library, "curl_multi_perform", &api.multi_perform) &&
                 Resolve(library, "curl_multi_info_read", &api.multi_info_read) &&
                 Resolve(library, "curl_multi_poll", &api.multi_poll) &&
                 Resolve(library, "curl_multi_cleanup", &api.multi_cleanup);
    if (!found) {
        const char *why = dlerror();
        curlLoadError += std::string(": ") + (why ? why : "a function is missing");
        dlclose(library);
        return false;
    }
    curl = api; // never closed: libcurl stays in use until the program ends
    curlLoaded = true;
    return true;
}

// Time-outs in seconds: a server that does not answer must not freeze the
// program for ever, since every call blocks the user-interface thread.
const long kConnectTimeout = 30;
const long kResponseTimeout = 60;
const long kStallTime = 60; // a transfer moving no byte for this long fails

enum Kind { kSession, kConnection, kFind, kFile };

struct Record {
    Kind kind;
    FtpHandle parent = 0;
    FtpContext context = 0;
    FtpStatusCallback callback = nullptr;
    // Connection.
    std::string base; // "ftp://host:port"
    std::string user, password;
    // File.
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    std::vector<char> data; // received, not yet read
    size_t want = 0;        // bytes the current read waits for
    bool paused = false;
    bool done = false;
    bool stopped = false; // the stop check ended the transfer
    CURLcode result = CURLE_OK;

    explicit Record(Kind k) : kind(k) {}
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record() { Release(); }
    // Ends the transfer of a file, if any.
    void Release() {
        if (multi && easy)
            curl.multi_remove_handle(multi, easy);
        if (easy)
            curl.easy_cleanup(easy);
        if (multi)
            curl.multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }
};

std::map<FtpHandle, std::unique_ptr<Record>> handles;
FtpHandle nextHandle = 1;
int lastError = 0;
void (*readHook)(void) = nullptr;
FtpStopCheck stopCheck = nullptr;
int wakeFd = -1;

bool StopAsked(void) {
    return stopCheck && stopCheck() != 0;
}

// Waits for the transfer's sockets, the wake descriptor or the stop check's
// next turn, whichever comes first.
void WaitForActivity(CURLM *multi) {
    struct curl_waitfd wake = {wakeFd, CURL_WAIT_POLLIN, 0};
    curl.multi_poll(multi, wakeFd >= 0 ? &wake : nullptr, wakeFd >= 0 ? 1 : 0, FTP_STOP_CHECK_MS,
                    nullptr);
}

// libcurl calls this while an operation runs, whenever it moves data and at
// least about once a second; a nonzero answer aborts the operation with
// CURLE_ABORTED_BY_CALLBACK.
int StopProgress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return StopAsked() ? 1 : 0;
}

int Fail(int error) {
    lastError = error;
    return 0;
}

Record *Find(FtpHandle h, Kind kind) {
    auto it = handles.find(h);
    if (it == handles.end() || it->second->kind != kind)
        return nullptr;
    return it->second.get();
}

FtpHandle Add(std::unique_ptr<Record> rec) {
    if (nextHandle <= 0) // ids are never reused; 2^31 handles will not be opened
        return Fail(FTP_ERROR_OUT_OF_HANDLES);
    FtpHandle h = nextHandle++;
    handles[h] = std::move(rec);
    return h;
}

void Notify(const Record &rec, FtpHandle handle, unsigned long status) {
    if (rec.callback && rec.context)
        rec.callback(handle, rec.context, status, &handle, sizeof handle);
}

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

// Percent-encodes a path for a URL, keeping '/' as the separator.
std::string EncodePath(const std::string &path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (Unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

size_t Discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

// A fresh easy handle for one operation on the connection.
CURL *NewEasy(const Record &conn, const std::string &url) {
    CURL *easy = curl.easy_init();
    if (!easy)
        return nullptr;
    curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    curl.easy_setopt(easy, CURLOPT_PROXY, ""); // direct, whatever the environment says
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
    curl.easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, kResponseTimeout);
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallTime);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    // A quit must not wait for a name look-up that is still running.
    curl.easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, StopProgress);
    curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (!conn.user.empty()) {
        curl.easy_setopt(easy, CURLOPT_USERNAME, conn.user.c_str());
        curl.easy_setopt(easy, CURLOPT_PASSWORD, conn.password.c_str());
    }
    return easy;
}

// ---- search ----------------------------------------------------------------

struct Listing {
    bool found = false;
    std::string name;
    curl_off_t size = 0;
    bool directory = false;
};

int Lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// '*' matches any run of bytes, '?' one byte; ASCII case is ignored.
bool GlobMatch(const char *p, const char *s) {
    const char *star = nullptr, *resume = nullptr;
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if (*p && (*p == '?' || Lower(*p) == Lower(*s))) {
            ++p;
            ++s;
        } else if (star) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == 0;
}

int MatchName(void *, const char *pattern, const char *string) {
    return GlobMatch(pattern, string) ? CURL_FNMATCHFUNC_MATCH : CURL_FNMATCHFUNC_NOMATCH;
}

// Called for each matching entry in the listing's order: the first one is
// kept, and every download is skipped.
long TakeFirstEntry(const void *transferInfo, void *ptr, int) {
    const curl_fileinfo *info = static_cast<const curl_fileinfo *>(transferInfo);
    Listing *listing = static_cast<Listing *>(ptr);
    if (!listing->found && info->filename) {
        listing->found = true;
        listing->name = info->filename;
        listing->size = (info->flags & CURLFINFOFLAG_KNOWN_SIZE) ? info->size : 0;
        listing->directory = info->filetype == CURLFILETYPE_DIRECTORY;
    }
    return CURL_CHUNK_BGN_FUNC_SKIP;
}

// ---- retrieval ---------------------------------------------------------------

size_t Receive(char *ptr, size_t size, size_t count, void *userdata) {
    Record *rec = static_cast<Record *>(userdata);
    if (rec->data.size() >= rec->want) {
        rec->paused = true; // libcurl keeps these bytes until the next read
        return CURL_WRITEFUNC_PAUSE;
    }
    rec->data.insert(rec->data.end(), ptr, ptr + size * count);
    return size * count;
}

// Drives the transfer until `want` bytes are held or it has ended.
void Pump(Record *rec, size_t want) {
    rec->want = want;
    if (rec->paused) {
        rec->paused = false;
        curl.easy_pause(rec->easy, CURLPAUSE_CONT);
    }
    while (!rec->done && rec->data.size() < want) {
        if (StopAsked()) {
            rec->done = true;
            rec->stopped = true;
            break;
        }
        int running = 0;
        CURLMcode mc = curl.multi_perform(rec->multi, &running);
        int queued = 0;
        while (CURLMsg *msg = curl.multi_info_read(rec->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rec->done = true;
                rec->result = msg->data.result;
                rec->stopped = rec->result == CURLE_ABORTED_BY_CALLBACK;
            }
        }
        if (mc != CURLM_OK && !rec->done) {
            rec->done = true;
            rec->result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        }
        if (rec->done || rec->data.size() >= want)
            break;
        WaitForActivity(rec->multi);
    }
}

// Runs a whole operation (log-on, listing) on a multi handle of its own, so
// that the stop check is asked at least every FTP_STOP_CHECK_MS however long
// the server keeps silent. A stop gives CURLE_ABORTED_BY_CALLBACK.
CURLcode Perform(CURL *easy) {
    CURLM *multi = curl.multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    curl.multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        if (StopAsked()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        CURLMcode mc = curl.multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg *msg = curl.multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                result = msg->data.result;
            }
        }
        if (mc != CURLM_OK && !done) {
            result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
        if (!done)
            WaitForActivity(multi);
    }
    curl.multi_remove_handle(multi, easy);
    curl.multi_cleanup(multi);
    return result;
}

void CloseTree(FtpHandle h) {
    auto it = handles.find(h);
    if (it == handles.end())
        return;
    std::vector<FtpHandle> children;
    for (const auto &entry : handles)
        if (entry.second->parent == h)
            children.push_back(entry.first);
    for (FtpHandle c : children)
        CloseTree(c);
    it = handles.find(h); // a status callback may have closed it meanwhile
    if (it == handles.end())
        return;
    std::unique_ptr<Record> rec = std::move(it->second);
    handles.erase(it);
    Notify(*rec, h, FTP_STATUS_HANDLE_CLOSING);
}

} // namespace

FtpHandle FtpSessionOpen(const char *agent) {
    if (!LoadCurl())
        return Fail(FTP_ERROR_NO_LIBRARY);
    static bool initialised = false;
    if (!initialised) {
        CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            return Fail(rc);
        initialised = true;
    }
    (void)agent;
    std::unique_ptr<Record> rec(new Record(kSession));
    FtpHandle h = Add(std::move(rec));
    if (h)
        lastError = 0;
    return h;
}

FtpHandle FtpConnect(FtpHandle session, const char *host, int port, const char *user,
                     const char *password, int flags, FtpContext context) {
    (void)flags; // transfers are always passive
    if (!Find(session, kSession) || !host)
        return Fail(FTP_ERROR_INVALID_HANDLE);
    if (port <= 0)
        port = FTP_DEFAULT_PORT;
    std::unique_ptr<Record> rec(new Record(kConnection));
    rec->parent = session;
    rec->context = context;
    bool ipv6 = std::strchr(host, ':') != nullptr;
    rec->base = std::string("ftp://") + (ipv6 ? "[" : "") + host + (ipv6 ? "]" : "") + ":" +
                std::to_string(port);
    if (user && *user) {
        rec->user = user;
        rec->password = password ? password : "";
    }
    // Log on now, so that a server that cannot be reached fails here.
    CURL *easy = NewEasy(*rec, rec->base + "/");
    if (!easy)
        return Fail(CURLE_FAILED_INIT);
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    CURLcode rc = Perform(easy);
    curl.easy_cleanup(easy);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return Fail(FTP_ERROR_STOPPED);
    if (rc != CURLE_OK)
        return Fail(rc);
    FtpHandle h = Add(std::move(rec));
    if (h)
        lastError = 0;
    return h;
}

FtpStatusCallback FtpSetStatusCallback(FtpHandle connection, FtpStatusCallback callback) {
    Record *conn = Find(connection, kConnection);
    if (!conn) {
        Fail(FTP_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    FtpStatusCallback previous = conn->callback;
    conn->callback = callback;
    lastError = 0;
    return previous;
}

FtpHandle FtpFindFirstFile(FtpHandle connection, const char *searchPath, FtpFindData *data,
                           int flags, FtpContext context) {
    (void)flags;
    Record *conn = Find(connection, kConnection);
    if (!conn || !searchPath || !data)
        return Fail(FTP_ERROR_INVALID_HANDLE);
    // libcurl finds the pattern after the last '/' of the URL as written, so
    // that separator stays a real '/' and the pattern is not encoded.
    std::string path = searchPath;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (dir.empty() || dir[0] != '/')
        dir = "/" + dir;
    std::string url = conn->base + "/" + EncodePath(dir) + pattern;

    std::unique_ptr<Record> rec(new Record(kFind));
    rec->parent = connection;
    rec->callback = conn->callback;
    rec->context = context;
    Notify(*rec, connection, FTP_STATUS_REQUEST_SENT);

    CURL *easy = NewEasy(*conn, url);
    if (!easy)
        return Fail(CURLE_FAILED_INIT);
    Listing listing;
    curl.easy_setopt(easy, CURLOPT_WILDCARDMATCH, 1L);
    curl.easy_setopt(easy, CURLOPT_FNMATCH_FUNCTION, MatchName);
    curl.easy_setopt(easy, CURLOPT_CHUNK_BGN_FUNCTION, TakeFirstEntry);
    curl.easy_setopt(easy, CURLOPT_CHUNK_DATA, &listing);
    CURLcode rc = Perform(easy);
    curl.easy_cleanup(easy);

    Notify(*rec, connection, FTP_STATUS_REQUEST_COMPLETE);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return Fail(FTP_ERROR_STOPPED);
    if (rc != CURLE_OK)
        return Fail(rc);
    if (!listing.found)
        return Fail(CURLE_REMOTE_FILE_NOT_FOUND);
    if (listing.name.size() >= sizeof data->fileName)
        return Fail(FTP_ERROR_NAME_TOO_LONG);

    FtpHandle h = Add(std::move(rec));
    if (!h)
        return 0;
    std::memcpy(data->fileName, listing.name.c_str(), listing.name.size() + 1);
    uint64_t size = static_cast<uint64_t>(listing.size);
    data->fileSizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
    data->fileSizeHigh = static_cast<uint32_t>(size >> 32);
    data->isDirectory = listing.directory ? 1 : 0;
    lastError = 0;
    return h;
}

FtpHandle FtpOpenFile(FtpHandle connection, const char *path, unsigned flags, FtpContext context) {
    (void)flags; // always binary, never from a cache
    Record *conn = Find(connection, kConnection);
    if (!conn || !path)
        return Fail(FTP_ERROR_INVALID_HANDLE);
    std::unique_ptr<Record> rec(new Record(kFile));
    rec->parent = connection;
    rec->callback = conn->callback;
    rec->context = context;
    Notify(*rec, connection, FTP_STATUS_REQUEST_SENT);

    // The path after the host's '/' is sent as written (doubled slashes
    // included) because no directory is changed first.
    rec->easy = NewEasy(*conn, conn->base + "/" + EncodePath(path));
    rec->multi = curl.multi_init();
    if (!rec->easy || !rec->multi)
        return Fail(CURLE_FAILED_INIT);
    curl.easy_setopt(rec->easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl.easy_setopt(rec->easy, CURLOPT_TRANSFERTEXT, 0L);
    curl.easy_setopt(rec->easy, CURLOPT_WRITEFUNCTION, Receive);
    curl.easy_setopt(rec->easy, CURLOPT_WRITEDATA, rec.get());
    curl.multi_add_handle(rec->multi, rec->easy);

    // Open means the server has started to send the file (or sent all of an
    // empty one); a refusal ends the transfer before any byte.
    Pump(rec.get(), 1);
    Notify(*rec, connection, FTP_STATUS_REQUEST_COMPLETE);
    if (rec->stopped)
        return Fail(FTP_ERROR_STOPPED);
    if (rec->done && rec->result != CURLE_OK && rec->data.empty())
        return Fail(rec->result);
    FtpHandle h = Add(std::move(rec));
    if (!h)
        return 0;
    lastError = 0;
    return h;
}

int FtpReadFile(FtpHandle file, void *buffer, unsigned bytesToRead, unsigned *bytesRead) {
    if (readHook)
        readHook();
    if (bytesRead)
        *bytesRead = 0;
    Record *rec = Find(file, kFile);
    if (!rec || !buffer || !bytesRead)
        return Fail(FTP_ERROR_INVALID_HANDLE);
    Pump(rec, bytesToRead);
    if (rec->stopped)
        return Fail(FTP_ERROR_STOPPED);
    size_t n = std::min(rec->data.size(), static_cast<size_t>(bytesToRead));
    if (n == 0 && rec->done && rec->result != CURLE_OK)
        return Fail(rec->result);
    if (n > 0)
        std::memcpy(buffer, rec->data.data(), n);
    rec->data.erase(rec->data.begin(), rec->data.begin() + static_cast<std::ptrdiff_t>(n));
    *bytesRead = static_cast<unsigned>(n);
    lastError = 0;
    return 1;
}

int FtpCloseHandle(FtpHandle handle) {
    if (handles.find(handle) == handles.end())
        return Fail(FTP_ERROR_INVALID_HANDLE);
    CloseTree(handle);
    lastError = 0;
    return 1;
}

int FtpGetLastError(void) {
    return lastError;
}

const char *FtpGetErrorString(int error) {
    switch (error) {
    case 0:
        return "No error";
    case FTP_ERROR_INVALID_HANDLE:
        return "The handle is not valid";
    case FTP_ERROR_NAME_TOO_LONG:
        return "The file name is too long";
    case FTP_ERROR_OUT_OF_HANDLES:
        return "Too many open FTP handles";
    case FTP_ERROR_STOPPED:
        return "The transfer was stopped";
    case FTP_ERROR_NO_LIBRARY:
        return curlLoadError.empty() ? "The FTP library could not be loaded"
                                     : curlLoadError.c_str();
    default:
        // libcurl's codes come only from calls made once it was loaded.
        return curlLoaded ? curl.easy_strerror(static_cast<CURLcode>(error)) : "Unknown FTP error";
    }
}

void FtpSetStopCheck(FtpStopCheck check) {
    stopCheck = check;
}

void FtpSetWakeDescriptor(int fd) {
    wakeFd = fd;
}

void TestSetFtpReadHook(void (*hook)(void)) {
    readHook = hook;
}

int TestFtpOpenHandles(void) {
    return static_cast<int>(handles.size());
}

void TestSetFtpLibrary(const char *soname) {
    curlLibrary = soname ? soname : kCurlLibrary;
}
