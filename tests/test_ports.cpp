// The port list of the settings dialog: which values of the system's port
// list become ring entries, with which labels and numbers, in which order.
#include "testenv.h"

#include "app/dialogs.h"
#include "app/kv520.h"
#include "platform/cvi.h"
#include "platform/porttable.h"
#include "platform/testapi.h"
#include "ui_ids.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// One value of the fake registry key: its name, its data text and its type; the tests expect only
// string-typed values to be read as ports.
struct FakeValue {
    std::string name;
    std::string data;
    int type;
};

// The port list the fake registry serves, and where it fails.
std::vector<FakeValue> fakeValues;
// When negative, FakeQuery returns this instead of a count, so a test can make the key unreadable;
// zero lets the query succeed.
int fakeQueryError = 0;
// Index at which FakeEnumerate fails with kRegIndexOutOfRange; -1 matches no index, so nothing
// fails.
int fakeFailAt = -1;

// Stands in for RegQueryInfoOnKey: it checks that the serial device map key is asked for and
// reports the fake values' count and no subkeys.
int FakeQuery(int, const char *subkey, int *subkeys, int *values, int *, int *, int *) {
    EXPECT_STREQ(subkey, "HARDWARE\\DEVICEMAP\\SERIALCOMM");
    if (fakeQueryError < 0)
        return fakeQueryError;
    // The subkey count is written only when asked for, but the value count always is, so the code
    // under test must pass that pointer.
    if (subkeys)
        *subkeys = 0;
    *values = static_cast<int>(fakeValues.size());
    return 0;
}

// Stands in for RegEnumerateValue: it copies the value at the index and sets both lengths to the
// text lengths without the terminator.
int FakeEnumerate(int, const char *, int index, char *name, int *nameLen, unsigned char *data,
                  int *dataLen, int *type) {
    // Checked before the bounds-checked lookup, so a failure can be placed at any index.
    if (index == fakeFailAt)
        return kRegIndexOutOfRange;
    // at() throws past the end, so reading more values than FakeQuery reported fails the test
    // instead of reading stray memory.
    const FakeValue &v = fakeValues.at(static_cast<size_t>(index));
    // The code under test must offer buffers of exactly these sizes.
    EXPECT_EQ(*nameLen, 260);
    EXPECT_EQ(*dataLen, 512);
    // Text plus terminator must fit: a 512-character text needs 513 bytes and is refused.
    if (static_cast<int>(v.data.size()) + 1 > *dataLen)
        return kRegBufferTooSmall;
    snprintf(name, static_cast<size_t>(*nameLen), "%s", v.name.c_str());
    memcpy(data, v.data.c_str(), v.data.size() + 1);
    *nameLen = static_cast<int>(v.name.size());
    *dataLen = static_cast<int>(v.data.size());
    *type = v.type;
    return 0;
}

struct Entry {
    std::string label;
    int value;
    bool operator==(const Entry &o) const { return label == o.label && value == o.value; }
};

// Lets googletest print an Entry as {"label", value} when a comparison fails.
void PrintTo(const Entry &e, std::ostream *os) {
    *os << "{\"" << e.label << "\", " << e.value << "}";
}

class Ports : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
        ASSERT_GT(settingsPanel, 0);
        // An empty found-device list keeps the machine's real devices out of the ring, so only the
        // fake or environment mappings supply ports.
        PortTableSetFoundDevices(&noDevices_);
    }
    void TearDown() override {
        // Puts the real registry functions back, so a test that used the fake leaves no trace for
        // the next one.
        portQueryInfoOnKey = RegQueryInfoOnKey;
        portEnumerateValue = RegEnumerateValue;
        PortTableSetFoundDevices(nullptr);
        for (int fd : fds_)
            close(fd);
        TestEnv::TearDown();
    }
    // Neither fakeQueryError nor fakeFailAt is reset here; each test that sets them resets them
    // itself.
    void UseFake(std::vector<FakeValue> values) {
        fakeValues = std::move(values);
        portQueryInfoOnKey = FakeQuery;
        portEnumerateValue = FakeEnumerate;
    }
    static std::vector<Entry> Ring() {
        std::vector<Entry> entries;
        int count = 0;
        GetNumListItems(settingsPanel, SETTINGS_COM_PORT, &count);
        for (int i = 0; i < count; ++i) {
            char label[600] = "";
            // -1 marks an item whose value could not be read.
            int value = -1;
            GetLabelFromIndex(settingsPanel, SETTINGS_COM_PORT, i, label);
            GetValueFromIndex(settingsPanel, SETTINGS_COM_PORT, i, &value);
            entries.push_back({label, value});
        }
        return entries;
    }
    // A pseudo-terminal's device path; the master stays open for the test.
    std::string Pty() {
        int master = -1, slave = -1;
        char name[128] = "";
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        // Both ends stay open until TearDown, so the slave device keeps existing while the ports
        // are detected.
        fds_.push_back(master);
        fds_.push_back(slave);
        return name;
    }
    std::vector<std::string> noDevices_;
    std::vector<int> fds_;
};

TEST_F(Ports, NamesAndNumbersFromTheSystemList) {
    UseFake({
        {"\\Device\\Serial0", "COM3", REG_SZ},
        {"\\Device\\Serial1", "COM10", REG_SZ},
        {"\\Device\\Usb0", "com7", REG_SZ},
        {"\\Device\\Odd", "MyCOM4", REG_SZ},   // prefixed: position 3 holds no number
        {"\\Device\\Word", "COM5", REG_DWORD}, // not a string: skipped
        {"\\Device\\None", "LPT1", REG_SZ},    // no COM: skipped
        {"\\Device\\Two", "COM2 /dev/ttyUSB1", REG_SZ},
        {"\\Device\\Neg", "COM-2", REG_SZ}, // truncated toward zero as read
        {"\\Device\\Frac", "COM8.9", REG_SZ},
        {"\\Device\\Long", "COM123456789012345", REG_SZ},          // ten characters count
        {"\\Device\\Huge", "COM9999999999", REG_SZ},               // no port has that number
        {"\\Device\\Late", std::string(48, 'x') + "COM1", REG_SZ}, // tag beyond 50
        {"\\Device\\Edge", std::string(47, 'x') + "COM", REG_SZ},  // tag ends at 50
        {"\\Device\\Again", "COM3", REG_SZ},                       // duplicates stay
    });
    // Traced from the data: "MyCOM4" keeps its label but reads 0, since the number is read at
    // position 3; "COM8.9" stops at the dot, giving 8; of "COM123456789012345" only ten characters
    // count, giving 1234567890; "COM9999999999" does not fit an int and gives 0; the 47-x entry
    // ends its tag at character 50 and has no digits, giving 0.
    EXPECT_EQ(DetectSerialPorts(), 0);
    std::vector<Entry> expected = {
        {"COM3", 3},
        {"COM10", 10},
        {"com7", 7},
        {"MyCOM4", 0},
        {"COM2 /dev/ttyUSB1", 2},
        {"COM-2", -2},
        {"COM8.9", 8},
        {"COM123456789012345", 1234567890},
        {"COM9999999999", 0},
        {std::string(47, 'x') + "COM", 0},
        {"COM3", 3},
    };
    // The ring keeps the system list's order, duplicates included; nothing is sorted.
    EXPECT_EQ(Ring(), expected);
}

TEST_F(Ports, ErrorsKeepWhatTheRingHeld) {
    UseFake({{"a", "COM1", REG_SZ}, {"b", "COM2", REG_SZ}, {"c", "COM3", REG_SZ}});
    ASSERT_EQ(DetectSerialPorts(), 0);
    ASSERT_EQ(Ring().size(), 3u);

    // The key cannot be read: the previous entries stay.
    fakeQueryError = kRegKeyNotFound;
    // A failed query changes nothing: the three entries of the last detection stay.
    EXPECT_EQ(DetectSerialPorts(), kRegKeyNotFound);
    EXPECT_EQ(Ring().size(), 3u);
    fakeQueryError = 0;

    // A value cannot be read: the entries before it stay.
    fakeFailAt = 1;
    // Once the query succeeds the ring is refilled, so a failure at index 1 leaves only the value
    // read before it.
    EXPECT_EQ(DetectSerialPorts(), kRegIndexOutOfRange);
    std::vector<Entry> partial = {{"COM1", 1}};
    EXPECT_EQ(Ring(), partial);
    fakeFailAt = -1;
}

TEST_F(Ports, TheMachinesPortsWithTheirDevices) {
    std::string pty = Pty();
    WriteFile("adapter", "");
    setenv("KV520_COM10", Path("adapter").c_str(), 1);
    setenv("KV520_COM3", pty.c_str(), 1);
    // No fake here: the real registry functions list the environment mappings, in number order,
    // COM3 before COM10.
    EXPECT_EQ(DetectSerialPorts(), 0);
    // Each entry names its device, so that two adapters can be told apart.
    std::vector<Entry> expected = {{"COM3 " + pty, 3}, {"COM10 " + Path("adapter"), 10}};
    EXPECT_EQ(Ring(), expected);
}

TEST_F(Ports, DevicesFoundGetNumbersInOrder) {
    std::vector<std::string> found = {"/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyUSB0"};
    PortTableSetFoundDevices(&found);
    setenv("KV520_COM1", Pty().c_str(), 1);
    // COM1 is taken by the mapping, so the found devices fill 2, 3 and 4, ttyS0 before the USB
    // devices and ttyUSB0 before ttyUSB1.
    EXPECT_EQ(DetectSerialPorts(), 0);
    std::vector<Entry> ring = Ring();
    ASSERT_EQ(ring.size(), 4u);
    // Only the number is checked, since the pty's path differs from run to run.
    EXPECT_EQ(ring[0].value, 1);
    EXPECT_EQ(ring[1], (Entry{"COM2 /dev/ttyS0", 2}));
    EXPECT_EQ(ring[2], (Entry{"COM3 /dev/ttyUSB0", 3}));
    EXPECT_EQ(ring[3], (Entry{"COM4 /dev/ttyUSB1", 4}));
    // The pointer must not outlive the local vector, which ends with the test.
    PortTableSetFoundDevices(&noDevices_);
}

TEST_F(Ports, NoPortsGiveAnEmptyRing) {
    EXPECT_EQ(DetectSerialPorts(), 0);
    EXPECT_TRUE(Ring().empty());
}

TEST_F(Ports, PickingAnEntryDoesNothingByItself) {
    setenv("KV520_COM3", Pty().c_str(), 1);
    setenv("KV520_COM4", Pty().c_str(), 1);
    ASSERT_EQ(DetectSerialPorts(), 0);
    comMgr.comPort = 3;
    DisplayPanel(settingsPanel);
    // Selecting index 1 moves the control to COM4, yet the manager's port stays 3 and no popup
    // appears: choosing an entry alone neither switches nor opens a port.
    ASSERT_EQ(TestSelectRingIndex(settingsPanel, SETTINGS_COM_PORT, 1), 0);
    int value = 0;
    GetCtrlVal(settingsPanel, SETTINGS_COM_PORT, &value);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(comMgr.comPort, 3);
    EXPECT_TRUE(TestPopups().empty());
}
} // namespace
