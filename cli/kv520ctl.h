// kv520ctl: the unit from the command line. Shared by the tool's files.
#pragma once

#include "register/register.h"

#include <string>
#include <vector>

// Exit codes: one table, the same in --help, the manual page and the README.
enum {
    kExitOk = 0,
    kExitUnit = 1,     // the unit refused, did not answer, is of the wrong type, or the
                       // exchange was cut (link lost, Ctrl+C)
    kExitUsage = 2,    // bad options or values; nothing was sent
    kExitPort = 3,     // the port could not be used
    kExitFile = 4,     // a file could not be read or written, or a target was refused
    kExitConflict = 5, // the site register names a conflict; nothing was sent
    kExitPipe = 141,   // stdout was closed (128 + SIGPIPE), as filters end
};

// Run-time side (headless.cpp).
void InstallInterruptHandler(void);
bool Interrupted(void);
// While off, a Ctrl+C is only noted: the exchange under way finishes.
void SetInterruptible(bool on);
// While on, the serial layer's error reports are not printed.
void SetQuietLink(bool on);
// One message line on stderr, "kv520ctl: text", control characters escaped.
void Say(const char *text);
void Sayf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A message that only informs (progress, guidance): not shown with --quiet.
void Note(const char *text);
void SetQuiet(bool on);
bool QuietNotes(void);
// --debug: the frames sent and the replies received, on stderr.
void SetDebug(bool on);

// Command-line arguments of one command.
struct Args {
    std::vector<std::string> words; // what follows the command name
    size_t next = 0;
    bool More() const { return next < words.size(); }
};

// The one grammar of numbers, for options and CSV cells alike (text.cpp):
// decimal digits, and with fraction at most one '.' between digits. No sign
// (no value the unit takes is negative), no hex, no exponent, no space, no
// control byte, at most 9 digits. False when text is not such a number.
bool ParseNumber(const std::string &text, bool fraction, double *value);
bool ParseInt(const std::string &text, long *value);
bool ParseReal(const std::string &text, double *value);
// A text for a terminal: control bytes, DEL, C1 controls and bytes that are
// not UTF-8 shown as \xNN.
std::string Printable(const std::string &text);
// A JSON string of the bytes (each byte above 0x7E as a Latin-1 character).
std::string JsonString(const std::string &text);
// A number for JSON or CSV, always with '.'.
std::string JsonNumber(double value, int decimals);
// A CSV cell (RFC 4180): quoted only when it needs it.
std::string CsvCell(const std::string &text);
// Writes to stdout and flushes. False when it could not; a closed pipe is
// remembered (OutputClosed) and nothing more is written.
bool PrintOut(const std::string &text);
bool OutputClosed(void);
// Drains the unit's stream after an exchange cut short, so that the next
// command never reads it (unitlink.cpp). Says that it waits, unless silent
// or --quiet.
void DrainUnit(bool silent);
// Local time now as ISO 8601 with its offset: 2024-05-01T12:00:00+02:00.
std::string IsoNow(void);
// A usage error: the message, a hint to --help, and kExitUsage.
int UsageError(const char *command, const std::string &message);

// Values the unit accepts (options.cpp). Each returns "" when the value is
// good, else what is wrong with it.
std::string CheckId(const char *what, const std::string &text, int *value);
std::string CheckInterval(const std::string &text, int *value);
// A channel number, or a frequency in MHz of one of the channels.
std::string CheckChannel(const std::string &text, int *channel);
std::string CheckReference(const char *what, const std::string &text, double *value);

// The link (unitlink.cpp). The port: "COMn" or a device path; not given: the
// configurator's saved one. 0, or kExitUsage after a message.
int SelectPort(bool given, const std::string &port);
// Opens the selected port at 115200 baud. 0 or kExitPort after a message.
int OpenUnitPort(void);
// Sends the identify command and takes the reply into comMgr. 1 on success;
// 0 after "Could not retrieve some or all of the parameters." unless quiet.
int IdentifyUnit(bool quiet);
// Opens the port and identifies the unit: 0, or the exit code after a message.
int ConnectUnit(void);
// "transmitter" or "receiver".
const char *UnitTypeName(void);
// "900 MHz" or "868 MHz".
const char *UnitBandName(void);
// Frequency label of comMgr.channel in the unit's band, or "".
const char *ChannelLabel(int channel);
// A message about the unit, after the port's name: "PORT: text".
void SayOnPort(const char *text);
// "COMn (device)" of the selected port, or the device path alone when the
// port table gives it no number.
std::string PortLabel(void);

// Parameter programming (program.cpp).
struct Settings {
    bool hasSid = false, hasDid = false, hasChannel = false, hasInterval = false;
    int sid = 0, did = 0, channel = 0, interval = 0;
};
// Checks the settings against the identified unit (type and band). "" when
// they fit; a mismatch is the unit's (kExitUnit).
std::string SettingsMismatch(const Settings &s);
// Programs what is given, reads the unit back and compares. 0, or kExitUnit
// with *why set.
int ProgramAndVerify(const Settings &s, std::string *why);

// The site register (register.cpp), opened on first use. Nothing here stops
// the unit's work when the register cannot be used: that is only said.
void RecordIdentification(void);
// A change made to the unit in comMgr (kind: a RegisterKind), old the values
// before it; a batch row gives its CSV file and line.
void RecordChange(int kind, const UnitValues &old, const std::string &csvFile = "",
                  int csvLine = 0);
// An upload of bytes to file ("-": stdout).
void RecordUpload(long long bytes, const std::string &file);
// Checks what s would program into the unit in comMgr against the register.
// 0, or kExitConflict after the conflicts were named. where prefixes each
// message ("site.csv:4: ").
int CheckSettings(const Settings &s, bool allowConflict, const std::string &csvFile, int csvLine,
                  const std::string &where);
// A batch's rows, checked against the register and each other before the
// first unit. 0 or kExitConflict.
struct BatchPlanRow {
    int line = 0;
    Settings settings;
};
int CheckBatchRows(const std::vector<BatchPlanRow> &rows, bool allowConflict,
                   const std::string &csvFile);

// Commands.
int CmdRegister(Args &a);
int CmdPorts(Args &a);
int CmdInfo(Args &a);
int CmdSet(Args &a);
int CmdReadings(Args &a);
int CmdUpload(Args &a);
int CmdErase(Args &a);
int CmdCalibrate(Args &a);
int CmdBatch(Args &a);

// Whether the option at a.next is the --help of a command.
bool WantsHelp(const Args &a);
// Takes the value of an option: "--opt VALUE" or "--opt=VALUE". False when
// the word at a.next is not that option. *error is set when the value is
// missing.
bool TakeOption(Args &a, const char *name, std::string *value, std::string *error);
