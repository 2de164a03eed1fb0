// The framed receive: the input is what the unit sends after the request
// (with the serial stand-in's events: pauses, read errors, a device that
// vanishes), read by GetMsg. Checks what lands in MsgRx, the result and that
// each failure is shown and logged once.
#include "serial_checks.h"

#include "comms/comms.h"

#include <cstring>

namespace {
const size_t kHuntLimit = 50;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeUiReset();
    historyHandle = LoadPanel(0, "history.uir", HIST);
    histLineCount = 0;
    comMgr = CommManager{};
    comMgr.comPort = 1;
    memset(MsgRx, 0x55, sizeof MsgRx); // the receive must clear what was there
    FakeSerialSetScript(data, size);

    int result = GetMsg();

    FUZZ_CHECK(result == 0 || result == 1);
    const std::vector<uint8_t> &got = FakeSerialDelivered();
    FUZZ_CHECK(got.size() <= kHuntLimit + kMsgRxSize);
    FUZZ_CHECK(FakeSerialReads() <= static_cast<int>(kHuntLimit + kMsgRxSize) + 1);
    CheckErrorsReported();
    const std::vector<FakePopup> &popups = FakePopups();
    FUZZ_CHECK(popups.size() <= 1);

    // The reply starts at the first '%', which must come within 50 bytes.
    size_t start = 0;
    while (start < got.size() && got[start] != '%')
        ++start;
    FUZZ_CHECK(start < kHuntLimit || (result == 0 && popups.size() == 1));
    if (result == 1 || popups.empty()) {
        // A whole reply: '%', the body, CR, and nothing read after it.
        FUZZ_CHECK(start < got.size() && got.back() == '\r');
        size_t body = got.size() - start - 2;
        FUZZ_CHECK(body < kMsgRxSize);
        FUZZ_CHECK(memchr(got.data() + start + 1, '\r', body) == nullptr);
        FUZZ_CHECK(memcmp(MsgRx, got.data() + start + 1, body + 1) == 0);
        FUZZ_CHECK(ZerosFrom(body + 1));
        // An empty body counts as no reply, without a message.
        FUZZ_CHECK(result == (body > 0 ? 1 : 0));
    }
    return 0;
}
