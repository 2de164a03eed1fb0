// Files and pattern search of the run-time layer.
#include "testenv.h"

#include "platform/formatio.h"

#include <cstring>
#include <string>

class FormatIO : public TestEnv {};

TEST_F(FormatIO, ReadLineCutsLongLinesAndReportsEnd) {
    std::string longLine(150, 'x');
    WriteFile("f.txt", "one\r\n\n" + longLine + "\nlast");
    int h = CVI_OpenFile("f.txt", VAL_READ_WRITE, VAL_OPEN_AS_IS, VAL_ASCII);
    ASSERT_GT(h, 0);
    char line[101];
    EXPECT_EQ(ReadLine(h, line, 100), 3);
    EXPECT_STREQ(line, "one");
    EXPECT_EQ(ReadLine(h, line, 100), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(ReadLine(h, line, 100), 100);
    EXPECT_EQ(std::string(line), longLine.substr(0, 100));
    EXPECT_EQ(ReadLine(h, line, 100), 4);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(ReadLine(h, line, 100), -2);
    EXPECT_EQ(CVI_CloseFile(h), 0);
}

TEST_F(FormatIO, OpenActionsKeepTruncateOrCreate) {
    WriteFile("keep.txt", "content\n");
    int h = CVI_OpenFile("keep.txt", VAL_READ_WRITE, VAL_OPEN_AS_IS, VAL_ASCII);
    ASSERT_GT(h, 0);
    CVI_CloseFile(h);
    EXPECT_EQ(ReadFile("keep.txt"), "content\n");

    h = CVI_OpenFile("keep.txt", VAL_READ_WRITE, VAL_TRUNCATE, VAL_ASCII);
    ASSERT_GT(h, 0);
    EXPECT_EQ(WriteLine(h, "abc", -1), 3);
    EXPECT_EQ(CVI_WriteFile(h, "x\0y", 3), 3);
    CVI_CloseFile(h);
    EXPECT_EQ(ReadFile("keep.txt"), std::string("abc\nx\0y", 7));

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
        EXPECT_LT(CVI_OpenFile(c.path, c.mode, VAL_OPEN_AS_IS, VAL_ASCII), 0) << c.path;
        EXPECT_EQ(GetFmtIOError(), c.expectedError) << c.path;
        EXPECT_GT(strlen(GetFmtIOErrorString(GetFmtIOError())), 0u);
    }
    EXPECT_LT(CVI_WriteFile(12345, "x", 1), 0);
    EXPECT_EQ(GetFmtIOError(), kFmtIOBadHandle);
    EXPECT_LT(CVI_DeleteFile("nofile.txt"), 0);
}

TEST_F(FormatIO, FullDiskIsReportedByTheWrite) {
    int h = CVI_OpenFile("/dev/full", VAL_WRITE_ONLY, VAL_OPEN_AS_IS, VAL_BINARY);
    ASSERT_GT(h, 0);
    char block[300] = {};
    EXPECT_EQ(CVI_WriteFile(h, block, 300), -1);
    EXPECT_EQ(GetFmtIOError(), kFmtIODiskFull);
    EXPECT_STREQ(GetFmtIOErrorString(kFmtIODiskFull), "Disk is full");
    CVI_CloseFile(h);
}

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
    memset(buf, 'a', 50);
    EXPECT_EQ(FindPattern(buf, 0, 50, "_rec", 0, 0), -1);
    delete[] buf;
}
