// Files and pattern search of the run-time layer.
#include "testenv.h"

#include "platform/formatio.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class FormatIO : public TestEnv {};

// The file holds a CRLF line, an empty line, a 150-character line and a last line with no newline;
// ReadLine returns the number of characters stored, without any line ending.
TEST_F(FormatIO, ReadLineCutsLongLinesAndReportsEnd) {
    std::string longLine(150, 'x');
    WriteFile("f.txt", "one\r\n\n" + longLine + "\nlast");
    int h = CVI_OpenFile("f.txt", VAL_READ_WRITE, VAL_OPEN_AS_IS, VAL_ASCII);
    ASSERT_GT(h, 0);
    // 101 bytes: room for 100 characters plus the terminating zero.
    char line[101];
    // The carriage return of "one\r\n" is not counted, so 3 comes back, not 4.
    EXPECT_EQ(ReadLine(h, line, 100), 3);
    EXPECT_STREQ(line, "one");
    EXPECT_EQ(ReadLine(h, line, 100), 0);
    EXPECT_STREQ(line, "");
    // Only the first 100 of the 150 characters are stored and 100 is returned; the next call
    // already yields "last", so the other 50 do not come back as a line of their own.
    EXPECT_EQ(ReadLine(h, line, 100), 100);
    EXPECT_EQ(std::string(line), longLine.substr(0, 100));
    EXPECT_EQ(ReadLine(h, line, 100), 4);
    EXPECT_STREQ(line, "last");
    // -2 marks the end of the file after the last line, which keeps it apart from 0, an empty
    // line.
    EXPECT_EQ(ReadLine(h, line, 100), -2);
    EXPECT_EQ(CVI_CloseFile(h), 0);
}

TEST_F(FormatIO, OpenActionsKeepTruncateOrCreate) {
    WriteFile("keep.txt", "content\n");
    // VAL_OPEN_AS_IS opens an existing file without touching its content.
    int h = CVI_OpenFile("keep.txt", VAL_READ_WRITE, VAL_OPEN_AS_IS, VAL_ASCII);
    ASSERT_GT(h, 0);
    CVI_CloseFile(h);
    EXPECT_EQ(ReadFile("keep.txt"), "content\n");

    // VAL_TRUNCATE empties the file first, so only the bytes written below remain.
    h = CVI_OpenFile("keep.txt", VAL_READ_WRITE, VAL_TRUNCATE, VAL_ASCII);
    ASSERT_GT(h, 0);
    // A length of -1 writes the whole C string; 3 is returned although a newline is also written,
    // as the file's "abc\n" shows.
    EXPECT_EQ(WriteLine(h, "abc", -1), 3);
    // CVI_WriteFile writes exactly the given count, the zero byte in the middle included.
    EXPECT_EQ(CVI_WriteFile(h, "x\0y", 3), 3);
    CVI_CloseFile(h);
    // The expected text is built with an explicit length of 7 so that its embedded zero byte is
    // kept.
    EXPECT_EQ(ReadFile("keep.txt"), std::string("abc\nx\0y", 7));

    // Opening a missing name as is creates it, empty.
    h = CVI_OpenFile("new.txt", VAL_READ_WRITE, VAL_OPEN_AS_IS, VAL_ASCII);
    ASSERT_GT(h, 0);
    CVI_CloseFile(h);
    EXPECT_EQ(ReadFile("new.txt"), "");
}

TEST_F(FormatIO, FailuresGiveNegativeResultsAndErrorTexts) {
    struct Case {
        const char *path;
        int mode;
        int expectedError;
    } cases[] = {
        {"missing/dir/file.txt", VAL_READ_WRITE, kFmtIOFileNotFound},
        {"nofile.txt", VAL_READ_ONLY, kFmtIOFileNotFound},
        {".", VAL_READ_ONLY, kFmtIOIsDirectory},
    };
    for (const Case &c : cases) {
        // Each failed open returns a negative value and leaves its own code in GetFmtIOError, with
        // a non-empty text for that code.
        EXPECT_LT(CVI_OpenFile(c.path, c.mode, VAL_OPEN_AS_IS, VAL_ASCII), 0) << c.path;
        EXPECT_EQ(GetFmtIOError(), c.expectedError) << c.path;
        EXPECT_GT(strlen(GetFmtIOErrorString(GetFmtIOError())), 0u);
    }
    // 12345 was never returned by an open, so the write fails with kFmtIOBadHandle.
    EXPECT_LT(CVI_WriteFile(12345, "x", 1), 0);
    EXPECT_EQ(GetFmtIOError(), kFmtIOBadHandle);
    EXPECT_LT(CVI_DeleteFile("nofile.txt"), 0);
}

TEST_F(FormatIO, FullDiskIsReportedByTheWrite) {
    // /dev/full accepts the open, but on Linux every write to it fails with ENOSPC, which the
    // layer reports as kFmtIODiskFull.
    int h = CVI_OpenFile("/dev/full", VAL_WRITE_ONLY, VAL_OPEN_AS_IS, VAL_BINARY);
    ASSERT_GT(h, 0);
    char block[300] = {};
    EXPECT_EQ(CVI_WriteFile(h, block, 300), -1);
    EXPECT_EQ(GetFmtIOError(), kFmtIODiskFull);
    EXPECT_STREQ(GetFmtIOErrorString(kFmtIODiskFull), "Disk is full");
    CVI_CloseFile(h);
}

// Each case gives start, length (-1 for the whole string), case sensitivity and direction. The
// result is an index into the whole text, or -1. "xx.zip.ZIP" gives 6 from the right (the ".ZIP")
// and 2 from the left. With a length of 12, "_ok" at 10 would need index 12, so it is not found.
// "SID SID" from 2 finds 4, counted from the text's start.
TEST_F(FormatIO, FindPatternStaysWithinItsRange) {
    struct Case {
        const char *text;
        int start, length;
        const char *pattern;
        int caseSensitive, fromRight, expected;
    } cases[] = {
        {"abc_REC def", 0, 11, "_rec", 0, 0, 3},
        {"abc_REC def", 0, 11, "_rec", 1, 0, -1},
        {"xx.zip.ZIP", 0, -1, ".zip", 0, 1, 6},
        {"xx.zip.ZIP", 0, -1, ".zip", 0, 0, 2},
        {"0123456789_ok", 0, 12, "_ok", 0, 0, -1}, // tag reaches past the range
        {"0123456789_ok", 0, 13, "_ok", 0, 0, 10},
        {"SID SID", 2, 5, "sid", 0, 0, 4},
        {"", 0, -1, "a", 0, 0, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FindPattern(c.text, c.start, c.length, c.pattern, c.caseSensitive, c.fromRight),
                  c.expected)
            << c.text << " / " << c.pattern;
}

TEST_F(FormatIO, FindPatternReadsNoByteBeyondTheLength) {
    // A full 300-byte buffer has no terminating zero; the search must stop at 50.
    char *buf = new char[50];
    // 50 'a' bytes and no terminating zero: only the length argument keeps the search inside the
    // buffer.
    memset(buf, 'a', 50);
    EXPECT_EQ(FindPattern(buf, 0, 50, "_rec", 0, 0), -1);
    delete[] buf;
}

// What a name is, links not followed; only the user's own link to the
// user's own regular file may be followed.
TEST_F(FormatIO, NameKindTellsWhichLinksMayBeFollowed) {
    // Cases about another user's files need chown to uid 65534, so they run only as root and are
    // skipped otherwise.
    const bool root = geteuid() == 0;
    WriteFile("mine", "x");
    WriteFile("theirs", "x");
    mkdir(Path("folder").c_str(), 0755);
    symlink(Path("mine").c_str(), Path("to-mine").c_str());
    symlink(Path("theirs").c_str(), Path("to-theirs").c_str());
    symlink(Path("folder").c_str(), Path("to-folder").c_str());
    symlink(Path("gone").c_str(), Path("dangling").c_str());
    symlink(Path("mine").c_str(), Path("their-link").c_str());
    // The relative target "loop" is the link's own name, so following it never reaches a file; it
    // counts as dangling, like "dangling".
    symlink("loop", Path("loop").c_str());
    if (root) {
        ASSERT_EQ(chown(Path("theirs").c_str(), 65534, 65534), 0);
        // lchown changes the owner of the link itself, not of its target "mine", giving another
        // user's link to the user's own file.
        ASSERT_EQ(lchown(Path("their-link").c_str(), 65534, 65534), 0);
    }
    const struct {
        const char *name;
        int kind;
        bool needsRoot;
    } cases[] = {
        {"missing", kNameMissing, false},        {"missing/below", kNameMissing, false},
        {"mine", kNameRegular, false},           {"folder", kNameOther, false},
        {"to-mine", kNameOwnLink, false},        {"to-folder", kNameLinkToOther, false},
        {"dangling", kNameDanglingLink, false},  {"loop", kNameDanglingLink, false},
        {"to-theirs", kNameLinkToForeign, true}, {"their-link", kNameForeignLink, true},
    };
    for (const auto &c : cases)
        if (root || !c.needsRoot) {
            // Every name is judged by its path under the test folder; "missing/below" is missing
            // because its parent is.
            EXPECT_EQ(NameKind(Path(c.name).c_str()), c.kind) << c.name;
        }
}

// The lock: taken once per process, refused to a second holder, never made
// through a link or in another user's file.
TEST_F(FormatIO, LockFileForUserHoldsAndRefusesStrangersNames) {
    std::string why;
    const std::string lock = Path("a.lock");
    // The first call creates and takes the lock and returns 1; the holder calling again also gets
    // 1.
    EXPECT_EQ(LockFileForUser(lock.c_str(), &why), 1) << why;
    EXPECT_EQ(LockFileForUser(lock.c_str(), &why), 1) << "a second call of the holder";
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    // The lock file is made readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Held for another process, and another's is held for us.
    const int mine = open(lock.c_str(), O_RDWR);
    // A fresh open has its own open file description, so flock with LOCK_NB conflicts with the
    // holder's lock and fails, which shows the lock is held.
    EXPECT_EQ(flock(mine, LOCK_EX | LOCK_NB), -1) << "the lock was not held";
    close(mine);
    // ready carries the child's result to the parent; done keeps the child alive, holding its
    // lock, until the parent closes its end.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(done[1]); // so that the parent's close ends the read below
        const int fd = open(Path("b.lock").c_str(), O_RDWR | O_CREAT, 0600);
        // The child takes b.lock itself and reports 'y' or 'n' on whether it got it.
        char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    // Blocks until the child holds its lock, so the call below meets a held lock.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // 0 means the lock is held by another process, as opposed to -1 for a name that is refused.
    EXPECT_EQ(LockFileForUser(Path("b.lock").c_str(), &why), 0) << why;
    // Closing the last write end gives the child end of file, so it exits and its lock goes away.
    close(done[1]);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0]})
        close(fd);

    symlink(Path("target").c_str(), Path("link.lock").c_str());
    // A link is refused even when its target does not exist, and the target must not be created
    // through it.
    EXPECT_EQ(LockFileForUser(Path("link.lock").c_str(), &why), -1);
    EXPECT_NE(why.find("is a link"), std::string::npos) << why;
    EXPECT_EQ(access(Path("target").c_str(), F_OK), -1) << "the link's target was made";
    mkfifo(Path("fifo.lock").c_str(), 0600);
    // A named pipe is refused as not being a regular file.
    EXPECT_EQ(LockFileForUser(Path("fifo.lock").c_str(), &why), -1);
    EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
    if (geteuid() == 0) {
        WriteFile("theirs.lock", "");
        ASSERT_EQ(chown(Path("theirs.lock").c_str(), 65534, 65534), 0);
        // As root a file owned by uid 65534 can be made, and locking in it is refused.
        EXPECT_EQ(LockFileForUser(Path("theirs.lock").c_str(), &why), -1);
        EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
    }
}

// $XDG_RUNTIME_DIR is used only when it is the user's private folder; without
// it a private folder is made under $TMPDIR.
TEST_F(FormatIO, UserRuntimeFolderIsPrivateOrRefused) {
    std::string why;
    mkdir(Path("private").c_str(), 0700);
    mkdir(Path("open").c_str(), 0755);
    symlink(Path("private").c_str(), Path("link").c_str());
    const struct {
        const char *folder;
        const char *problem; // "" when it is used
    } cases[] = {
        {"private", ""},
        {"open", "is open to other users"},
        {"link", "is a link"},
        {"missing", "File or folder not found"},
    };
    for (const auto &c : cases) {
        // Each case points XDG_RUNTIME_DIR at a different folder; a private folder is returned as
        // given, anything else gives "" and a reason in why.
        setenv("XDG_RUNTIME_DIR", Path(c.folder).c_str(), 1);
        const std::string got = UserRuntimeFolder("prog", &why);
        if (c.problem[0] == '\0') {
            EXPECT_EQ(got, Path(c.folder)) << why;
        } else {
            EXPECT_EQ(got, "") << c.folder;
            EXPECT_NE(why.find(c.problem), std::string::npos) << c.folder << ": " << why;
        }
    }
    unsetenv("XDG_RUNTIME_DIR");
    // The folder is made open to all, as a shared temporary folder usually is.
    mkdir(Path("tmp").c_str(), 0777);
    setenv("TMPDIR", Path("tmp").c_str(), 1);
    // With no XDG_RUNTIME_DIR, the folder is made under TMPDIR and named after the program and the
    // effective uid.
    const std::string made = UserRuntimeFolder("prog", &why);
    unsetenv("TMPDIR");
    EXPECT_EQ(made, Path("tmp/prog-" + std::to_string(geteuid()))) << why;
    struct stat st;
    // lstat, so that a link standing in that place would not pass as a folder.
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
