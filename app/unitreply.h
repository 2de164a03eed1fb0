// What the configurator and kv520ctl share of the unit operations: the
// global record, reply parsing into comMgr and the upload stream's blocks.
// Nothing here touches a panel, so the command-line tool links it without the
// widgets.
#pragma once

#include "app/kv520.h"

#include <cstdint>

// Reply parsing, shared by identification, readings and programming. Every
// search stays inside MsgRx: a tag must lie wholly within its first
// kReplyWindow characters, a value's closing ";" within kReplyWindow
// characters from its tag.
enum { kReplyWindow = 50, kReplyValueMax = 19 };
// Position of the first match of tag, in any case, or -1.
int FindReplyTag(const char *tag);
// True when tag stands, in any case, within the first kReplyWindow bytes.
bool ReplyHasTag(const char *tag);
// The value of the field whose tag starts at tagPos: the text from
// tagPos + skip up to the first ";" at or after tagPos, read as a decimal
// number. 1 and *value on success; 0 when the ";" is out of reach or in
// front of the value, the text is longer than kReplyValueMax characters, or
// the number is not finite.
int ReplyFieldValue(int tagPos, int skip, double *value);

// One channel of a band: the frequency list's label and the unit's number.
struct BandEntry {
    const char *label;
    int channel;
};
enum { kBandChannels = 3 };

// Identify reply in MsgRx, first part: finds the source-ID tag, takes the
// firmware text in front of it into firmwareInfo and the unit type into
// isReceiver. 0 when the tag is missing (nothing stored).
int ParseIdentifyHead(void);
// The three channels of the 900 MHz band, or of the 868 MHz band.
const BandEntry *BandChannels(bool band900);
// The three channels of the band that firmwareInfo names.
const BandEntry *UnitBand(void);
// Identify reply, second part: "SID", "DID", "CHN" and "ITX" into comMgr,
// each stored as soon as it parsed. 1 when all four were stored.
int ParseIdentifyFields(void);
// Readings reply (raw, from its '%') into humidity and temperature. 1 when
// both parsed; the humidity stays stored when the temperature fails.
int ParseReadingsReply(void);

double GetTemp(void);
double GetHumidity(void);
const char *GetTempUnitStr(void);
const char *GetHumidityUnitStr(void);

// Reads the next block of the upload stream into MsgRx (cleared first): up
// to kMsgRxSize bytes, ended early by 0.5 s without a byte. Returns the
// number of bytes read (0: silence at once), or -1 after the link has
// reported its error.
int ReadUploadBlock(void);
