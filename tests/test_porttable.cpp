// The port table: which device stands behind COMn.
#include "testenv.h"

#include "platform/porttable.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<std::string> Describe(const std::vector<PortEntry> &table) {
    std::vector<std::string> out;
    for (const PortEntry &e : table)
        out.push_back("COM" + std::to_string(e.number) + " " + e.device);
    return out;
}

} // namespace

class PortTableTest : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        found_ = {"/dev/ttyUSB1", "/dev/ttyS10",  "/dev/ttyACM0", "/dev/ttyS2",
                  "/dev/ttyUSB0", "/dev/ttyAMA0", "/dev/ttyUSB10"};
        PortTableSetFoundDevices(&found_);
    }
    void TearDown() override {
        PortTableSetFoundDevices(nullptr);
        TestEnv::TearDown();
    }
    void WritePorts(const std::string &lines) {
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        WriteFile("config/Torva/KV520.ini", "COM=1\n[Ports]\n" + lines);
    }
    std::vector<std::string> found_;
};

TEST_F(PortTableTest, FoundDevicesAreNumberedByKindThenNumber) {
    EXPECT_EQ(Describe(PortTable()),
              (std::vector<std::string>{"COM1 /dev/ttyS2", "COM2 /dev/ttyS10", "COM3 /dev/ttyUSB0",
                                        "COM4 /dev/ttyUSB1", "COM5 /dev/ttyUSB10",
                                        "COM6 /dev/ttyACM0", "COM7 /dev/ttyAMA0"}));
    EXPECT_EQ(PortDevice(3), "/dev/ttyUSB0");
    EXPECT_EQ(PortDevice(8), "");
    EXPECT_EQ(PortDevice(0), "");
}

TEST_F(PortTableTest, NoDevicesNoPorts) {
    found_.clear();
    EXPECT_TRUE(PortTable().empty());
    EXPECT_EQ(PortDevice(1), "");
}

TEST_F(PortTableTest, ExplicitMappingsWinAndTakeTheirDevicesOutOfTheNumbering) {
    setenv("KV520_COM2", "/dev/ttyUSB0", 1);
    setenv("KV520_COM9", "/dev/pts/4", 1);
    EXPECT_EQ(
        Describe(PortTable()),
        (std::vector<std::string>{"COM1 /dev/ttyS2", "COM2 /dev/ttyUSB0", "COM3 /dev/ttyS10",
                                  "COM4 /dev/ttyUSB1", "COM5 /dev/ttyUSB10", "COM6 /dev/ttyACM0",
                                  "COM7 /dev/ttyAMA0", "COM9 /dev/pts/4"}));
}

TEST_F(PortTableTest, SettingsFileMapsPortsAndTheEnvironmentBeatsIt) {
    WritePorts("COM1=/dev/ttyACM0\nCOM4=/dev/pts/7\nCOM5=/dev/pts/8\nNotAPort=/dev/x\n");
    setenv("KV520_COM4", "/dev/pts/3", 1);
    EXPECT_EQ(
        Describe(PortTable()),
        (std::vector<std::string>{"COM1 /dev/ttyACM0", "COM2 /dev/ttyS2", "COM3 /dev/ttyS10",
                                  "COM4 /dev/pts/3", "COM5 /dev/pts/8", "COM6 /dev/ttyUSB0",
                                  "COM7 /dev/ttyUSB1", "COM8 /dev/ttyUSB10", "COM9 /dev/ttyAMA0"}));
    EXPECT_EQ(PortDevice(4), "/dev/pts/3");
    EXPECT_EQ(PortDevice(5), "/dev/pts/8");
}

TEST_F(PortTableTest, EmptyOrMalformedMappingsAreIgnored) {
    WritePorts("COM=/dev/pts/1\nCOMx=/dev/pts/2\nCOM2=\n");
    setenv("KV520_COM1", "", 1);
    setenv("KV520_COMx", "/dev/pts/5", 1);
    setenv("KV520_COM0", "/dev/pts/6", 1);
    EXPECT_EQ(PortDevice(1), "/dev/ttyS2");
    EXPECT_EQ(PortDevice(2), "/dev/ttyS10");
    unsetenv("KV520_COMx");
    unsetenv("KV520_COM0");
}

TEST_F(PortTableTest, TheTableIsReadAfreshEachTime) {
    EXPECT_EQ(PortDevice(1), "/dev/ttyS2");
    setenv("KV520_COM1", "/dev/pts/2", 1);
    EXPECT_EQ(PortDevice(1), "/dev/pts/2");
    found_ = {"/dev/ttyUSB3"};
    EXPECT_EQ(Describe(PortTable()),
              (std::vector<std::string>{"COM1 /dev/pts/2", "COM2 /dev/ttyUSB3"}));
}

TEST_F(PortTableTest, SystemListHoldsDevicePaths) {
    PortTableSetFoundDevices(nullptr);
    for (const PortEntry &e : PortTable()) {
        EXPECT_GE(e.number, 1);
        EXPECT_EQ(e.device.rfind("/dev/", 0), 0u) << e.device;
    }
}
