// The event log: store, status indicators and viewer.
#pragma once

#include "app/kv520.h"

#include <cstdint>
#include <string>

enum { LOG_DONE = 1, LOG_INFO = 2, LOG_WARN = 3, LOG_ERR = 4, LOG_STAT = 5, LOG_CLEAR = 6 };

extern int histfile;
extern uint16_t BLINK_REG;
extern int histSaveOnClose;
extern uint32_t histLineCount;
extern char histSearchText[26];
extern uint32_t histSearchPos;

// Path of one of the log's files ("hist.dat", "hist.tmp"). They lie in the
// directory the program started in: the current directory when the log is
// first touched, kept so that a later change of directory does not move them.
std::string HistFilePath(const char *name);

// Takes the lock that keeps a second instance of this user off the log's
// folder: a file in the user's private run-time folder named after the log
// folder's device and inode, so that it needs no write access to the log's
// folder and no other user can hold it. 1 when taken, 0 when another
// instance holds it, -1 with the reason in *why.
int LockHistoryFolder(std::string *why);

void SendStat(int level, const char *text, int code, int blink);
int InitHistoryViewer(int saveOnClose, int blinkTimer);
void CloseHistory(void);
// Saves the log as CloseHistory does, leaving the log panel as it is (the
// desktop session's save before a logout that may be cancelled).
void SaveHistoryNow(void);
void DisableHistTimer(void);
KV520_CB(StatusCenterTimer);

void ShowHistoryPanel(void);
void AppHideHistory(void);
KV520_CB(HideHistory);
// Panel callback of the log window: closing it is Hide.
KV520_CB(HistPanelCB);
KV520_CB(EraseHistory);
KV520_CB(FindInHistory);
KV520_CB(PrintHistory);
KV520_CB(MsgBoxEvents);

// Prints the finished "hist.tmp" (the run-time's PrintTextFile); tests put a
// function of their own here to see the printout.
extern int (*histPrintTextFile)(const char *fileName, const char *outputFile);
