// The configurator's side of the site register. Start-up never waits for it:
// records made before the first window shows are queued, and the database is
// opened when the window is up.
#include "app/siteregister.h"

#include "app/kv520.h"

#include "app/unit.h"
#include "platform/formatio.h"
#include "register/register.h"

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

// False until SiteRegisterWindowShown runs. While it is false, Record only queues events.
bool windowShown = false;
// OpenRegister tries only once per run. Later calls return the remembered result, so a failed open
// is never retried.
bool tried = false;
bool usable = false;
std::vector<RegisterEvent> waiting; // records made before the window showed
// Snapshot taken at identification and replaced after each successful Program. CheckProgram
// compares the planned values against it, and Event stamps it on records.
UnitValues identified;              // the unit as its last identification found it
bool haveIdentified = false;
// Cleared at the start of each check.
std::string note; // the last check's note, for the status bar

bool OpenRegister(void) {
    if (tried)
        return usable;
    tried = true;
    // A server that does not answer must never hold the window.
    RegisterConnectInBackground(ShowLinkStatus);
    std::string message;
    usable = RegisterOpen(UserDataFolder(kUserDataFolderName), RegisterUrlSetting(), &message) ==
             kRegisterOk;
    // Any message is printed, whether the open succeeded or not.
    if (!message.empty())
        fprintf(stderr, "kv520: %s\n", message.c_str());
    return usable;
}

// A failure is only reported on stderr, and the event is not kept for another try.
void Write(RegisterEvent &e) {
    std::string error;
    if (RegisterRecord(&e, &error) != kRegisterOk)
        fprintf(stderr, "kv520: the site register could not record this: %s\n", error.c_str());
}

void Record(RegisterEvent e) {
    e.tool = "kv520";
    // Queued events are stamped with the tool now and written by SiteRegisterWindowShown.
    if (!windowShown) {
        waiting.push_back(e); // written, with its own time, once the window is up
        return;
    }
    if (OpenRegister())
        Write(e);
    if (RegisterIsShared())
        ShowLinkStatus(); // the count of waiting records
}

RegisterEvent Event(RegisterKind kind) {
    RegisterEvent e;
    e.kind = kind;
    // Without an identification, the unit is taken from the current IdentifiedUnit().
    e.unit = haveIdentified ? identified : IdentifiedUnit();
    return e;
}

// A transmitter reads like "Transmitter 12 (sending to 3, on <frequency>, last seen <time>)".
// Receivers leave out the "sending to" part.
std::string UnitText(const RegisterUnit &u) {
    const UnitValues &v = u.values;
    std::string text =
        std::string(v.receiver ? "Receiver " : "Transmitter ") + std::to_string(v.sid) + " (";
    if (!v.receiver)
        text += "sending to " + std::to_string(v.did) + ", ";
    return text + "on " + v.frequency + ", last seen " + u.lastSeen + ")";
}

std::string FactText(const PlanFact &f, const UnitValues &planned) {
    switch (f.kind) {
    case kFactSidTaken:
        return "Source ID " + std::to_string(planned.sid) + " is held by another transmitter:\n" +
               UnitText(f.other) + ".\nThe receiver would record two sensors as one.";
    case kFactReceiverChannel:
        return "Destination ID " + std::to_string(planned.did) +
               " is a receiver on another "
               "channel:\n" +
               UnitText(f.other) + ".\nData sent on " + planned.frequency + " would never arrive.";
    case kFactReceiverMoved:
        return UnitText(f.other) + " sends to this receiver;\nits data would no longer arrive.";
    case kFactUnknownReceiver:
        return "Destination ID " + std::to_string(planned.did) +
               " names no receiver in the site register.";
    // A batch SID conflict has no text here, and FactText returns "" for it.
    case kFactBatchSidTwice:
        break;
    }
    return "";
}

} // namespace

// Only the first call acts. With nothing queued, the register is opened on first use. The queue is
// cleared even when the register cannot be opened, which drops its records.
void SiteRegisterWindowShown(void) {
    if (windowShown)
        return;
    windowShown = true;
    if (waiting.empty())
        return; // opened on first use
    if (OpenRegister())
        for (RegisterEvent &e : waiting)
            Write(e);
    waiting.clear();
    if (RegisterIsShared())
        ShowLinkStatus();
}

void SiteRegisterIdentified(void) {
    identified = IdentifiedUnit();
    haveIdentified = true;
    Record(Event(kEventIdentify));
}

namespace {

// The check itself: true when Program may go on.
bool CheckProgram(void) {
    // The check is skipped and Program allowed when nothing was identified, no window has shown
    // yet, or the register is unusable.
    if (!haveIdentified || !windowShown || !OpenRegister())
        return true;
    // These are the current values, which include the user's edits, compared against the
    // identified snapshot.
    UnitValues planned = IdentifiedUnit();
    PlanCheck check = RegisterCheckPlan(identified, planned);
    if (!check.made) {
        note = "The site register could not be checked.";
        fprintf(stderr, "kv520: the site register could not be checked: %s\n", check.why.c_str());
        return true;
    }
    std::string question;
    for (const PlanFact &f : check.facts) {
        // An unknown receiver only sets the note and is never asked about. When there are several,
        // the last one wins.
        if (f.kind == kFactUnknownReceiver) {
            note = FactText(f, planned);
            fprintf(stderr, "kv520: note: %s\n", note.c_str());
            continue;
        }
        question += FactText(f, planned) + "\n\n";
    }
    if (question.empty())
        return true;
    question += "Do you want to program the unit anyway?";
    // The conflict texts are joined with blank lines and end with the question. Only Yes (1) lets
    // Program go on.
    return ConfirmDestructivePopup("Site register", question.c_str()) == 1;
}

} // namespace

bool SiteRegisterAllowsProgram(void) {
    bool hadNote = !note.empty();
    note.clear();
    bool allowed = CheckProgram();
    // The status bar is refreshed when a note appears or when an old one is cleared.
    if (hadNote || !note.empty())
        ShowLinkStatus();
    return allowed;
}

void SiteRegisterProgrammed(void) {
    RegisterEvent e = Event(kEventProgram);
    // `old` gets the values before programming and `unit` the values now. The snapshot moves
    // forward, so the next check starts from the programmed values.
    e.old = e.unit;
    e.unit = IdentifiedUnit();
    identified = e.unit;
    Record(e);
}

void SiteRegisterCalibrated(bool reset) {
    Record(Event(reset ? kEventCalibrationReset : kEventCalibrate));
}

void SiteRegisterErased(void) {
    Record(Event(kEventErase));
}

void SiteRegisterUploaded(const std::string &path) {
    RegisterEvent e = Event(kEventUpload);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opening at the end lets tellg give the file size. A file that cannot be opened records 0
    // bytes.
    e.uploadBytes = in ? static_cast<long long>(in.tellg()) : 0;
    e.uploadFile = path;
    e.uploadSha256 = RegisterFileSha256(path);
    Record(e);
}

bool SiteRegisterReady(void) {
    return OpenRegister();
}

std::string SiteRegisterStatus(void) {
    std::string s;
    int waitingCount = RegisterOutboxCount();
    if (waitingCount > 0)
        s = std::to_string(waitingCount) + (waitingCount == 1 ? " record waits" : " records wait") +
            " for the shared register";
    if (!note.empty())
        s += (s.empty() ? "" : " · ") + note;
    return s;
}
