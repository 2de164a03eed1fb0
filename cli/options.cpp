// Options and the values the unit accepts.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale.h>

namespace {
// The ranges of the configurator's parameter inputs.
const int kIdMax = 255;
// CheckInterval also insists on an even value, so the accepted intervals run 2, 4, … 3600 seconds,
// both ends included.
const int kIntervalMin = 2;
const int kIntervalMax = 3600;
// CheckReference uses this as an inclusive upper bound, so 100.0 itself is accepted.
const double kReferenceMax = 100.0;
// A frequency given in MHz matches a channel within this much.
const double kMhzTolerance = 0.01;

// Puts the Printable form of the text between double quotes, so error messages show the argument
// as the user gave it.
std::string Quoted(const std::string &text) {
    return "\"" + Printable(text) + "\"";
}

// Takes the label's first word, everything before the first space; when there is no space, find
// returns npos and the whole label is kept. A label whose first word is 868.549805 gives
// 868.549805. A label that does not parse gives 0.0, which no frequency within kMhzTolerance would
// match.
double LabelMhz(const char *label) {
    double v = 0.0;
    std::string text = label;
    text = text.substr(0, text.find(' '));
    return ParseReal(text, &v) ? v : 0.0;
}
} // namespace

// The message is formatted into a fixed 1024-byte buffer; vsnprintf cuts longer output short
// rather than writing past it, and the shortened text goes to Say.
void Sayf(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Say(text);
}

// Returns kExitUsage so a command can end with "return UsageError(...)" and pass the usage exit
// code straight back.
int UsageError(const char *command, const std::string &message) {
    Say(message.c_str());
    // A null or empty command gives the hint for the top-level help.
    if (command && command[0])
        fprintf(stderr, "Try 'kv520ctl %s --help'.\n", command);
    else
        fprintf(stderr, "Try 'kv520ctl --help'.\n");
    return kExitUsage;
}

// Returns an empty string on success and writes *value; on failure returns the message and leaves
// *value untouched. "256" parses but is above kIdMax, and "-1" is below zero, so both are refused.
std::string CheckId(const char *what, const std::string &text, int *value) {
    long v = 0;
    if (!ParseInt(text, &v) || v < 0 || v > kIdMax)
        return std::string(what) + " must be a whole number from 0 to " + std::to_string(kIdMax) +
               ", not " + Quoted(text) + ".";
    *value = static_cast<int>(v);
    return "";
}

// A transmitter keeps its interval in steps of two seconds: an odd value
// would be programmed as the even one below it.
std::string CheckInterval(const std::string &text, int *value) {
    long v = 0;
    // 7 fails the evenness test, 3602 the upper bound; 2 and 3600 pass.
    if (!ParseInt(text, &v) || v < kIntervalMin || v > kIntervalMax || v % 2 != 0)
        return "The interval must be an even number of seconds from " +
               std::to_string(kIntervalMin) + " to " + std::to_string(kIntervalMax) + ", not " +
               Quoted(text) + ".";
    *value = static_cast<int>(v);
    return "";
}

// Accepts either a channel number or a frequency in MHz, trying the 900 table first and then the
// other. A frequency is matched against each label's leading number within kMhzTolerance, so
// 915.04 matches a label starting 915.038452 (difference 0.0015). *channel is always set to the
// table's own channel number.
std::string CheckChannel(const std::string &text, int *channel) {
    double v = 0.0;
    if (ParseReal(text, &v)) {
        for (bool band900 : {true, false}) {
            const BandEntry *band = BandChannels(band900);
            for (int i = 0; i < kBandChannels; ++i) {
                // The double is compared exactly with the channel number, so "187" and "187.0"
                // match but "187.5" can only match as a frequency.
                if (v == band[i].channel ||
                    std::fabs(v - LabelMhz(band[i].label)) < kMhzTolerance) {
                    *channel = band[i].channel;
                    return "";
                }
            }
        }
    }
    // Reached both for text that does not parse and for a value that matches no entry in either
    // table.
    return "The channel must be 1, 3 or 6 (868.549805, 869.049683 or 869.799500 MHz) or 167, "
           "187 or 207 (910.039673, 915.038452 or 920.037231 MHz), not " +
           Quoted(text) + ".";
}

// Both bounds are inclusive: 0.0 and 100.0 are accepted and 100.1 is refused; *value is written
// only on success.
std::string CheckReference(const char *what, const std::string &text, double *value) {
    double v = 0.0;
    if (!ParseReal(text, &v) || v < 0.0 || v > kReferenceMax)
        return std::string(what) + " must be a reference RH from 0.0 to 100.0 (%RH), not " +
               Quoted(text) + ".";
    *value = v;
    return "";
}

// Scans every word, not only those from a.next on, so a help flag anywhere on the line counts.
bool WantsHelp(const Args &a) {
    for (const std::string &w : a.words)
        if (w == "--help" || w == "-h")
            return true;
    return false;
}

// Accepts "name value" (next moves by 2) and "name=value" (next moves by 1). It returns true
// whenever the word is this option, even when the value is missing, so the caller must check
// *error. A false return leaves next untouched. The caller must ensure that a.next indexes an
// existing word.
bool TakeOption(Args &a, const char *name, std::string *value, std::string *error) {
    const std::string &w = a.words[a.next];
    std::string opt = name;
    if (w == opt) {
        // The option is the last word: *error is set and next is not advanced.
        if (a.next + 1 >= a.words.size()) {
            *error = "Option " + opt + " needs a value.";
            return true;
        }
        *value = a.words[a.next + 1];
        a.next += 2;
        return true;
    }
    // Comparing against name plus "=" keeps a longer option such as "--idx" from matching "--id".
    // "--id=" gives an empty value.
    if (w.compare(0, opt.size() + 1, opt + "=") == 0) {
        *value = w.substr(opt.size() + 1);
        a.next += 1;
        return true;
    }
    return false;
}

std::string IsoNow(void) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    // ISO 8601 writes the offset as +hh:mm.
    std::string iso = text;
    // %z gives the offset as four digits with a sign, such as +0200; inserting a colon before the
    // last two characters makes it +02:00.
    if (iso.size() > 2)
        iso.insert(iso.size() - 2, ":");
    return iso;
}
