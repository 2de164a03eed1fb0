// The settings store behind the registry helpers.
#include "testenv.h"

#include "platform/registry.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {
const char kKey[] = "SOFTWARE\\Torva\\KV520";
}

class Registry : public TestEnv {
  protected:
    void WriteIni(const std::string &content) {
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        WriteFile("config/Torva/KV520.ini", content);
    }
    int ValueCount() {
        int values = -1;
        int rc = RegQueryInfoOnKey(REGKEY_HKLM, kKey, nullptr, &values, nullptr, nullptr, nullptr);
        return rc < 0 ? rc : values;
    }
};

TEST_F(Registry, MissingFileIsAMissingKey) {
    EXPECT_LT(ValueCount(), 0);
    unsigned int v = 77;
    EXPECT_LT(RegReadULong(REGKEY_HKLM, kKey, "COM", &v, 0), 0);
    EXPECT_EQ(v, 77u);
}

TEST_F(Registry, WritesCreateTheFileAndReadBack) {
    EXPECT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "COM", 3, 0), 0);
    EXPECT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "HIST", 1, 0), 0);
    EXPECT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "SOUND", 0, 0), 0);
    EXPECT_EQ(ValueCount(), 3);
    unsigned int v = 0;
    EXPECT_EQ(RegReadULong(REGKEY_HKLM, kKey, "COM", &v, 0), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_NE(ReadFile("config/Torva/KV520.ini").find("COM=3"), std::string::npos);
}

TEST_F(Registry, GroupsAreSubkeysNotValues) {
    WriteIni("COM=2\nHIST=1\nSOUND=1\n[Ports]\nCOM2=/dev/ttyUSB0\n[Update]\nServer=localhost\n");
    int subkeys = -1, values = -1;
    ASSERT_EQ(RegQueryInfoOnKey(REGKEY_HKLM, kKey, &subkeys, &values, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(values, 3);
    EXPECT_EQ(subkeys, 2);
    EXPECT_EQ(ReadSettingString("Update/Server"), "localhost");
}

TEST_F(Registry, ValuesOfAnotherTypeAreRefusedAndLeaveTheOutput) {
    WriteIni("COM=abc\nHIST=-1\nSOUND=99999999999\nX=1.5\nY=1,2\nOK=4294967295\n");
    struct Case {
        const char *name;
        int expected;
    } cases[] = {{"COM", kRegWrongType}, {"HIST", kRegWrongType}, {"SOUND", kRegWrongType},
                 {"X", kRegWrongType},   {"Y", kRegWrongType},    {"MISSING", kRegValueNotFound},
                 {"OK", kRegNoError}};
    for (const Case &c : cases) {
        unsigned int v = 5;
        EXPECT_EQ(RegReadULong(REGKEY_HKLM, kKey, c.name, &v, 0), c.expected) << c.name;
        EXPECT_EQ(v, c.expected == 0 ? 4294967295u : 5u) << c.name;
    }
}

TEST_F(Registry, GarbageFileCountsAsEmptyAndIsKeptAsideOnWrite) {
    const std::string cases[] = {
        std::string("\x01\x02[[[=\xff\n\0\0garbage", 17),
        std::string(512, '\0'), // a crash or a bad disk leaves blocks of NULs
        "COM=2\n" + std::string(8, '\0') + "\nHIST=1\n",
    };
    for (const std::string &content : cases) {
        SCOPED_TRACE(content.size());
        unlink(Path("config/Torva/KV520.ini.corrupt").c_str());
        WriteIni(content);
        std::string junk = ReadFile("config/Torva/KV520.ini");
        EXPECT_EQ(ValueCount(), 0);
        unsigned int before = 9;
        EXPECT_LT(RegReadULong(REGKEY_HKLM, kKey, "COM", &before, 0), 0);
        EXPECT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "COM", 1, 0), 0);
        EXPECT_EQ(ReadFile("config/Torva/KV520.ini.corrupt"), junk);
        unsigned int v = 0;
        EXPECT_EQ(RegReadULong(REGKEY_HKLM, kKey, "COM", &v, 0), 0);
        EXPECT_EQ(v, 1u);
    }
}

// Plain value names, but a group header without its closing bracket: Qt
// reports the format error only to the first reader of the file, and every
// later reader must see it too.
TEST_F(Registry, UnparsableFileStaysUnreadableUntilKeptAsideOnWrite) {
    WriteIni("COM=2\nHIST=1\nSOUND=1\n[Ports\nCOM3=/dev/ttyUSB1\n");
    std::string original = ReadFile("config/Torva/KV520.ini");
    EXPECT_EQ(ValueCount(), 0);
    EXPECT_EQ(ValueCount(), 0);
    unsigned int v = 9;
    EXPECT_EQ(RegReadULong(REGKEY_HKLM, kKey, "COM", &v, 0), kRegFormatError);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(RegWriteULong(REGKEY_HKLM, kKey, "HIST", 0, 0), 0);
    EXPECT_EQ(ReadFile("config/Torva/KV520.ini.corrupt"), original);
    EXPECT_EQ(ValueCount(), 1);
    EXPECT_EQ(RegReadULong(REGKEY_HKLM, kKey, "HIST", &v, 0), 0);
    EXPECT_EQ(v, 0u);
}

TEST_F(Registry, UnwritableStoreGivesANegativeResult) {
    // The settings file's place is taken by a folder: no write can succeed,
    // even for root.
    mkdir((dir_ + "/config").c_str(), 0755);
    mkdir((dir_ + "/config/Torva").c_str(), 0755);
    mkdir((dir_ + "/config/Torva/KV520.ini").c_str(), 0755);
    EXPECT_LT(RegWriteULong(REGKEY_HKLM, kKey, "COM", 1, 0), 0);
}

TEST_F(Registry, EnumeratingSettingsValuesRespectsBufferSizes) {
    WriteIni("COM=2\n");
    char name[260];
    unsigned char data[512];
    int nameLen = sizeof name, dataLen = sizeof data, type = 0;
    ASSERT_EQ(RegEnumerateValue(REGKEY_HKLM, kKey, 0, name, &nameLen, data, &dataLen, &type), 0);
    EXPECT_STREQ(name, "COM");
    EXPECT_EQ(type, REG_DWORD);
    nameLen = 3; // no room for the NUL
    dataLen = sizeof data;
    EXPECT_EQ(RegEnumerateValue(REGKEY_HKLM, kKey, 0, name, &nameLen, data, &dataLen, &type),
              kRegBufferTooSmall);
    nameLen = sizeof name;
    EXPECT_EQ(RegEnumerateValue(REGKEY_HKLM, kKey, 1, name, &nameLen, data, &dataLen, &type),
              kRegIndexOutOfRange);
}
