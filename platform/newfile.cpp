// Writing a file beside its target and renaming it into place (newfile.h).
#include "platform/newfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room left in a file name for the temporary name's dot and suffix.
constexpr size_t kMaxBaseInTempName = 200;

// Stores err in f->error and returns -1, so every failure path can end with a single return
// Fail(f, errno).
int Fail(NewFile *f, int err) {
    f->error = err;
    return -1;
}

// Takes the part after the last '/', or the whole path when there is none: "a/b.txt" gives
// "b.txt".
std::string BaseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Renames without replacing: renameat2's flag where the file system has it,
// else a hard link (which never replaces either) and an unlink.
int RenameNoReplace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL or ENOSYS means the flag or the call is not supported, so the link path is tried; any
    // other failure, EEXIST included, is final.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // link fails with EEXIST when the name is taken, which keeps the no-replace rule; once it
    // succeeds the target already has the content.
    if (link(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
}

int CloseTemp(NewFile *f) {
    // fd becomes -1 whatever close returns, so no later call closes it again; EINTR counts as
    // closed.
    const int rc = close(f->fd);
    f->fd = -1;
    return rc == 0 || errno == EINTR ? 0 : -1;
}

} // namespace

// "/x" gives "/", "a/b/c" gives "a/b", and "c" gives ".".
std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncFolder(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int rc = fsync(fd);
    // errno from fsync is saved across close so the caller sees the sync's error, not close's.
    const int err = errno;
    close(fd);
    errno = err;
    // Some file systems cannot sync a folder; the rename happened all the same.
    return rc == 0 || err == EINVAL ? 0 : -1;
}

mode_t UsualFileMode(void) {
    // The umask can only be read by setting it, so it is set and restored at once; with umask 027
    // the mode is 0666 & ~027 = 0640.
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

int NewFileBegin(NewFile *f, const std::string &target) {
    *f = NewFile();
    f->target = target;
    f->mode = UsualFileMode();
    struct stat st;
    // A link or any other non-regular file lends nothing, and the new file then gets the usual
    // mode.
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        f->targetExisted = true;
        f->mode = st.st_mode & 07777;
        f->owner = st.st_uid;
        f->group = st.st_gid;
    }
    const std::string folder = FolderOf(target);
    std::string base = BaseOf(target).substr(0, kMaxBaseInTempName);
    // For target "dir/f" this gives "dir/.f.XXXXXX"; for "/f" it gives "/.f.XXXXXX".
    std::string name = (folder == "/" ? "" : folder) + "/." + base + ".XXXXXX";
    if (target.find('/') == std::string::npos)
        name = "." + base + ".XXXXXX";
    // mkostemp creates with O_EXCL (never through a link) and mode 0600.
    f->fd = mkostemp(&name[0], O_CLOEXEC);
    // mkostemp fills in the XXXXXX of name in place; temp is set only on success, so a later abort
    // unlinks nothing after a failure.
    if (f->fd < 0)
        return Fail(f, errno);
    f->temp = name;
    return 0;
}

int NewFileWrite(NewFile *f, const void *data, size_t count) {
    if (f->fd < 0)
        return Fail(f, EBADF);
    const char *p = static_cast<const char *>(data);
    while (count > 0) {
        const ssize_t n = write(f->fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write of a nonzero count is reported as EIO, so the loop cannot spin.
        if (n <= 0)
            return Fail(f, n < 0 ? errno : EIO);
        p += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

int NewFileCommit(NewFile *f, int how) {
    if (f->fd < 0)
        return Fail(f, EBADF);
    // Owner first: a change of owner clears set-id bits that the mode restores.
    if (f->owner != static_cast<uid_t>(-1) && (f->owner != geteuid() || f->group != getegid()))
        if (fchown(f->fd, f->owner, f->group) != 0)
            (void)!fchown(f->fd, static_cast<uid_t>(-1), f->group); // our own groups only
    int err = 0;
    // EINVAL means the file cannot be synced, not that writing failed, so fchmod still runs.
    if (fsync(f->fd) != 0 && errno != EINVAL)
        err = errno;
    else if (fchmod(f->fd, f->mode) != 0)
        err = errno;
    // A close error counts only when nothing failed before it, so the first error is the one
    // reported.
    if (CloseTemp(f) != 0 && err == 0)
        err = errno;
    if (err == 0) {
        const int rc = how == kNewFileNoReplace
                           ? RenameNoReplace(f->temp.c_str(), f->target.c_str())
                           : rename(f->temp.c_str(), f->target.c_str());
        if (rc != 0)
            err = errno;
    }
    if (err != 0) {
        // The rename did not happen, so the target is untouched; abort only unlinks the temporary
        // file.
        NewFileAbort(f);
        return Fail(f, err);
    }
    // Cleared because the path now names the target; a later abort must not unlink it.
    f->temp.clear();
    // On failure here the new content is already in place under the target's name.
    if (SyncFolder(FolderOf(f->target)) != 0)
        return Fail(f, errno);
    return 0;
}

void NewFileAbort(NewFile *f) {
    if (f->fd >= 0)
        CloseTemp(f);
    if (!f->temp.empty())
        unlink(f->temp.c_str());
    f->temp.clear();
}

int NewFileKeepAs(NewFile *f, const std::string &name, std::string *keptAs) {
    if (f->fd < 0)
        return Fail(f, EBADF);
    int err = 0;
    if (fsync(f->fd) != 0 && errno != EINVAL)
        err = errno;
    else if (fchmod(f->fd, UsualFileMode()) != 0)
        err = errno;
    if (CloseTemp(f) != 0 && err == 0)
        err = errno;
    std::string candidate = name;
    // Trace: name is tried first, then name.2, and so on until name.99; a taken name.99, or any
    // error other than EEXIST, ends the loop with that errno.
    for (int n = 2; err == 0; ++n) {
        if (RenameNoReplace(f->temp.c_str(), candidate.c_str()) == 0)
            break;
        if (errno != EEXIST || n > 99)
            err = errno;
        else
            candidate = name + "." + std::to_string(n);
    }
    if (err != 0) {
        NewFileAbort(f);
        return Fail(f, err);
    }
    f->temp.clear();
    if (keptAs)
        *keptAs = candidate;
    // The result is ignored: the content is already kept under candidate.
    SyncFolder(FolderOf(candidate));
    return 0;
}

int RewriteFileInPlace(const std::string &target, const void *data, size_t count, int *error,
                       bool *cut) {
    *cut = false;
    // O_NONBLOCK: a pipe in the file's place must not hang the writer.
    const int fd = open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    NewFile f;
    f.fd = fd;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = Fail(&f, errno);
    } else if (!S_ISREG(st.st_mode)) {
        rc = Fail(&f, EINVAL);
    } else if (ftruncate(fd, 0) != 0) {
        rc = Fail(&f, errno);
    } else {
        *cut = st.st_size > 0;
        if (NewFileWrite(&f, data, count) != 0)
            rc = -1;
        else if (fsync(fd) != 0 && errno != EINVAL)
            rc = Fail(&f, errno);
    }
    // The descriptor is closed on every path; its error counts only when nothing failed before.
    if (CloseTemp(&f) != 0 && rc == 0)
        rc = Fail(&f, errno);
    if (rc != 0)
        *error = f.error;
    return rc;
}
