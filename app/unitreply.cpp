// The global record, reply parsing and the upload stream's blocks: the part
// of the unit operations that touches no panel.
#include "app/unitreply.h"

#include "comms/comms.h"
#include "platform/formatio.h"
#include "platform/rs232.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

CommManager comMgr;
char MsgRx[kMsgRxSize];
const char VERSION[] = "1.0.3";

namespace {

const BandEntry kBand900[kBandChannels] = {
    {"910.039673 MHz", 167}, {"915.038452 MHz", 187}, {"920.037231 MHz", 207}};
const BandEntry kBand868[kBandChannels] = {
    {"868.549805 MHz", 1}, {"869.049683 MHz", 3}, {"869.799500 MHz", 6}};

const double kUploadReadTimeout = 0.5;

// The unit writes its numbers with a decimal point whatever the user's
// locale, and the toolkit switches the process to the user's locale.
double ParseNumber(const char *text) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, nullptr, cLocale);
}

// One integer field of the identify reply into *field; stored only when it
// parsed.
int TakeIntField(const char *tag, int32_t *field) {
    int pos = FindReplyTag(tag);
    double value = 0.0;
    if (pos < 0 || !ReplyFieldValue(pos, 4, &value))
        return 0;
    // Truncation toward zero; a number beyond the field's range is no value.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return 0;
    *field = static_cast<int32_t>(value);
    return 1;
}

// Copies the text in front of the source-ID tag, without the character
// directly before the tag, and turns every ";" into ".".
void TakeFirmwareInfo(int tagPos) {
    int length = tagPos > 0 ? tagPos - 1 : 0;
    if (length > static_cast<int>(sizeof comMgr.firmwareInfo) - 1)
        length = sizeof comMgr.firmwareInfo - 1;
    memcpy(comMgr.firmwareInfo, MsgRx, length);
    comMgr.firmwareInfo[length] = '\0';
    for (char *c = comMgr.firmwareInfo; *c; ++c)
        if (*c == ';')
            *c = '.';
}

// The field whose tag starts at tagPos, in tenths, into *reading; stored only
// when it parsed.
int TakeTenths(int tagPos, int skip, float *reading) {
    double value = 0.0;
    if (tagPos < 0 || !ReplyFieldValue(tagPos, skip, &value))
        return 0;
    if (std::fabs(value) > FLT_MAX)
        return 0;
    float raw = static_cast<float>(value);
    *reading = raw / 10.0f;
    return 1;
}

} // namespace

int FindReplyTag(const char *tag) {
    return FindPattern(MsgRx, 0, kReplyWindow, tag, 0, 0);
}

bool ReplyHasTag(const char *tag) {
    return FindReplyTag(tag) >= 0;
}

int ReplyFieldValue(int tagPos, int skip, double *value) {
    if (tagPos < 0 || tagPos >= kMsgRxSize)
        return 0;
    int reach = kMsgRxSize - tagPos < kReplyWindow ? kMsgRxSize - tagPos : kReplyWindow;
    int end = FindPattern(MsgRx, tagPos, reach, ";", 0, 0);
    int start = tagPos + skip;
    if (end < start || end - start > kReplyValueMax)
        return 0;
    char text[kReplyValueMax + 1];
    memcpy(text, MsgRx + start, end - start);
    text[end - start] = '\0';
    double number = ParseNumber(text);
    if (!std::isfinite(number))
        return 0;
    *value = number;
    return 1;
}

// Receivers' texts start with "KV" and carry the band digit at position 6
// ('0' = 900 MHz); transmitters carry it at position 0 ('1' = 900 MHz).
int ParseIdentifyHead(void) {
    int sidPos = FindReplyTag("SID");
    if (sidPos < 0)
        return 0;
    TakeFirmwareInfo(sidPos);
    const char *fw = comMgr.firmwareInfo;
    comMgr.isReceiver = fw[0] == 'K' && fw[1] == 'V';
    return 1;
}

const BandEntry *BandChannels(bool band900) {
    return band900 ? kBand900 : kBand868;
}

const BandEntry *UnitBand(void) {
    const char *fw = comMgr.firmwareInfo;
    bool band900 = comMgr.isReceiver ? strlen(fw) >= 7 && fw[6] == '0' : fw[0] == '1';
    return BandChannels(band900);
}

int ParseIdentifyFields(void) {
    // Each field is kept as soon as it parsed, even if a later one fails.
    return TakeIntField("SID", &comMgr.sourceId) && TakeIntField("DID", &comMgr.destId) &&
           TakeIntField("CHN", &comMgr.channel) && TakeIntField("ITX", &comMgr.txInterval);
}

int ParseReadingsReply(void) {
    // The reply is read raw, so MsgRx starts with its '%'.
    if (!TakeTenths(FindReplyTag("_RH"), 4, &comMgr.humidity))
        return 0;
    // The temperature tag is the first T in the reply, whatever follows it.
    return TakeTenths(FindReplyTag("T"), 2, &comMgr.temperature);
}

double GetTemp(void) {
    if (comMgr.tempUnit == 1)
        return (static_cast<double>(comMgr.temperature) - 32.0) / 1.8;
    return comMgr.temperature;
}

double GetHumidity(void) {
    return comMgr.humidity;
}

const char *GetTempUnitStr(void) {
    return comMgr.tempUnit == 1 ? "C" : "F";
}

const char *GetHumidityUnitStr(void) {
    return "%RH";
}

// The silence is timed from the last byte, not from the start of the read,
// so that the upload ends 0.5 s after the data instead of waiting out a
// further read after a short last block, and a brief pause of the unit does
// not leave zero bytes inside the data. Bytes already received are taken in
// one read; only an empty queue is waited on, one byte at a time, which is
// what times the silence.
int ReadUploadBlock(void) {
    int port = comMgr.comPort;
    memset(MsgRx, 0, sizeof MsgRx);
    SetComTime(port, kUploadReadTimeout);
    int got = 0;
    while (got < kMsgRxSize) {
        int queued = GetInQLen(port);
        int want = queued > 0 ? std::min(queued, kMsgRxSize - got) : 1;
        int r = ComRd(port, MsgRx + got, want);
        if (r > 0)
            got += r;
        if (r == want)
            continue;
        int status = ReturnRS232Err();
        if (r >= 0 && status == kRS232Timeout)
            break;
        if (r < 0)
            commMessageBox("Error", status != 0 ? status : r, true);
        else
            commMessageBox("Error", kRS232UnexpectedState, true);
        return -1;
    }
    return got;
}
