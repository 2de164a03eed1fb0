// The release manifest's reader on any bytes. What it accepts must be what
// the maker's tool writes: the six fields, each once, with values that can
// be trusted as they are (a bare file name, a version of numbers and points,
// a size, a digest); and writing the fields back out the way sign-release
// does must read back to the same record.
#include "check.h"

#include "update/manifest.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool Printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    Manifest m;
    std::string why;
    int ok = ParseManifest(text, size, &m, &why);
    FUZZ_CHECK(ok == 0 || ok == 1);
    if (!ok) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(size <= MANIFEST_MAX_SIZE);
    FUZZ_CHECK(std::memchr(text, '\0', size) == nullptr);
    for (const std::string *field : {&m.product, &m.file, &m.version, &m.date}) {
        FUZZ_CHECK(!field->empty() && Printable(*field));
        FUZZ_CHECK(field->front() != ' ' && field->back() != ' ');
    }
    FUZZ_CHECK(m.file.find('/') == std::string::npos && m.file.find('\\') == std::string::npos);
    FUZZ_CHECK(m.file != "." && m.file != "..");
    FUZZ_CHECK(m.version.find_first_not_of("0123456789.") == std::string::npos);
    FUZZ_CHECK(m.version.find('.') != std::string::npos);
    FUZZ_CHECK(m.version.front() != '.' && m.version.back() != '.');
    FUZZ_CHECK(m.version.find("..") == std::string::npos);

    // Written back as sign-release writes it, it reads the same.
    std::string again = "product: " + m.product + "\nfile: " + m.file + "\nversion: " + m.version +
                        "\nsize: " + std::to_string(m.size) +
                        "\nsha256: " + Hex(m.sha256, MANIFEST_DIGEST_SIZE) + "\ndate: " + m.date +
                        "\n";
    Manifest n;
    FUZZ_CHECK(ParseManifest(again.data(), again.size(), &n, &why) == 1);
    FUZZ_CHECK(n.product == m.product && n.file == m.file && n.version == m.version &&
               n.size == m.size && n.date == m.date);
    FUZZ_CHECK(std::memcmp(n.sha256, m.sha256, MANIFEST_DIGEST_SIZE) == 0);
    return 0;
}
