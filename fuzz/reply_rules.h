// The unit's reply rules written out a second time, plainly and apart from
// app/identify.cpp, so that the reply targets can judge what the parser made
// of a reply: a tag is found without regard to ASCII case, wholly inside the
// first 50 bytes; its value runs from a fixed offset after the tag to the
// first ';' at or after the tag, within 50 bytes from the tag; the value text
// is at most 19 characters and is read with strtod in the C locale.
#pragma once

#include "app/kv520.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

enum { kRuleWindow = 50, kRuleValueMax = 19 };

inline int RuleLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Position of the first match of tag in reply, or -1.
inline int RuleFindTag(const char *reply, const char *tag) {
    int n = static_cast<int>(std::strlen(tag));
    for (int i = 0; i + n <= kRuleWindow; ++i) {
        int k = 0;
        while (k < n && RuleLower(static_cast<unsigned char>(reply[i + k])) ==
                            RuleLower(static_cast<unsigned char>(tag[k])))
            ++k;
        if (k == n)
            return i;
    }
    return -1;
}

// The value of the field whose tag is at tagPos; false when the rules give
// none (no ';' within reach, one in front of the value, a text too long or a
// number that is not finite).
inline bool RuleFieldValue(const char *reply, int tagPos, int skip, double *value) {
    if (tagPos < 0)
        return false;
    int end = -1;
    for (int i = tagPos; i < tagPos + kRuleWindow && i < kMsgRxSize; ++i)
        if (reply[i] == ';') {
            end = i;
            break;
        }
    int start = tagPos + skip;
    if (end < start || end - start > kRuleValueMax)
        return false;
    std::string text(reply + start, static_cast<size_t>(end - start));
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    double number = strtod_l(text.c_str(), nullptr, c);
    if (!std::isfinite(number))
        return false;
    *value = number;
    return true;
}
