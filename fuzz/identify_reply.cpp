// The identify reply parser: any reply body in MsgRx, as the framed receive
// leaves it (the bytes received, then zeros), taken apart by
// TakeIdentifyReply. Checks the firmware text, unit type, band list, the four
// parameters and what the main panel shows against the reply rules.
#include "check.h"
#include "fake/layer.h"
#include "reply_rules.h"

#include "app/unit.h"
#include "history/histbuf.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <cstring>

namespace {

const char kTxTitle[] = "KV520 Configurator - [Transmitter]";
const char kRxTitle[] = "KV520 Configurator - [Receiver]";
const int kBand900[] = {167, 187, 207};
const int kBand868[] = {1, 3, 6};
const int kShownBefore = -12345; // what the parameter controls held before

void CheckFirmware(int sidPos) {
    const char *fw = comMgr.firmwareInfo;
    size_t length = strnlen(fw, sizeof comMgr.firmwareInfo);
    FUZZ_CHECK(length < sizeof comMgr.firmwareInfo);
    FUZZ_CHECK(length <= 46);
    // The text in front of the tag without its last character, ';' as '.',
    // up to the first NUL of the reply.
    size_t expected = sidPos > 0 ? static_cast<size_t>(sidPos - 1) : 0;
    expected = strnlen(MsgRx, expected);
    FUZZ_CHECK(length == expected);
    for (size_t i = 0; i < length; ++i)
        FUZZ_CHECK(fw[i] == (MsgRx[i] == ';' ? '.' : MsgRx[i]));
}

void CheckTypeAndBand(void) {
    const char *fw = comMgr.firmwareInfo;
    bool receiver = fw[0] == 'K' && fw[1] == 'V';
    bool band900 = receiver ? strlen(fw) >= 7 && fw[6] == '0' : fw[0] == '1';
    FUZZ_CHECK(comMgr.isReceiver == (receiver ? 1 : 0));
    FUZZ_CHECK(FakePanelTitle(mainPanel) == (receiver ? kRxTitle : kTxTitle));
    const std::vector<FakeItem> &items = FakeCtrl(mainPanel, MAIN_FREQUENCY).items;
    FUZZ_CHECK(items.size() == 3);
    for (size_t i = 0; i < 3; ++i)
        FUZZ_CHECK(items[i].value == (band900 ? kBand900[i] : kBand868[i]));
    if (receiver) {
        FUZZ_CHECK(FakeCtrl(mainPanel, MAIN_HUMIDITY).number == 0.0);
        FUZZ_CHECK(FakeCtrl(mainPanel, MAIN_TEMPERATURE).number == 0.0);
    }
}

// The field's value by the rules, truncated toward zero, when it has one
// that an int holds.
bool RuleIntField(const char *tag, int32_t *out) {
    double value = 0.0;
    if (!RuleFieldValue(MsgRx, RuleFindTag(MsgRx, tag), 4, &value))
        return false;
    double truncated = std::trunc(value);
    if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0))
        return false;
    *out = static_cast<int32_t>(truncated);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeUiReset();
    historyHandle = 0;
    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
    comMgr = CommManager{};
    comMgr.linkReady = 1;
    const int32_t before = 7777;
    comMgr.sourceId = comMgr.destId = comMgr.channel = comMgr.txInterval = before;
    const int controls[] = {MAIN_SOURCE_ID, MAIN_DEST_ID, MAIN_FREQUENCY, MAIN_TX_INTERVAL};
    for (int control : controls)
        SetCtrlVal(mainPanel, control, kShownBefore);

    memset(MsgRx, 0, sizeof MsgRx);
    memcpy(MsgRx, data, size < sizeof MsgRx ? size : sizeof MsgRx);
    int result = TakeIdentifyReply();

    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(FakePopups().empty()); // FindUnit gives the one warning, not the parser
    int sidPos = RuleFindTag(MsgRx, "SID");
    if (sidPos < 0) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(FakeCtrl(mainPanel, MAIN_FREQUENCY).items.empty());
        FUZZ_CHECK(comMgr.firmwareInfo[0] == '\0');
        return 0;
    }
    CheckFirmware(sidPos);
    CheckTypeAndBand();

    // Each field is kept the moment it parsed; the first that does not ends it.
    int32_t *fields[] = {&comMgr.sourceId, &comMgr.destId, &comMgr.channel, &comMgr.txInterval};
    const char *tags[] = {"SID", "DID", "CHN", "ITX"};
    bool all = true;
    for (int i = 0; i < 4; ++i) {
        int32_t expected = 0;
        if (!all || !RuleIntField(tags[i], &expected)) {
            all = false;
            FUZZ_CHECK(*fields[i] == before);
            continue;
        }
        FUZZ_CHECK(*fields[i] == expected);
    }
    FUZZ_CHECK(result == (all ? 1 : 0));

    for (int i = 0; i < 4; ++i) {
        double shown = FakeCtrl(mainPanel, controls[i]).number;
        FUZZ_CHECK(shown == (all ? static_cast<double>(*fields[i]) : kShownBefore));
    }
    // Success leaves the controls of the unit type just found enabled.
    if (all) {
        FUZZ_CHECK(FakeCtrl(mainPanel, MAIN_PROGRAM).attributes[ATTR_DIMMED] == 0);
        int txOnly = FakeCtrl(mainPanel, MAIN_SOURCE_ID).attributes[ATTR_DIMMED];
        int rxOnly = FakeCtrl(mainPanel, MAIN_UPLOAD).attributes[ATTR_DIMMED];
        FUZZ_CHECK(txOnly == (comMgr.isReceiver ? 1 : 0));
        FUZZ_CHECK(rxOnly == (comMgr.isReceiver ? 0 : 1));
    }
    return 0;
}
