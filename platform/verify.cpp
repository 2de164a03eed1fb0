// Checks of a downloaded file over OpenSSL's libcrypto (see verify.h).
//
// libcrypto is loaded on first use: most runs never check a download, and
// having it mapped from the start costs about 1.4 MB of resident memory.
#include "platform/verify.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { kChunkSize = 65536 };

// The error number VerifyGetLastError reports. Fail and LoadCrypto set it on failure; a successful
// Sha256File clears it, and so does VerifyFileSignature once the file is open and mapped.
int lastError = 0;

// Records the error and returns -1, so a caller can fail in one statement; errno is read as the
// argument, before anything else can change it.
int Fail(int error) {
    lastError = error;
    return -1;
}

// Every libcrypto call goes through these pointers, typed from the OpenSSL headers with decltype
// so each matches its real prototype; LoadCrypto fills them all.
struct CryptoApi {
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
    decltype(&EVP_DecodeBlock) decode_block;
    decltype(&EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
    decltype(&EVP_PKEY_free) pkey_free;
    decltype(&EVP_DigestVerifyInit) digest_verify_init;
    decltype(&EVP_DigestVerify) digest_verify;
};
// Only usable once cryptoLoaded is true. Sha256Update and Sha256End call through it without
// loading, relying on their state having come from a successful Sha256Begin.
CryptoApi crypto;
bool cryptoLoaded = false;

// Leaves *function untouched when the name is missing; turning dlsym's void pointer into a
// function pointer is the POSIX way to use it.
template <typename F> bool Resolve(void *library, const char *name, F *function) {
    void *symbol = dlsym(library, name);
    if (!symbol)
        return false;
    *function = reinterpret_cast<F>(symbol);
    return true;
}

// Opens libcrypto and resolves every function above, once. False (and
// lastError ELIBACC) when the library or a function is missing.
bool LoadCrypto(void) {
    if (cryptoLoaded)
        return true;
    // RTLD_NOW binds all of the library's symbols at load, so an incomplete library fails here
    // rather than at a later call; RTLD_LOCAL keeps its symbols from serving libraries loaded
    // after it. A failed load is tried again on the next call, since cryptoLoaded stays false.
    void *library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        lastError = ELIBACC;
        return false;
    }
    // Resolved into a local copy so crypto is never left half filled; the && chain stops at the
    // first missing name.
    CryptoApi api = {};
    const bool found =
        Resolve(library, "EVP_MD_CTX_new", &api.md_ctx_new) &&
        Resolve(library, "EVP_MD_CTX_free", &api.md_ctx_free) &&
        Resolve(library, "EVP_sha256", &api.sha256) &&
        Resolve(library, "EVP_DigestInit_ex", &api.digest_init) &&
        Resolve(library, "EVP_DigestUpdate", &api.digest_update) &&
        Resolve(library, "EVP_DigestFinal_ex", &api.digest_final) &&
        Resolve(library, "EVP_DecodeBlock", &api.decode_block) &&
        Resolve(library, "EVP_PKEY_new_raw_public_key", &api.pkey_new_raw_public_key) &&
        Resolve(library, "EVP_PKEY_free", &api.pkey_free) &&
        Resolve(library, "EVP_DigestVerifyInit", &api.digest_verify_init) &&
        Resolve(library, "EVP_DigestVerify", &api.digest_verify);
    if (!found) {
        dlclose(library);
        lastError = ELIBACC;
        return false;
    }
    crypto = api; // never closed: it stays in use until the program ends
    cryptoLoaded = true;
    return true;
}

// The deleters call through crypto, so a non-null MdCtx or Pkey may only exist after LoadCrypto
// succeeded; unique_ptr never calls them on null.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { crypto.md_ctx_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { crypto.pkey_free(key); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    // When open fails, fd_ is -1 and errno still holds open's error for the caller's Fail(errno).
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    explicit Fd(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    // Not copyable, so the descriptor is closed exactly once.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Gives 0 to 15 for a digit of either case ('c' and 'C' both 12) and -1 for anything else,
// including the terminating '\0'.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One sha256sum line: 64 hex digits, a space, then ' ' (text) or '*'
// (binary) and the name. Fills digest and name; false when malformed.
bool ParseDigestLine(const std::string &line, unsigned char *digest, std::string *name) {
    // hexLength is 64, so a line needs at least 67 characters: the digits, the space, the mode
    // character and one name character. For "<64 digits>  a.bin", line[64] and line[65] are spaces
    // and the name "a.bin" starts at index 66.
    const size_t hexLength = 2 * SHA256_DIGEST_SIZE;
    if (line.size() < hexLength + 3 || line[hexLength] != ' ' ||
        (line[hexLength + 1] != ' ' && line[hexLength + 1] != '*'))
        return false;
    if (!Sha256FromHex(line.c_str(), digest))
        return false;
    *name = line.substr(hexLength + 2);
    return true;
}

// "dist/a.bin" gives "a.bin", a path with no slash comes back whole, and "dist/" gives "".
std::string LastPathPart(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Byte i comes from digits 2i (high) and 2i+1 (low): "a5" gives 0xa5, 165. The low digit is read
// only after a valid high one, so a short string stops at its terminator; on failure digest is
// partly written.
bool Sha256FromHex(const char *hex, unsigned char digest[SHA256_DIGEST_SIZE]) {
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = high < 0 ? -1 : HexValue(hex[2 * i + 1]);
        if (low < 0)
            return false;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

int Sha256File(const char *path, unsigned char digest[SHA256_DIGEST_SIZE]) {
    if (!LoadCrypto())
        return -1;
    Fd fd(path);
    if (fd.get() < 0)
        return Fail(errno);
    MdCtx ctx(crypto.md_ctx_new());
    // libcrypto sets no errno, so ENOMEM stands for any of its failures here.
    if (!ctx || crypto.digest_init(ctx.get(), crypto.sha256(), nullptr) != 1)
        return Fail(ENOMEM);
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkSize]);
    for (;;) {
        ssize_t n = read(fd.get(), chunk.get(), kChunkSize);
        // A read interrupted by a signal is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(errno);
        if (n == 0)
            break;
        if (crypto.digest_update(ctx.get(), chunk.get(), static_cast<size_t>(n)) != 1)
            return Fail(ENOMEM);
    }
    unsigned int length = 0;
    if (crypto.digest_final(ctx.get(), digest, &length) != 1 || length != SHA256_DIGEST_SIZE)
        return Fail(ENOMEM);
    lastError = 0;
    return 0;
}

// Returns on the first matching line; malformed lines are skipped. Only the listed name loses its
// directory, so name "a.bin" matches "sub/a.bin", while a name holding a slash never matches.
int FindListedDigest(const char *text, const char *name, unsigned char digest[SHA256_DIGEST_SIZE]) {
    if (!text || !name)
        return 0;
    const char *p = text;
    while (*p) {
        const char *end = std::strchr(p, '\n');
        std::string line = end ? std::string(p, end) : std::string(p);
        // At the end of text without a final newline, p moves onto the terminator, ending the
        // loop.
        p = end ? end + 1 : p + line.size();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        unsigned char listed[SHA256_DIGEST_SIZE];
        std::string listedName;
        if (ParseDigestLine(line, listed, &listedName) && LastPathPart(listedName) == name) {
            std::memcpy(digest, listed, sizeof listed);
            return 1;
        }
    }
    return 0;
}

int DecodeBase64(const char *text, unsigned char *out, size_t size) {
    if (!text || !out)
        return -1;
    std::string clean;
    for (const char *p = text; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            clean += *p;
    // After whitespace is dropped the text must be whole groups of four characters: 8 is accepted,
    // 7 or 0 gives -1.
    if (clean.empty() || clean.size() % 4 != 0)
        return -1;
    size_t padding = 0;
    if (clean[clean.size() - 1] == '=')
        padding = clean[clean.size() - 2] == '=' ? 2 : 1;
    // '=' only as the padding at the end; EVP_DecodeBlock rejects the rest
    // of what is not base64.
    if (clean.find('=') < clean.size() - padding)
        return -1;
    if (!LoadCrypto())
        return -1;
    // EVP_DecodeBlock writes three bytes per group and counts padding as zero bytes, so the
    // padding is taken off its count: 8 characters ending "==" decode to 6, of which 4 are kept.
    std::unique_ptr<unsigned char[]> decoded(new unsigned char[clean.size() / 4 * 3]);
    int n =
        crypto.decode_block(decoded.get(), reinterpret_cast<const unsigned char *>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0)
        return -1;
    size_t length = static_cast<size_t>(n) - padding;
    // Checked before the copy, so out is untouched by every failure.
    if (length > size)
        return -1;
    std::memcpy(out, decoded.get(), length);
    return static_cast<int>(length);
}

int VerifyFileSignature(const char *path, const unsigned char signature[ED25519_SIGNATURE_SIZE],
                        const unsigned char key[ED25519_KEY_SIZE]) {
    if (!LoadCrypto())
        return -1;
    Fd fd(path);
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return Fail(errno);
    size_t size = static_cast<size_t>(st.st_size);
    // An empty file cannot be mapped; its message is simply empty.
    static const unsigned char kEmpty[1] = {0};
    // kEmpty gives a non-null pointer with length 0 for an empty file, since mmap refuses a length
    // of 0.
    const unsigned char *message = kEmpty;
    void *mapped = MAP_FAILED;
    if (size > 0) {
        mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapped == MAP_FAILED)
            return Fail(errno);
        message = static_cast<const unsigned char *>(mapped);
    }
    // Cleared here, so an invalid signature returns 0 with last error 0; failures from this point
    // give 0, never -1.
    lastError = 0;
    int valid = 0;
    Pkey pkey(crypto.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, ED25519_KEY_SIZE));
    MdCtx ctx(crypto.md_ctx_new());
    // Pure Ed25519 takes no digest, hence the null digest type, and EVP_DigestVerify checks the
    // whole message in one call.
    if (pkey && ctx &&
        crypto.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1)
        valid =
            crypto.digest_verify(ctx.get(), signature, ED25519_SIGNATURE_SIZE, message, size) == 1;
    // Unmapped whatever the result; the descriptor is closed afterwards by Fd.
    if (mapped != MAP_FAILED)
        munmap(mapped, size);
    return valid ? 1 : 0;
}

struct Sha256State {
    MdCtx ctx;
};

Sha256State *Sha256Begin(void) {
    if (!LoadCrypto())
        return nullptr;
    // If the context cannot be made, returning drops state, freeing it and any context it holds.
    std::unique_ptr<Sha256State> state(new Sha256State);
    state->ctx.reset(crypto.md_ctx_new());
    if (!state->ctx || crypto.digest_init(state->ctx.get(), crypto.sha256(), nullptr) != 1)
        return nullptr;
    return state.release();
}

int Sha256Update(Sha256State *state, const void *data, size_t length) {
    if (!state || crypto.digest_update(state->ctx.get(), data, length) != 1)
        return -1;
    return 0;
}

int Sha256End(Sha256State *state, unsigned char digest[SHA256_DIGEST_SIZE]) {
    // Owned from the first line, so the state is freed on every path, failure included; the caller
    // must not use it again.
    std::unique_ptr<Sha256State> owned(state);
    unsigned int length = 0;
    if (!owned || crypto.digest_final(owned->ctx.get(), digest, &length) != 1 ||
        length != SHA256_DIGEST_SIZE)
        return -1;
    return 0;
}

void Sha256Free(Sha256State *state) {
    delete state;
}

int VerifySignature(const void *message, size_t length,
                    const unsigned char signature[ED25519_SIGNATURE_SIZE],
                    const unsigned char key[ED25519_KEY_SIZE]) {
    // Unlike the file check, a missing libcrypto gives 0 here, not -1.
    if (!LoadCrypto())
        return 0;
    static const unsigned char kEmpty[1] = {0};
    const unsigned char *bytes = length > 0 ? static_cast<const unsigned char *>(message) : kEmpty;
    Pkey pkey(crypto.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, ED25519_KEY_SIZE));
    MdCtx ctx(crypto.md_ctx_new());
    if (!pkey || !ctx ||
        crypto.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return 0;
    return crypto.digest_verify(ctx.get(), signature, ED25519_SIGNATURE_SIZE, bytes, length) == 1
               ? 1
               : 0;
}

int VerifyGetLastError(void) {
    return lastError;
}

const char *VerifyGetErrorString(int error) {
    // 0 means success, which strerror would not word as such; strerror's text may be overwritten
    // by a later call.
    return error == 0 ? "No error" : std::strerror(error);
}
