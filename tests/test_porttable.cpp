// The port table: which device stands behind COMn.
#include "devtree.h"
#include "testenv.h"

#include "platform/porttable.h"
#include "platform/portwatch.h"
#include "platform/registry.h"
#include "platform/rs232.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so the child gets the test's environment.
extern char **environ;

namespace {

// Turns a table into "COMn device" lines, so one comparison checks numbers, devices and order
// together.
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
        // Mixed kinds in scrambled order, with numbers where text order and numeric order differ,
        // such as ttyS2 and ttyS10.
        found_ = {"/dev/ttyUSB1", "/dev/ttyS10",  "/dev/ttyACM0", "/dev/ttyS2",
                  "/dev/ttyUSB0", "/dev/ttyAMA0", "/dev/ttyUSB10"};
        // The table keeps this pointer, so tests that change found_ change what the next PortTable
        // call sees.
        PortTableSetFoundDevices(&found_);
    }
    void TearDown() override {
        // nullptr makes the port table look at the machine's real devices again.
        PortTableSetFoundDevices(nullptr);
        TestEnv::TearDown();
    }
    void WritePorts(const std::string &lines) {
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        // The settings file gets COM=1 before the [Ports] section, so the mapping lines are read
        // from that section.
        WriteFile("config/Torva/KV520.ini", "COM=1\n[Ports]\n" + lines);
    }
    std::vector<std::string> found_;
};

TEST_F(PortTableTest, FoundDevicesAreNumberedByKindThenNumber) {
    // Traced: ttyS devices come first, then ttyUSB, ttyACM and ttyAMA; within a kind, numbers
    // compare as numbers, so ttyS2 is COM1 and ttyS10 is COM2.
    EXPECT_EQ(Describe(PortTable()),
              (std::vector<std::string>{"COM1 /dev/ttyS2", "COM2 /dev/ttyS10", "COM3 /dev/ttyUSB0",
                                        "COM4 /dev/ttyUSB1", "COM5 /dev/ttyUSB10",
                                        "COM6 /dev/ttyACM0", "COM7 /dev/ttyAMA0"}));
    EXPECT_EQ(PortDevice(3), "/dev/ttyUSB0");
    // A number past the table or zero gives an empty path.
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
    // ttyUSB0 sits only at COM2, the other six devices fill 1 and 3 to 7, and COM8 stays empty
    // because COM9 is mapped.
    EXPECT_EQ(
        Describe(PortTable()),
        (std::vector<std::string>{"COM1 /dev/ttyS2", "COM2 /dev/ttyUSB0", "COM3 /dev/ttyS10",
                                  "COM4 /dev/ttyUSB1", "COM5 /dev/ttyUSB10", "COM6 /dev/ttyACM0",
                                  "COM7 /dev/ttyAMA0", "COM9 /dev/pts/4"}));
}

TEST_F(PortTableTest, SettingsFileMapsPortsAndTheEnvironmentBeatsIt) {
    WritePorts("COM1=/dev/ttyACM0\nCOM4=/dev/pts/7\nCOM5=/dev/pts/8\nNotAPort=/dev/x\n");
    setenv("KV520_COM4", "/dev/pts/3", 1);
    // The environment's /dev/pts/3 replaces the file's /dev/pts/7 for COM4, which then appears
    // nowhere; NotAPort is ignored; ttyACM0 leaves the numbering, and the six other found devices
    // fill 2, 3 and 6 to 9.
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
    // Every mapping above is dropped, so the numbering is as if none were given.
    EXPECT_EQ(PortDevice(1), "/dev/ttyS2");
    EXPECT_EQ(PortDevice(2), "/dev/ttyS10");
    unsetenv("KV520_COMx");
    unsetenv("KV520_COM0");
}

TEST_F(PortTableTest, TheTableIsReadAfreshEachTime) {
    EXPECT_EQ(PortDevice(1), "/dev/ttyS2");
    setenv("KV520_COM1", "/dev/pts/2", 1);
    // Nothing is cached: each call reads the environment and the found list again.
    EXPECT_EQ(PortDevice(1), "/dev/pts/2");
    found_ = {"/dev/ttyUSB3"};
    EXPECT_EQ(Describe(PortTable()),
              (std::vector<std::string>{"COM1 /dev/pts/2", "COM2 /dev/ttyUSB3"}));
}

TEST_F(PortTableTest, SystemListHoldsDevicePaths) {
    PortTableSetFoundDevices(nullptr);
    // The real machine's ports vary, so only their form is checked; with no ports the loop checks
    // nothing.
    for (const PortEntry &e : PortTable()) {
        EXPECT_GE(e.number, 1);
        EXPECT_EQ(e.device.rfind("/dev/", 0), 0u) << e.device;
    }
}

// ---- adapters by their /dev/serial/by-id links, in a folder for /dev ----

namespace {

// "COMn device (adapter) kept|absent", the device relative to the tree.
std::vector<std::string> DescribeTree(const DevTree &tree) {
    std::vector<std::string> out;
    for (const PortEntry &e : PortTable()) {
        std::string device = e.device;
        // Paths are shown relative to the tree, so the expectations do not depend on the test
        // folder.
        if (device.rfind(tree.dir + "/", 0) == 0)
            device = device.substr(tree.dir.size() + 1);
        std::string line = "COM" + std::to_string(e.number) + " " + device;
        if (!e.link.empty())
            line += " (" + e.link.substr(e.link.find_last_of('/') + 1) + ")";
        if (e.bound)
            line += " kept";
        if (!e.present)
            line += " absent";
        out.push_back(line);
    }
    return out;
}

// The system's port list as the settings dialog reads it: the data texts.
std::vector<std::string> SystemList() {
    const char key[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    int values = 0;
    EXPECT_EQ(RegQueryInfoOnKey(REGKEY_HKLM, key, nullptr, &values, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> out;
    for (int i = 0; i < values; ++i) {
        char name[260];
        // One byte more than dataLen and zero-filled, so the text is always terminated.
        unsigned char data[513] = {0};
        int nameLen = 260, dataLen = 512, type = 0;
        EXPECT_EQ(RegEnumerateValue(REGKEY_HKLM, key, i, name, &nameLen, data, &dataLen, &type), 0);
        out.push_back(reinterpret_cast<char *>(data));
    }
    return out;
}

} // namespace

class ByIdTree : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        // The expectations show the port table reading this tree: ttyS0 gets no by-id link, the
        // two USB devices each get one.
        tree_ = std::make_unique<DevTree>(dir_);
        tree_->Plug("ttyS0");
        tree_->Plug("ttyUSB0");
        tree_->Plug("ttyUSB1");
        tree_->Link("usb-Acme_Serial_A1-if00-port0", "ttyUSB0");
        tree_->Link("usb-Acme_Serial_B2-if00-port0", "ttyUSB1");
    }
    void TearDown() override {
        // Children are killed and reaped first, so no spawned process outlives the test.
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : fds_)
            close(fd);
        TestEnv::TearDown();
    }
    void Keep(int number, const std::string &adapter) {
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        // The number is mapped to the adapter's by-id link, not to a device, so it follows the
        // adapter wherever the link points.
        WriteFile("config/Torva/KV520.ini", "COM=1\n[Ports]\nCOM" + std::to_string(number) + "=" +
                                                tree_->LinkPath(adapter) + "\n");
    }
    // A new pty; its slave's path.
    std::string Pty() {
        int master = -1, slave = -1;
        char name[128] = "";
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        fds_.push_back(master);
        fds_.push_back(slave);
        return name;
    }
    std::unique_ptr<DevTree> tree_;
    std::vector<int> fds_;
    std::vector<pid_t> children_;
};

TEST_F(ByIdTree, FoundDevicesShowTheirAdapters) {
    EXPECT_EQ(
        DescribeTree(*tree_),
        (std::vector<std::string>{"COM1 ttyS0", "COM2 ttyUSB0 (usb-Acme_Serial_A1-if00-port0)",
                                  "COM3 ttyUSB1 (usb-Acme_Serial_B2-if00-port0)"}));
}

TEST_F(ByIdTree, AKeptNumberFollowsItsAdapterToAnotherSocket) {
    Keep(7, "usb-Acme_Serial_A1-if00-port0");
    // A1's device takes COM7 and leaves the numbering, so ttyUSB1 moves up to COM2.
    EXPECT_EQ(
        DescribeTree(*tree_),
        (std::vector<std::string>{"COM1 ttyS0", "COM2 ttyUSB1 (usb-Acme_Serial_B2-if00-port0)",
                                  "COM7 ttyUSB0 (usb-Acme_Serial_A1-if00-port0) kept"}));
    EXPECT_EQ(PortDevice(7), tree_->Path("ttyUSB0"));

    // Both adapters plugged into each other's sockets.
    tree_->Link("usb-Acme_Serial_A1-if00-port0", "ttyUSB1");
    tree_->Link("usb-Acme_Serial_B2-if00-port0", "ttyUSB0");
    // After the swap COM7 follows A1 to ttyUSB1, and ttyUSB0 now fills COM2.
    EXPECT_EQ(
        DescribeTree(*tree_),
        (std::vector<std::string>{"COM1 ttyS0", "COM2 ttyUSB0 (usb-Acme_Serial_B2-if00-port0)",
                                  "COM7 ttyUSB1 (usb-Acme_Serial_A1-if00-port0) kept"}));
    EXPECT_EQ(PortDevice(7), tree_->Path("ttyUSB1"));
    // The system list shows each port as "COMn device", in number order.
    EXPECT_EQ(SystemList(), (std::vector<std::string>{"COM1 " + tree_->Path("ttyS0"),
                                                      "COM2 " + tree_->Path("ttyUSB0"),
                                                      "COM7 " + tree_->Path("ttyUSB1")}));
}

TEST_F(ByIdTree, AnAbsentKeptAdapterLeavesItsNumberEmptyAndShiftsNoOther) {
    Keep(2, "usb-Acme_Serial_A1-if00-port0");
    const std::vector<std::string> plugged = DescribeTree(*tree_);
    EXPECT_EQ(plugged, (std::vector<std::string>{
                           "COM1 ttyS0", "COM2 ttyUSB0 (usb-Acme_Serial_A1-if00-port0) kept",
                           "COM3 ttyUSB1 (usb-Acme_Serial_B2-if00-port0)"}));

    tree_->Pull("ttyUSB0");
    tree_->Unlink("usb-Acme_Serial_A1-if00-port0");
    // The kept number stays with the link path as its device, and COM3 does not move up into the
    // gap.
    EXPECT_EQ(DescribeTree(*tree_),
              (std::vector<std::string>{"COM1 ttyS0",
                                        "COM2 serial/by-id/usb-Acme_Serial_A1-if00-port0 "
                                        "(usb-Acme_Serial_A1-if00-port0) kept absent",
                                        "COM3 ttyUSB1 (usb-Acme_Serial_B2-if00-port0)"}));
    EXPECT_EQ(SystemList(),
              (std::vector<std::string>{"COM1 " + tree_->Path("ttyS0"),
                                        "COM2 " + tree_->LinkPath("usb-Acme_Serial_A1-if00-port0"),
                                        "COM3 " + tree_->Path("ttyUSB1")}));
    // Opening it says which device is missing.
    EXPECT_EQ(OpenComConfig(2, "", 115200, 0, 8, 1, 512, 512), kRS232NoSuchDevice);
    EXPECT_NE(std::string(GetRS232ErrorString(kRS232NoSuchDevice))
                  .find("usb-Acme_Serial_A1-if00-port0 (COM2) is not there"),
              std::string::npos)
        << GetRS232ErrorString(kRS232NoSuchDevice);
}

TEST_F(ByIdTree, AHolderIsFoundOnlyWhenAskedFor) {
    const std::string pty = Pty();
    tree_->Plug("ttyUSB0", pty);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's input is the pty, opened without making it the child's controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, pty.c_str(), O_RDWR | O_NOCTTY, 0);
    char sleepArg0[] = "sleep", sleepArg1[] = "30";
    char *argv[] = {sleepArg0, sleepArg1, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    children_.push_back(pid);
    // The child has its input open once /proc shows it.
    const std::string fd0 = "/proc/" + std::to_string(pid) + "/fd/0";
    // Polls for up to one second (500 rounds of 2 ms) and then goes on anyway; the buffer is
    // zeroed and one byte short because readlink does not terminate.
    for (int i = 0; i < 500; ++i) {
        char target[256] = "";
        if (readlink(fd0.c_str(), target, sizeof target - 1) > 0 && pty == target)
            break;
        usleep(2000);
    }

    // Listing the ports looks at no process.
    const long scans = PortTableLookCounts().holderScans;
    std::vector<std::string> list = SystemList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], "COM2 " + tree_->Path("ttyUSB0"));
    // The counter shows that listing the ports scanned no process.
    EXPECT_EQ(PortTableLookCounts().holderScans, scans);

    const std::string device = tree_->Path("ttyUSB0");
    PortHolderScan scan = ScanPortHolders({device, tree_->Path("ttyUSB1")});
    EXPECT_EQ(PortTableLookCounts().holderScans, scans + 1);
    EXPECT_TRUE(scan.complete);
    ASSERT_EQ(scan.holders.size(), 1u);
    // Only the held device appears, keyed by its path, with the holder's process id and name.
    EXPECT_EQ(scan.holders[device].pid, pid);
    EXPECT_EQ(scan.holders[device].name, "sleep");

    // The holder gone, it is found no more.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Cleared so TearDown does not kill a process id that might be reused.
    children_.clear();
    EXPECT_TRUE(ScanPortHolders({device}).holders.empty());
}

TEST_F(ByIdTree, APortTheUserMayNotOpenIsSaidSo) {
    const std::string pty = Pty();
    tree_->Plug("ttyUSB0", pty);
    const bool root = geteuid() == 0;
    // As root, look as an ordinary user would: the tree must be open to one.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(pty.c_str(), root ? 0600 : 0), 0);
    if (root) {
        // Switches only the effective user id, so it can be switched back.
        ASSERT_EQ(seteuid(65534), 0);
    }
    PortEntry e{};
    bool known = FindPortEntry(2, &e);
    if (root) {
        // Restored before any assertion, so a failed ASSERT cannot leave the process without
        // privileges.
        ASSERT_EQ(seteuid(0), 0);
    }
    ASSERT_TRUE(known);
    // COM1 is ttyS0, so COM2 is the pty standing for ttyUSB0; the entry is known but marked not
    // accessible.
    EXPECT_EQ(e.device, tree_->Path("ttyUSB0"));
    EXPECT_FALSE(e.accessible);
}

TEST_F(ByIdTree, OneLookServesTheWholeList) {
    const char key[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    int values = 0;
    ASSERT_EQ(RegQueryInfoOnKey(REGKEY_HKLM, key, nullptr, &values, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(values, 3);
    // A device plugged in between the query and the enumeration is not in
    // this look: the enumeration reads what the query saw.
    tree_->Plug("ttyUSB2");
    char name[260];
    unsigned char data[513] = {0};
    int nameLen = 260, dataLen = 512, type = 0;
    // The query saw three devices, so index 3 is out of range even though a fourth is now plugged
    // in.
    EXPECT_EQ(RegEnumerateValue(REGKEY_HKLM, key, 3, name, &nameLen, data, &dataLen, &type),
              kRegIndexOutOfRange);
    // A new listing queries afresh and sees the fourth device.
    EXPECT_EQ(SystemList().size(), 4u);
}

// A folder standing for /proc, where a process's name is a FIFO that nobody
// writes (opening it to read would wait for ever) and a system service runs
// whose open files cannot be seen.
TEST_F(ByIdTree, TheHolderScanNeverWaitsAndNamesTheServicesThatMayHold) {
    const std::string proc = dir_ + "/proc";
    const std::string device = tree_->Path("ttyUSB0");
    ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((proc + "/4242").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((proc + "/4242/fd").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((proc + "/4242/comm").c_str(), 0644), 0);
    // Process 4242 holds the device through descriptor 7, but its name is a FIFO that the scan
    // must not read.
    ASSERT_EQ(symlink(device.c_str(), (proc + "/4242/fd/7").c_str()), 0);
    // A descriptor on a FIFO: following it would wait for a writer.
    ASSERT_EQ(mkfifo((dir_ + "/stalled").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir_ + "/stalled").c_str(), (proc + "/4242/fd/8").c_str()), 0);
    ASSERT_EQ(mkdir((proc + "/77").c_str(), 0755), 0);
    WriteFile("proc/77/comm", "ModemManager\n");
    ASSERT_EQ(mkdir((proc + "/78").c_str(), 0755), 0);
    WriteFile("proc/78/comm", "bash\n");
    // Points the holder scan at this folder instead of the real /proc.
    setenv("KV520_PROC_DIR", proc.c_str(), 1);

    // Run apart, so that a scan that waits fails the test instead of hanging it.
    struct Result {
        std::atomic<bool> done{false};
        PortHolderScan scan;
    };
    // Shared with the detached thread, so the result outlives the test if the scan never returns.
    auto result = std::make_shared<Result>();
    std::thread([result, device] {
        result->scan = ScanPortHolders({device, "/dev/ttyUSB9"});
        result->done = true;
    }).detach();
    // Waits up to two seconds (200 rounds of 10 ms).
    for (int i = 0; i < 200 && !result->done; ++i)
        usleep(10000);
    // Unset before judging, so later tests scan the real /proc whatever happens here.
    unsetenv("KV520_PROC_DIR");
    if (!result->done) {
        // Let it go: a writer ends the FIFO's wait.
        int fd = open((proc + "/4242/comm").c_str(), O_WRONLY | O_NONBLOCK);
        for (int i = 0; i < 200 && !result->done; ++i)
            usleep(10000);
        if (fd >= 0)
            close(fd);
        FAIL() << "the holder scan waited on a FIFO";
    }
    const PortHolderScan &scan = result->scan;
    ASSERT_EQ(scan.holders.size(), 1u);
    EXPECT_EQ(scan.holders.at(device).pid, 4242);
    // The holder is found, but its name stays empty because the FIFO was not read.
    EXPECT_EQ(scan.holders.at(device).name, "");
    // Only the service's name is reported; the bash process is not.
    EXPECT_EQ(scan.services, (std::vector<std::string>{"ModemManager"}));
}

// Two adapters of one kind without a serial number: udev gives both one by-id
// name. Each is known by its socket instead.
TEST_F(ByIdTree, IdenticalAdaptersWithoutSerialAreToldApartByTheirSockets) {
    const std::string byPath = tree_->dir + "/serial/by-path";
    ASSERT_EQ(mkdir(byPath.c_str(), 0755), 0);
    tree_->Unlink("usb-Acme_Serial_A1-if00-port0");
    tree_->Unlink("usb-Acme_Serial_B2-if00-port0");
    // The by-id link names whichever was plugged in last.
    tree_->Link("usb-1a86_USB_Serial-if00-port0", "ttyUSB1");
    // Each by-path link names a socket and points at the device in it.
    ASSERT_EQ(symlink("../../ttyUSB0", (byPath + "/pci-0000:00:14.0-usb-0:1:1.0-port0").c_str()),
              0);
    ASSERT_EQ(symlink("../../ttyUSB1", (byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0").c_str()),
              0);
    // Both devices report the same product and an empty serial.
    std::map<std::string, PortDeviceInfo> info = {{tree_->Path("ttyUSB0"), {"USB Serial", ""}},
                                                  {tree_->Path("ttyUSB1"), {"USB Serial", ""}}};
    PortTableSetDeviceInfo(&info);
    std::vector<PortEntry> table = PortTable();
    ASSERT_EQ(table.size(), 3u);
    for (int i : {1, 2}) {
        // Entries 1 and 2 are the USB devices; each is known by its socket link.
        EXPECT_TRUE(table[i].bySocket) << table[i].device;
        EXPECT_EQ(table[i].product, "USB Serial");
        EXPECT_EQ(table[i].link, table[i].byPath);
    }
    EXPECT_EQ(table[1].link, byPath + "/pci-0000:00:14.0-usb-0:1:1.0-port0");
    EXPECT_EQ(table[2].link, byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0");

    // A number kept for a socket follows the socket: the adapters swapped,
    // it names the device in that socket.
    Keep(5, "x");
    WriteFile("config/Torva/KV520.ini",
              "COM=1\n[Ports]\nCOM5=" + byPath + "/pci-0000:00:14.0-usb-0:2:1.0-port0\n");
    // COM5 names whatever device is in the second socket, here ttyUSB1.
    EXPECT_EQ(PortDevice(5), tree_->Path("ttyUSB1"));
    table = PortTable();
    // The kept number is listed last, after the automatic numbers.
    ASSERT_EQ(table.back().number, 5);
    EXPECT_TRUE(table.back().bound);
    EXPECT_TRUE(table.back().bySocket);

    // One adapter of the kind alone keeps its by-id name.
    tree_->Pull("ttyUSB0");
    info.erase(tree_->Path("ttyUSB0"));
    WriteFile("config/Torva/KV520.ini", "COM=1\n");
    table = PortTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_FALSE(table[1].bySocket);
    // With one adapter of the kind left, it is known by its by-id link again.
    EXPECT_EQ(table[1].link, tree_->LinkPath("usb-1a86_USB_Serial-if00-port0"));
    // The info map is local, so its pointer is cleared before the test ends.
    PortTableSetDeviceInfo(nullptr);
}

// Without a folder standing for /dev the watch listens to udev (it needs no
// privileges and works whether or not udev runs) besides the device folder.
TEST_F(PortTableTest, TheWatchListensToUdevForTheRealDeviceFolder) {
    ASSERT_EQ(PortWatchStart(nullptr), 0);
    // Without a device folder, the watch listens to udev.
    EXPECT_TRUE(PortWatchUsesUdev());
    PortWatchStop();
    const std::string dev = dir_ + "/dev";
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    setenv("KV520_DEV_DIR", dev.c_str(), 1);
    ASSERT_EQ(PortWatchStart(nullptr), 0);
    // With KV520_DEV_DIR set, it watches the folder only and does not listen to udev.
    EXPECT_FALSE(PortWatchUsesUdev());
    PortWatchStop();
}
