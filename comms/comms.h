// Serial link and command frames.
#pragma once

// Serial link. Return codes: see comms.cpp.
int OpenTheComport(int port, int baudRate);
int SendMsgToPort(const char *bytes, int count);
int GetMsg(void);
int GetMsgFromPort(int maxLength);
int GetPort(float timeoutSeconds);
int GetFromPort(int count);
void commMessageBox(const char *title, int code, bool log);
// The unit has no command that stops its upload stream: after a stopped
// upload it goes on sending. Reads and drops what arrives on port until the
// line has been silent for quietSeconds; progress (may be null) hears the
// bytes dropped so far after each read. Returns the bytes dropped, or a
// negative RS-232 code (nothing is shown: the caller says what it means).
long long DrainLine(int port, double quietSeconds, void (*progress)(long long dropped));

// Command frames: 1 "vr" ... 11 "cla". Returns 1 when the whole frame was
// written, 0 otherwise (and for a number outside 1..11).
int SendMsg(int command, float value);
