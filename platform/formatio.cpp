// Files over POSIX descriptors. Writes go straight to the descriptor so that a
// full disk or a removed medium is reported by the write that hit it, not
// later by a close nobody checks. Reads are buffered per handle for ReadLine.
#include "formatio.h"
#include "platform/testapi.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One slot per handle. An fd of -1 marks a free slot that CVI_OpenFile hands out again. readBuf
// and readPos hold bytes that ReadLine read ahead; CVI_ReadFile drains them before reading the
// descriptor, so mixed reads still see the file in order.
struct OpenFile {
    int fd = -1;
    std::vector<char> readBuf; // bytes read ahead for ReadLine
    size_t readPos = 0;
};

// Slots are reset, never erased, so a handle keeps its index; handle 0 and negatives never name a
// file, and a closed handle's number goes to the next open.
std::vector<OpenFile> files; // handle n is files[n - 1]
// Written only on failure (through Fail or Lookup); a successful call leaves the previous error in
// place.
int lastError = kFmtIONoError;
int closeFailure = 0; // errno the next close reports (tests)

// Any errno not listed falls to kFmtIOGeneralIOError; quota and file-size limits count as a full
// disk.
int ErrnoToFmtIO(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kFmtIOFileNotFound;
    case EACCES:
    case EPERM:
        return kFmtIOPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return kFmtIODiskFull;
    case EISDIR:
        return kFmtIOIsDirectory;
    case EMFILE:
    case ENFILE:
        return kFmtIOTooManyFiles;
    case ENAMETOOLONG:
        return kFmtIOPathTooLong;
    case EROFS:
        return kFmtIOReadOnlyFS;
    case ENXIO:
    case ENODEV:
        return kFmtIONoDevice;
    case EBADF:
        return kFmtIOBadHandle;
    default:
        return kFmtIOGeneralIOError;
    }
}

// Returns -1 so that callers can write "return Fail(errno)"; errno must be read before anything
// else can change it.
int Fail(int err) {
    lastError = ErrnoToFmtIO(err);
    return -1;
}

// After CVI_CloseFile(3), handle 3 gives kFmtIOBadHandle until an open takes that slot again.
OpenFile *Lookup(int handle) {
    if (handle < 1 || handle > static_cast<int>(files.size()) || files[handle - 1].fd < 0) {
        lastError = kFmtIOBadHandle;
        return nullptr;
    }
    return &files[handle - 1];
}

// Next byte for ReadLine, -1 at the end, -2 on error.
int NextByte(OpenFile &f) {
    // The buffer is refilled only when fully consumed: grown to 8192, read into with EINTR
    // retried, then shrunk to the bytes actually read. At end of file it stays empty, so the next
    // call reads again and sees data appended since.
    if (f.readPos >= f.readBuf.size()) {
        f.readBuf.resize(8192);
        ssize_t n;
        do {
            n = read(f.fd, f.readBuf.data(), f.readBuf.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            f.readBuf.clear();
            f.readPos = 0;
            Fail(errno);
            return -2;
        }
        f.readBuf.resize(static_cast<size_t>(n));
        f.readPos = 0;
        if (n == 0)
            return -1;
    }
    // Cast through unsigned char so a byte 0xFF comes back as 255, not as -1 (end of file).
    return static_cast<unsigned char>(f.readBuf[f.readPos++]);
}

} // namespace

int CVI_OpenFile(const char *fileName, int readWriteMode, int action, int fileType) {
    (void)fileType; // no line-end translation on this platform
    // An empty name fails as not found without reaching open.
    if (!fileName || !*fileName)
        return Fail(ENOENT);
    // O_CLOEXEC keeps the descriptor out of programs started by this process.
    int flags = O_CLOEXEC;
    switch (readWriteMode) {
    case VAL_READ_ONLY:
        flags |= O_RDONLY;
        break;
    case VAL_WRITE_ONLY:
        flags |= O_WRONLY | O_CREAT;
        break;
    // Covers VAL_READ_WRITE and any unknown mode.
    default:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    // The action is ignored for read-only opens; VAL_OPEN_AS_IS adds no flag, so writes start at
    // offset 0 and overwrite in place.
    if (readWriteMode != VAL_READ_ONLY) {
        if (action == VAL_TRUNCATE)
            flags |= O_TRUNC;
        else if (action == VAL_APPEND)
            flags |= O_APPEND;
    }
    // Mode 0666 is narrowed by the process umask for a created file.
    int fd = open(fileName, flags, 0666);
    if (fd < 0)
        return Fail(errno);
    struct stat st;
    // Opening a folder read-only succeeds on Linux, so fstat catches it here; a write open of a
    // folder already fails in open.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return Fail(EISDIR);
    }
    // The lowest free slot is reused before the table grows.
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].fd < 0) {
            files[i] = OpenFile();
            files[i].fd = fd;
            return static_cast<int>(i) + 1;
        }
    }
    files.push_back(OpenFile());
    files.back().fd = fd;
    return static_cast<int>(files.size());
}

int CVI_CloseFile(int handle) {
    OpenFile *f = Lookup(handle);
    if (!f)
        return -1;
    // The slot is reset whether or not close succeeded, so the handle is invalid afterwards either
    // way.
    int rc = close(f->fd);
    int err = errno;
    *f = OpenFile();
    // A test-injected errno turns one successful close into a failure, then is cleared.
    if (rc == 0 && closeFailure != 0) {
        rc = -1;
        err = closeFailure;
        closeFailure = 0;
    }
    return rc == 0 ? 0 : Fail(err);
}

int CVI_ReadFile(int handle, char *buffer, int count) {
    OpenFile *f = Lookup(handle);
    if (!f || !buffer || count < 0)
        return -1;
    int got = 0;
    // Bytes already read ahead by ReadLine come first.
    while (got < count && f->readPos < f->readBuf.size())
        buffer[got++] = f->readBuf[f->readPos++];
    // read may return fewer bytes than asked, so it loops; end of file ends the loop with a short
    // count, and an error returns -1 even when some bytes were already stored.
    while (got < count) {
        ssize_t n = read(f->fd, buffer + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(errno);
        if (n == 0)
            break;
        got += static_cast<int>(n);
    }
    return got;
}

int CVI_WriteFile(int handle, const char *buffer, int count) {
    OpenFile *f = Lookup(handle);
    if (!f || !buffer || count < 0)
        return -1;
    int done = 0;
    // Partial writes are continued; a write of zero bytes is treated as a full disk so the loop
    // cannot spin.
    while (done < count) {
        ssize_t n = write(f->fd, buffer + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail(n < 0 ? errno : ENOSPC);
        done += static_cast<int>(n);
    }
    return done;
}

int ReadLine(int handle, char *buffer, int maxChars) {
    OpenFile *f = Lookup(handle);
    if (!f || !buffer || maxChars < 0)
        return -1;
    // stored never exceeds maxChars, so buffer[stored] below is at most buffer[maxChars].
    int stored = 0;
    bool any = false;
    bool pendingCR = false; // a CR is dropped only when a line feed follows it
    for (;;) {
        int c = NextByte(*f);
        if (c == -2)
            return -1;
        // -2 only when the file ends before any byte; an empty line ("\n") returns 0, and a last
        // line without '\n' returns its characters.
        if (c == -1 && !any) {
            buffer[0] = '\0';
            return -2;
        }
        if (c == -1 || c == '\n')
            break;
        any = true;
        // A held CR is emitted once a non-newline byte follows: "a\r\rb\n" gives "a\r\rb",
        // "ab\r\n" gives "ab", and a CR just before end of file is dropped. Bytes past maxChars
        // are consumed but not stored.
        if (pendingCR && stored < maxChars)
            buffer[stored++] = '\r';
        pendingCR = (c == '\r');
        if (!pendingCR && stored < maxChars)
            buffer[stored++] = static_cast<char>(c);
    }
    buffer[stored] = '\0';
    return stored;
}

int WriteLine(int handle, const char *buffer, int count) {
    if (!buffer)
        return -1;
    // The text and '\n' go out through one CVI_WriteFile call; the returned length excludes the
    // '\n'.
    size_t len = count < 0 ? strlen(buffer) : static_cast<size_t>(count);
    std::string line(buffer, len);
    line.push_back('\n');
    int rc = CVI_WriteFile(handle, line.data(), static_cast<int>(line.size()));
    return rc < 0 ? -1 : static_cast<int>(len);
}

int CVI_DeleteFile(const char *fileName) {
    // A null name records not found.
    if (!fileName || unlink(fileName) != 0)
        return Fail(fileName ? errno : ENOENT);
    return 0;
}

// Linux has no hidden attribute, and renaming the file to a dot name would move
// it away from the name the program opens; so only the file's existence is
// checked and nothing is changed.
int SetFileAttrs(const char *fileName, int readOnly, int system, int hidden, int archive) {
    (void)readOnly;
    (void)system;
    (void)hidden;
    (void)archive;
    struct stat st;
    if (!fileName || stat(fileName, &st) != 0)
        return Fail(fileName ? errno : ENOENT);
    return 0;
}

int FileKind(const char *fileName) {
    struct stat st;
    // A null name or ENOENT counts as missing; any other stat failure, such as EACCES, gives
    // kFileOther.
    if (!fileName || stat(fileName, &st) != 0)
        return errno == ENOENT || !fileName ? kFileMissing : kFileOther;
    return S_ISREG(st.st_mode) ? kFileRegular : kFileOther;
}

int NameKind(const char *fileName) {
    struct stat st;
    // lstat examines the link itself rather than its target.
    if (!fileName || lstat(fileName, &st) != 0)
        return !fileName || errno == ENOENT || errno == ENOTDIR ? kNameMissing : kNameOther;
    if (S_ISREG(st.st_mode))
        return kNameRegular;
    if (!S_ISLNK(st.st_mode))
        return kNameOther;
    // A link owned by another user is classed without ever being followed.
    const uid_t me = geteuid();
    if (st.st_uid != me)
        return kNameForeignLink;
    struct stat to;
    // ELOOP (a link cycle) counts as dangling, like a missing target.
    if (stat(fileName, &to) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? kNameDanglingLink
                                                                     : kNameLinkToOther;
    if (!S_ISREG(to.st_mode))
        return kNameLinkToOther;
    return to.st_uid == me ? kNameOwnLink : kNameLinkToForeign;
}

// A missing file gives a default stamp (exists false), so two stamps of a missing file compare
// equal.
FileStamp StampOfFile(const char *fileName) {
    FileStamp stamp;
    struct stat st;
    if (!fileName || stat(fileName, &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    // Seconds and nanoseconds combined: mtime 2 s plus 5 ns gives 2000000005.
    stamp.changedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

const char *FileErrorText(int systemError) {
    // ELOOP would otherwise map to a general I/O error; it comes from opens with O_NOFOLLOW.
    if (systemError == ELOOP)
        return "The name is a link, which is not followed";
    return GetFmtIOErrorString(ErrnoToFmtIO(systemError));
}

namespace {

// Why folder is no private folder of this user's ("" when it is one).
std::string PrivateFolderProblem(const std::string &folder) {
    // lstat so a link is reported as a link instead of being followed.
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0)
        return folder + ": " + FileErrorText(errno);
    if (S_ISLNK(st.st_mode))
        return folder + " is a link";
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (st.st_uid != geteuid())
        return folder + " belongs to another user";
    // Any group or other bit fails: 0750 is rejected, 0700 accepted.
    if ((st.st_mode & 077) != 0)
        return folder + " is open to other users";
    return "";
}

} // namespace

std::string UserRuntimeFolder(const char *name, std::string *why) {
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is invalid and ignored, as the XDG rules say.
    if (xdg && xdg[0] == '/') {
        *why = PrivateFolderProblem(xdg);
        return why->empty() ? xdg : "";
    }
    const char *tmp = getenv("TMPDIR");
    const std::string base = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + name + "-" +
                             std::to_string(geteuid());
    // Tries base, base.1 … base.99 in order; EEXIST is accepted and the folder then checked, while
    // any other mkdir error stops at once.
    for (int n = 0; n < 100; ++n) {
        const std::string folder = n == 0 ? base : base + "." + std::to_string(n);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = folder + ": " + FileErrorText(errno);
            return "";
        }
        *why = PrivateFolderProblem(folder);
        if (why->empty())
            return folder;
    }
    *why = "other users hold every name " + base + "[.N]";
    return "";
}

std::string FolderIdentity(const char *folder, std::string *why) {
    struct stat st;
    if (!folder || stat(folder, &st) != 0) {
        *why = FileErrorText(folder ? errno : ENOENT);
        return "";
    }
    // Two 64-bit values take at most 16 hex digits each plus '-', well within 64 bytes.
    char id[64];
    snprintf(id, sizeof id, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return id;
}

int LockFileForUser(const char *fileName, std::string *why) {
    if (!fileName) {
        *why = FileErrorText(ENOENT);
        return -1;
    }
    // Names are compared as strings, so another spelling of the same path is not recognised as
    // held.
    static std::vector<std::string> held; // a second lock of ours would fail
    for (const std::string &h : held)
        if (h == fileName)
            return 1;
    // O_EXCL creates the file only if absent; O_NOFOLLOW makes a link name fail (ELOOP) in both
    // opens.
    int fd = open(fileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // O_NONBLOCK: a name that is a FIFO must not hang the start.
        fd = open(fileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
            close(fd);
            *why = std::string(fileName) +
                   (S_ISREG(st.st_mode) ? " belongs to another user" : " is not a regular file");
            return -1;
        }
    }
    if (fd < 0) {
        *why = std::string(fileName) + ": " + FileErrorText(errno);
        return -1;
    }
    // LOCK_NB: a lock held elsewhere gives EWOULDBLOCK, reported as 0 with *why untouched; the
    // kernel drops the lock when the process ends.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return 0;
        *why = std::string(fileName) + ": " + FileErrorText(err);
        return -1;
    }
    held.push_back(fileName);
    return 1; // the descriptor stays open: the lock lives as long as the process
}

std::string UserDataFolder(const char *name) {
    // The name must be non-empty and relative.
    if (!name || !name[0] || name[0] == '/')
        return "";
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    std::string base;
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (home && *home)
        base = std::string(home) + "/.local/share";
    else
        return "";
    const std::string dir = base + "/" + name;
    // Each missing folder on the way is made (a fresh account may lack even
    // ~/.local/share).
    for (size_t at = 1; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "";
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : "";
}

int FmtIOErrorFromErrno(int err) {
    // 0 maps to no error instead of the general I/O error.
    return err == 0 ? kFmtIONoError : ErrnoToFmtIO(err);
}

int GetFmtIOError(void) {
    return lastError;
}

const char *GetFmtIOErrorString(int errorNumber) {
    switch (errorNumber) {
    case kFmtIONoError:
        return "No error";
    case kFmtIOTooManyFiles:
        return "Too many files are open";
    case kFmtIOGeneralIOError:
        return "Input/output error";
    case kFmtIOFileNotFound:
        return "File or folder not found";
    case kFmtIOPermissionDenied:
        return "Permission denied";
    case kFmtIODiskFull:
        return "Disk is full";
    case kFmtIOIsDirectory:
        return "The name is that of a folder";
    case kFmtIOBadHandle:
        return "The file is not open";
    case kFmtIOPathTooLong:
        return "The file name is too long";
    case kFmtIOReadOnlyFS:
        return "The disk is read-only";
    case kFmtIONoDevice:
        return "The device is not available";
    default:
        return "Unknown file error";
    }
}

int FindPattern(const char *buffer, int start, int length, const char *pattern, int caseSensitive,
                int fromRight) {
    // A negative start is rejected; a negative length measures from buffer + start.
    if (!buffer || !pattern || start < 0)
        return -1;
    size_t plen = strlen(pattern);
    size_t len = length < 0 ? strlen(buffer + start) : static_cast<size_t>(length);
    if (plen == 0 || plen > len)
        return -1;
    const char *base = buffer + start;
    auto matchesAt = [&](size_t i) {
        for (size_t k = 0; k < plen; ++k) {
            unsigned char a = static_cast<unsigned char>(base[i + k]);
            unsigned char b = static_cast<unsigned char>(pattern[k]);
            if (caseSensitive ? a != b : std::tolower(a) != std::tolower(b))
                return false;
        }
        return true;
    };
    // last is the final start index: length 5 and pattern length 2 give starts 0 to 3.
    size_t last = len - plen;
    if (fromRight) {
        // Counts down with i-- > 0 so the unsigned index cannot wrap below 0.
        for (size_t i = last + 1; i-- > 0;)
            if (matchesAt(i))
                return start + static_cast<int>(i);
    } else {
        for (size_t i = 0; i <= last; ++i)
            if (matchesAt(i))
                return start + static_cast<int>(i);
    }
    return -1;
}

// Affects only the next close that would succeed; 0 turns it off.
void TestFailNextFileClose(int systemError) {
    closeFailure = systemError;
}
