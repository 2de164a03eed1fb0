// Programming the radio parameters and reading them back.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"

#include <cstdio>

namespace {
const char kProgramFailed[] = "Could not save some or all of the parameters.";

// ack is the reply tag that RunStep looks for. warning is what it says on the port when that tag
// is missing.
struct Step {
    int command; // SendMsg command number
    float wait;  // seconds for the acknowledgement
    const char *ack;
    const char *warning;
};
// The configurator's order: the channel last, since the unit restarts its
// radio after it.
const Step kSid = {5, 0.1f, "ok", "Source ID may have not been programmed."};
const Step kDid = {6, 0.1f, "ok", "Destination ID may have not been programmed."};
const Step kInterval = {8, 0.1f, "ok", "TX interval may have not been programmed."};
// Waits 2.0 seconds instead of 0.1 and expects "resetting" instead of "ok".
const Step kChannel = {7, 2.0f, "resetting", "RF frequency may have not been programmed."};

// One step: 1 acknowledged, 0 answered without the acknowledgement, -1 no
// answer (or the frame could not be written).
int RunStep(const Step &step, int value) {
    if (!SendMsg(step.command, static_cast<float>(value)))
        return -1;
    // A result of zero or less from GetPort within step.wait seconds counts as no answer.
    if (GetPort(step.wait) <= 0)
        return -1;
    // A negative result means the expected tag is not in the reply. The step still counts as
    // answered (0), and only the warning is said.
    if (FindReplyTag(step.ack) < 0) {
        SayOnPort(step.warning);
        return 0;
    }
    return 1;
}

// Appends one sentence to *why for each asked value that differs, separated by a space. With 20
// wanted and 21 read back, the text is "The unit reports interval 21 where 20 was programmed."
// Unasked or equal values leave *why as it is.
void Compare(const char *what, bool asked, int wanted, int got, std::string *why) {
    if (!asked || wanted == got)
        return;
    char text[160];
    snprintf(text, sizeof text, "The unit reports %s %d where %d was programmed.", what, got,
             wanted);
    if (!why->empty())
        *why += " ";
    *why += text;
}
} // namespace

std::string SettingsMismatch(const Settings &s) {
    // Returns an empty string when the settings suit the unit; otherwise it returns the reason,
    // and nothing should be sent.
    if (comMgr.isReceiver && (s.hasSid || s.hasDid || s.hasInterval))
        return "The unit on " + PortLabel() + " is a receiver: only its channel can be programmed.";
    // An empty label means the channel is not in the unit's own band. The message then lists each
    // channel of that band with its label.
    if (s.hasChannel && ChannelLabel(s.channel)[0] == '\0') {
        std::string list;
        const BandEntry *band = UnitBand();
        for (int i = 0; i < kBandChannels; ++i)
            list += (i ? ", " : "") + std::to_string(band[i].channel) + " (" + band[i].label + ")";
        return "Channel " + std::to_string(s.channel) + " is not in the " + UnitBandName() +
               " band of the unit on " + PortLabel() + ": it takes " + list + ".";
    }
    return "";
}

// Sends the given settings in the plan's order, with the channel last. Any step that gets no
// answer stops the run with kExitUnit, and later steps are not sent. When all steps go through,
// the unit is identified again and each asked value is compared with what it now reports. Any
// difference is said on the port and returned in *why.
int ProgramAndVerify(const Settings &s, std::string *why) {
    why->clear();
    struct {
        bool given;
        const Step *step;
        int value;
    } plan[] = {{s.hasSid, &kSid, s.sid},
                {s.hasDid, &kDid, s.did},
                {s.hasInterval, &kInterval, s.interval},
                {s.hasChannel, &kChannel, s.channel}};
    for (const auto &p : plan) {
        if (!p.given)
            continue;
        // A missing acknowledgement is only warned about: the read-back decides.
        if (RunStep(*p.step, p.value) < 0) {
            SayOnPort(kProgramFailed);
            *why = kProgramFailed;
            return kExitUnit;
        }
    }
    // The read-back refreshes the comMgr fields that the comparisons below use.
    if (!IdentifyUnit(false)) {
        *why = "The unit did not answer when read back.";
        return kExitUnit;
    }
    Compare("source ID", s.hasSid, s.sid, comMgr.sourceId, why);
    Compare("destination ID", s.hasDid, s.did, comMgr.destId, why);
    Compare("interval", s.hasInterval, s.interval, comMgr.txInterval, why);
    Compare("channel", s.hasChannel, s.channel, comMgr.channel, why);
    if (!why->empty()) {
        SayOnPort(why->c_str());
        return kExitUnit;
    }
    return kExitOk;
}
