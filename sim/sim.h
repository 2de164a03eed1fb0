// The simulated KV520 unit: plays a transmitter or a receiver on the master
// side of a pseudo-terminal, in a thread of its own, so that the program
// (or a test) opens the slave device like a real serial port.
//
// Frames are command text + CR. Every frame received is recorded. Replies:
//   vr   %<firmware>;SID:<sid>;DID:<did>;CHN:<chn>;ITX:<itx>;<CR>
//   rd   %_RH:<rh tenths>;T:<temp tenths, F>;<CR>
//   si/di/tx  %ok<CR>     ch  %resetting<CR>
//        and the parameter takes the value (a transmitter stores twice the tx
//        value, so that vr reports the interval as shown); %_err<CR> and no
//        change when acceptAcks is off or the value is no integer
//   pm   the memory bytes (paced at 115200 baud or unthrottled), or %_rec<CR>
//        when recording
//   cm   %_ok<CR>, or %_rec<CR> when recording
//   cl8/cl9/cla  %_ok<CR> when accepted, %_err<CR> otherwise
//   anything else  %_err<CR>
// A reply set with SimSetReply replaces the built-in one for that command
// word, and its effect on the parameters. A frame still without CR after a
// pause of 0.3 s is recorded as received but not answered.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct SimConfig {
    bool receiver = false;
    // Transmitters: "1..." is the 900 MHz band, anything else 868 MHz.
    // Receivers: "KV520R" + band digit at position 6 ('0' = 900 MHz).
    std::string firmware = "1TX-KV520 FW 2.10";
    int sid = 12;
    int did = 5;
    int chn = 187;
    int itx = 60;
    int rhTenths = 523;   // 52.3 %RH
    int tempTenths = 725; // 72.5 F
    std::string memory;   // recorded data streamed by "pm"
    bool paced = true;    // stream "pm" at 115200-baud pace (11520 B/s)
    bool recording = false;
    bool acceptCal = true;
    bool acceptAcks = true; // si/di/tx answer "ok", ch answers "resetting"

    // Faults.
    bool silent = false; // answer nothing at all
    std::string garbage; // bytes sent before every reply
    bool noCR = false;   // replies lose their final CR
    int splitAfter = 0;  // send the first N bytes, pause, then the rest
    double splitPauseSeconds = 0.0;
    long disconnectAfter = -1;      // hang up after sending N bytes (total)
    double replyDelaySeconds = 0.0; // slow unit: wait before each reply
};

// Convenience configurations.
SimConfig SimTransmitter(void);
SimConfig SimReceiver(void);

struct Sim;

// Starts the unit on a new pty. Returns null on failure.
Sim *SimStart(const SimConfig &config);
// openpty(), skipping numbers that a serial lock file claims: a lock left by
// an ended program of another user would make such a port look busy.
int OpenFreePty(int *master, int *slave);
// Stops the thread, closes the pty and frees the object.
void SimStop(Sim *sim);
// Slave device path ("/dev/pts/7").
std::string SimDevice(const Sim *sim);
// Replaces the configuration (takes effect for the next frame).
void SimConfigure(Sim *sim, const SimConfig &config);
SimConfig SimGetConfig(const Sim *sim);
// Raw reply for a command word ("vr", "rd", ...), sent as given instead of
// the built-in reply. An empty string removes the override.
void SimSetReply(Sim *sim, const std::string &word, const std::string &bytes);
// Frames received so far (without the CR; a frame that ended without CR
// before a pause is recorded as received).
std::vector<std::string> SimFrames(const Sim *sim);
// All bytes received so far, exactly.
std::string SimReceived(const Sim *sim);
void SimClearFrames(Sim *sim);
// Hangs up now: closes the master side so the device reports an error.
void SimDisconnect(Sim *sim);
// True once the unit has hung up (SimDisconnect or disconnectAfter).
bool SimHungUp(const Sim *sim);
// Total bytes sent so far.
long SimBytesSent(const Sim *sim);

// Recorded data of the given size: printable CSV-like lines (number, date
// and time, temperature, RH) ending in CR LF, the last one cut at the size.
std::string SimMakeMemory(long bytes);
