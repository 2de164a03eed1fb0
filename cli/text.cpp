// What kv520ctl reads and prints as text: the one grammar of numbers, texts
// made safe for a terminal, JSON strings, CSV cells, and stdout that may be
// a closed pipe. Data always uses the C locale's '.', whatever the user's.
#include "cli/kv520ctl.h"

#include <csv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {
// Digits a number may have: more is an overflow for every value the unit
// takes, and refused as such rather than wrapped.
const size_t kMaxDigits = 9;
bool brokenPipe = false;

double CDouble(const char *text) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, nullptr, cLocale);
}

// Length of the UTF-8 sequence at text[at] that is a printable character,
// or 0 (a stray byte, an overlong form or a C1 control, U+0080..U+009F).
size_t PrintableUtf8(const std::string &text, size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || at + n > text.size())
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0)
        return 0;
    if (n == 3 && c == 0xE0 && static_cast<unsigned char>(text[at + 1]) < 0xA0)
        return 0;
    if (n == 4 && c == 0xF0 && static_cast<unsigned char>(text[at + 1]) < 0x90)
        return 0;
    return n;
}
} // namespace

bool ParseNumber(const std::string &text, bool fraction, double *value) {
    size_t i = 0, digits = 0, points = 0, afterPoint = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            ++digits;
            if (points)
                ++afterPoint;
        } else if (c == '.' && fraction && points == 0 && digits > 0) {
            ++points;
        } else {
            return false; // sign, space, NUL, control byte, 'x', 'e', a second '.'
        }
    }
    if (digits == 0 || digits > kMaxDigits || (points && afterPoint == 0))
        return false;
    *value = CDouble(text.c_str());
    return true;
}

bool ParseInt(const std::string &text, long *value) {
    double v = 0.0;
    if (!ParseNumber(text, false, &v))
        return false;
    *value = static_cast<long>(v);
    return true;
}

bool ParseReal(const std::string &text, double *value) {
    return ParseNumber(text, true, value);
}

std::string Printable(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = c >= 0x80 ? PrintableUtf8(text, i) : 0;
        if (n) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
        ++i;
    }
    return out;
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            // The unit's bytes are taken as Latin-1: every byte one character.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string CsvCell(const std::string &text) {
    // Quoted only where a reader would otherwise split, join or trim it.
    if (text.empty() || (text.find_first_of(",\"\r\n") == std::string::npos &&
                         text.front() != ' ' && text.back() != ' '))
        return text;
    std::string out(2 * text.size() + 2, '\0');
    out.resize(csv_write(&out[0], out.size(), text.data(), text.size()));
    return out;
}

bool PrintOut(const std::string &text) {
    if (brokenPipe)
        return false;
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
        if (errno == EPIPE)
            brokenPipe = true;
        return false;
    }
    return true;
}

bool OutputClosed(void) {
    return brokenPipe;
}
