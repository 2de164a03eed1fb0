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
// Our addition: the kind of file a name stands for, symbolic links followed.
enum { kFileMissing = 0, kFileRegular = 1, kFileOther = 2 };
int FileKind(const char *fileName);
// Our addition: what a name is, links not followed. A link counts as the
// user's own only when the user owns it and it leads to a regular file the
// user owns; any other link is never to be followed.
enum {
    kNameMissing = 0,
    kNameRegular = 1,
    kNameOwnLink = 2,       // the user's link to the user's regular file
    kNameForeignLink = 3,   // a link that another user owns
    kNameLinkToForeign = 4, // a link to a file another user owns
    kNameLinkToOther = 5,   // a link to a folder, device, pipe...
    kNameDanglingLink = 6,  // a link to nothing
    kNameOther = 7,         // a folder, device, pipe... itself
};
int NameKind(const char *fileName);
// Our addition: a file's identity and last change (links followed), so that
// a writer can tell whether someone else wrote the file since it read it.
struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, changedNs = 0;
    bool operator==(const FileStamp &o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               changedNs == o.changedNs;
    }
    bool operator!=(const FileStamp &o) const { return !(*this == o); }
};
FileStamp StampOfFile(const char *fileName);
// Our addition: the text of an errno value in this library's words (the
// texts of GetFmtIOErrorString).
const char *FileErrorText(int systemError);
// Our addition: the user's private run-time folder: $XDG_RUNTIME_DIR when it
// is set, else a folder /tmp/NAME-UID ($TMPDIR instead of /tmp when set),
// made with mode 0700 when missing; NAME is the caller's. Either must be a
// folder, not a link, owned by the user, closed to everyone else. When a
// stranger holds the /tmp name, NAME-UID.1 ... NAME-UID.99 are tried in that
// order, so every instance of one user finds the same folder. "" with the
// reason in *why when no such folder can be had.
std::string UserRuntimeFolder(const char *name, std::string *why);
// Our addition: a folder's device and inode as "DEV-INO" (hexadecimal), links
// followed; "" with the reason in *why.
std::string FolderIdentity(const char *folder, std::string *why);
// Our addition: takes a lock that only this user can hold, until the process
// ends (also when it is killed). The file is created exclusively (mode 0600)
// or, when it exists, opened without following a link and accepted only as a
// regular file the user owns. 1 when taken (also again by this process), 0
// when another process holds it, -1 with the reason in *why.
int LockFileForUser(const char *fileName, std::string *why);
// Our addition: the program's folder among the user's data,
// $XDG_DATA_HOME/<name> (~/.local/share/<name>), name being relative
// ("Maker/Program"); created when missing. "" when it cannot be.
std::string UserDataFolder(const char *name);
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
