// upload: the receiver's recorded data, exactly the bytes the unit sends.
#include "cli/kv520ctl.h"

#include "app/unitreply.h"
#include "comms/comms.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The output: stdout for "-", else the file, created when the first bytes
// (or the end of an empty stream) arrive, so that a refused upload leaves
// nothing behind.
struct Output {
    std::string path; // "-" for stdout
    int fd = -1;
    long long bytes = 0;
};

bool OpenOutput(Output &o) {
    if (o.fd >= 0)
        return true;
    if (o.path == "-") {
        o.fd = 1;
        return true;
    }
    o.fd = open(o.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (o.fd < 0) {
        Sayf("%s: %s. Upload aborted.", o.path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool WriteAll(Output &o, const char *data, int count) {
    if (!OpenOutput(o))
        return false;
    while (count > 0) {
        ssize_t n = write(o.fd, data, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Sayf("Could not write the file: %s. Upload aborted.", strerror(errno));
            return false;
        }
        data += n;
        count -= static_cast<int>(n);
        o.bytes += n;
    }
    return true;
}

bool CloseOutput(Output &o) {
    if (o.fd < 0 || o.fd == 1)
        return true;
    bool ok = fsync(o.fd) == 0 || errno == EINVAL;
    ok = close(o.fd) == 0 && ok;
    o.fd = -1;
    if (!ok)
        Sayf("Could not write the file: %s. Upload aborted.", strerror(errno));
    return ok;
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

End ReadStream(Output &o, Progress &p) {
    for (;;) {
        int got = ReadUploadBlock();
        if (ReplyHasTag("_rec"))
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

} // namespace

int CmdUpload(Args &a) {
    Output o;
    bool force = false;
    for (; a.More(); ++a.next) {
        const std::string &w = a.words[a.next];
        if (w == "--force")
            force = true;
        else if (w.size() > 1 && w[0] == '-')
            return UsageError("upload", "Unknown option \"" + w + "\".");
        else if (!o.path.empty())
            return UsageError("upload", "Give one file to upload into.");
        else
            o.path = w;
    }
    if (o.path.empty())
        return UsageError("upload", "Give the file to upload into, or - for stdout.");
    struct stat st;
    if (o.path != "-" && stat(o.path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            Sayf("%s is a folder. Upload aborted.", o.path.c_str());
            return kExitFile;
        }
        if (!force) {
            Sayf("%s exists; give --force to replace it.", o.path.c_str());
            return kExitFile;
        }
    }
    int r = ConnectUnit();
    if (r != 0)
        return r;
    if (!comMgr.isReceiver) {
        Sayf("The unit on %s is a transmitter: upload needs a receiver.", PortLabel().c_str());
        return kExitUnit;
    }
    Progress progress;
    End end = kLinkError;
    if (SendMsg(3, 0.0f))
        end = ReadStream(o, progress);
    if (end == kComplete && !OpenOutput(o))
        end = kFileError; // an empty upload still makes its file
    progress.Update(o.bytes, true);
    bool closed = CloseOutput(o);
    std::string where = o.path == "-" ? "stdout" : o.path;
    switch (end) {
    case kComplete:
        if (closed)
            RecordUpload(o.bytes, o.path, "");
        return closed ? kExitOk : kExitFile;
    case kRecording:
        Say("Recorded data can not be uploaded while the unit is recording!");
        return kExitUnit;
    case kFileError:
        return kExitFile;
    case kStopped:
    case kLinkError:
        Say(end == kStopped ? "Upload stopped." : "Upload ended!");
        if (o.bytes > 0)
            Sayf("The %lld bytes received before that are in %s.", o.bytes, where.c_str());
        return closed ? kExitUnit : kExitFile;
    }
    return kExitUnit;
}
