// Unit identification: the identify exchange, the reply's firmware text,
// unit type, band and radio parameters, and the reply parsing that the
// readings and programming share.
#include "app/notify.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/formatio.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

bool unitBusy = false;

namespace {

const char kFindFailed[] = "Could not retrieve some or all of the parameters.";

struct BandEntry {
    const char *label;
    int channel;
};
const BandEntry kBand900[3] = {
    {"910.039673 MHz", 167}, {"915.038452 MHz", 187}, {"920.037231 MHz", 207}};
const BandEntry kBand868[3] = {{"868.549805 MHz", 1}, {"869.049683 MHz", 3}, {"869.799500 MHz", 6}};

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

// Receivers' texts start with "KV" and carry the band digit at position 6
// ('0' = 900 MHz); transmitters carry it at position 0 ('1' = 900 MHz).
void TakeTypeAndBand(void) {
    const char *fw = comMgr.firmwareInfo;
    uint8_t receiver = fw[0] == 'K' && fw[1] == 'V';
    bool band900 = receiver ? strlen(fw) >= 7 && fw[6] == '0' : fw[0] == '1';
    EnableRx(receiver);
    const BandEntry *band = band900 ? kBand900 : kBand868;
    for (int i = 0; i < 3; ++i)
        InsertListItem(mainPanel, MAIN_FREQUENCY, i, band[i].label, band[i].channel);
}

int FindFailed(void) {
    DisableFind(1);
    MyMessageBox("Warning", kFindFailed, true, LOG_WARN);
    return 0;
}

} // namespace

int FindReplyTag(const char *tag) {
    return FindPattern(MsgRx, 0, kReplyWindow, tag, 0, 0);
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

int OpenUnitLink(void) {
    if (OpenTheComport(comMgr.comPort, 115200) == 0) {
        DisableFind(0);
        return 1;
    }
    DisableFind(1);
    return 0;
}

void EnableRx(uint8_t receiver) {
    comMgr.isReceiver = receiver;
    if (receiver) {
        // A receiver reports no readings.
        SetCtrlVal(mainPanel, MAIN_HUMIDITY, 0.0);
        SetCtrlVal(mainPanel, MAIN_TEMPERATURE, 0.0);
    }
    SetPanelAttribute(mainPanel, ATTR_TITLE,
                      receiver ? "KV520 Configurator - [Receiver]"
                               : "KV520 Configurator - [Transmitter]");
}

int TakeIdentifyReply(void) {
    ClearListCtrl(mainPanel, MAIN_FREQUENCY);
    int sidPos = FindReplyTag("SID");
    if (sidPos < 0)
        return 0;
    TakeFirmwareInfo(sidPos);
    TakeTypeAndBand();
    // Each field is kept as soon as it parsed, even if a later one fails.
    if (!TakeIntField("SID", &comMgr.sourceId) || !TakeIntField("DID", &comMgr.destId) ||
        !TakeIntField("CHN", &comMgr.channel) || !TakeIntField("ITX", &comMgr.txInterval))
        return 0;
    SetCtrlVal(mainPanel, MAIN_SOURCE_ID, comMgr.sourceId);
    SetCtrlVal(mainPanel, MAIN_DEST_ID, comMgr.destId);
    SetCtrlVal(mainPanel, MAIN_FREQUENCY, comMgr.channel);
    SetCtrlVal(mainPanel, MAIN_TX_INTERVAL, comMgr.txInterval);
    DisableUser(0);
    unitIdentified = true;
    ShowLinkStatus();
    return 1;
}

int FindUnit(void) {
    UnitBusyScope busy;
    if (!comMgr.linkReady && !OpenUnitLink())
        return FindFailed();
    // A failed step re-opens the port once and goes on with the next step.
    if (!SendMsg(1, 0.0f) && !OpenUnitLink())
        return FindFailed();
    if (!GetMsg() && !OpenUnitLink())
        return FindFailed();
    if (!TakeIdentifyReply())
        return FindFailed();
    return 1;
}
