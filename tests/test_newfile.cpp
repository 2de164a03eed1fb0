// Replacing a file through a temporary file beside it: the old copy stays
// whole until the new one is, links are never followed, modes are kept.
#include "platform/newfile.h"
#include "testenv.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class NewFileTest : public TestEnv {
  protected:
    // Names in the folder other than the ones given.
    std::vector<std::string> Others(const std::vector<std::string> &known) const {
        // Fixture for the NewFile tests; dir_ and Path() come from TestEnv, and the helpers below
        // inspect that folder.
        std::vector<std::string> out;
        DIR *d = opendir(dir_.c_str());
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // readdir also reports "." and "..", so these are skipped along with the known names;
            // a non-empty result after a test means a temporary or other stray entry was left in
            // the folder.
            if (n == "." || n == ".." || std::find(known.begin(), known.end(), n) != known.end())
                continue;
            out.push_back(n);
        }
        closedir(d);
        return out;
    }
    // Uses lstat so a symbolic link reports its own mode rather than its target's; the 07777 mask
    // drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
    mode_t ModeOf(const std::string &name) const {
        struct stat st {};
        EXPECT_EQ(lstat(Path(name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    }
    // Runs a whole begin-write-commit cycle and returns 0 on success or the errno-style code left
    // in f.error by the step that failed; a failed write is aborted so its temporary does not
    // outlive the call, while a failed begin has nothing to abort.
    int Write(const std::string &name, const std::string &data, int how) {
        NewFile f;
        if (NewFileBegin(&f, Path(name)) != 0)
            return f.error;
        if (NewFileWrite(&f, data.data(), data.size()) != 0) {
            NewFileAbort(&f);
            return f.error;
        }
        return NewFileCommit(&f, how) == 0 ? 0 : f.error;
    }
};

TEST_F(NewFileTest, NothingUnderTheNameUntilTheCommitAndNoTemporaryAfter) {
    WriteFile("data.txt", "old");
    NewFile f;
    ASSERT_EQ(NewFileBegin(&f, Path("data.txt")), 0);
    ASSERT_EQ(NewFileWrite(&f, "new content", 11), 0);
    // Before the commit the target must still hold its old content, even though the new bytes are
    // already in the temporary.
    EXPECT_EQ(ReadFile("data.txt"), "old");
    struct stat st {};
    ASSERT_EQ(stat(f.temp.c_str(), &st), 0);
    // Masking with 0077 keeps only the group and other bits, so this requires that nobody but the
    // owner can reach the half-written file.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the temporary file is private while written";
    ASSERT_EQ(NewFileCommit(&f), 0);
    EXPECT_EQ(ReadFile("data.txt"), "new content");
    // After the commit the temporary must be gone, leaving data.txt as the only entry.
    EXPECT_TRUE(Others({"data.txt"}).empty());
}

TEST_F(NewFileTest, AbortLeavesTheOldFileAndNoTemporary) {
    WriteFile("data.txt", "old");
    NewFile f;
    ASSERT_EQ(NewFileBegin(&f, Path("data.txt")), 0);
    ASSERT_EQ(NewFileWrite(&f, "half", 4), 0);
    NewFileAbort(&f);
    // A second abort on the same object must be harmless.
    NewFileAbort(&f);
    EXPECT_EQ(ReadFile("data.txt"), "old");
    EXPECT_TRUE(Others({"data.txt"}).empty());
}

TEST_F(NewFileTest, ModesOfAnExistingFileAreKeptAndNewFilesFollowTheUmask) {
    // Each row gives the mode before writing, the umask in force during the write and the mode
    // expected after it. An existing file keeps its mode whatever the umask, even 0444; a new file
    // gets 0666 minus the umask, so 022 gives 0644, 077 gives 0600 and 002 gives 0664.
    struct Case {
        mode_t before; // 0: no file before
        mode_t mask;
        mode_t after;
    } cases[] = {{0600, 022, 0600}, {0640, 022, 0640}, {0444, 022, 0444},
                 {0, 022, 0644},    {0, 077, 0600},    {0, 002, 0664}};
    for (const Case &c : cases) {
        // Every case starts from a missing file, so a row with before 0 really creates one.
        unlink(Path("m.txt").c_str());
        if (c.before) {
            WriteFile("m.txt", "old");
            chmod(Path("m.txt").c_str(), c.before);
        }
        // umask is process-wide, so the old value is put back right after the write, before any
        // check runs.
        const mode_t old = umask(c.mask);
        EXPECT_EQ(Write("m.txt", "new", kNewFileReplace), 0);
        umask(old);
        EXPECT_EQ(ModeOf("m.txt"), c.after) << std::oct << c.before << " umask " << c.mask;
        EXPECT_EQ(ReadFile("m.txt"), "new");
    }
}

TEST_F(NewFileTest, LinksAreReplacedNeverFollowed) {
    WriteFile("victim", "precious");
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
    // Writing through the name link must replace the link itself with a regular file rather than
    // write into the file it points to.
    ASSERT_EQ(Write("link", "new", kNewFileReplace), 0);
    EXPECT_EQ(ReadFile("victim"), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile("link"), "new");
}

TEST_F(NewFileTest, NoReplaceRefusesEveryKindOfTakenName) {
    WriteFile("taken", "old");
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    for (const char *name : {"taken", "dangling", "folder"}) {
        // A regular file, a dangling link and a directory all count as taken and yield EEXIST.
        EXPECT_EQ(Write(name, "new", kNewFileNoReplace), EEXIST) << name;
    }
    EXPECT_EQ(ReadFile("taken"), "old");
    // The dangling link's target must not come into being as a side effect of the refused attempt.
    EXPECT_EQ(access(Path("nowhere").c_str(), F_OK), -1) << "the link's target was created";
    EXPECT_EQ(Write("fresh", "new", kNewFileNoReplace), 0);
    EXPECT_EQ(ReadFile("fresh"), "new");
    // Refused attempts must not leave temporaries behind either.
    EXPECT_TRUE(Others({"taken", "dangling", "folder", "fresh"}).empty());
}

TEST_F(NewFileTest, AFailedBeginNamesTheReason) {
    NewFile f;
    // The missing parent folder makes begin return -1 and leave the reason in f.error.
    EXPECT_EQ(NewFileBegin(&f, Path("missing/x.txt")), -1);
    EXPECT_EQ(f.error, ENOENT);
}

TEST_F(NewFileTest, KeepAsNeverReplacesAndNumbersTheName) {
    WriteFile("up.partial", "earlier");
    NewFile f;
    ASSERT_EQ(NewFileBegin(&f, Path("up")), 0);
    ASSERT_EQ(NewFileWrite(&f, "part", 4), 0);
    std::string kept;
    // up.partial already exists, so the temporary is kept under the next numbered name,
    // up.partial.2, reported through kept; the existing file is left as it was.
    ASSERT_EQ(NewFileKeepAs(&f, Path("up.partial"), &kept), 0);
    EXPECT_EQ(kept, Path("up.partial.2"));
    EXPECT_EQ(ReadFile("up.partial"), "earlier");
    EXPECT_EQ(ReadFile("up.partial.2"), "part");
    // Keeping never commits, so the target name up must not exist afterwards.
    EXPECT_EQ(access(Path("up").c_str(), F_OK), -1);
}

TEST_F(NewFileTest, TempNameLinksPlantedByOthersAreNotFollowed) {
    // Whatever names a stranger plants beside the target, the temporary file
    // is a new file of its own.
    WriteFile("victim", "precious");
    // Links to victim are planted under several names beside log.txt; the symlink results are not
    // checked.
    for (const char *n : {".log.txt.new", "log.txt.new", ".log.txt.tmp"})
        symlink(Path("victim").c_str(), Path(n).c_str());
    EXPECT_EQ(Write("log.txt", "content", kNewFileReplace), 0);
    EXPECT_EQ(ReadFile("victim"), "precious");
    EXPECT_EQ(ReadFile("log.txt"), "content");
}

// Writing over a file in place: the same file (inode, mode) with the new
// content; never through a link, never into something not a regular file;
// a write that fails after the cut says so.
TEST_F(NewFileTest, RewriteInPlaceKeepsTheFileAndRefusesLinks) {
    // The old content is longer than the new, so a leftover tail would show if the file were not
    // cut to the new length.
    WriteFile("log", "old content that is longer");
    chmod(Path("log").c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(lstat(Path("log").c_str(), &before), 0);
    int error = 0;
    bool cut = false;
    // error and cut are outputs; strerror(error) is streamed only to explain a failure.
    ASSERT_EQ(RewriteFileInPlace(Path("log"), "new", 3, &error, &cut), 0) << strerror(error);
    struct stat after {};
    ASSERT_EQ(lstat(Path("log").c_str(), &after), 0);
    // The same inode means the file was rewritten in place rather than replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ModeOf("log"), 0640u);
    EXPECT_EQ(ReadFile("log"), "new");

    WriteFile("victim", "precious");
    symlink(Path("victim").c_str(), Path("link").c_str());
    mkfifo(Path("fifo").c_str(), 0600);
    mkdir(Path("folder").c_str(), 0755);
    // Each name that must be refused, with its expected error: a symbolic link, a FIFO, a
    // directory and a missing file.
    const struct {
        const char *name;
        int error;
    } refused[] = {{"link", ELOOP}, {"fifo", ENXIO}, {"folder", EISDIR}, {"missing", ENOENT}};
    for (const auto &r : refused) {
        // error is reset so a value left from an earlier iteration cannot satisfy the check.
        error = 0;
        EXPECT_EQ(RewriteFileInPlace(Path(r.name), "x", 1, &error, &cut), -1) << r.name;
        EXPECT_EQ(error, r.error) << r.name << ": " << strerror(error);
        // cut must stay false for every refusal, since nothing was truncated.
        EXPECT_FALSE(cut) << r.name;
    }
    EXPECT_EQ(ReadFile("victim"), "precious");

    // A write that fails half-way (a file-size limit, as a full disk) after
    // the old content was cut.
    WriteFile("log", "old content");
    // Without ignoring SIGXFSZ, writing past RLIMIT_FSIZE would kill the test process; with it
    // ignored, the write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit limit = was;
    // An 8-byte soft limit lets the open and the truncation succeed but stops the 100-byte write
    // part way.
    limit.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string big(100, 'n');
    const int rc = RewriteFileInPlace(Path("log"), big.data(), big.size(), &error, &cut);
    // The limit is restored before any check, so nothing later in the run is held to 8 bytes.
    setrlimit(RLIMIT_FSIZE, &was);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EFBIG) << strerror(error);
    // cut reports that the old content had already been truncated when the write failed.
    EXPECT_TRUE(cut);
}

} // namespace
