// A stand-in for libcurl that the FTP layer loads in place of libcurl.so.4
// in the FTP fuzz target (the layer opens its library by name, so no source
// changes). It plays an update server: what the listing parser would yield
// (the entries, in the server's order), the archive's bytes and the files
// published beside it, all set by the target through the record below.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

struct FakeCurlEntry {
    std::string name;
    curl_off_t size = 0;
    bool sizeKnown = true;
    curlfiletype type = CURLFILETYPE_FILE;
};

struct FakeCurlServer {
    // Set by the target before each run.
    CURLcode connectResult = CURLE_OK;
    CURLcode listResult = CURLE_OK; // anything else: the listing could not be read
    std::vector<FakeCurlEntry> listing;
    std::string archive;
    // Files published beside the archive (ARCHIVE.sha256, ARCHIVE.manifest,
    // ARCHIVE.manifest.sig); a file not published is refused as missing.
    bool hasChecksum = false, hasManifest = false, hasSignature = false;
    std::string checksum, manifest, signature;
    CURLcode archiveResult = CURLE_OK; // how the transfer ends after the archive's bytes
    size_t chunkSize = 1000;           // bytes handed to the write callback at a time
    // Seen by the target.
    std::vector<std::string> urls; // every URL an operation ran on, in order
    int firstOffered = -1;         // index of the first entry given to the chunk callback
    int matchDisagreements = 0;    // names the layer's matcher and fnmatch(3) judged apart
};

// The server record of the loaded stand-in (resolved with dlsym).
extern "C" FakeCurlServer *FakeCurlServerRecord(void);
