/*
 * Plays a serial unit on a pseudo-terminal for a program under test. SimStart opens a pty, sets
 * the line to raw mode and starts a thread in Run. The thread reads the program's bytes, cuts them
 * into frames at each CR and answers each frame with a built-in or overridden reply. Send then
 * delivers the reply with the configured faults: pacing, a split pause, a delay, a garbage prefix,
 * a missing CR, or a hang-up after a byte count. The caller and the thread share the config,
 * overrides, frames, received bytes and hang-up flag under mu. Stop and hang-up requests travel as
 * atomics plus a byte on the wake pipe that breaks the thread out of poll. SimStop joins the
 * thread and frees the Sim.
 */
#include "sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBytesPerSecond = 11520.0; // 115200 baud, 10 bits a byte
constexpr size_t kPacedChunk = 32;          // bytes per write when paced
constexpr size_t kFastChunk = 4096;         // bytes per write when unthrottled
// A frame still without its CR after this much silence is recorded as is.
constexpr auto kPartialFramePause = std::chrono::milliseconds(300);
// Before hanging up after the last byte, the program gets this long to
// take in what was sent.
constexpr auto kHangUpGrace = std::chrono::milliseconds(50);
// DrainThenHangUp hangs up after this long even if the program has left bytes unread.
constexpr auto kHangUpDrainCap = std::chrono::seconds(2);

// Adds a fractional number of seconds to the steady clock, converted to its own ticks.
Clock::time_point After(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

struct Sim {
    int master = -1;
    int slaveHold = -1; // keeps the slave open so the master never sees a hang-up
    // The thread polls read end [0] and Wake writes to [1]. pipe2 makes both non-blocking, so
    // neither a full nor an empty pipe can block.
    int wake[2] = {-1, -1};
    std::string device;
    std::thread thread;

    // Guards config, overrides, frames, received and hungUp. cv wakes SimDisconnect once hungUp is
    // set.
    mutable std::mutex mu;
    std::condition_variable cv;
    SimConfig config;
    std::map<std::string, std::string> overrides;
    std::vector<std::string> frames;
    std::string received;
    bool hungUp = false;

    std::atomic<bool> stopReq{false};
    std::atomic<bool> hangUpReq{false};
    // Counts every byte WriteAll has written over the unit's life, not per reply; disconnectAfter
    // is compared against it.
    std::atomic<long> sent{0};

    // Thread-only state.
    std::string partial;
    // Together with partial, this decides when an unterminated frame has waited
    // kPartialFramePause.
    Clock::time_point lastByte;

    bool Interrupted() const { return stopReq || hangUpReq; }
    void Wake() {
        char c = 1;
        // EAGAIN means the pipe is full, and the bytes already queued will wake poll anyway.
        if (write(wake[1], &c, 1) < 0 && errno != EAGAIN)
            std::perror("kv520-sim: wake");
    }
    void DrainWake() {
        char tmp[64];
        // Reads until the non-blocking pipe is empty, so the next poll does not return at once on
        // stale wake bytes.
        while (read(wake[0], tmp, sizeof tmp) > 0) {
        }
    }
    // Sleeps until t; false when woken to stop or hang up.
    bool WaitUntil(Clock::time_point t) {
        // Interruption is checked again after every poll return. Each poll lasts at most 1 s, and
        // the extra millisecond covers truncation so poll does not end just before t and loop at
        // zero timeout.
        while (!Interrupted()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
            if (left.count() <= 0) {
                if (Clock::now() >= t)
                    return true;
                left = std::chrono::milliseconds(0);
            }
            struct pollfd pfd = {wake[0], POLLIN, 0};
            int ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
            if (poll(&pfd, 1, ms) > 0)
                DrainWake();
        }
        return false;
    }

    // Runs on the thread only. Closing the master and the held slave makes the program's open
    // device see the hang-up. hungUp is then set under mu to release SimDisconnect.
    void HangUp() {
        if (master >= 0)
            close(master);
        if (slaveHold >= 0)
            close(slaveHold);
        master = slaveHold = -1;
        std::lock_guard<std::mutex> lock(mu);
        hungUp = true;
        cv.notify_all();
    }

    // Lets the program read what was sent (or gives up after a while), then
    // hangs up.
    void DrainThenHangUp() {
        // The cap is fixed before the grace wait, so the 50 ms counts inside the 2 s. FIONREAD on
        // the held slave reports bytes the program has not yet read, and the loop checks every 5
        // ms until that count is zero or the ioctl fails.
        auto cap = Clock::now() + kHangUpDrainCap;
        WaitUntil(Clock::now() + kHangUpGrace);
        while (!stopReq && !hangUpReq && Clock::now() < cap) {
            int pending = 0;
            if (ioctl(slaveHold, FIONREAD, &pending) != 0 || pending == 0)
                break;
            WaitUntil(Clock::now() + std::chrono::milliseconds(5));
        }
        HangUp();
    }

    // Writes all of n bytes to the master; false when interrupted or failed.
    bool WriteAll(const char *p, size_t n) {
        while (n > 0) {
            if (Interrupted())
                return false;
            // The master is non-blocking, so a write can be partial or fail with EAGAIN. The
            // thread then waits up to 1 s for room or a wake byte and loops back to the
            // interruption check.
            ssize_t w = write(master, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                sent += w;
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            struct pollfd pfd[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
            if (poll(pfd, 2, 1000) > 0 && (pfd[1].revents & POLLIN))
                DrainWake();
        }
        return true;
    }

    // Sends a reply with the configured faults; false when the unit hung up
    // or was stopped meanwhile.
    bool Send(const std::string &bytes, const SimConfig &cfg) {
        // Splitting limits chunks so one ends exactly at splitAfter, then pauses and restarts
        // pacing from that point. With splitAfter 10 and a 50-byte reply, 10 bytes go out, then
        // the pause, then 40 bytes paced from a new paceStart with paceBase 10.
        size_t done = 0;
        size_t paceBase = 0;
        auto paceStart = Clock::now();
        bool splitDone = cfg.splitAfter <= 0;
        while (done < bytes.size()) {
            if (Interrupted())
                return false;
            size_t want = std::min(bytes.size() - done, cfg.paced ? kPacedChunk : kFastChunk);
            if (!splitDone)
                want = std::min(want, static_cast<size_t>(cfg.splitAfter) - done);
            // The limit covers all replies. With disconnectAfter 100, sent at 90 and a 30-byte
            // reply, 10 bytes are written, and the next round finds nothing left and hangs up.
            if (cfg.disconnectAfter >= 0) {
                long left = cfg.disconnectAfter - sent;
                if (left <= 0) {
                    DrainThenHangUp();
                    return false;
                }
                want = std::min(want, static_cast<size_t>(left));
            }
            // Waits until the end of this chunk is due, (done + want - paceBase) / 11520 s after
            // paceStart, so each chunk leaves no earlier than the line speed allows.
            if (cfg.paced &&
                !WaitUntil(paceStart + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>((done + want - paceBase) /
                                                                         kBytesPerSecond))))
                return false;
            if (!WriteAll(bytes.data() + done, want))
                return false;
            done += want;
            if (!splitDone && done >= static_cast<size_t>(cfg.splitAfter)) {
                splitDone = true;
                if (!WaitUntil(After(cfg.splitPauseSeconds)))
                    return false;
                paceStart = Clock::now();
                paceBase = done;
            }
        }
        // A reply that lands exactly on the limit also ends in a hang-up.
        if (cfg.disconnectAfter >= 0 && sent >= cfg.disconnectAfter) {
            DrainThenHangUp();
            return false;
        }
        return true;
    }

    // Holds mu because some commands change config: cm clears the memory, and si, di, ch and tx
    // store new values.
    std::string BuiltInReply(const std::string &frame, const std::string &word) {
        std::lock_guard<std::mutex> lock(mu);
        SimConfig &c = config;
        const std::string err = "%_err\r";
        if (word == "vr")
            return "%" + c.firmware + ";SID:" + std::to_string(c.sid) +
                   ";DID:" + std::to_string(c.did) + ";CHN:" + std::to_string(c.chn) +
                   ";ITX:" + std::to_string(c.itx) + ";\r";
        if (word == "rd")
            return "%_RH:" + std::to_string(c.rhTenths) + ";T:" + std::to_string(c.tempTenths) +
                   ";\r";
        // The memory goes out as stored, with no CR added. While recording, both pm and cm answer
        // "%_rec".
        if (word == "pm")
            return c.recording ? "%_rec\r" : c.memory;
        if (word == "cm") {
            if (c.recording)
                return "%_rec\r";
            c.memory.clear();
            return "%_ok\r";
        }
        if (word == "cl8" || word == "cl9" || word == "cla")
            return c.acceptCal ? "%_ok\r" : err;
        if (word == "si" || word == "di" || word == "ch" || word == "tx") {
            // The rest of the frame must be one decimal number that fits in 32 bits. "si42" sets
            // 42, while "si", "si4x" and out-of-range values get the error reply. strtol still
            // accepts leading spaces and a sign.
            const char *arg = frame.c_str() + 2;
            char *end = nullptr;
            errno = 0;
            long v = std::strtol(arg, &end, 10);
            if (!c.acceptAcks || end == arg || *end != '\0' || errno == ERANGE || v < INT32_MIN ||
                v > INT32_MAX)
                return err;
            int value = static_cast<int>(v);
            if (word == "si")
                c.sid = value;
            else if (word == "di")
                c.did = value;
            else if (word == "tx")
                // A transmitter counts the interval in units of two.
                c.itx = c.receiver ? value : value * 2;
            else {
                // A channel change answers "%resetting" where the other settings answer "%ok".
                c.chn = value;
                return "%resetting\r";
            }
            return "%ok\r";
        }
        return err;
    }

    void Answer(const std::string &frame) {
        // cl8, cl9 and cla are told apart by three characters and every other command by two. A
        // shorter frame yields just what it holds, and an empty frame yields "".
        std::string word = frame.compare(0, 2, "cl") == 0 ? frame.substr(0, 3) : frame.substr(0, 2);
        SimConfig cfg;
        std::string reply;
        bool overridden = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The config and the override are read under one lock, so one answer works from one
            // snapshot. A later SimConfigure affects only later frames.
            cfg = config;
            auto it = overrides.find(word);
            if (it != overrides.end()) {
                reply = it->second;
                overridden = true;
            }
        }
        // A bare CR makes an empty frame, which is recorded but not answered.
        if (cfg.silent || frame.empty())
            return;
        if (!overridden)
            reply = BuiltInReply(frame, word);
        if (reply.empty())
            return;
        // A pm memory dump is not a CR-terminated reply, so noCR never trims its last byte.
        // Overrides and "%_rec" still count as framed.
        bool framed = !(word == "pm" && !overridden && !cfg.recording);
        if (cfg.noCR && framed && reply.back() == '\r')
            reply.pop_back();
        // The garbage is part of what Send writes, so it counts toward the split point and the
        // disconnect limit.
        reply = cfg.garbage + reply;
        if (cfg.replyDelaySeconds > 0 && !WaitUntil(After(cfg.replyDelaySeconds)))
            return;
        // The result is not needed here; after a hang-up, Run sees master below zero.
        Send(reply, cfg);
    }

    void Received(const char *p, size_t n) {
        {
            std::lock_guard<std::mutex> lock(mu);
            // All bytes are recorded, CRs included, before framing.
            received.append(p, n);
        }
        lastByte = Clock::now();
        // Each frame is answered before the next byte is looked at, so reading waits while a reply
        // is sent. After an interruption the rest of the buffer stays in received but is not
        // framed.
        for (size_t i = 0; i < n && !Interrupted(); ++i) {
            if (p[i] != '\r') {
                partial += p[i];
                continue;
            }
            std::string frame;
            frame.swap(partial);
            {
                std::lock_guard<std::mutex> lock(mu);
                frames.push_back(frame);
            }
            Answer(frame);
        }
    }

    void Run() {
        char buf[1024];
        while (!stopReq) {
            // The hang-up request is carried out on the thread so that only the thread closes the
            // descriptors.
            if (hangUpReq && master >= 0)
                HangUp();
            if (master < 0) {
                // Hung up: nothing left to serve until stopped.
                struct pollfd pfd = {wake[0], POLLIN, 0};
                if (poll(&pfd, 1, -1) > 0)
                    DrainWake();
                continue;
            }
            // poll waits indefinitely unless a partial frame is pending. It then waits only until
            // that frame's 300 ms silence runs out.
            int ms = -1;
            if (!partial.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    lastByte + kPartialFramePause - Clock::now());
                ms = static_cast<int>(std::max<long long>(left.count(), 0));
            }
            struct pollfd pfd[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
            int r = poll(pfd, 2, ms);
            if (r < 0 && errno != EINTR)
                break;
            if (pfd[0].revents & POLLIN)
                DrainWake();
            // POLLHUP and POLLERR also lead to a read, so a failing descriptor reaches the error
            // branch below.
            if ((pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0)
                    Received(buf, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The slave is held open, so this should not happen;
                    // do not spin on a dead descriptor.
                    WaitUntil(After(0.05));
                }
            }
            // An unterminated frame is recorded once its pause expires, but it is never answered.
            if (!partial.empty() && Clock::now() >= lastByte + kPartialFramePause) {
                std::lock_guard<std::mutex> lock(mu);
                frames.push_back(partial);
                partial.clear();
            }
        }
    }
};

// The default SimConfig is the transmitter preset.
SimConfig SimTransmitter(void) {
    return SimConfig();
}

// Starts from the defaults and changes the receiver flag, firmware text, IDs and interval.
SimConfig SimReceiver(void) {
    SimConfig c;
    c.receiver = true;
    c.firmware = "KV520R0 FW 1.40";
    c.sid = 0;
    c.did = 0;
    c.itx = 60;
    return c;
}

// Builds numbered rows of readings, one minute apart, with the day cycling through 28 days. i = 0
// gives row 000001 at day 01 00:00 with 68.0 and 40.0. Temperature cycles from 68.0 to 76.9 and
// humidity from 40.0 to 59.9. The result is cut to exactly the requested bytes, so the last row
// may be partial.
std::string SimMakeMemory(long bytes) {
    std::string out;
    if (bytes <= 0)
        return out;
    out.reserve(static_cast<size_t>(bytes) + 64);
    char line[96];
    for (long i = 0; static_cast<long>(out.size()) < bytes; ++i) {
        long minutes = i;
        int day = 1 + static_cast<int>(minutes / 1440 % 28);
        int hour = static_cast<int>(minutes / 60 % 24);
        int minute = static_cast<int>(minutes % 60);
        double temp = 68.0 + (i * 7 % 90) / 10.0;
        double rh = 40.0 + (i * 13 % 200) / 10.0;
        std::snprintf(line, sizeof line, "%06ld,2024-03-%02d %02d:%02d,%.1f,%.1f\r\n", i + 1, day,
                      hour, minute, temp, rh);
        out += line;
    }
    out.resize(static_cast<size_t>(bytes));
    return out;
}

// True when a serial-port lock file names this pty. Pty numbers are reused as
// soon as a pty is closed, while a program that still has the old device
// open keeps its lock; a new unit on that number would look busy.
static bool PtyLocked(const char *device) {
    const char *base = strrchr(device, '/');
    // Only /dev/pts/N names are checked; they map to LCK..pts_N in any of three lock folders.
    if (!base || strncmp(device, "/dev/pts/", 9) != 0)
        return false;
    std::string lockName = std::string("LCK..pts_") + (base + 1);
    for (const char *dir : {"/var/lock/", "/run/lock/", "/tmp/"})
        if (access((dir + lockName).c_str(), F_OK) == 0)
            return true;
    return false;
}

// Opens a pty whose number no lock file claims. After a few tries it takes
// the last one opened: a lock that may be stale is better than no unit.
int OpenFreePty(int *master, int *slave) {
    std::vector<int> aside;
    int rc = -1;
    // Up to 64 tries. Each locked pair stays open in aside, so openpty cannot hand back the same
    // number, and all of them are closed at the end. The pair open when the loop ends is returned,
    // even if its number is locked.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (attempt > 0) {
            aside.push_back(*master);
            aside.push_back(*slave);
        }
        rc = openpty(master, slave, nullptr, nullptr, nullptr);
        if (rc != 0)
            break;
        char *name = ttyname(*slave);
        if (!name || !PtyLocked(name))
            break;
    }
    for (int fd : aside)
        close(fd);
    return rc;
}

Sim *SimStart(const SimConfig &config) {
    int master = -1, slave = -1;
    if (OpenFreePty(&master, &slave) != 0)
        return nullptr;
    struct termios t;
    char *name = ttyname(slave);
    if (!name || tcgetattr(slave, &t) != 0) {
        close(master);
        close(slave);
        return nullptr;
    }
    // The program sees a raw 8-bit line set to 115200. Send handles the actual pacing.
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
    // Run and WriteAll rely on a non-blocking master. Close-on-exec keeps child processes from
    // holding the pty open.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);

    Sim *sim = new Sim;
    if (pipe2(sim->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(master);
        close(slave);
        delete sim;
        return nullptr;
    }
    sim->master = master;
    // The slave is only held open here; the program under test opens the device by its name.
    sim->slaveHold = slave;
    sim->device = name;
    sim->config = config;
    // The thread starts only after every field it reads has been set.
    sim->thread = std::thread([sim] { sim->Run(); });
    return sim;
}

void SimStop(Sim *sim) {
    if (!sim)
        return;
    sim->stopReq = true;
    sim->Wake();
    // Once joined, the thread no longer touches the descriptors, so closing them here cannot race.
    // After a hang-up both are already -1.
    sim->thread.join();
    if (sim->master >= 0)
        close(sim->master);
    if (sim->slaveHold >= 0)
        close(sim->slaveHold);
    close(sim->wake[0]);
    close(sim->wake[1]);
    delete sim;
}

std::string SimDevice(const Sim *sim) {
    return sim->device;
}

void SimConfigure(Sim *sim, const SimConfig &config) {
    std::lock_guard<std::mutex> lock(sim->mu);
    sim->config = config;
}

SimConfig SimGetConfig(const Sim *sim) {
    std::lock_guard<std::mutex> lock(sim->mu);
    return sim->config;
}

// Keys are words as Answer derives them, such as "pm" or "cl8". An empty byte string removes the
// override instead of storing an empty reply.
void SimSetReply(Sim *sim, const std::string &word, const std::string &bytes) {
    std::lock_guard<std::mutex> lock(sim->mu);
    if (bytes.empty())
        sim->overrides.erase(word);
    else
        sim->overrides[word] = bytes;
}

std::vector<std::string> SimFrames(const Sim *sim) {
    std::lock_guard<std::mutex> lock(sim->mu);
    return sim->frames;
}

std::string SimReceived(const Sim *sim) {
    std::lock_guard<std::mutex> lock(sim->mu);
    return sim->received;
}

void SimClearFrames(Sim *sim) {
    std::lock_guard<std::mutex> lock(sim->mu);
    sim->frames.clear();
    sim->received.clear();
}

// Blocks until the thread has closed the pty; if it has already hung up, the wait ends at once.
void SimDisconnect(Sim *sim) {
    sim->hangUpReq = true;
    sim->Wake();
    std::unique_lock<std::mutex> lock(sim->mu);
    sim->cv.wait(lock, [sim] { return sim->hungUp; });
}

bool SimHungUp(const Sim *sim) {
    std::lock_guard<std::mutex> lock(sim->mu);
    return sim->hungUp;
}

long SimBytesSent(const Sim *sim) {
    // Read atomically, without taking mu.
    return sim->sent;
}
