// The readings reply parser: the first input byte picks the temperature
// unit (bit 0: Celsius), the rest is the raw burst in MsgRx as the timed
// receive leaves it ('%' included, then zeros). TakeReadingsReply's readings
// and the two readouts are checked against the reply rules.
#include "check.h"
#include "fake/layer.h"
#include "reply_rules.h"

#include "app/unit.h"
#include "history/histbuf.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <cfloat>
#include <cstring>

namespace {

const float kHumidityBefore = 11.5f;
const float kTemperatureBefore = 66.5f;
const double kShownBefore = -1.25;

// A reading by the rules: the value as a float, divided by 10 as a float.
bool RuleReading(const char *tag, int skip, float *out) {
    double value = 0.0;
    if (!RuleFieldValue(MsgRx, RuleFindTag(MsgRx, tag), skip, &value) || std::fabs(value) > FLT_MAX)
        return false;
    *out = static_cast<float>(value) / 10.0f;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    FakeUiReset();
    historyHandle = 0;
    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    comMgr = CommManager{};
    comMgr.tempUnit = data[0] & 1;
    comMgr.humidity = kHumidityBefore;
    comMgr.temperature = kTemperatureBefore;
    SetCtrlVal(mainPanel, MAIN_HUMIDITY, kShownBefore);
    SetCtrlVal(mainPanel, MAIN_TEMPERATURE, kShownBefore);

    memset(MsgRx, 0, sizeof MsgRx);
    memcpy(MsgRx, data + 1, size - 1 < sizeof MsgRx ? size - 1 : sizeof MsgRx);
    int result = TakeReadingsReply();

    FUZZ_CHECK(FakePopups().empty());
    float humidity = 0.0f, temperature = 0.0f;
    bool humidityOk = RuleReading("_RH", 4, &humidity);
    bool temperatureOk = humidityOk && RuleReading("T", 2, &temperature);
    FUZZ_CHECK(result == (humidityOk && temperatureOk ? 1 : 0));
    // Bit for bit: the same float arithmetic, so the same result.
    FUZZ_CHECK(memcmp(&comMgr.humidity, humidityOk ? &humidity : &kHumidityBefore, sizeof(float)) ==
               0);
    FUZZ_CHECK(memcmp(&comMgr.temperature, temperatureOk ? &temperature : &kTemperatureBefore,
                      sizeof(float)) == 0);
    double shownHumidity = FakeCtrl(mainPanel, MAIN_HUMIDITY).number;
    double shownTemperature = FakeCtrl(mainPanel, MAIN_TEMPERATURE).number;
    if (result == 1) {
        FUZZ_CHECK(shownHumidity == static_cast<double>(humidity));
        double expected = comMgr.tempUnit == 1 ? (static_cast<double>(temperature) - 32.0) / 1.8
                                               : static_cast<double>(temperature);
        FUZZ_CHECK(shownTemperature == expected);
    } else {
        FUZZ_CHECK(shownHumidity == kShownBefore);
        FUZZ_CHECK(shownTemperature == kShownBefore);
    }
    return 0;
}
