// The libcurl functions that the FTP layer resolves, over the server record
// of curl.h. What it keeps of libcurl's behaviour, because the layer relies
// on it:
// - a wildcard URL lists the directory, offers each entry whose name the
//   match callback accepts to the chunk callback in the listing's order,
//   and ends with CURLE_REMOTE_FILE_NOT_FOUND when none matched; a listing
//   that cannot be read fails before any entry is offered;
// - a retrieval driven through a multi handle hands the bytes to the write
//   callback in chunks; a callback that returns CURL_WRITEFUNC_PAUSE gets the
//   same chunk again when the transfer is resumed (resuming delivers it at
//   once, from inside curl_easy_pause); the transfer ends with one
//   CURLMSG_DONE message;
// - a log-on (no body) or a listing driven through a multi handle ends at
//   its first curl_multi_perform;
// - curl_multi_poll returns at once, as it does when data is waiting.
#include "fake/curl.h"

#include <fnmatch.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

FakeCurlServer server;

struct Easy {
    std::string url;
    long wildcard = 0;
    long nobody = 0;
    curl_fnmatch_callback fnmatch = nullptr;
    void *fnmatchData = nullptr;
    curl_chunk_bgn_callback chunkBegin = nullptr;
    void *chunkData = nullptr;
    curl_write_callback write = nullptr;
    void *writeData = nullptr;
    // Retrieval.
    size_t sent = 0;
    bool paused = false;
    bool done = false;
    bool started = false;
    const std::string *content = nullptr; // what the retrieval sends
    CURLcode result = CURLE_OK;
};

struct Multi {
    Easy *easy = nullptr;
    bool reported = false;
    CURLMsg message = {};
};

bool EndsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The file a retrieval's URL names: the archive or one published beside
// it; null when the server does not have it.
const std::string *ContentOf(const std::string &url) {
    if (EndsWith(url, ".sha256"))
        return server.hasChecksum ? &server.checksum : nullptr;
    if (EndsWith(url, ".manifest.sig"))
        return server.hasSignature ? &server.signature : nullptr;
    if (EndsWith(url, ".manifest"))
        return server.hasManifest ? &server.manifest : nullptr;
    if (EndsWith(url, ".sig"))
        return nullptr;
    return &server.archive;
}

// Hands the next chunk to the write callback.
void Deliver(Easy *e) {
    if (e->done || e->paused)
        return;
    if (!e->started) {
        e->started = true;
        e->content = ContentOf(e->url);
        if (!e->content) {
            e->done = true;
            e->result = CURLE_REMOTE_FILE_NOT_FOUND;
            return;
        }
        // A refusal of the archive ends the transfer before any byte.
        if (e->content == &server.archive && server.archive.empty() &&
            server.archiveResult != CURLE_OK) {
            e->done = true;
            e->result = server.archiveResult;
            return;
        }
    }
    const std::string &content = *e->content;
    const bool archive = e->content == &server.archive;
    if (e->sent >= content.size()) {
        e->done = true;
        e->result = archive ? server.archiveResult : CURLE_OK;
        return;
    }
    size_t n = content.size() - e->sent;
    size_t chunk = server.chunkSize > 0 ? server.chunkSize : 1;
    if (n > chunk)
        n = chunk;
    // libcurl's buffer is its own: the callback gets a copy it may not keep.
    std::vector<char> bytes(content.begin() + static_cast<std::ptrdiff_t>(e->sent),
                            content.begin() + static_cast<std::ptrdiff_t>(e->sent + n));
    size_t taken = e->write ? e->write(bytes.data(), 1, n, e->writeData) : n;
    if (taken == CURL_WRITEFUNC_PAUSE) {
        e->paused = true;
        return;
    }
    if (taken != n) {
        e->done = true;
        e->result = CURLE_WRITE_ERROR;
        return;
    }
    e->sent += n;
}

CURLcode List(Easy *e) {
    if (server.listResult != CURLE_OK)
        return server.listResult;
    size_t slash = e->url.rfind('/');
    std::string pattern = slash == std::string::npos ? e->url : e->url.substr(slash + 1);
    bool any = false;
    int remains = static_cast<int>(server.listing.size());
    for (size_t i = 0; i < server.listing.size(); ++i) {
        const FakeCurlEntry &entry = server.listing[i];
        --remains;
        int match = e->fnmatch ? e->fnmatch(e->fnmatchData, pattern.c_str(), entry.name.c_str())
                               : CURL_FNMATCHFUNC_MATCH;
        bool reference = ::fnmatch(pattern.c_str(), entry.name.c_str(), FNM_CASEFOLD) == 0;
        if ((match == CURL_FNMATCHFUNC_MATCH) != reference)
            ++server.matchDisagreements;
        if (match == CURL_FNMATCHFUNC_FAIL)
            return CURLE_FTP_BAD_FILE_LIST;
        if (match != CURL_FNMATCHFUNC_MATCH)
            continue;
        any = true;
        std::vector<char> name(entry.name.begin(), entry.name.end());
        name.push_back('\0');
        curl_fileinfo info = {};
        info.filename = name.data();
        info.filetype = entry.type;
        info.size = entry.sizeKnown ? entry.size : 0;
        info.flags = CURLFINFOFLAG_KNOWN_FILENAME | CURLFINFOFLAG_KNOWN_FILETYPE |
                     (entry.sizeKnown ? CURLFINFOFLAG_KNOWN_SIZE : 0);
        if (server.firstOffered < 0)
            server.firstOffered = static_cast<int>(i);
        long answer =
            e->chunkBegin ? e->chunkBegin(&info, e->chunkData, remains) : CURL_CHUNK_BGN_FUNC_SKIP;
        if (answer == CURL_CHUNK_BGN_FUNC_FAIL)
            return CURLE_CHUNK_FAILED;
    }
    return any ? CURLE_OK : CURLE_REMOTE_FILE_NOT_FOUND;
}

} // namespace

extern "C" FakeCurlServer *FakeCurlServerRecord(void) {
    return &server;
}

CURLcode curl_global_init(long) {
    return CURLE_OK;
}

CURL *curl_easy_init(void) {
    return new Easy;
}

CURLcode(curl_easy_setopt)(CURL *handle, CURLoption option, ...) {
    Easy *e = static_cast<Easy *>(handle);
    va_list ap;
    // libcurl's own signature ends in an enum, which is int-sized.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
    va_start(ap, option);
#pragma clang diagnostic pop
    switch (option) {
    case CURLOPT_URL:
        e->url = va_arg(ap, const char *);
        break;
    case CURLOPT_WILDCARDMATCH:
        e->wildcard = va_arg(ap, long);
        break;
    case CURLOPT_NOBODY:
        e->nobody = va_arg(ap, long);
        break;
    case CURLOPT_FNMATCH_FUNCTION:
        e->fnmatch = va_arg(ap, curl_fnmatch_callback);
        break;
    case CURLOPT_FNMATCH_DATA:
        e->fnmatchData = va_arg(ap, void *);
        break;
    case CURLOPT_CHUNK_BGN_FUNCTION:
        e->chunkBegin = va_arg(ap, curl_chunk_bgn_callback);
        break;
    case CURLOPT_CHUNK_DATA:
        e->chunkData = va_arg(ap, void *);
        break;
    case CURLOPT_WRITEFUNCTION:
        e->write = va_arg(ap, curl_write_callback);
        break;
    case CURLOPT_WRITEDATA:
        e->writeData = va_arg(ap, void *);
        break;
    default:
        // Taken by the type its number range stands for, and ignored.
        if (option < CURLOPTTYPE_OBJECTPOINT)
            (void)va_arg(ap, long);
        else if (option < CURLOPTTYPE_FUNCTIONPOINT)
            (void)va_arg(ap, void *);
        else if (option < CURLOPTTYPE_OFF_T)
            (void)va_arg(ap, void (*)(void));
        else
            (void)va_arg(ap, curl_off_t);
        break;
    }
    va_end(ap);
    return CURLE_OK;
}

CURLcode curl_easy_pause(CURL *handle, int bitmask) {
    Easy *e = static_cast<Easy *>(handle);
    if (bitmask == CURLPAUSE_CONT && e->paused) {
        e->paused = false;
        Deliver(e);
    }
    return CURLE_OK;
}

void curl_easy_cleanup(CURL *handle) {
    delete static_cast<Easy *>(handle);
}

const char *curl_easy_strerror(CURLcode code) {
    static char text[64];
    std::snprintf(text, sizeof text, "libcurl error %d", static_cast<int>(code));
    return text;
}

CURLM *curl_multi_init(void) {
    return new Multi;
}

CURLMcode curl_multi_add_handle(CURLM *multi, CURL *handle) {
    Multi *m = static_cast<Multi *>(multi);
    if (m->easy)
        return CURLM_ADDED_ALREADY;
    m->easy = static_cast<Easy *>(handle);
    m->easy->started = false;
    server.urls.push_back(m->easy->url);
    return CURLM_OK;
}

CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *handle) {
    Multi *m = static_cast<Multi *>(multi);
    if (m->easy == handle)
        m->easy = nullptr;
    return CURLM_OK;
}

CURLMcode curl_multi_perform(CURLM *multi, int *running) {
    Multi *m = static_cast<Multi *>(multi);
    Easy *e = m->easy;
    if (e && (e->nobody || e->wildcard)) {
        // A log-on or a listing ends in one go.
        if (!e->done) {
            e->done = true;
            e->result = e->nobody ? server.connectResult : List(e);
        }
    } else if (e) {
        Deliver(e);
    }
    if (running)
        *running = m->easy && !m->easy->done ? 1 : 0;
    return CURLM_OK;
}

CURLMsg *curl_multi_info_read(CURLM *multi, int *queued) {
    Multi *m = static_cast<Multi *>(multi);
    if (queued)
        *queued = 0;
    if (!m->easy || !m->easy->done || m->reported)
        return nullptr;
    m->reported = true;
    m->message.msg = CURLMSG_DONE;
    m->message.easy_handle = m->easy;
    m->message.data.result = m->easy->result;
    return &m->message;
}

CURLMcode curl_multi_poll(CURLM *, struct curl_waitfd *, unsigned int, int, int *numfds) {
    if (numfds)
        *numfds = 0;
    return CURLM_OK;
}

CURLMcode curl_multi_cleanup(CURLM *multi) {
    delete static_cast<Multi *>(multi);
    return CURLM_OK;
}
