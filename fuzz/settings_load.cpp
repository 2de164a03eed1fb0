// The settings file loader: the input is the settings file
// ($XDG_CONFIG_HOME/Torva/KV520.ini) as found at start-up. Runs what reads
// it: GetStartUpParms (the three values), the registry helpers over the
// settings key (query, read, enumerate), the update server setting and the
// port table with its Ports group, as port discovery reads it; then saves
// the settings as shutdown does and reads them back.
#include "check.h"
#include "fake/layer.h"

#include "app/settings.h"
#include "history/histbuf.h"
#include "platform/porttable.h"
#include "platform/registry.h"
#include "platform/userint.h"
#include "ui_ids.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

const char kSettingsKey[] = "SOFTWARE\\Torva\\KV520";
const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char kReadWarning[] =
    "Some program information could not be retrieved. Defaults will be used.";
// The defaults that start-up takes from the settings dialog.
const int32_t kComDefault = 3, kHistDefault = 0, kSoundDefault = 1;

std::string iniPath;
const std::vector<std::string> kFoundDevices = {"/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyACM0"};
long stamp = 1000000000;

// Writes the file with a modification time of its own: Qt keeps parsed
// settings files and reads one again only when its size or time changed.
void WriteIni(const uint8_t *data, size_t size) {
    FILE *f = fopen(iniPath.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(fclose(f) == 0);
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ++stamp;
    FUZZ_CHECK(utimensat(AT_FDCWD, iniPath.c_str(), times, 0) == 0);
}

bool EndsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct Setting {
    const char *name;
    int32_t *field;
    int32_t fallback;
};

void CheckStartUpRead(const Setting (&settings)[3]) {
    int values = -1;
    int query =
        RegQueryInfoOnKey(REGKEY_HKLM, kSettingsKey, nullptr, &values, nullptr, nullptr, nullptr);
    const std::vector<FakePopup> &popups = FakePopups();
    if (query < 0 || values != 3) {
        // One warning, logged; every default kept.
        FUZZ_CHECK(popups.size() == 1);
        FUZZ_CHECK(popups[0].title == "Warning" && popups[0].text == kReadWarning);
        const std::vector<FakeItem> &log = FakeCtrl(historyHandle, HIST_LIST).items;
        FUZZ_CHECK(log.size() == 1 && EndsWith(log[0].label, std::string("WARN: ") + kReadWarning));
        for (const Setting &s : settings)
            FUZZ_CHECK(*s.field == s.fallback);
        return;
    }
    FUZZ_CHECK(popups.empty());
    for (const Setting &s : settings) {
        unsigned int value = 0xDEADBEEFu;
        int read = RegReadULong(REGKEY_HKLM, kSettingsKey, s.name, &value, 0);
        FUZZ_CHECK(read <= 0);
        if (read == 0)
            FUZZ_CHECK(*s.field == static_cast<int32_t>(value));
        else
            FUZZ_CHECK(*s.field == s.fallback && value == 0xDEADBEEFu);
    }
}

// Every value the key lists can be enumerated, and a DWORD among them reads
// the same through RegReadULong.
void CheckEnumeration(void) {
    int subkeys = -1, values = -1, maxSubkey = -1, maxName = -1, maxValue = -1;
    if (RegQueryInfoOnKey(REGKEY_HKLM, kSettingsKey, &subkeys, &values, &maxSubkey, &maxName,
                          &maxValue) < 0)
        return;
    FUZZ_CHECK(subkeys >= 0 && values >= 0 && maxSubkey >= 0 && maxName >= 0);
    for (int i = 0; i <= values; ++i) {
        char name[1024];
        unsigned char data[4096];
        int nameLength = sizeof name, dataLength = sizeof data, type = 0;
        int result = RegEnumerateValue(REGKEY_HKLM, kSettingsKey, i, name, &nameLength, data,
                                       &dataLength, &type);
        if (i == values) {
            // A file that is no settings file counts as an empty key.
            FUZZ_CHECK(result == kRegIndexOutOfRange || result == kRegFormatError);
            break;
        }
        FUZZ_CHECK(result == 0 || result == kRegBufferTooSmall);
        if (result != 0)
            continue;
        FUZZ_CHECK(nameLength == static_cast<int>(strlen(name)) && nameLength <= maxName);
        unsigned int read = 0;
        int readResult = RegReadULong(REGKEY_HKLM, kSettingsKey, name, &read, 0);
        if (type == REG_DWORD) {
            unsigned int listed = 0;
            FUZZ_CHECK(dataLength == sizeof listed);
            memcpy(&listed, data, sizeof listed);
            FUZZ_CHECK(readResult == 0 && read == listed);
        } else {
            FUZZ_CHECK(type == REG_SZ && data[dataLength] == '\0');
            FUZZ_CHECK(readResult == kRegWrongType);
        }
    }
}

// The serial-port list as port discovery reads it: every entry fits the
// buffers the query asks for, and the numbers are distinct and ascending.
void CheckPortList(void) {
    int ports = -1, maxName = -1, maxData = -1;
    FUZZ_CHECK(RegQueryInfoOnKey(REGKEY_HKLM, kSerialCommKey, nullptr, &ports, nullptr, &maxName,
                                 &maxData) == 0);
    FUZZ_CHECK(ports >= static_cast<int>(kFoundDevices.size()));
    long last = 0;
    for (int i = 0; i < ports; ++i) {
        std::vector<char> name(static_cast<size_t>(maxName) + 1);
        std::vector<unsigned char> data(static_cast<size_t>(maxData));
        int nameLength = static_cast<int>(name.size()), dataLength = maxData, type = 0;
        FUZZ_CHECK(RegEnumerateValue(REGKEY_HKLM, kSerialCommKey, i, name.data(), &nameLength,
                                     data.data(), &dataLength, &type) == 0);
        FUZZ_CHECK(type == REG_SZ);
        const char *text = reinterpret_cast<const char *>(data.data());
        FUZZ_CHECK(strncmp(text, "COM", 3) == 0);
        long number = strtol(text + 3, nullptr, 10);
        FUZZ_CHECK(number > last);
        last = number;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string dir = FuzzTempDir("settings");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    std::string folder = dir + "/Torva";
    FUZZ_CHECK(mkdir(folder.c_str(), 0700) == 0);
    iniPath = folder + "/KV520.ini";
    // Port bindings from the environment would hide the file's.
    std::vector<std::string> bound;
    for (char **env = environ; *env; ++env)
        if (strncmp(*env, "KV520_COM", 9) == 0)
            bound.emplace_back(*env, strcspn(*env, "="));
    for (const std::string &name : bound)
        unsetenv(name.c_str());
    PortTableSetFoundDevices(&kFoundDevices);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeUiReset();
    historyHandle = LoadPanel(0, "history.uir", HIST);
    histLineCount = 0;
    WriteIni(data, size);
    comMgr = CommManager{};
    comMgr.comPort = kComDefault;
    comMgr.historyVisible = kHistDefault;
    comMgr.soundEnabled = kSoundDefault;
    const Setting settings[3] = {{"COM", &comMgr.comPort, kComDefault},
                                 {"HIST", &comMgr.historyVisible, kHistDefault},
                                 {"SOUND", &comMgr.soundEnabled, kSoundDefault}};

    GetStartUpParms();
    CheckStartUpRead(settings);
    CheckEnumeration();
    CheckPortList();
    (void)ReadSettingString("Update/Server");

    // Whatever the file held, the settings saved at shutdown read back.
    size_t popups = FakePopups().size();
    SaveStartUpParms();
    FUZZ_CHECK(FakePopups().size() == popups);
    for (const Setting &s : settings) {
        unsigned int value = 0;
        FUZZ_CHECK(RegReadULong(REGKEY_HKLM, kSettingsKey, s.name, &value, 0) == 0);
        FUZZ_CHECK(static_cast<int32_t>(value) == *s.field);
    }
    return 0;
}
