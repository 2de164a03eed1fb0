// The unit commands: info, set, readings, erase and calibrate.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Prints the identified unit's values from comMgr, either as one JSON object or as one "name:
// value" line each; both forms use the same fields, so --json and plain output stay in step.
void PrintInfo(bool json) {
    const char *label = ChannelLabel(comMgr.channel);
    // The channel's MHz figure is the label minus its last four characters, printed unquoted as a
    // JSON number; an empty label (the channel is not one of the band's) gives an empty string
    // here and null in the JSON.
    std::string mhz = label[0] ? std::string(label, strlen(label) - 4) : "";
    // snprintf cuts anything past 1023 bytes instead of writing past the buffer, so a very long
    // firmware string shortens the line rather than overflowing.
    char text[1024];
    if (json) {
        // Firmware goes through JsonString so its bytes come out quoted and escaped, while
        // channel_mhz is left bare so it reads as a number or as null.
        snprintf(text, sizeof text,
                 "{\"type\": \"%s\", \"band\": \"%s\", \"firmware\": %s, \"source_id\": %d, "
                 "\"destination_id\": %d, \"channel\": %d, \"channel_mhz\": %s, "
                 "\"interval\": %d}\n",
                 UnitTypeName(), UnitBandName(), JsonString(comMgr.firmwareInfo).c_str(),
                 comMgr.sourceId, comMgr.destId, comMgr.channel, mhz.empty() ? "null" : mhz.c_str(),
                 comMgr.txInterval);
        PrintOut(text);
        return;
    }
    // Only the text form names a channel outside the band; JSON gives null for it instead.
    std::string channel = label[0] ? std::string(label) : "not a channel of the band";
    snprintf(text, sizeof text,
             "type: %s\nband: %s\nfirmware: %s\nsource ID: %d\ndestination ID: %d\n"
             "channel: %d (%s)\ninterval: %d\n",
             UnitTypeName(), UnitBandName(), Printable(comMgr.firmwareInfo).c_str(),
             comMgr.sourceId, comMgr.destId, comMgr.channel, channel.c_str(), comMgr.txInterval);
    PrintOut(text);
}

// Unit commands of a receiver only. 0, or kExitUnit after a message.
int NeedReceiver(const char *what) {
    // A receiver passes with 0, so callers can chain this with other checks that also return 0 on
    // success.
    if (comMgr.isReceiver)
        return 0;
    Sayf("The unit on %s is a transmitter: %s needs a receiver.", PortLabel().c_str(), what);
    return kExitUnit;
}

// The answer to a yes/no question asked on the terminal; false when stdin is
// not a terminal (no prompt then).
bool AskYes(const char *question) {
    // With no terminal on stdin there is no one to ask: the answer counts as no, and nothing is
    // printed to stderr.
    if (!isatty(0))
        return false;
    fprintf(stderr, "%s [y/N] ", question);
    fflush(stderr);
    char line[32];
    // End of input or a read error counts as no. Only the first character matters, so "y", "Yes"
    // and "yup" all say yes, and an empty line says no.
    if (!fgets(line, sizeof line, stdin))
        return false;
    return line[0] == 'y' || line[0] == 'Y';
}

// Sends a command whose reply is judged by "_ok": 1 accepted, 0 not.
int Accepted(int command, float value, float wait) {
    // The && chain stops early: a failed send never reads the port, and a read that returns
    // nothing within wait seconds never checks the tag. The bool becomes 1 or 0.
    return SendMsg(command, value) && GetPort(wait) > 0 && ReplyHasTag("_ok");
}

} // namespace

// Options are read before the unit is connected, so a bad option returns a usage error and the
// port is never opened.
int CmdInfo(Args &a) {
    bool json = false;
    for (; a.More(); ++a.next) {
        if (a.words[a.next] == "--json")
            json = true;
        else
            return UsageError("info", "Unknown option \"" + a.words[a.next] + "\".");
    }
    int r = ConnectUnit();
    if (r != 0)
        return r;
    PrintInfo(json);
    return kExitOk;
}

// Reads and checks every option, then connects, checks the values against the unit's type and band
// and against the site register, and only then programs. Any refusal before ProgramAndVerify
// leaves the unit untouched.
int CmdSet(Args &a) {
    Settings s;
    bool broadcast = false, json = false, allowConflict = false;
    while (a.More()) {
        std::string value, error, problem;
        if (a.words[a.next] == "--broadcast" || a.words[a.next] == "--json" ||
            a.words[a.next] == "--allow-conflict") {
            // The conditional picks which flag becomes true, so one branch handles all three
            // switches without taking a value.
            const std::string &w = a.words[a.next];
            (w == "--json" ? json : w == "--broadcast" ? broadcast : allowConflict) = true;
            ++a.next;
            continue;
        }
        // A has-flag is set only when the option came with a value. The problem is then either
        // TakeOption's missing-value error or what the Check function found wrong with the value.
        if (TakeOption(a, "--sid", &value, &error)) {
            s.hasSid = error.empty();
            problem = error.empty() ? CheckId("The source ID", value, &s.sid) : error;
        } else if (TakeOption(a, "--did", &value, &error)) {
            s.hasDid = error.empty();
            problem = error.empty() ? CheckId("The destination ID", value, &s.did) : error;
        } else if (TakeOption(a, "--channel", &value, &error)) {
            s.hasChannel = error.empty();
            problem = error.empty() ? CheckChannel(value, &s.channel) : error;
        } else if (TakeOption(a, "--interval", &value, &error)) {
            s.hasInterval = error.empty();
            problem = error.empty() ? CheckInterval(value, &s.interval) : error;
        } else {
            problem = "Unknown option \"" + a.words[a.next] + "\".";
        }
        // The first bad option ends parsing with a usage error, before any connection is made.
        if (!problem.empty())
            return UsageError("set", problem);
    }
    // At least one parameter must be given; switches alone such as --json or --broadcast program
    // nothing.
    if (!s.hasSid && !s.hasDid && !s.hasChannel && !s.hasInterval)
        return UsageError("set", "Nothing to program: give --sid, --did, --channel or --interval.");
    // Destination ID 0 is refused without --broadcast, and this happens before the port is
    // touched, so a typo cannot set broadcast by accident.
    if (s.hasDid && s.did == 0 && !broadcast)
        return UsageError("set", "Destination ID 0 sends to every receiver within range; give "
                                 "--broadcast to program it.");
    int r = ConnectUnit();
    if (r != 0)
        return r;
    // A mismatch is a fact about the connected unit (its type or band), so it exits with kExitUnit
    // and not with a usage error.
    std::string mismatch = SettingsMismatch(s);
    if (!mismatch.empty()) {
        Say(mismatch.c_str());
        return kExitUnit;
    }
    // A single set is not a batch row, so it passes no CSV file or line and no message prefix.
    if ((r = CheckSettings(s, allowConflict, "", 0, "")) != 0)
        return r;
    // The values from before programming are kept so that the register can record both the old and
    // the new state.
    UnitValues old = IdentifiedUnit();
    std::string why;
    // Programming runs to its end: a Ctrl+C meanwhile is taken afterwards.
    SetInterruptible(false);
    // SetInterruptible(false) makes a Ctrl+C during programming only noted; it is turned back on
    // right after, whatever the result.
    r = ProgramAndVerify(s, &why);
    SetInterruptible(true);
    // Only a verified success is recorded and printed. PrintInfo then shows comMgr as read back
    // from the unit.
    if (r == kExitOk) {
        RecordChange(kEventProgram, old);
        PrintInfo(json);
    }
    return r;
}

// Asks a transmitter for readings at a fixed interval and prints each one as a CSV or JSON line
// until the count is reached, a Ctrl+C arrives or stdout is closed.
int CmdReadings(Args &a) {
    double watch = 0.0;
    // -1 means --count was not given; the defaults are settled after parsing, once --watch is
    // known.
    long count = -1;
    bool json = false, header = true;
    while (a.More()) {
        std::string value, error;
        const std::string &w = a.words[a.next];
        if (w == "--celsius" || w == "--json" || w == "--no-header") {
            if (w == "--celsius")
                comMgr.tempUnit = 1;
            else if (w == "--json")
                json = true;
            else
                header = false;
            ++a.next;
        } else if (TakeOption(a, "--watch", &value, &error)) {
            if (!error.empty())
                return UsageError("readings", error);
            // The interval must lie between 0.1 and 86400 seconds (one day); anything ParseReal
            // rejects is refused too.
            if (!ParseReal(value, &watch) || watch < 0.1 || watch > 86400.0)
                return UsageError("readings", "--watch takes a number of seconds from 0.1 to "
                                              "86400, not \"" +
                                                  Printable(value) + "\".");
        } else if (TakeOption(a, "--count", &value, &error)) {
            if (!error.empty())
                return UsageError("readings", error);
            if (!ParseInt(value, &count) || count < 1)
                return UsageError("readings", "--count takes a whole number from 1 up, not \"" +
                                                  Printable(value) + "\".");
        } else {
            return UsageError("readings", "Unknown option \"" + w + "\".");
        }
    }
    // With no --count, --watch means endless (0) and a plain call takes one reading. So "readings
    // --watch 5" reads every 5 s until Ctrl+C, and "readings" reads once.
    if (count < 0)
        count = watch > 0.0 ? 0 : 1; // 0: until Ctrl+C
    // Without --watch the spacing is 1 second, so "--count 3" gives three readings one second
    // apart.
    if (watch <= 0.0)
        watch = 1.0;
    int r = ConnectUnit();
    if (r != 0)
        return r;
    // Only transmitters report readings; a receiver is refused after the connection, because the
    // unit type is known only then.
    if (comMgr.isReceiver) {
        Sayf("The unit on %s is a receiver: it reports no readings.", PortLabel().c_str());
        return kExitUnit;
    }
    // A file appended to (>>) that holds lines already has its header.
    // A file appended to (>>) that holds lines already has its header. An
    // O_APPEND descriptor's offset says nothing until the first write.
    struct stat st;
    // The header is left out only when stdout is a regular file. Opened for append, the file's
    // size shows whether it already has lines; otherwise the current offset does. Pipes and
    // terminals always get the header unless --no-header is given.
    if (fstat(1, &st) == 0 && S_ISREG(st.st_mode) &&
        ((fcntl(1, F_GETFL) & O_APPEND) ? st.st_size > 0 : lseek(1, 0, SEEK_CUR) > 0))
        header = false;
    const std::string unit = GetTempUnitStr();
    // A failed write returns kExitOk here; main then tells a closed pipe (141) from any other
    // failure (kExitFile) by checking OutputClosed and ferror.
    if (header && !json && !PrintOut("time,temperature_" + unit + ",humidity_%RH\n"))
        return kExitOk; // main tells a closed pipe from a failed write
    // Each deadline is the previous one plus the interval, not now plus the interval, so the time
    // an exchange takes does not add drift. A slow exchange just shortens the next wait.
    auto next = std::chrono::steady_clock::now();
    for (long n = 0; count == 0 || n < count; ++n) {
        if (n > 0) {
            // For example, a watch of 0.5 gives a step of 500000 µs.
            next += std::chrono::microseconds(static_cast<long long>(watch * 1e6));
            // The wait is done in 20 ms sleeps so that a Ctrl+C ends it within about 20 ms, not at
            // the end of a long interval.
            while (!Interrupted() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Interrupted())
            break;
        // Command 2 asks for readings, with 0.1 s for the reply. Only a negative GetPort counts as
        // a failed read here; whatever arrived must then parse as readings.
        if (!SendMsg(2, 0.0f) || GetPort(0.1f) < 0 || !ParseReadingsReply()) {
            // A failure caused by Ctrl+C is a clean stop and not a unit error.
            if (Interrupted())
                break;
            Sayf("%s: the unit sent no readings.", PortLabel().c_str());
            return kExitUnit;
        }
        // Temperature and RH are printed with one decimal and '.', so CSV and JSON carry the same
        // text.
        const std::string time = IsoNow(), temp = JsonNumber(GetTemp(), 1),
                          rh = JsonNumber(GetHumidity(), 1);
        std::string line = json ? "{\"time\": " + JsonString(time) + ", \"temperature\": " + temp +
                                      ", \"temperature_unit\": " + JsonString(unit) +
                                      ", \"humidity\": " + rh + "}\n"
                                : CsvCell(time) + "," + CsvCell(temp) + "," + CsvCell(rh) + "\n";
        // Once stdout cannot be written, the loop stops; main chooses the exit code.
        if (!PrintOut(line))
            return kExitOk;
    }
    return kExitOk;
}

// Erases a receiver's recorded data after a confirmation, either --yes or a yes typed at the
// terminal.
int CmdErase(Args &a) {
    bool yes = false;
    for (; a.More(); ++a.next) {
        if (a.words[a.next] == "--yes")
            yes = true;
        else
            return UsageError("erase", "Unknown option \"" + a.words[a.next] + "\".");
    }
    const char *question = "When you erase the memory, all previously recorded data\nwill be "
                           "lost. Are you sure you want to proceed?";
    // With no terminal and no --yes, the command is refused as a usage error before any
    // connection, since no one could answer the question.
    if (!yes && !isatty(0))
        return UsageError("erase", "Erasing needs --yes when no one is at a terminal to confirm.");
    int r = ConnectUnit();
    if (r != 0)
        return r;
    // Only receivers hold recorded data, so a transmitter is refused before the question is asked.
    if ((r = NeedReceiver("erase")) != 0)
        return r;
    if (!yes && !AskYes(question)) {
        Say("Not erased: the recorded data stays on the unit.");
        return kExitOk;
    }
    SetInterruptible(false);
    // Command 4 erases, with 0.2 s for a reply. Ctrl+C is deferred for this step, so a started
    // erase always gets its answer read.
    bool answered = SendMsg(4, 0.0f) && GetPort(0.2f) > 0;
    SetInterruptible(true);
    if (answered) {
        // "_ok" means erased, and only that case is recorded. "_rec" means the unit is recording.
        // No reply, or any other reply, leaves the outcome unknown.
        if (ReplyHasTag("_ok")) {
            RecordChange(kEventErase, IdentifiedUnit());
            printf("All recorded data erased successfully.\n");
            return kExitOk;
        }
        if (ReplyHasTag("_rec")) {
            SayOnPort("Recorded data can not be erased while the unit is recording!");
            return kExitUnit;
        }
    }
    SayOnPort("Memory may have not been erased.");
    return kExitUnit;
}

// Calibrates a receiver's RH sensor at two reference points (command 9, then 10), or restores the
// factory calibration (command 11). All option checks happen before connecting.
int CmdCalibrate(Args &a) {
    bool reset = false, has33 = false, has75 = false;
    double ref33 = 0.0, ref75 = 0.0;
    while (a.More()) {
        std::string value, error, problem;
        if (a.words[a.next] == "--reset") {
            reset = true;
            ++a.next;
            continue;
        }
        if (TakeOption(a, "--ref33", &value, &error)) {
            has33 = true;
            problem = error.empty() ? CheckReference("--ref33", value, &ref33) : error;
        } else if (TakeOption(a, "--ref75", &value, &error)) {
            has75 = true;
            problem = error.empty() ? CheckReference("--ref75", value, &ref75) : error;
        } else {
            problem = "Unknown option \"" + a.words[a.next] + "\".";
        }
        if (!problem.empty())
            return UsageError("calibrate", problem);
    }
    // The order is checked only when both points were given. For example, --ref33 75 --ref75 33 is
    // refused, and so are two equal values.
    if (has33 && has75 && !(ref33 < ref75))
        return UsageError("calibrate", "The 33 % point's reference (--ref33 " +
                                           JsonNumber(ref33, 1) +
                                           ") must be below the 75 % point's (--ref75 " +
                                           JsonNumber(ref75, 1) + ").");
    // --reset and the reference points exclude each other. Without --reset, both points are
    // required, so a single point can never be sent alone.
    if (reset && (has33 || has75))
        return UsageError("calibrate", "Give either --reset or --ref33 and --ref75, not both.");
    if (!reset && !(has33 && has75))
        return UsageError("calibrate", "Give both --ref33 and --ref75, or --reset.");
    int r = ConnectUnit();
    if (r != 0)
        return r;
    if ((r = NeedReceiver("calibration")) != 0)
        return r;
    // A calibration runs to its end: a Ctrl+C meanwhile is taken afterwards.
    SetInterruptible(false);
    if (reset) {
        // Command 11 restores the factory calibration; it counts as done only when the reply
        // carries "_ok" within 0.2 s.
        if (!Accepted(11, 0.0f, 0.2f)) {
            SayOnPort("Sensor calibration may have not been restored.");
            return kExitUnit;
        }
        RecordChange(kEventCalibrationReset, IdentifiedUnit());
        printf("Factory calibration restored successfully.\n");
        return kExitOk;
    }
    // The 75 % point only after the 33 % point was accepted, as the
    // configurator does.
    if (!Accepted(9, static_cast<float>(ref33), 0.2f)) {
        SayOnPort("Sensor calibration failed.");
        return kExitUnit;
    }
    // Command 10 sends the 75 % point. If it is refused, the 33 % point is already on the unit, so
    // the message explains how to recover.
    if (!Accepted(10, static_cast<float>(ref75), 0.2f)) {
        SayOnPort("Sensor calibration failed.");
        Sayf("The unit on %s took the 33 %% point but not the 75 %% point: its calibration is "
             "now half done. Run 'kv520ctl calibrate --reset' to restore the factory "
             "calibration, or calibrate again.",
             PortLabel().c_str());
        return kExitUnit;
    }
    // The register records a calibration only after both points were accepted.
    RecordChange(kEventCalibrate, IdentifiedUnit());
    printf("Sensor re-calibrated successfully.\n");
    return kExitOk;
}
