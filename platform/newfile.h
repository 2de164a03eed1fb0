// Writing a file that creates or replaces one a user named, the way dpkg does:
// the new content goes to a temporary file with a unique name beside the
// target (created exclusively, never through a link), is synced, gets the
// target's mode (or the usual mode under the umask for a new file) and then
// takes the target's name in one rename; the folder is synced last. Until the
// commit, the old file stays whole and nothing appears under the target name.
//
// Every function returns 0 on success and -1 on failure with the errno value
// in NewFile::error (strerror gives its text).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

enum NewFileCommitHow {
    kNewFileReplace = 0,   // an existing file (or link, which is not followed) is replaced
    kNewFileNoReplace = 1, // fails with EEXIST when the name is taken in any way
};

struct NewFile {
    std::string target;
    std::string temp; // the temporary file's path while it exists
    int fd = -1;
    int error = 0;
    bool targetExisted = false; // a regular file of that name, whose mode is kept
    mode_t mode = 0;            // the mode the file gets at the commit
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// Creates the temporary file beside target, mode 0600 until the commit (so a
// download can be checked before anyone else may read it). An existing
// regular file of the target's name (not a link: lstat) lends its mode, owner
// and group. Nothing is written to the target's name.
int NewFileBegin(NewFile *f, const std::string &target);
// Writes all count bytes to the temporary file (EINTR and short writes handled).
int NewFileWrite(NewFile *f, const void *data, size_t count);
// Syncs the temporary file, gives it its mode (and owner and group where the
// process may set them), renames it to the target and syncs the folder. On
// failure the temporary file is removed and the target left as it was.
int NewFileCommit(NewFile *f, int how = kNewFileReplace);
// Gives up: closes and removes the temporary file. Safe to call twice or
// after a commit.
void NewFileAbort(NewFile *f);
// Keeps what was written under another name (a partial download or upload):
// synced, usual mode, renamed without replacing anything. When that name is
// taken, "name.2" ... "name.99" are tried. *keptAs receives the name used.
int NewFileKeepAs(NewFile *f, const std::string &name, std::string *keptAs);

// For a folder that takes no new file while the file itself may be written:
// writes data over the existing regular file target (opened without following
// a link): truncated, written, synced. Not atomic: on failure *cut tells
// whether the old content was already gone. 0, or -1 with the errno value in
// *error.
int RewriteFileInPlace(const std::string &target, const void *data, size_t count, int *error,
                       bool *cut);

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string &path);
// fsync of a folder, so that a rename in it reaches the disk. 0 or -1 (errno).
int SyncFolder(const std::string &folder);
// The mode a new file gets under the process's umask (0666 & ~umask).
mode_t UsualFileMode(void);
