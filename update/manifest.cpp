// The release manifest's reader (see manifest.h). Strict on purpose: the
// text comes from the network, and only a manifest read exactly as signed
// may vouch for an archive.
#include "update/manifest.h"
#include "platform/verify.h"

#include <cstring>

namespace {

// The order of these names is load-bearing: the switch in ParseManifest uses each name's position
// (0 product, 1 file, 2 version, 3 size, 4 sha256, 5 date), and the missing-key report names the
// first unseen one in this order.
const char *const kRequired[] = {"product", "file", "version", "size", "sha256", "date"};
enum { kRequiredCount = sizeof kRequired / sizeof kRequired[0] };
// Longest value that any key may carry (a file name of the update server).
enum { kMaxValue = 259 };

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool ParseSize(const std::string &text, uint64_t *size) {
    // Nineteen digits at most keeps the loop below from overflowing: 9999999999999999999 is less
    // than 2^64, which has twenty digits. "0" passes, but "007" and "" are refused.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *size = value;
    return true;
}

bool ParseDigest(const std::string &text, unsigned char *digest) {
    static_assert(int{MANIFEST_DIGEST_SIZE} == int{SHA256_DIGEST_SIZE},
                  "the manifest's digest is SHA-256");
    // The length is checked before the hex is read, so only exactly 64 characters can fill the
    // 32-byte digest.
    return text.size() == 2 * MANIFEST_DIGEST_SIZE && Sha256FromHex(text.c_str(), digest);
}

// Numbers separated by single points, at least two numbers.
bool IsVersion(const std::string &text) {
    // "1.0.4" passes; "1" (no point), ".1", "1." and "1..2" are refused here.
    if (text.empty() || !IsDigit(text.front()) || !IsDigit(text.back()) ||
        text.find('.') == std::string::npos || text.find("..") != std::string::npos)
        return false;
    for (char c : text)
        if (!IsDigit(c) && c != '.')
            return false;
    return true;
}

// A file name as the server lists it: no folder part, not "." or "..".
bool IsBareName(const std::string &text) {
    // A value like "../x.zip" or "a\b.zip" is refused, so the name cannot reach a folder.
    return text.find('/') == std::string::npos && text.find('\\') == std::string::npos &&
           text != "." && text != "..";
}

// Always returns 0, so every caller can end with return Fail(...).
int Fail(std::string *why, const std::string &text) {
    if (why)
        *why = text;
    return 0;
}

} // namespace

int ParseManifest(const char *text, size_t length, Manifest *out, std::string *why) {
    if (!text || !out)
        return Fail(why, "no manifest");
    // The size limit is checked before any parsing.
    if (length > MANIFEST_MAX_SIZE)
        return Fail(why, "the manifest is far too large");
    *out = Manifest();
    bool seen[kRequiredCount] = {};
    size_t lineNumber = 0;
    size_t pos = 0;
    while (pos < length) {
        ++lineNumber;
        const char *start = text + pos;
        // memchr is bounded by length, so the text need not end in NUL, and a last line without a
        // newline is still read.
        const char *nl = static_cast<const char *>(std::memchr(start, '\n', length - pos));
        size_t lineLength = nl ? static_cast<size_t>(nl - start) : length - pos;
        // A single final newline ends the loop with no extra line, but a blank line, even the
        // last, is refused below.
        pos += lineLength + (nl ? 1 : 0);
        std::string line(start, lineLength);
        // Only the one \r of a CRLF end is taken off; any other \r is refused as a control
        // character.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string where = "line " + std::to_string(lineNumber) + " of the manifest";
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return Fail(why, where + " holds a control character");
        if (line.empty())
            return Fail(why, where + " is empty");
        // Only the first ": " splits the line, so a value may itself hold ": ".
        size_t colon = line.find(": ");
        if (colon == std::string::npos || colon == 0)
            return Fail(why, where + " is not \"key: value\"");
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 2);
        for (char c : key)
            if (!(c >= 'a' && c <= 'z') && !IsDigit(c) && c != '-' && c != '_')
                return Fail(why, where + " has a key that is not in lower case");
        if (value.empty() || value.front() == ' ' || value.back() == ' ')
            return Fail(why, where + " has an empty value or spaces around it");
        if (value.size() > kMaxValue)
            return Fail(why, where + " has a value that is too long");
        int index = -1;
        for (int i = 0; i < kRequiredCount; ++i)
            if (key == kRequired[i])
                index = i;
        // Unknown keys still had to pass every format check above, and unlike the six known keys
        // they may repeat.
        if (index < 0)
            continue; // a key of a later publisher
        if (seen[index])
            return Fail(why, "the manifest names \"" + key + "\" twice");
        seen[index] = true;
        bool ok = true;
        // Each case number is the key's position in kRequired.
        switch (index) {
        case 0:
            out->product = value;
            break;
        case 1:
            ok = IsBareName(value);
            out->file = value;
            break;
        case 2:
            ok = IsVersion(value);
            out->version = value;
            break;
        case 3:
            ok = ParseSize(value, &out->size);
            break;
        case 4:
            ok = ParseDigest(value, out->sha256);
            break;
        default:
            out->date = value;
            break;
        }
        if (!ok)
            return Fail(why, "the manifest's \"" + key + "\" is not valid");
    }
    // A manifest may hold only unknown keys and still fail here for want of the product key.
    for (int i = 0; i < kRequiredCount; ++i)
        if (!seen[i])
            return Fail(why, std::string("the manifest does not name the ") + kRequired[i]);
    return 1;
}
