// The update check's listing handling. libcurl parses the server's listing
// itself; what the program does with its entries is ours: the match of each
// name against the archive pattern, the first match's name and size, the
// version cut from the name, the name offered in the save dialog, the path
// retrieved and the bytes saved. The FTP layer loads a libcurl stand-in
// (fake/curl.cpp) that offers the entries of the input, and the update
// check and download run on them as the user would: check, then Download
// when a newer version was found, then Exit.
//
// Input, by lines:
//   line 1: the update server, "host[:port]" ("" for none configured)
//   line 2: flags: c connection refused, l listing unreadable, r archive
//           refused, b transfer broken off after the archive's bytes,
//           n save dialog cancelled, k the maker's key is in the keyring,
//           K the target signs the manifest with that key; a number: bytes
//           per chunk
//   then one line per listing entry, "<kind><size> <name>": kind f (file),
//           u (file of unknown size), d (directory), l (link); or a file
//           published beside the archive, "=s <text>" (ARCHIVE.sha256),
//           "=m <text>" (ARCHIVE.manifest), "=g <text>" (its signature),
//           with '|' standing for a line end
//   an empty line, then the archive's bytes.
#include "check.h"
#include "fake/curl.h"
#include "fake/layer.h"

#include "app/kv520.h"
#include "platform/testapi.h"
#include "platform/userint.h"
#include "platform/verify.h"
#include "ui_ids.h"
#include "update/ftpint.h"
#include "update/manifest.h"
#include "update/updatekeys.h"

#include <openssl/evp.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kProductDir[] = "//public//VIZAROROVIDIvoro//products//KV520//";
const char kNewer[] = "Newer version found!, click download to proceed.";
const char kUpToDate[] = "Current version is up to date!";
const char kVersionFailure[] = "An error occurred while getting version information. [";
const char kConnectFailure[] = "Could not connect to server. [";
const char kComplete[] = "Download Complete.";

FakeCurlServer *server = nullptr;
std::string downloadPath;

struct Input {
    std::string host;
    bool refuseDialog = false;
    bool key = false; // the keyring holds the maker's key
};

std::string keyringDir;

// The maker's key of this target: Ed25519 from a fixed seed.
EVP_PKEY *TargetKey(void) {
    static const unsigned char seed[32] = {7};
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
}

std::string Base64(const unsigned char *bytes, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), bytes, static_cast<int>(n));
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string Signature(const std::string &message) {
    EVP_PKEY *key = TargetKey();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t length = sizeof sig;
    FUZZ_CHECK(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx, sig, &length,
                              reinterpret_cast<const unsigned char *>(message.data()),
                              message.size()) == 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return Base64(sig, length) + "\n";
}

std::string Sha256(const std::string &bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), length);
}

bool StartsWith(const std::string &text, const char *head) {
    return text.compare(0, strlen(head), head) == 0;
}

std::string NextLine(const std::string &text, size_t *pos) {
    size_t end = text.find('\n', *pos);
    if (end == std::string::npos)
        end = text.size();
    std::string line = text.substr(*pos, end - *pos);
    *pos = end < text.size() ? end + 1 : end;
    return line;
}

Input Parse(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    Input in;
    in.host = NextLine(text, &pos);
    FakeCurlServer &s = *server;
    s = FakeCurlServer{};
    std::string flags = NextLine(text, &pos);
    if (flags.find('c') != std::string::npos)
        s.connectResult = CURLE_COULDNT_CONNECT;
    if (flags.find('l') != std::string::npos)
        s.listResult = CURLE_FTP_BAD_FILE_LIST;
    if (flags.find('b') != std::string::npos)
        s.archiveResult = CURLE_PARTIAL_FILE;
    if (flags.find('r') != std::string::npos)
        s.archiveResult = CURLE_REMOTE_FILE_NOT_FOUND;
    in.refuseDialog = flags.find('n') != std::string::npos;
    in.key = flags.find('k') != std::string::npos;
    const bool signManifest = flags.find('K') != std::string::npos;
    size_t digit = flags.find_first_of("0123456789");
    if (digit != std::string::npos)
        s.chunkSize = 1 + strtoul(flags.c_str() + digit, nullptr, 10) % 20000;
    while (pos < text.size()) {
        std::string line = NextLine(text, &pos);
        if (line.empty())
            break;
        if (line[0] == '=') {
            std::string content = line.size() > 3 ? line.substr(3) : "";
            for (char &c : content)
                if (c == '|')
                    c = '\n';
            char which = line.size() > 1 ? line[1] : 0;
            if (which == 's') {
                s.hasChecksum = true;
                s.checksum = content;
            } else if (which == 'm') {
                s.hasManifest = true;
                s.manifest = content;
            } else if (which == 'g') {
                s.hasSignature = true;
                s.signature = content;
            }
            continue;
        }
        FakeCurlEntry entry;
        char kind = line[0];
        entry.sizeKnown = kind != 'u';
        entry.type = kind == 'd'   ? CURLFILETYPE_DIRECTORY
                     : kind == 'l' ? CURLFILETYPE_SYMLINK
                                   : CURLFILETYPE_FILE;
        size_t space = line.find(' ');
        if (space == std::string::npos)
            space = line.size();
        // libcurl gives a size from 0 up to the largest curl_off_t.
        unsigned long long size = strtoull(line.substr(1, space - 1).c_str(), nullptr, 10);
        entry.size = static_cast<curl_off_t>(size & 0x7FFFFFFFFFFFFFFFull);
        // libcurl's names are C strings.
        std::string name = space < line.size() ? line.substr(space + 1) : "";
        entry.name = name.substr(0, strnlen(name.c_str(), name.size()));
        s.listing.push_back(entry);
    }
    s.archive = text.substr(pos);
    if (signManifest && s.hasManifest) {
        s.hasSignature = true;
        s.signature = Signature(s.manifest);
    }
    return in;
}

std::string Status(void) {
    return FakeCtrl(ftpPanel, FTP_STATUS).text;
}

int Decode(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path of a URL on the server, percent-encoding undone; base is the
// server's part ("ftp://host:port"). raw: characters besides the unreserved
// ones that may stand unencoded.
std::string UrlPath(const std::string &url, const std::string &base, const char *raw) {
    FUZZ_CHECK(StartsWith(url, base.c_str()));
    std::string path;
    for (size_t i = base.size(); i < url.size(); ++i) {
        if (url[i] == '%') {
            FUZZ_CHECK(i + 2 < url.size() && Decode(url[i + 1]) >= 0 && Decode(url[i + 2]) >= 0);
            path += static_cast<char>(Decode(url[i + 1]) * 16 + Decode(url[i + 2]));
            i += 2;
        } else {
            FUZZ_CHECK(isalnum(static_cast<unsigned char>(url[i])) ||
                       strchr("-._~/", url[i]) != nullptr || strchr(raw, url[i]) != nullptr);
            path += url[i];
        }
    }
    return path;
}

// The version a name carries: the run of digits and points right in front
// of the first ".zip" (any case), after the product prefix, without points
// at its start; numbers separated by single points, at least two of them.
bool RuleVersion(const std::string &name, std::string *version) {
    size_t zip = std::string::npos;
    for (size_t i = 0; i + 4 <= name.size() && zip == std::string::npos; ++i)
        if (strncasecmp(name.c_str() + i, ".zip", 4) == 0)
            zip = i;
    if (zip == std::string::npos)
        return false;
    const std::string prefix = "distkit.VELTRANIX_KV520";
    size_t start =
        strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0 ? prefix.size() : 0;
    if (start > zip)
        start = 0;
    std::string text = name.substr(start, zip - start);
    size_t first = text.find_last_not_of("0123456789.");
    text = first == std::string::npos ? text : text.substr(first + 1);
    text.erase(0, text.find_first_not_of('.') == std::string::npos ? text.size()
                                                                   : text.find_first_not_of('.'));
    if (text.empty() || text.find('.') == std::string::npos || text.back() == '.' ||
        text.find("..") != std::string::npos || text.size() >= FTP_MAX_PATH)
        return false;
    *version = text;
    return true;
}

// Versions compared number by number as whole numbers of any length; a
// missing number counts as 0.
int VersionOrder(const std::string &a, const std::string &b) {
    std::vector<std::string> na, nb;
    for (const std::string *v : {&a, &b}) {
        std::vector<std::string> &out = v == &a ? na : nb;
        size_t pos = 0;
        while (pos <= v->size()) {
            size_t dot = v->find('.', pos);
            if (dot == std::string::npos)
                dot = v->size();
            std::string n = v->substr(pos, dot - pos);
            n.erase(0, n.find_first_not_of('0') == std::string::npos ? n.size()
                                                                     : n.find_first_not_of('0'));
            out.push_back(n);
            pos = dot + 1;
        }
    }
    while (na.size() < nb.size())
        na.push_back("");
    while (nb.size() < na.size())
        nb.push_back("");
    for (size_t i = 0; i < na.size(); ++i) {
        if (na[i].size() != nb[i].size())
            return na[i].size() < nb[i].size() ? -1 : 1;
        if (na[i] != nb[i])
            return na[i] < nb[i] ? -1 : 1;
    }
    return 0;
}

// The name offered for saving is a bare file name.
void CheckOfferedName(const std::string &offered) {
    FUZZ_CHECK(!offered.empty() && offered != "." && offered != "..");
    for (unsigned char c : offered)
        FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '/' && c != '\\');
}

std::string ReadFile(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    fclose(f);
    return bytes;
}

// Whether the published checksum file lists the archive with its digest.
bool ChecksumVouches(const std::string &checksum, const std::string &name,
                     const std::string &digest) {
    unsigned char listed[32];
    return FindListedDigest(checksum.c_str(), name.c_str(), listed) &&
           std::memcmp(listed, digest.data(), 32) == 0;
}

void CheckDownload(const Input &in, const std::string &base, const std::string &name,
                   const std::string &version) {
    const FakeCurlServer &s = *server;
    FUZZ_CHECK(FakeFileSelectCount() == 1);
    CheckOfferedName(FakeOfferedFileName());
    std::string status = Status();
    if (in.refuseDialog) {
        FUZZ_CHECK(status == kNewer && s.urls.size() == 2);
        return;
    }
    const std::string archivePath = std::string("/") + kProductDir + name;
    if (archivePath.size() > FTP_MAX_PATH) {
        // The archive's path does not fit: nothing is asked of the server.
        FUZZ_CHECK(s.urls.size() == 2);
        FUZZ_CHECK(status == "An error occurred during download. Try again later. [1001]");
        return;
    }
    // What vouches for the archive is asked for before it, beside it: the
    // manifest and its signature with a key, else the checksum file.
    std::vector<std::string> asked;
    for (size_t i = 2; i < s.urls.size(); ++i)
        asked.push_back(UrlPath(s.urls[i], base, ""));
    FUZZ_CHECK(!asked.empty());
    if (in.key) {
        FUZZ_CHECK(asked[0] == archivePath + ".manifest");
        if (asked.size() > 1)
            FUZZ_CHECK(asked[1] == archivePath + ".manifest.sig");
        if (asked.size() > 2)
            FUZZ_CHECK(asked[2] == archivePath && asked.size() == 3);
    } else {
        FUZZ_CHECK(asked[0] == archivePath + ".sha256");
        if (asked.size() > 1)
            FUZZ_CHECK(asked[1] == archivePath && asked.size() == 2);
    }
    const bool archiveAsked = asked.back() == archivePath;

    if (status != kComplete) {
        // Nothing unchecked under the chosen name, whatever went wrong.
        FUZZ_CHECK(access(downloadPath.c_str(), F_OK) != 0);
        FUZZ_CHECK(FakePopups().size() <= 1);
        return;
    }
    FUZZ_CHECK(archiveAsked && s.archiveResult == CURLE_OK);
    FUZZ_CHECK(ReadFile(downloadPath) == s.archive);
    const std::string digest = Sha256(s.archive);
    const std::vector<FakePopup> &popups = FakePopups();
    FUZZ_CHECK(popups.size() == 1 && popups[0].title == "Software Update");
    FUZZ_CHECK(StartsWith(popups[0].text, ("Version " + version + " was").c_str()));
    const bool saysSigned = popups[0].text.find("signed by the maker") != std::string::npos;
    if (in.key) {
        // Accepted only as the signed manifest says: this archive, this
        // version (newer), its size and digest.
        Manifest m;
        std::string why;
        FUZZ_CHECK(s.hasSignature && s.signature == Signature(s.manifest));
        FUZZ_CHECK(ParseManifest(s.manifest.data(), s.manifest.size(), &m, &why) == 1);
        FUZZ_CHECK(m.product == "KV520" && m.file == name && m.version == version);
        FUZZ_CHECK(VersionOrder(m.version, VERSION) > 0);
        FUZZ_CHECK(m.size == s.archive.size());
        FUZZ_CHECK(std::memcmp(m.sha256, digest.data(), 32) == 0);
        FUZZ_CHECK(saysSigned);
    } else {
        FUZZ_CHECK(!saysSigned);
        if (s.hasChecksum)
            FUZZ_CHECK(ChecksumVouches(s.checksum, name, digest));
    }
    // The last progress shown counts the whole archive against the low 32
    // bits of the listed size, or in bytes when that is 0.
    if (!s.archive.empty()) {
        const std::vector<std::string> &shown = FakeCtrl(ftpPanel, FTP_STATUS).texts;
        // ..., the last progress, "Checking the archive...", "Download Complete."
        FUZZ_CHECK(shown.size() >= 3);
        FUZZ_CHECK(shown[shown.size() - 2] == "Checking the archive...");
        const FakeCurlEntry &entry = s.listing[static_cast<size_t>(s.firstOffered)];
        uint32_t low = entry.sizeKnown ? static_cast<uint32_t>(entry.size & 0xFFFFFFFF) : 0;
        double received = static_cast<double>(s.archive.size());
        char progress[200];
        if (low > 0)
            snprintf(progress, sizeof progress, "Downloading...%.0f%%",
                     100.0 * received / static_cast<double>(low));
        else
            snprintf(progress, sizeof progress, "Downloading...%.0f bytes", received);
        FUZZ_CHECK(shown[shown.size() - 3] == progress);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string dir = FuzzTempDir("ftp");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    downloadPath = dir + "/update.zip";
    keyringDir = dir + "/keyring";
    // The layer opens the stand-in by its path; the target opens it first to
    // reach its server record, and the layer then shares that copy.
    void *library = dlopen(KV520_FAKE_CURL, RTLD_NOW | RTLD_LOCAL);
    FUZZ_CHECK(library != nullptr);
    auto record =
        reinterpret_cast<FakeCurlServer *(*)(void)>(dlsym(library, "FakeCurlServerRecord"));
    FUZZ_CHECK(record != nullptr);
    server = record();
    TestSetFtpLibrary(KV520_FAKE_CURL);
    TestSetKeyringFolder((dir + "/keyring").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeUiReset();
    Input in = Parse(data, size);
    if (in.host.empty())
        unsetenv("KV520_UPDATE_SERVER");
    else
        setenv("KV520_UPDATE_SERVER", in.host.c_str(), 1);
    unlink(downloadPath.c_str());
    // The keyring holds the maker's key, or is not there.
    std::string keyFile = keyringDir + "/maker.keys";
    unlink(keyFile.c_str());
    rmdir(keyringDir.c_str());
    if (in.key) {
        FUZZ_CHECK(mkdir(keyringDir.c_str(), 0700) == 0);
        EVP_PKEY *key = TargetKey();
        unsigned char raw[32];
        size_t length = sizeof raw;
        FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key, raw, &length) == 1);
        EVP_PKEY_free(key);
        FILE *f = fopen(keyFile.c_str(), "w");
        FUZZ_CHECK(f != nullptr);
        fprintf(f, "%s\n", Base64(raw, length).c_str());
        fclose(f);
    }
    FakeSetFileChoice(in.refuseDialog ? "" : downloadPath);

    int checked = SoftwareUpdate();
    std::string status = Status();
    const FakeCurlServer &s = *server;
    FUZZ_CHECK(s.matchDisagreements == 0);

    // Which entry the check went by: the first one offered, if its name fits.
    bool found = s.listResult == CURLE_OK && s.connectResult == CURLE_OK && s.firstOffered >= 0 &&
                 s.listing[static_cast<size_t>(s.firstOffered)].name.size() < FTP_MAX_PATH;
    std::string name = found ? s.listing[static_cast<size_t>(s.firstOffered)].name : "";
    // The connection's URL is the server's part and "/".
    FUZZ_CHECK(!s.urls.empty() && s.urls[0].size() > 1 && s.urls[0].back() == '/');
    std::string base = s.urls[0].substr(0, s.urls[0].size() - 1);
    std::string version;
    bool hasVersion = found && RuleVersion(name, &version);
    if (s.connectResult != CURLE_OK) {
        FUZZ_CHECK(checked == 0 && StartsWith(status, kConnectFailure));
    } else if (!hasVersion) {
        FUZZ_CHECK(checked == 0 && StartsWith(status, kVersionFailure));
    } else if (VersionOrder(version, VERSION) > 0) {
        FUZZ_CHECK(checked == 1 && status == kNewer);
        FUZZ_CHECK(FakeCtrl(ftpPanel, FTP_DOWNLOAD).attributes[ATTR_DIMMED] == 0);
        // The user downloads it.
        Download2(ftpPanel, FTP_DOWNLOAD, EVENT_COMMIT, nullptr, 0, 0);
        CheckDownload(in, base, name, version);
    } else {
        FUZZ_CHECK(checked == 1 && status == kUpToDate);
    }
    // The search asks for the archive pattern in the product folder.
    if (s.connectResult == CURLE_OK) {
        FUZZ_CHECK(s.urls.size() >= 2);
        FUZZ_CHECK(UrlPath(s.urls[1], base, "*") ==
                   std::string("/") + kProductDir + "distkit.VELTRANIX_KV520*.zip");
    }
    FUZZ_CHECK(FakeCtrl(ftpPanel, FTP_EXIT).attributes[ATTR_DIMMED] == 0);

    Exit(ftpPanel, FTP_EXIT, EVENT_COMMIT, nullptr, 0, 0);
    FUZZ_CHECK(TestFtpOpenHandles() == 0);
    return 0;
}
