// upload: the receiver's recorded data, exactly the bytes the unit sends.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"
#include "platform/newfile.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The output: stdout for "-", else a new file beside the target's name that
// takes the name only when the upload is complete. A refused upload leaves
// nothing behind; a cut one keeps what arrived as NAME.partial.
struct Output {
    std::string path; // "-" for stdout
    bool force = false;
    NewFile file;
    long long bytes = 0;
    std::string keptAs; // where the bytes of a cut upload are
};

bool ToStdout(const Output &o) {
    return o.path == "-";
}

// The checks that can fail without the unit, before any frame is sent: the
// name, its type, its folder. 0, or kExitFile after a message.
int PrepareOutput(Output &o) {
    if (ToStdout(o))
        return 0;
    struct stat st;
    if (lstat(o.path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            Sayf("%s is a link; it is not followed. Upload refused.", o.path.c_str());
            return kExitFile;
        }
        if (!S_ISREG(st.st_mode)) {
            Sayf("%s is not a regular file. Upload refused.", o.path.c_str());
            return kExitFile;
        }
        if (!o.force) {
            Sayf("%s exists; give --force to replace it.", o.path.c_str());
            return kExitFile;
        }
    } else if (errno != ENOENT) {
        Sayf("%s: %s. Upload refused.", o.path.c_str(), strerror(errno));
        return kExitFile;
    }
    if (NewFileBegin(&o.file, o.path) != 0) {
        Sayf("%s: %s. Upload refused.", o.path.c_str(), strerror(o.file.error));
        return kExitFile;
    }
    return 0;
}

bool WriteAll(Output &o, const char *data, int count) {
    if (ToStdout(o)) {
        if (!PrintOut(std::string(data, static_cast<size_t>(count)))) {
            if (!OutputClosed())
                Say("Could not write to stdout. Upload aborted.");
            return false;
        }
    } else if (NewFileWrite(&o.file, data, static_cast<size_t>(count)) != 0) {
        Sayf("Could not write the file %s: %s. Upload aborted.", o.path.c_str(),
             strerror(o.file.error));
        return false;
    }
    o.bytes += count;
    return true;
}

// The whole upload takes the file's name. False after a message.
bool CommitOutput(Output &o) {
    if (ToStdout(o))
        return true;
    if (NewFileCommit(&o.file, o.force ? kNewFileReplace : kNewFileNoReplace) != 0) {
        Sayf("%s: %s. The upload could not be saved.", o.path.c_str(), strerror(o.file.error));
        return false;
    }
    return true;
}

// What arrived of a cut upload, beside the old file; nothing when nothing
// arrived.
void KeepPartial(Output &o) {
    if (ToStdout(o))
        return;
    if (o.bytes == 0) {
        NewFileAbort(&o.file);
        return;
    }
    if (NewFileKeepAs(&o.file, o.path + ".partial", &o.keptAs) != 0) {
        Sayf("%s.partial: %s. The bytes received are lost.", o.path.c_str(),
             strerror(o.file.error));
        o.keptAs.clear();
    }
}

// The progress line on a terminal: bytes, rate and time so far.
struct Progress {
    bool shown = isatty(2);
    Clock::time_point start = Clock::now();
    Clock::time_point last = start - std::chrono::seconds(1);

    void Update(long long bytes, bool final) {
        if (!shown)
            return;
        auto now = Clock::now();
        if (!final && now - last < std::chrono::milliseconds(200))
            return;
        last = now;
        double seconds = std::chrono::duration<double>(now - start).count();
        double rate = seconds > 0 ? bytes / seconds / 1024.0 : 0.0;
        fprintf(stderr, "\r%lld bytes  %.1f KiB/s  %.1f s  ", bytes, rate, seconds);
        if (final)
            fputc('\n', stderr);
        fflush(stderr);
    }
};

enum End { kComplete, kRecording, kLinkError, kFileError, kStopped };

const char *EndName(End end) {
    switch (end) {
    case kComplete:
        return "complete";
    case kRecording:
        return "recording";
    case kLinkError:
        return "link_lost";
    case kFileError:
        return "file_error";
    case kStopped:
        return "interrupted";
    }
    return "";
}

End ReadStream(Output &o, Progress &p) {
    for (bool first = true;; first = false) {
        int got = ReadUploadBlock();
        // Only the unit's first reply can be its refusal; later blocks are
        // recorded data, whatever characters they begin with.
        if (first && ReplyHasTag("_rec"))
            return kRecording;
        if (got > 0 && !WriteAll(o, MsgRx, got))
            return kFileError;
        p.Update(o.bytes, false);
        if (Interrupted())
            return kStopped;
        if (got < 0)
            return kLinkError;
        if (got < kMsgRxSize)
            return kComplete; // the block ended in silence
    }
}

void PrintSummary(const Output &o, End end, bool committed) {
    std::string json =
        "{\"file\": " + JsonString(o.path) + ", \"bytes\": " + std::to_string(o.bytes) +
        ", \"result\": \"" + EndName(end) + "\", \"saved\": " + (committed ? "true" : "false") +
        ", \"partial\": " + (o.keptAs.empty() ? std::string("null") : JsonString(o.keptAs)) + "}\n";
    if (ToStdout(o)) {
        fputs(json.c_str(), stderr);
        fflush(stderr);
    } else {
        PrintOut(json);
    }
}

} // namespace

int CmdUpload(Args &a) {
    Output o;
    bool json = false;
    for (; a.More(); ++a.next) {
        const std::string &w = a.words[a.next];
        if (w == "--force")
            o.force = true;
        else if (w == "--json")
            json = true;
        else if (w.size() > 1 && w[0] == '-')
            return UsageError("upload", "Unknown option \"" + w + "\".");
        else if (!o.path.empty())
            return UsageError("upload", "Give one file to upload into.");
        else
            o.path = w;
    }
    if (o.path.empty())
        return UsageError("upload", "Give the file to upload into, or - for stdout.");
    int r = PrepareOutput(o);
    if (r != 0)
        return r;
    r = ConnectUnit();
    if (r == 0 && !comMgr.isReceiver) {
        Sayf("The unit on %s is a transmitter: upload needs a receiver.", PortLabel().c_str());
        r = kExitUnit;
    }
    if (r != 0) {
        NewFileAbort(&o.file);
        return r;
    }
    Progress progress;
    progress.shown = progress.shown && !QuietNotes();
    End end = kLinkError;
    if (SendMsg(3, 0.0f))
        end = ReadStream(o, progress);
    progress.Update(o.bytes, true);
    bool committed = false;
    if (end == kComplete)
        committed = CommitOutput(o);
    else if (end == kRecording)
        NewFileAbort(&o.file);
    else
        KeepPartial(o);
    // The unit goes on sending after a stop; its stream must end before the
    // port is left. A closed stdout is drained by main.
    if ((end == kStopped || end == kFileError) && !OutputClosed())
        DrainUnit(false);
    if (json && !OutputClosed())
        PrintSummary(o, end, committed);
    std::string where = ToStdout(o) ? "stdout" : o.keptAs;
    switch (end) {
    case kComplete:
        if (!committed)
            return kExitFile;
        RecordUpload(o.bytes, o.path);
        if (o.bytes == 0)
            Note("The unit holds no recorded data: nothing was uploaded.");
        return kExitOk;
    case kRecording:
        SayOnPort("Recorded data can not be uploaded while the unit is recording!");
        return kExitUnit;
    case kFileError:
        if (!where.empty() && o.bytes > 0 && !OutputClosed())
            Sayf("The %lld bytes received before that are in %s.", o.bytes, where.c_str());
        return kExitFile;
    case kStopped:
    case kLinkError:
        SayOnPort(end == kStopped ? "Upload stopped." : "Upload ended!");
        if (o.bytes > 0 && !where.empty())
            Sayf("The %lld bytes received before that are in %s%s.", o.bytes, where.c_str(),
                 ToStdout(o) || !o.force ? "" : "; the old file is as it was");
        return kExitUnit;
    }
    return kExitUnit;
}
