// Files and text search of the run-time layer.
//
// File handles are > 0; every function returns a negative value on failure
// and records an error number for GetFmtIOError (texts from
// GetFmtIOErrorString). Text and binary mode are the same on Linux.
#pragma once

#include <cstddef>
#include <string>

enum { VAL_READ_ONLY = 0, VAL_WRITE_ONLY = 1, VAL_READ_WRITE = 2 };
enum { VAL_TRUNCATE = 0, VAL_APPEND = 1, VAL_OPEN_AS_IS = 2 };
enum { VAL_BINARY = 0, VAL_ASCII = 1 };

// Error numbers of this library (GetFmtIOError).
enum {
    kFmtIONoError = 0,
    kFmtIOTooManyFiles = -1,
    kFmtIOGeneralIOError = -2,
    kFmtIOFileNotFound = -3,
    kFmtIOPermissionDenied = -4,
    kFmtIODiskFull = -5,
    kFmtIOIsDirectory = -6,
    kFmtIOBadHandle = -7,
    kFmtIOPathTooLong = -8,
    kFmtIOReadOnlyFS = -9,
    kFmtIONoDevice = -10,
};

// Creates a missing file for write and read/write modes.
int CVI_OpenFile(const char *fileName, int readWriteMode, int action, int fileType);
int CVI_CloseFile(int handle);
int CVI_ReadFile(int handle, char *buffer, int count);
// Returns count, or -1 (with the error recorded) when not all was written.
int CVI_WriteFile(int handle, const char *buffer, int count);
// Reads one line without its line end; at most maxChars characters are
// stored (the rest of a longer line is skipped) followed by a NUL, so the
// buffer must hold maxChars + 1 bytes. Returns the number of characters
// stored, -2 at the end of the file, -1 on error.
int ReadLine(int handle, char *buffer, int maxChars);
// Writes count bytes (-1: up to the NUL) and a line end. Returns the number
// of bytes written without the line end, or -1.
int WriteLine(int handle, const char *buffer, int count);
int CVI_DeleteFile(const char *fileName);
// Our addition: tempName takes target's place in one step, its data flushed
// to the disk first, so that a reader or a crash finds the old file or the
// new one, never a part of it. 0, or -1 with the error recorded.
int ReplaceFile(const char *tempName, const char *target);
// Our addition: the kind of file a name stands for, symbolic links followed.
enum { kFileMissing = 0, kFileRegular = 1, kFileOther = 2 };
int FileKind(const char *fileName);
// Our addition: takes a lock on the file (created when missing) that holds
// until the process ends, also when it is killed. 1 when taken, 0 when
// another process holds it, -1 (error recorded) when the file cannot be made.
int LockFileForProcess(const char *fileName);
// Our addition: the per-user data folder $XDG_DATA_HOME/Torva/KV520
// (~/.local/share/Torva/KV520), created when missing; "" when it cannot be.
std::string UserDataFolder(void);
// No hidden attribute exists here; see formatio.cpp.
int SetFileAttrs(const char *fileName, int readOnly, int system, int hidden, int archive);
int GetFmtIOError(void);
// Our addition: this library's error number for a system errno value, for
// file work done outside it (platform/newfile.h) and reported in its words.
int FmtIOErrorFromErrno(int err);
const char *GetFmtIOErrorString(int errorNumber);

// Position of the first (fromRight 0) or last match of pattern in
// buffer[start, start+length), or -1. length -1 means up to the first NUL.
// Never reads outside that range.
int FindPattern(const char *buffer, int start, int length, const char *pattern, int caseSensitive,
                int fromRight);
