// The timed receive: the first input byte picks one of the program's
// time-outs, the rest is what the unit sends (with the serial stand-in's
// events). GetPort is called again while bytes keep coming, as the memory
// upload does, at most four times. Checks MsgRx, the results and that each
// failure is shown and logged once.
#include "serial_checks.h"

#include "comms/comms.h"

#include <cstring>

namespace {
const float kTimeouts[] = {0.1f, 0.2f, 0.5f, 2.0f};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    FakeUiReset();
    historyHandle = LoadPanel(0, "history.uir", HIST);
    histLineCount = 0;
    comMgr = CommManager{};
    comMgr.comPort = 1;
    FakeSerialSetScript(data + 1, size - 1);
    float timeout = kTimeouts[data[0] % 4];

    const std::vector<uint8_t> &got = FakeSerialDelivered();
    for (int call = 0; call < 4; ++call) {
        size_t before = got.size();
        size_t popupsBefore = FakePopups().size();
        memset(MsgRx, 0x55, sizeof MsgRx);
        int result = GetPort(timeout);
        size_t count = got.size() - before;
        FUZZ_CHECK(count <= kMsgRxSize);
        size_t popups = FakePopups().size() - popupsBefore;
        if (result == 1) {
            // The bytes as they came, '%' and all, then zeros.
            FUZZ_CHECK(count >= 1 && popups == 0);
            FUZZ_CHECK(memcmp(MsgRx, got.data() + before, count) == 0);
            FUZZ_CHECK(ZerosFrom(count));
        } else if (result == 0) {
            // Silence is no error.
            FUZZ_CHECK(count == 0 && popups == 0);
            FUZZ_CHECK(ZerosFrom(0));
        } else {
            // A failed read; an "unexpected state" (-4) needs a serial layer
            // that breaks its own contract.
            FUZZ_CHECK(result == -1 && popups == 1);
        }
        CheckErrorsReported();
        if (result <= 0)
            break;
    }
    return 0;
}
