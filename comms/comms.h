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

// Command frames: 1 "vr" ... 11 "cla". Returns 1 when the whole frame was
// written, 0 otherwise (and for a number outside 1..11).
int SendMsg(int command, float value);
