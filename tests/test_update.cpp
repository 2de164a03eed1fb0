// Software update check and download on the real update panel, against a
// real FTP server on 127.0.0.1.
#include "ftpserver.h"
#include "proc.h"
#include "testenv.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/ftp.h"
#include "platform/newfile.h"
#include "platform/testapi.h"
#include "ui_ids.h"
#include "update/ftpint.h"
#include "update/updatekeys.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

// Remote directory prefix as it appears in the server's RETR log lines. Retrieved() cuts exactly
// its length off each line, and the download tests compare whole RETR lines against it, so it has
// to match the path the program asks for character by character, doubled slashes included.
const char kDir[] = "//public//VIZAROROVIDIvoro//products//KV520//";
// Exact text of the confirm popup that every check asks before any network use. UpdateCheck
// requires exactly one confirm popup per check, with this text.
const char kQuestion[] = "This operation requires an active internet connection.\nIf your computer "
                         "is properly connected, press 'Yes' otherwise press 'No'.";
// Status line after a listing that names an archive newer than the program. Download is enabled
// only with this outcome.
const char kNewer[] = "Newer version found!, click download to proceed.";
// Status line when the listed archive's version is equal to or older than the program's. Download
// stays dimmed.
const char kUpToDate[] = "Current version is up to date!";

// Builds one line of a Unix long listing, ending in CRLF, with the given name and size. For
// example, UnixLine("a1.0.2.zip", 3) gives "-rw-r--r--   1 owner    group    3 Jan 01 12:00
// a1.0.2.zip\r\n". Tests serve such lines through Listing() when the listing must differ from the
// files on disk: another order, a size of 0, or names no file system takes.
std::string UnixLine(const std::string &name, long size) {
    return "-rw-r--r--   1 owner    group    " + std::to_string(size) + " Jan 01 12:00 " + name +
           "\r\n";
}

// What the success message adds about the checks: without a maker's key
// (with or without a checksum published), and with a signed manifest.
const char kUnchecked[] =
    "The archive was not checked: the server publishes no checksum for it, and who made it is "
    "not verified: no maker's key is set.";
// Summary for a release whose .sha256 file matched while no maker's key was configured.
const char kChecksumOnly[] =
    "The archive was checked for transfer damage only (its checksum matches). Who made it is not "
    "verified: no maker's key is set.";
// Summary for a release accepted through a signed manifest. Only this summary contains "signed by
// the maker.", which the failure and checksum-only tests check is absent.
const char kSignedManifest[] = "The archive was checked: its size and checksum match its "
                               "manifest, which is signed by the maker.";

// Expected text of the single message popup after a successful download: the fixed instructions, a
// blank line, then the summary of checks. With no summary given it uses kUnchecked, the text for a
// release with neither checksum nor key.
std::string SuccessText(const std::string &version, const std::string &checks = kUnchecked) {
    return "Version " + version +
           " was successfully downloaded. Exit software update and the application,\nunzip and "
           "run the update while following the instructions on the screen.\n\n" +
           checks;
}

// Status lines seen at the start of each network read of a download, and
// the last text the status line was painted with by then.
std::vector<std::string> seenStatus;
// Kept parallel to seenStatus: RecordStatus appends to both, so entry i of each belongs to the
// same read.
std::vector<std::string> paintedStatus;
// Text that PaintWatch last saw painted on the status label. The progress test clears it before
// downloading.
std::string lastPainted;
// Installed as the FTP read hook in SetUp and called before each network read of a download. It
// records the status control's value and the last painted text together, so comparing the two
// vectors shows whether each status had reached the screen before the next read. The check itself
// triggers no entries: CancelledDialog finds seenStatus empty after a check.
void RecordStatus(void) {
    char text[300] = "";
    GetCtrlVal(ftpPanel, FTP_STATUS, text);
    seenStatus.push_back(text);
    paintedStatus.push_back(lastPainted);
}

// Notes the text of the status line each time it is painted on screen.
class PaintWatch : public QObject {
  public:
    // On every Paint event of a QLabel, notes its text. It returns false, so the event still
    // reaches the label and it paints as usual. It is installed only on the visible FTP_STATUS
    // widget.
    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            if (QLabel *label = qobject_cast<QLabel *>(object))
                lastPainted = label->text().toStdString();
        return false;
    }
};

// Returns the current frame of the update panel's animation. The -1 start value is left as is if
// the attribute cannot be read, so such a failure never passes for frame 0.
int Frame(int panel) {
    int frame = -1;
    AnimateCtrl_GetAttribute(panel, FTP_ANIMATION, ATTR_ANIMATE_CURRENT_FRAME, &frame);
    return frame;
}

// Runs a shell command and returns its exit code, or -1 if it did not exit normally. The tests
// rely on grep -q: 0 when a line matched, 1 when none did.
int Shell(const std::string &command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Base fixture. Each test serves its own product folder from a local FTP server, and the read hook
// and keyring folder it sets are cleared again in TearDown, so no test inherits another's hooks.
class Update : public TestEnv {
  protected:
    // The base SetUp has to run first, because Path() and MakeProductDir build on the folder it
    // prepares. root_ is what the server serves; product_ is the folder inside it where AddFile
    // puts releases.
    void SetUp() override {
        TestEnv::SetUp();
        root_ = Path("root");
        product_ = MakeProductDir(root_);
        seenStatus.clear();
        TestSetFtpReadHook(RecordStatus);
        // The build's own keyring (beside the test program) is not read:
        // each test makes the keys it uses.
        TestSetKeyringFolder(Path("keyring").c_str());
    }
    // Clears the read hook and the keyring folder before stopping the server, so no later test
    // calls a hook or reads keys from this test's folder.
    void TearDown() override {
        TestSetFtpReadHook(nullptr);
        TestSetKeyringFolder(nullptr);
        server_.Stop();
        TestEnv::TearDown();
    }
    // Puts a file into the served product folder. The server lists whatever is there, readme files
    // included.
    void AddFile(const std::string &name, const std::string &bytes) {
        WriteBytes(product_ + "/" + name, bytes);
    }
    // ASSERT inside this void helper ends only the helper when the server fails to start; the
    // caller goes on and fails at its own next check. The environment variable is overwritten each
    // time, so the program always connects to this test's server.
    void StartServer(const FtpServerOptions &opt = FtpServerOptions()) {
        ASSERT_TRUE(server_.Start(root_, dir_, opt));
        setenv("KV520_UPDATE_SERVER", server_.Address().c_str(), 1);
    }
    // Writes the given bytes to listing.txt and returns options that make the server send them
    // instead of the real listing. The files in the product folder are still what RETR sends.
    FtpServerOptions Listing(const std::string &bytes) {
        WriteBytes(Path("listing.txt"), bytes);
        FtpServerOptions opt;
        opt.listing = Path("listing.txt");
        return opt;
    }
    // Runs the check with the given answer to the internet question.
    int Check(int answer = 1) {
        // The answer has to be queued before SoftwareUpdate runs, because the internet question is
        // asked inside that call. The return value is 1 after a listing was read or after a No,
        // and 0 when the check failed.
        TestQueuePopupAnswer(answer);
        return SoftwareUpdate();
    }
    // Reads the status line of the current ftpPanel, which a new check may replace. The 300-byte
    // buffer receives the value.
    std::string Status() {
        char text[300] = "";
        GetCtrlVal(ftpPanel, FTP_STATUS, text);
        return text;
    }
    // The read itself must succeed, and the -1 start value turns a failed read into "dimmed", so a
    // broken control never passes for an enabled one.
    bool Dimmed(int control) {
        int dimmed = -1;
        EXPECT_GE(GetCtrlAttribute(ftpPanel, control, ATTR_DIMMED, &dimmed), 0);
        return dimmed != 0;
    }
    // Lets events run for a while, as the event loop would.
    void RunEvents(int ms) {
        // Runs ms/10 rounds of event processing with a 10 ms sleep each. For example,
        // RunEvents(300) is 30 rounds, at least 300 ms, with timers and animations getting their
        // turn as in the event loop.
        for (int i = 0; i < ms / 10; ++i) {
            ProcessSystemEvents();
            usleep(10000);
        }
    }
    int Frame() { return ::Frame(ftpPanel); }
    // Presses Download and answers the save dialog (2: a new file).
    void Download(int answer, const std::string &path) {
        TestQueuePopupAnswer(answer, path);
        ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);
    }
    // Keeps the recorded popups of one kind in the order they were shown.
    std::vector<PopupRecord> PopupsOfKind(const std::string &kind) {
        std::vector<PopupRecord> out;
        for (const PopupRecord &p : TestPopups())
            if (p.kind == kind)
                out.push_back(p);
        return out;
    }
    // stat() follows symbolic links and finds folders too. Tests use this for "something is at
    // this path", not for "a regular file is here".
    bool Exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string root_, product_;
    FtpServer server_;
};

// ---- the check -------------------------------------------------------------

struct CheckCase {
    // Also the parameterised test's name, through PrintTo and the name generator at the end of
    // INSTANTIATE_TEST_SUITE_P.
    const char *label;
    std::vector<std::string> files; // archives in the product directory
    std::string listing;            // served instead of the real listing
    // Compared in full with the status line after the check.
    std::string status;
    bool downloadEnabled;
    // Expected return value of SoftwareUpdate: 1 when a version was read, 0 on an error.
    int result;
};

// Lets gtest print only the case label in failure output, not the bytes of the structure.
void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateCheck : public Update, public ::testing::WithParamInterface<CheckCase> {};

// Next to each case's archives there is always readme.txt, so every listing holds one entry that
// is not an archive, and the check has to pass over it.
TEST_P(UpdateCheck, ShowsTheOutcome) {
    const CheckCase &c = GetParam();
    for (const std::string &f : c.files)
        AddFile(f, "zip");
    AddFile("readme.txt", "not an archive");
    // An empty listing field means the server sends its real listing of the product folder.
    StartServer(c.listing.empty() ? FtpServerOptions() : Listing(c.listing));
    // The delay and the beep count are reset or recorded right before the check, so only what the
    // check itself does is counted.
    TestResetDelayed();
    int beeps = TestBeepCount();

    EXPECT_EQ(Check(), c.result);

    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Dimmed(FTP_DOWNLOAD), !c.downloadEnabled);
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    // The panel stays up as the active popup after each outcome, failures included.
    EXPECT_EQ(TestActivePopup(), ftpPanel);
    // Each outcome beeps exactly once.
    EXPECT_EQ(TestBeepCount(), beeps + 1);
    // Every case here leaves 3.0 seconds in TestDelayedSeconds; ServerDown expects 2.0 for a
    // connection failure, and a No to the question leaves 0.
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 3.0);
    // After about 300 ms of events the animation still shows frame 0: the check prepares it but
    // does not play it.
    RunEvents(300);
    EXPECT_EQ(Frame(), 0); // prepared and still
    // Failed checks close their handles at once; the others keep them.
    EXPECT_EQ(TestFtpOpenHandles() > 0, c.result == 1);
    // Nothing was downloaded by the check.
    for (const std::string &line : server_.LogLines())
        EXPECT_NE(line.rfind("RETR", 0), 0u) << line;
    // The internet question is asked once per check, never twice.
    std::vector<PopupRecord> asked = PopupsOfKind("confirm");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Software Update");
    EXPECT_EQ(asked[0].text, kQuestion);
}

// Start of every "version information" error. Cases append the numeric error code and the closing
// bracket.
const std::string kVersionError = "An error occurred while getting version information. [";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheck,
    ::testing::Values(
        CheckCase{"noArchive",
                  {},
                  "",
                  kVersionError + std::to_string(CURLE_REMOTE_FILE_NOT_FOUND) + "]",
                  false,
                  0},
        CheckCase{"sameVersion", {"distkit.VELTRANIX_KV5201.0.3.zip"}, "", kUpToDate, false, 1},
        CheckCase{"olderVersion", {"distkit.VELTRANIX_KV5200.9.9.zip"}, "", kUpToDate, false, 1},
        CheckCase{"newerVersion", {"distkit.VELTRANIX_KV5201.0.4.zip"}, "", kNewer, true, 1},
        CheckCase{"newerMajor", {"distkit.VELTRANIX_KV5202.0.0.zip"}, "", kNewer, true, 1},
        CheckCase{"twoDigitComponent", {"distkit.VELTRANIX_KV5201.0.10.zip"}, "", kNewer, true, 1},
        CheckCase{"newerMinor", {"distkit.VELTRANIX_KV5201.1.0.zip"}, "", kNewer, true, 1},
        CheckCase{"twoDigitMinor", {"distkit.VELTRANIX_KV5201.10.0.zip"}, "", kNewer, true, 1},
        CheckCase{"twoDigitMajor", {"distkit.VELTRANIX_KV52010.0.0.zip"}, "", kNewer, true, 1},
        CheckCase{
            "olderTwoDigitMinor", {"distkit.VELTRANIX_KV5200.10.10.zip"}, "", kUpToDate, false, 1},
        CheckCase{"fourNumbers", {"distkit.VELTRANIX_KV520_1.0.3.1.zip"}, "", kNewer, true, 1},
        CheckCase{
            "leadingZeros", {"distkit.VELTRANIX_KV520_v01.00.03.zip"}, "", kUpToDate, false, 1},
        CheckCase{"noVersionInTheName",
                  {"distkit.VELTRANIX_KV520_final.zip"},
                  "",
                  kVersionError + std::to_string(CURLE_REMOTE_FILE_NOT_FOUND) + "]",
                  false,
                  0},
        CheckCase{"capitalZip", {"distkit.VELTRANIX_KV5201.0.4.ZIP"}, "", kNewer, true, 1},
        // pyftpdlib lists in name order: _a (older) comes first and decides.
        CheckCase{"twoArchivesOlderFirst",
                  {"distkit.VELTRANIX_KV520_a1.0.2.zip", "distkit.VELTRANIX_KV520_b1.0.4.zip"},
                  "",
                  kUpToDate,
                  false,
                  1},
        CheckCase{"twoArchivesAsListed",
                  {},
                  UnixLine("distkit.VELTRANIX_KV520_b1.0.4.zip", 3) +
                      UnixLine("distkit.VELTRANIX_KV520_a1.0.2.zip", 3),
                  kNewer,
                  true,
                  1},
        CheckCase{"nameWithoutZip",
                  {"distkit.VELTRANIX_KV5201.0.4.zap"},
                  "",
                  kVersionError + std::to_string(CURLE_REMOTE_FILE_NOT_FOUND) + "]",
                  false,
                  0},
        CheckCase{"oddListing",
                  {},
                  "total 0\r\n?? what is this ??\r\n",
                  kVersionError + std::to_string(CURLE_FTP_BAD_FILE_LIST) + "]",
                  false,
                  0},
        CheckCase{"dosListing",
                  {},
                  "01-02-23  03:04PM       25000 distkit.VELTRANIX_KV5201.0.4.zip\r\n",
                  kNewer,
                  true,
                  1},
        CheckCase{"name300",
                  {},
                  UnixLine("distkit.VELTRANIX_KV520" + std::string(268, 'x') + "1.0.4.zip", 5),
                  kVersionError + std::to_string(FTP_ERROR_NAME_TOO_LONG) + "]",
                  false,
                  0},
        CheckCase{"nonAsciiName",
                  {"distkit.VELTRANIX_KV520-\xc3\xa9t\xc3\xa9-1.0.4.zip"},
                  "",
                  kNewer,
                  true,
                  1},
        // Five bytes that are no version: not taken for a newer one.
        CheckCase{"nonAsciiVersion",
                  {"distkit.VELTRANIX_KV520\xc3\xa9\xc3\xa9\xc3\xa9.zip"},
                  "",
                  kVersionError + std::to_string(CURLE_REMOTE_FILE_NOT_FOUND) + "]",
                  false,
                  0}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.label); });

// The Update button of the main panel opens the update panel and runs the same check. Answer 0
// says No to the question, so the status reads "Canceled." and the network is never used.
TEST_F(Update, MainPanelUpdateButtonStartsTheCheck) {
    StartServer();
    int main = LoadPanel(0, "kv520.uir", MAIN);
    ASSERT_GT(main, 0);
    ASSERT_EQ(DisplayPanel(main), 0);
    TestQueuePopupAnswer(0);
    ASSERT_EQ(TestClick(main, MAIN_UPDATE), 0);
    EXPECT_GT(ftpPanel, 0);
    EXPECT_EQ(TestActivePopup(), ftpPanel);
    EXPECT_EQ(Status(), "Canceled.");
    ASSERT_EQ(PopupsOfKind("confirm").size(), 1u);
    // While the update panel is up, the main panel does not react.
    TestClearPopups();
    // A second click while the update panel is up must show no popup at all, not even the
    // question.
    EXPECT_EQ(TestClick(main, MAIN_UPDATE), 0);
    EXPECT_TRUE(TestPopups().empty());
}

// With No, the result is still 1, no delay is set, no FTP handle is opened, and the server log
// stays empty.
TEST_F(Update, NoToTheQuestionCancelsWithoutTouchingTheNetwork) {
    StartServer();
    TestResetDelayed();
    EXPECT_EQ(Check(0), 1);
    EXPECT_EQ(Status(), "Canceled.");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_EQ(TestDelayedSeconds(), 0.0);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_EQ(server_.Log(), ""); // not even a connection
}

// Shows the panel's status line at the moment the question is asked.
std::string statusAtQuestion;
// Popup hook: at the moment the confirm popup appears, copies the status line of the panel that is
// current then. The buffer starts as "?", so if the control cannot be read the value stays "?",
// unlike the empty status of a fresh panel.
void LookAtPanel(const PopupRecord &p) {
    if (p.kind == "confirm") {
        char text[300] = "?";
        GetCtrlVal(ftpPanel, FTP_STATUS, text);
        statusAtQuestion = text;
    }
}

// Exit discards the panel of a cancelled check; the next check has to build a new panel whose
// status is still empty when the question is asked, not "Canceled.".
TEST_F(Update, ExitAfterACancelThenAFreshPanel) {
    StartServer();
    EXPECT_EQ(Check(0), 1);
    int first = ftpPanel;
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_FALSE(TestPanelShown(first));

    char text[10];
    // The old handle is invalid after Exit, so the panel was discarded and not just hidden.
    EXPECT_EQ(GetCtrlVal(first, FTP_STATUS, text), UIEInvalidPanel); // discarded

    // Reset to "?" so that a hook that never runs is told apart from one that reads an empty
    // status.
    statusAtQuestion = "?";
    TestSetPopupHook(LookAtPanel);
    EXPECT_EQ(Check(1), 0); // no archive on the server
    TestSetPopupHook(nullptr);
    EXPECT_EQ(statusAtQuestion, "");
    EXPECT_TRUE(TestPanelShown(ftpPanel));
    EXPECT_EQ(TestActivePopup(), ftpPanel);
    EXPECT_EQ(Status(), "An error occurred while getting version information. [" +
                            std::to_string(CURLE_REMOTE_FILE_NOT_FOUND) + "]");
}

// UnusedPort gives a local port with no listener, so the connection is refused with
// CURLE_COULDNT_CONNECT.
TEST_F(Update, ServerDown) {
    setenv("KV520_UPDATE_SERVER", ("127.0.0.1:" + std::to_string(FtpServer::UnusedPort())).c_str(),
           1);
    TestResetDelayed();
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Status(),
              "Could not connect to server. [" + std::to_string(CURLE_COULDNT_CONNECT) + "]");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    // A connection failure leaves 2.0 seconds, unlike the 3.0 of the outcomes in UpdateCheck.
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 2.0);
    EXPECT_EQ(TestFtpOpenHandles(), 1); // the session stays until Exit
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_EQ(TestActivePopup(), 0);
}

// A library name that cannot be loaded makes the check fail before any network use, and it reports
// the failure as a connection error with FTP_ERROR_NO_LIBRARY. Only the start of the error text is
// compared: the library name, then the same name again followed by text this test does not fix.
TEST_F(Update, MissingFtpLibraryFailsTheCheckLikeAnUnreachableServer) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "zip");
    StartServer();
    TestSetFtpLibrary("libkv520-absent.so.1");
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Status(),
              "Could not connect to server. [" + std::to_string(FTP_ERROR_NO_LIBRARY) + "]");
    std::string text = FtpGetErrorString(FtpGetLastError());
    EXPECT_EQ(text.rfind("The FTP library libkv520-absent.so.1 could not be loaded: "
                         "libkv520-absent.so.1: ",
                         0),
              0u)
        << text;
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_EQ(server_.Log(), ""); // nothing reached the network
    EXPECT_TRUE(PopupsOfKind("message").empty());
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
    EXPECT_EQ(TestActivePopup(), 0);

    // With the library back, the next check loads it and works.
    TestSetFtpLibrary(nullptr);
    // Clearing the library override lets the next check load the usual library and find the newer
    // archive.
    EXPECT_EQ(Check(), 1);
    EXPECT_EQ(Status(), kNewer);
    EXPECT_FALSE(Dimmed(FTP_DOWNLOAD));
}

// No server is started and this test sets no server address, so the check fails at name resolution
// with CURLE_COULDNT_RESOLVE_HOST.
TEST_F(Update, NoServerConfiguredFailsOnThePlaceholder) {
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Status(),
              "Could not connect to server. [" + std::to_string(CURLE_COULDNT_RESOLVE_HOST) + "]");
}

// The server can come from the [Update] Server setting of the settings file below dir_/config.
// With the environment variable unset, the setting alone leads the check to the server.
TEST_F(Update, ServerFromTheSettingsAndTheEnvironmentFirst) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "zip");
    StartServer();
    std::string address = server_.Address();
    unsetenv("KV520_UPDATE_SERVER");
    std::string dir = dir_ + "/config/Torva";
    mkdir((dir_ + "/config").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    WriteBytes(dir + "/KV520.ini", "[Update]\nServer=" + address + "\n");
    EXPECT_EQ(Check(), 1);
    EXPECT_EQ(Status(), kNewer);
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);

    // The environment overrides the setting.
    WriteBytes(dir + "/KV520.ini",
               "[Update]\nServer=127.0.0.1:" + std::to_string(FtpServer::UnusedPort()) + "\n");
    setenv("KV520_UPDATE_SERVER", address.c_str(), 1);
    EXPECT_EQ(Check(), 1);
    EXPECT_EQ(Status(), kNewer);
}

// Handles stay open after both the check and a finished download. Exit closes every one of them
// and takes the panel away.
TEST_F(Update, ExitClosesEveryHandleAndRemovesThePanel) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(100));
    StartServer();
    EXPECT_EQ(Check(), 1);
    EXPECT_GT(TestFtpOpenHandles(), 0);
    Download(2, Path("a.zip"));
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_GT(TestFtpOpenHandles(), 0);
    int panel = ftpPanel;
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_FALSE(TestPanelShown(panel));
}

// ---- the download ------------------------------------------------------------

TEST_F(Update, ExitPressedWhileTheAnimationPlays) {
    // 25000 bytes make the download long enough for the status to pass through its progress steps
    // before "Download Complete.".
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(25000));
    StartServer();
    ASSERT_EQ(Check(), 1);
    int panel = ftpPanel;
    // The user presses Exit as soon as the download says it is complete,
    // while the animation plays.
    QTimer poll;
    // A zero-interval timer fires each time events are processed, which happens while the success
    // animation plays. The panel is captured by value so the timer keeps reading the panel the
    // download runs on.
    QObject::connect(&poll, &QTimer::timeout, [panel, &poll] {
        char text[300] = "";
        GetCtrlVal(panel, FTP_STATUS, text);
        if (std::string(text) != "Download Complete.")
            return;
        poll.stop();
        // Pushed after the read hook's entries, so it is the last element only if Exit came after
        // the final read.
        seenStatus.push_back(std::string("exit at: ") + text);
        TestClick(panel, FTP_EXIT);
    });
    poll.start(0);
    Download(2, Path("saved.zip"));
    EXPECT_EQ(seenStatus.back(), "exit at: Download Complete.");
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    // Exit during the animation does not cut the file short: all 25000 bytes are there and the
    // success message was shown once.
    EXPECT_EQ(ReadFile("saved.zip").size(), 25000u);
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, SuccessText("1.0.4"));
}

TEST_F(Update, DownloadShowsProgressAndSavesAnIdenticalFile) {
    // 25000 bytes and reads of up to 10000 bytes make three reads with data: 10000/25000 = 40 %,
    // then 80 %, then 100 %. Before the first read the status is plain "Downloading...".
    const std::string bytes = ArchiveBytes(25000);
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    StartServer();
    ASSERT_EQ(Check(), 1);
    ASSERT_EQ(Status(), kNewer);
    EXPECT_EQ(Frame(), 0);

    PaintWatch watch;
    // Only the visible status label of the update panel is watched. The paint text and the painted
    // list are cleared just before the download, so the check's paints do not count.
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == "FTP_STATUS" && w->isVisible())
            w->installEventFilter(&watch);
    lastPainted.clear();
    paintedStatus.clear();
    Download(2, Path("saved.zip"));

    const std::vector<std::string> progress = {"Downloading...", "Downloading...40%",
                                               "Downloading...80%", "Downloading...100%"};
    EXPECT_EQ(seenStatus, progress);
    // No events run during the copy, yet each step reached the screen.
    EXPECT_EQ(paintedStatus, progress);
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_TRUE(ReadFile("saved.zip") == bytes);
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    // The success animation has run through at least to frame 23.
    EXPECT_GE(Frame(), 23); // played once, to its 24th picture

    std::vector<PopupRecord> files = PopupsOfKind("file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].title, "Software Update");
    // The save dialog offers the server's file name as its default.
    EXPECT_EQ(files[0].text, "distkit.VELTRANIX_KV5201.0.4.zip");
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Software Update");
    EXPECT_EQ(messages[0].text, SuccessText("1.0.4"));

    std::vector<std::string> log = server_.LogLines();
    // The archive is fetched by its full remote path: the directory prefix followed by the listed
    // name.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "RETR " + std::string(kDir) + "distkit.VELTRANIX_KV5201.0.4.zip"),
              log.end());
}

// Cancelling the save dialog changes nothing: status, buttons, no read, no message and no RETR.
TEST_F(Update, CancelledDialogLeavesThePanelAsItWas) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "zip");
    StartServer();
    ASSERT_EQ(Check(), 1);
    Download(0, "");
    EXPECT_EQ(Status(), kNewer);
    EXPECT_FALSE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_TRUE(seenStatus.empty());
    EXPECT_TRUE(PopupsOfKind("message").empty());
    for (const std::string &line : server_.LogLines())
        EXPECT_NE(line.rfind("RETR", 0), 0u) << line;
}

// A zero-byte archive makes a single read, which finds nothing, so only "Downloading..." is seen.
// An empty file is still created under the chosen name.
TEST_F(Update, EmptyArchive) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "");
    StartServer();
    ASSERT_EQ(Check(), 1);
    Download(2, Path("empty.zip"));
    // One read only, since the first read already returns no data.
    EXPECT_EQ(seenStatus, std::vector<std::string>{"Downloading..."});
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_TRUE(Exists(Path("empty.zip")));
    EXPECT_EQ(ReadFile("empty.zip"), "");
    EXPECT_EQ(PopupsOfKind("message").size(), 1u);
}

// Choosing an existing file in the save dialog leads to a replace question whose default button is
// No. No leaves the file and the panel untouched and fetches nothing; Yes downloads and replaces
// the file.
TEST_F(Update, AnExistingFileIsReplacedOnlyAfterAQuestionWhoseDefaultIsNo) {
    const std::string bytes = ArchiveBytes(25000);
    const std::string old(40000, 'o');
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    WriteFile("old.zip", old);
    StartServer();
    ASSERT_EQ(Check(), 1);

    // ASSERT inside this lambda ends only the lambda. Exactly one confirm popup must have been
    // recorded since the last TestClearPopups.
    const auto ExpectAsked = [] {
        std::vector<PopupRecord> asked;
        for (const PopupRecord &p : TestPopups())
            if (p.kind == "confirm")
                asked.push_back(p);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "Software Update");
        EXPECT_EQ(asked[0].text, "old.zip already exists.\nDo you want to replace it?");
        EXPECT_EQ(asked[0].defaultButton, "No");
    };

    // No: the file and the panel stay as they were, nothing is fetched.
    TestClearPopups();
    // Two answers are queued in order: the first for the save dialog, the second for the replace
    // question.
    TestQueuePopupAnswer(VAL_EXISTING_FILE_SELECTED, Path("old.zip"));
    TestQueuePopupAnswer(0);
    ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);
    ExpectAsked();
    EXPECT_TRUE(ReadFile("old.zip") == old);
    EXPECT_EQ(Status(), kNewer);
    EXPECT_FALSE(Dimmed(FTP_DOWNLOAD));
    for (const std::string &line : server_.LogLines())
        EXPECT_NE(line.rfind("RETR", 0), 0u) << line;

    // Yes: replaced.
    TestClearPopups();
    TestQueuePopupAnswer(VAL_EXISTING_FILE_SELECTED, Path("old.zip"));
    TestQueuePopupAnswer(1);
    ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);
    ExpectAsked();
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_TRUE(ReadFile("old.zip") == bytes);
}

// With a listed size of 0 the status counts bytes instead of percentages: 10000, 20000 and 25000
// bytes after each read.
TEST_F(Update, ListedSizeOfZeroShowsTheBytesReceived) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(25000));
    StartServer(Listing(UnixLine("distkit.VELTRANIX_KV5201.0.4.zip", 0)));
    ASSERT_EQ(Check(), 1);
    Download(2, Path("saved.zip"));
    EXPECT_EQ(seenStatus,
              (std::vector<std::string>{"Downloading...", "Downloading...10000 bytes",
                                        "Downloading...20000 bytes", "Downloading...25000 bytes"}));
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_EQ(ReadFile("saved.zip").size(), 25000u);
}

struct LocalCase {
    const char *label;
    // Relative paths are made absolute below the test folder; paths that start with '/' are used
    // as they are.
    std::string path; // below the test directory
    int error;
};

void PrintTo(const LocalCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateLocalFailure : public Update, public ::testing::WithParamInterface<LocalCase> {};

// Local file errors are reported as the FmtIO error text plus "Try again later." and the code in
// brackets, with Download dimmed and no message popup.
TEST_P(UpdateLocalFailure, ReportsTheFileError) {
    const LocalCase &c = GetParam();
    std::string path = c.path[0] == '/' ? c.path : Path(c.path);
    // Running as root ignores folder permissions, so for the permission case the file goes under
    // /sys/kernel, where no new file can be created. Without such a folder the case is skipped.
    if (c.error == kFmtIOPermissionDenied && geteuid() == 0) {
        // Folder permissions do not hold back root; sysfs refuses new files.
        if (!Exists("/sys/kernel"))
            GTEST_SKIP() << "no folder that root cannot write to";
        path = "/sys/kernel/kv520-update-test.zip";
    }
    // Every case makes both folders; readonly (0555) refuses new entries, and folder.zip is a
    // folder chosen as the file name.
    mkdir(Path("readonly").c_str(), 0555);
    mkdir(Path("folder.zip").c_str(), 0755);
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(25000));
    StartServer();
    ASSERT_EQ(Check(), 1);
    Download(2, path);
    EXPECT_EQ(Status(), std::string(GetFmtIOErrorString(c.error)) + ". Try again later. [" +
                            std::to_string(c.error) + "]");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    // In the folder case the chosen path is the folder itself, which stays, so its existence is
    // not checked.
    if (c.error != kFmtIOIsDirectory) {
        EXPECT_FALSE(Exists(path));
    }
    EXPECT_TRUE(PopupsOfKind("message").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateLocalFailure,
    ::testing::Values(LocalCase{"readOnlyFolder", "readonly/a.zip", kFmtIOPermissionDenied},
                      LocalCase{"missingFolder", "missing/a.zip", kFmtIOFileNotFound},
                      LocalCase{"aFolder", "folder.zip", kFmtIOIsDirectory}),
    [](const ::testing::TestParamInfo<LocalCase> &info) { return std::string(info.param.label); });

// The server refuses RETR. Only the form of the status is fixed: the prefix, a non-zero number,
// and a closing bracket, since the code in between is the FTP library's.
TEST_F(Update, ServerRefusesTheFile) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(25000));
    FtpServerOptions opt;
    opt.refuseRetr = true;
    StartServer(opt);
    ASSERT_EQ(Check(), 1);
    Download(2, Path("saved.zip"));
    const std::string prefix = "An error occurred during download. Try again later. [";
    std::string status = Status();
    ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
    EXPECT_NE(std::atoi(status.c_str() + prefix.size()), 0);
    EXPECT_EQ(status.back(), ']');
    EXPECT_FALSE(Exists(Path("saved.zip")));
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_TRUE(PopupsOfKind("message").empty());
}

// The connection is cut: the partial or even complete but unconfirmed
// archive never appears under the chosen name, and a file that had that
// name stays as it was.
struct CutCase {
    const char *label;
    // Number of archive bytes the server sends before it cuts the connection. 15000 stops in the
    // middle; 25000 stops after the last byte, before the transfer is confirmed.
    long dropAfter;
    bool existingFile; // the user chose an existing file and answered Yes
};

void PrintTo(const CutCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateConnectionCut : public Update, public ::testing::WithParamInterface<CutCase> {};

// The history panel is loaded and set up as in UpdateChecks, because the test ends by reading the
// last event log line.
TEST_P(UpdateConnectionCut, NothingUncheckedUnderTheChosenName) {
    const CutCase &c = GetParam();
    historyHandle = LoadPanel(0, "history.uir", HIST);
    ASSERT_GT(historyHandle, 0);
    InitHistoryViewer(1, 0);
    const std::string bytes = ArchiveBytes(25000);
    const std::string old(1234, 'o');
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    if (c.existingFile)
        WriteFile("saved.zip", old);
    FtpServerOptions opt;
    opt.dropAfter = c.dropAfter;
    StartServer(opt);
    ASSERT_EQ(Check(), 1);
    // For an existing file the replace question follows and is answered Yes, so the only thing
    // that keeps the old content is the cut itself.
    TestQueuePopupAnswer(c.existingFile ? VAL_EXISTING_FILE_SELECTED : VAL_NEW_FILE_SELECTED,
                         Path("saved.zip"));
    if (c.existingFile)
        TestQueuePopupAnswer(1);
    ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);

    std::string status = Status();
    const std::string prefix = "The download was interrupted: ";
    ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
    // The code is read from the last '[' of the status line, then the whole line is rebuilt from
    // FtpGetErrorString of that code and compared.
    size_t open = status.rfind('[');
    ASSERT_NE(open, std::string::npos);
    int error = std::atoi(status.c_str() + open + 1);
    EXPECT_NE(error, 0);
    EXPECT_EQ(status, prefix + FtpGetErrorString(error) +
                          ". Nothing was saved; try again later. [" + std::to_string(error) + "]");
    if (c.existingFile)
        EXPECT_TRUE(ReadFile("saved.zip") == old);
    else
        EXPECT_FALSE(Exists(Path("saved.zip")));
    // No temporary file is left beside it either.
    EXPECT_EQ(Shell("ls -A '" + dir_ + "' | grep -q 'saved'"), c.existingFile ? 0 : 1);
    // No hidden .saved temporary file remains in either case.
    EXPECT_EQ(Shell("ls -A '" + dir_ + "' | grep -q '^\\.saved'"), 1);
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_TRUE(Dimmed(FTP_CANCEL));
    EXPECT_TRUE(PopupsOfKind("message").empty());
    std::vector<std::string> log = EventLogLines();
    ASSERT_FALSE(log.empty());
    // The last event log line holds the same status text, marked as an error.
    EXPECT_NE(log.back().find("ERR : " + status), std::string::npos) << log.back();
    // The history panel is discarded here and historyHandle cleared, so a later test does not log
    // to it.
    DiscardPanel(historyHandle);
    historyHandle = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateConnectionCut,
    ::testing::Values(CutCase{"midway", 15000, false}, CutCase{"afterTheLastByte", 25000, false},
                      CutCase{"afterTheLastByteOverAnExistingFile", 25000, true},
                      CutCase{"midwayOverAnExistingFile", 15000, true}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.label); });

TEST_F(Update, NameTooLongForTheRemotePath) {
    // 240 characters fit the listing but not the 260-character remote path.
    const std::string name = "distkit.VELTRANIX_KV520" + std::string(208, 'y') + "1.0.4.zip";
    AddFile(name, "zip");
    StartServer();
    ASSERT_EQ(Check(), 1);
    ASSERT_EQ(Status(), kNewer);
    Download(2, Path("saved.zip"));
    EXPECT_EQ(Status(), "An error occurred during download. Try again later. [" +
                            std::to_string(FTP_ERROR_NAME_TOO_LONG) + "]");
    EXPECT_FALSE(Exists(Path("saved.zip")));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
}

// The server names the archive: the save dialog offers only a bare name.
struct NameCase {
    const char *label;
    std::string listed;
    std::string offered;
};

void PrintTo(const NameCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateHostileName : public Update, public ::testing::WithParamInterface<NameCase> {};

// The save dialog is opened and cancelled; what counts is the default name it offered.
TEST_P(UpdateHostileName, DialogOffersABareName) {
    const NameCase &c = GetParam();
    StartServer(Listing(UnixLine(c.listed, 3)));
    ASSERT_EQ(Check(), 1);
    ASSERT_EQ(Status(), kNewer);
    Download(0, "");
    std::vector<PopupRecord> files = PopupsOfKind("file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].text, c.offered);
}

// Whatever stands before the last '/' or '\' is dropped, so "../../x1.0.4.zip" is offered as
// "x1.0.4.zip". Control characters are removed and the printable ones kept, so only the escape and
// bell bytes go and "[2J" stays in the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateHostileName,
    ::testing::Values(
        NameCase{"parentDirs", "distkit.VELTRANIX_KV520/../../x1.0.4.zip", "x1.0.4.zip"},
        NameCase{"absolute", "distkit.VELTRANIX_KV520/etc/cron.d/x1.0.4.zip", "x1.0.4.zip"},
        NameCase{"backslashes", "distkit.VELTRANIX_KV520\\..\\..\\y1.0.4.zip", "y1.0.4.zip"},
        NameCase{"controlCharacters", "distkit.VELTRANIX_KV520\x1b[2J\x07z1.0.4.zip",
                 "distkit.VELTRANIX_KV520[2Jz1.0.4.zip"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

// The listing puts b1.0.4 first, although the folder would list a1.0.2 first; the first listed
// archive decides the version and is also the one fetched, so the saved content is "newer".
TEST_F(Update, FirstListedArchiveIsTheOneDownloaded) {
    AddFile("distkit.VELTRANIX_KV520_a1.0.2.zip", "older");
    AddFile("distkit.VELTRANIX_KV520_b1.0.4.zip", "newer");
    StartServer(Listing(UnixLine("distkit.VELTRANIX_KV520_b1.0.4.zip", 5) +
                        UnixLine("distkit.VELTRANIX_KV520_a1.0.2.zip", 5)));
    ASSERT_EQ(Check(), 1);
    Download(2, Path("saved.zip"));
    EXPECT_EQ(ReadFile("saved.zip"), "newer");
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, SuccessText("1.0.4"));
}

// A name with non-ASCII bytes is offered in the save dialog exactly as listed, and its content is
// fetched as is.
TEST_F(Update, NonAsciiArchiveName) {
    const std::string name = "distkit.VELTRANIX_KV520-\xc3\xa9t\xc3\xa9-1.0.4.zip";
    AddFile(name, "content");
    StartServer();
    ASSERT_EQ(Check(), 1);
    Download(2, Path("saved.zip"));
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_EQ(ReadFile("saved.zip"), "content");
    std::vector<PopupRecord> files = PopupsOfKind("file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].text, name);
}

// ---- versions ------------------------------------------------------------------

struct VersionCase {
    const char *name; // the archive's name on the server
    const char *version;
    // The sign of CompareVersions(version, VERSION).
    int order; // against the program's own version: -1 older, 0 same, 1 newer
};

TEST(UpdateVersion, NamesCarryVersionsComparedNumberByNumber) {
    const VersionCase cases[] = {
        // The version rule's own examples.
        {"distkit.VELTRANIX_KV5201.0.4.zip", "1.0.4", 1},
        {"distkit.VELTRANIX_KV5201.1.0.zip", "1.1.0", 1},
        {"distkit.VELTRANIX_KV5202.0.0.zip", "2.0.0", 1},
        {"distkit.VELTRANIX_KV5201.0.3.zip", "1.0.3", 0},
        {"distkit.VELTRANIX_KV5200.9.9.zip", "0.9.9", -1},
        // Numbers of more than one digit.
        {"distkit.VELTRANIX_KV5201.0.10.zip", "1.0.10", 1},
        {"distkit.VELTRANIX_KV5201.10.0.zip", "1.10.0", 1},
        {"distkit.VELTRANIX_KV52010.0.0.zip", "10.0.0", 1},
        {"distkit.VELTRANIX_KV5200.10.99.zip", "0.10.99", -1},
        {"distkit.VELTRANIX_KV5201.0.2.zip", "1.0.2", -1},
        {"distkit.VELTRANIX_KV520_1.0.123456789012345678901234567890.zip",
         "1.0.123456789012345678901234567890", 1},
        // Other numbers of numbers, and leading zeros.
        {"distkit.VELTRANIX_KV520-1.0.zip", "1.0", -1},
        {"distkit.VELTRANIX_KV520-1.0.3.0.zip", "1.0.3.0", 0},
        {"distkit.VELTRANIX_KV520-1.0.3.1.zip", "1.0.3.1", 1},
        {"distkit.VELTRANIX_KV520-1.00.003.zip", "1.00.003", 0},
        // Separators in front of the version, the ending in capitals.
        {"distkit.VELTRANIX_KV520_v1.0.4.zip", "1.0.4", 1},
        {"distkit.VELTRANIX_KV520.1.0.4.zip", "1.0.4", 1},
        {"DISTKIT.veltranix_kv5201.0.4.ZIP", "1.0.4", 1},
        {"distkit.VELTRANIX_KV520_a1.0.2.zip.zip", "1.0.2", -1},
    };
    for (const VersionCase &c : cases) {
        char version[FTP_MAX_PATH] = "";
        // ArchiveVersion returns 1 when it wrote a version into the buffer.
        ASSERT_EQ(ArchiveVersion(c.name, version, sizeof version), 1) << c.name;
        EXPECT_STREQ(version, c.version) << c.name;
        EXPECT_EQ(CompareVersions(version, VERSION), c.order) << c.name;
        EXPECT_EQ(CompareVersions(VERSION, version), -c.order) << c.name;
    }
}

// Each name here must give 0 and leave the buffer untouched: no version, a single number, an empty
// number between two dots, a wrong ending, non-ASCII bytes, and the empty name.
TEST(UpdateVersion, NamesWithoutAVersion) {
    const char *names[] = {
        "distkit.VELTRANIX_KV520.zip",         "distkit.VELTRANIX_KV520_final.zip",
        "distkit.VELTRANIX_KV520_7.zip",       "distkit.VELTRANIX_KV520_1.0..4.zip",
        "distkit.VELTRANIX_KV520_1.0.4..zip",  "distkit.VELTRANIX_KV520_1.0.4.zap",
        "distkit.VELTRANIX_KV520\xc3\xa9.zip", "",
    };
    for (const char *name : names) {
        char version[FTP_MAX_PATH] = "untouched";
        EXPECT_EQ(ArchiveVersion(name, version, sizeof version), 0) << name;
        EXPECT_STREQ(version, "untouched") << name;
    }
    // A version that does not fit the caller's room is not cut.
    char small[5] = "";
    // "1.0.10" and its terminator need 7 bytes; with 5 the call fails instead of writing a
    // shortened version.
    EXPECT_EQ(ArchiveVersion("distkit.VELTRANIX_KV5201.0.10.zip", small, sizeof small), 0);
}

// Every archive name whose five characters before ".zip" are a version of
// single digits keeps the answer that comparing those five characters as
// text gave.
TEST(UpdateVersion, SingleDigitVersionsKeepTheirAnswer) {
    const char *separators[] = {"", "_", "-", "_v", "."};
    // v runs through 0.0.0 to 9.9.9; for example, v = 104 gives "1.0.4" (104/100 = 1, 104/10%10 =
    // 0, 104%10 = 4).
    for (int v = 0; v < 1000; ++v) {
        char five[6];
        std::snprintf(five, sizeof five, "%d.%d.%d", v / 100, v / 10 % 10, v % 10);
        // For equal-length texts of single digits and dots, strcmp orders them as numbers would,
        // so its sign is the answer numeric comparison must also give.
        int before = std::strcmp(five, VERSION);
        before = before < 0 ? -1 : before > 0 ? 1 : 0;
        for (const char *separator : separators) {
            std::string name = std::string("distkit.VELTRANIX_KV520") + separator + five + ".zip";
            char version[FTP_MAX_PATH] = "";
            ASSERT_EQ(ArchiveVersion(name.c_str(), version, sizeof version), 1) << name;
            ASSERT_STREQ(version, five) << name;
            ASSERT_EQ(CompareVersions(version, VERSION), before) << name;
        }
    }
}

// ---- checks of the downloaded archive --------------------------------------------

// Ed25519 keys made from fixed seeds, and what the publisher's tools write.
std::string Seed(int n) {
    // 32 equal bytes, so key n is the same on every run and both sides can rebuild it from n
    // alone.
    return std::string(32, static_cast<char>(n));
}

// Ed25519 private key from the seed of Seed(n). The caller owns the key and frees it with
// EVP_PKEY_free.
EVP_PKEY *PrivateKey(int n) {
    std::string seed = Seed(n);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char *>(seed.data()),
                                        seed.size());
}

std::string Base64(const std::string &bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 bytes, padded, plus a terminating NUL; the string
    // is trimmed to the count it returns. For a 32-byte key: 4 * 11 + 1 = 45 bytes of room, 44
    // characters kept.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The raw public key of key n in base64, as the settings hold it.
std::string PublicKeyText(int n) {
    EVP_PKEY *key = PrivateKey(n);
    unsigned char raw[32];
    size_t length = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &length), 1);
    EVP_PKEY_free(key);
    return Base64(std::string(reinterpret_cast<char *>(raw), length));
}

// The .sig file: the signature of bytes by key n in base64, a line.
std::string SignatureFile(int n, const std::string &bytes) {
    EVP_PKEY *key = PrivateKey(n);
    // Ed25519 signs the whole message in one step and takes no digest, so the digest argument is
    // null and the message goes to EVP_DigestSign in one call. The 64-byte signature is written as
    // 88 base64 characters and a newline.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t length = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig, &length,
                             reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return Base64(std::string(reinterpret_cast<char *>(sig), length)) + "\n";
}

// Lowercase hex of the SHA-256 digest, high nibble first: 32 bytes give 64 characters.
std::string Sha256Hex(const std::string &bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The .sha256 file as sha256sum writes it.
std::string ChecksumFile(const std::string &bytes, const std::string &name) {
    // Hash, two spaces, name and newline: the text-mode line of sha256sum.
    return Sha256Hex(bytes) + "  " + name + "\n";
}

// The release used in the check tests; 1.0.4 is newer than the program's 1.0.3.
const char kArchive[] = "distkit.VELTRANIX_KV5201.0.4.zip";

// A manifest as sign-release writes it, with each field open to change.
struct ManifestFields {
    std::string product = "KV520";
    std::string file = kArchive;
    std::string version = "1.0.4";
    std::string size;   // "" : the archive's
    std::string sha256; // "" : the archive's
};

// Writes the fields in a fixed order, each as "key: value". An empty size or sha256 is replaced by
// the length or the hash of the given bytes, and a fixed date line closes the text.
std::string ManifestText(const std::string &bytes, const ManifestFields &m = ManifestFields()) {
    return "product: " + m.product + "\nfile: " + m.file + "\nversion: " + m.version +
           "\nsize: " + (m.size.empty() ? std::to_string(bytes.size()) : m.size) +
           "\nsha256: " + (m.sha256.empty() ? Sha256Hex(bytes) : m.sha256) +
           "\ndate: 2026-12-17T10:00:00Z\n";
}

// Fixture for the tests that check the downloaded archive. The history panel is loaded in SetUp
// and discarded before the base TearDown, so refusals reach the event log that the tests read.
class UpdateChecks : public Update {
  protected:
    void SetUp() override {
        Update::SetUp();
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(historyHandle, 0);
        InitHistoryViewer(1, 0);
    }
    void TearDown() override {
        DiscardPanel(historyHandle);
        historyHandle = 0;
        Update::TearDown();
    }
    // Creates the settings folder, ignoring folders that already exist, and returns its path; it
    // is called again each time a path is needed.
    std::string ConfigDir() {
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        return dir_ + "/config/Torva";
    }
    // Writes the settings file as given.
    void SetSettingsFile(const std::string &text) { WriteBytes(ConfigDir() + "/KV520.ini", text); }
    // Writes the [Update] group of the settings file.
    void SetSettings(const std::string &lines) { SetSettingsFile("[Update]\n" + lines); }
    // Puts keys (lines of base64) into the test's shipped keyring.
    void SetKeyring(const std::string &lines) {
        // SetUp points the keyring folder at Path("keyring"), so maker.keys written here is the
        // shipped keyring the program reads.
        mkdir(Path("keyring").c_str(), 0755);
        WriteBytes(Path("keyring/maker.keys"), lines);
    }
    // Publishes the archive with a manifest signed by key n (0: unsigned).
    void Publish(const std::string &bytes, int key, const std::string &manifest) {
        // Key 0 publishes no .manifest.sig; the manifest is published either way.
        AddFile(kArchive, bytes);
        AddFile(std::string(kArchive) + ".manifest", manifest);
        if (key > 0)
            AddFile(std::string(kArchive) + ".manifest.sig", SignatureFile(key, manifest));
    }
    std::vector<std::string> LogLines() { return EventLogLines(); }
    // Runs the check and downloads the archive to saved.zip.
    void CheckAndDownload(const FtpServerOptions &opt = FtpServerOptions()) {
        // The ASSERTs stop only this helper; a test that goes on after a failed check fails at its
        // own status comparisons.
        StartServer(opt);
        ASSERT_EQ(Check(), 1);
        ASSERT_EQ(Status(), kNewer);
        Download(2, Path("saved.zip"));
    }
    // The paths the server was asked for, in order.
    std::vector<std::string> Retrieved() {
        // Each RETR line loses "RETR " (5 characters) and the directory prefix, leaving the bare
        // name, for example kArchive + ".sha256".
        std::vector<std::string> out;
        for (const std::string &line : server_.LogLines())
            if (line.rfind("RETR ", 0) == 0)
                out.push_back(line.substr(5 + std::strlen(kDir)));
        return out;
    }
    // True when the archive itself was fetched, not just its manifest or signature.
    bool ArchiveFetched() {
        std::vector<std::string> r = Retrieved();
        return std::find(r.begin(), r.end(), kArchive) != r.end();
    }
    // Nothing of the download is left in the test's folder: no file of the
    // chosen name, no temporary file.
    void ExpectNothingSaved() {
        EXPECT_FALSE(Exists(Path("saved.zip")));
        // "saved" also matches hidden temporary names such as .saved.zip.*, so neither the file
        // nor a leftover temporary may remain.
        EXPECT_EQ(Shell("ls -A '" + dir_ + "' | grep -q saved"), 1);
    }
};

// Settings lines for keys 1 and 2, built when the program starts so each test can add them to
// [Update].
const std::string kKeyLine1 = "PublicKey=" + PublicKeyText(1) + "\n";
const std::string kKeyLine2 = "PublicKey2=" + PublicKeyText(2) + "\n";

const char kDamagedStatus[] = "The file arrived damaged and was not saved. Download it again.";
const char kNotSignedStatus[] = "The file is not signed by the maker and was not saved.";
const char kUncheckedStatus[] = "The file could not be checked and was not saved. Try again later.";
// For a signed manifest whose version is not newer than the program's.
const char kNotNewerStatus[] =
    "The server's release is not newer than this program and was not downloaded.";

// Expected popup of a signature refusal for 1.0.4, with the reason in brackets.
std::string NotSigned(const std::string &reason) {
    return "Version 1.0.4 is not signed by the maker (" + reason + "). Nothing was saved.";
}

// ---- with a maker's key: the signed manifest ----------------------------------------

enum Tamper {
    // Each value is one change to a correctly signed release, applied in
    // AcceptsOnlyWhatTheMakerSigned.
    kAsPublished,
    kNoManifest,
    kNoSignature,
    kSignedByAnotherKey,
    kSignatureNotBase64,
    kManifestChangedAfterSigning,
    kOtherFile,
    kOtherSize,
    kOtherHash,
    kOtherProduct,
    // The archive is listed as 1.0.4, but the signed manifest beside it names 1.0.2 and that file.
    kOlderReleaseRenamed,
    kOtherVersion,
    kUnreadableManifest,
    // The manifest gives 10000 bytes while the archive has 25000.
    kLargerThanTheManifest,
};

struct ManifestCase {
    const char *label;
    Tamper tamper;
    // Empty means no shipped keyring file is written.
    std::string keyring;  // lines of the shipped keyring
    std::string settings; // lines of the [Update] group
    // Outcome: the status line and the popup's text ("" for success).
    std::string status;
    std::string popup;
    // Whether the archive itself was fetched: refusals based on the manifest alone come before
    // that.
    bool archiveFetched;
};

void PrintTo(const ManifestCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateManifest : public UpdateChecks, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(UpdateManifest, AcceptsOnlyWhatTheMakerSigned) {
    const ManifestCase &c = GetParam();
    std::string bytes = ArchiveBytes(25000);
    std::string other = bytes;
    // XOR with 0x20 changes exactly one byte, at offset 12345, so "other" has the same size but
    // another hash.
    other[12345] ^= 0x20; // one changed byte
    ManifestFields m;
    std::string manifest = ManifestText(bytes);
    int key = 1;
    switch (c.tamper) {
    case kOtherFile:
        m.file = "distkit.VELTRANIX_KV5201.0.4-beta.zip";
        break;
    case kOtherSize:
        m.size = "24999";
        break;
    case kOtherHash:
        m.sha256 = Sha256Hex(other);
        break;
    case kOtherProduct:
        m.product = "KV521";
        break;
    case kOtherVersion:
        m.version = "1.0.5";
        break;
    case kOlderReleaseRenamed: // 1.0.2's archive and manifest, named as 1.0.4
        m.file = "distkit.VELTRANIX_KV5201.0.2.zip";
        m.version = "1.0.2";
        break;
    case kLargerThanTheManifest:
        // 10000 is below the 25000 bytes sent, so the server sends more than the manifest allows.
        m.size = "10000";
        break;
    default:
        break;
    }
    manifest = ManifestText(bytes, m);
    if (c.tamper == kUnreadableManifest)
        manifest = "product: KV520\nfile " + std::string(kArchive) + "\n";
    if (c.tamper == kSignedByAnotherKey)
        key = 2;
    // In the kNoSignature case the manifest is published without a .sig file.
    Publish(bytes, c.tamper == kNoSignature ? 0 : key, manifest);
    if (c.tamper == kNoManifest)
        unlink((product_ + "/" + kArchive + ".manifest").c_str());
    if (c.tamper == kSignatureNotBase64)
        AddFile(std::string(kArchive) + ".manifest.sig", "c2lnbmVk\n");
    if (c.tamper == kManifestChangedAfterSigning)
        AddFile(std::string(kArchive) + ".manifest", ManifestText(other));
    if (!c.keyring.empty())
        SetKeyring(c.keyring);
    // With empty lines, only the [Update] header is written.
    SetSettings(c.settings);

    CheckAndDownload();

    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_TRUE(Dimmed(FTP_CANCEL));
    EXPECT_EQ(ArchiveFetched(), c.archiveFetched);
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    // Success: the file is saved with the usual mode, the single message names the signed
    // manifest, and the manifest and its signature are fetched before the archive.
    if (c.status.empty()) {
        EXPECT_EQ(Status(), "Download Complete.");
        EXPECT_TRUE(ReadFile("saved.zip") == bytes);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, SuccessText("1.0.4", kSignedManifest));
        struct stat st;
        ASSERT_EQ(stat(Path("saved.zip").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, UsualFileMode());
        // The manifest and its signature come before the archive.
        EXPECT_EQ(Retrieved(),
                  (std::vector<std::string>{std::string(kArchive) + ".manifest",
                                            std::string(kArchive) + ".manifest.sig", kArchive}));
        return;
    }
    EXPECT_EQ(Status(), c.status);
    ExpectNothingSaved();
    // A refusal plays no animation, so the frame stays 0.
    EXPECT_EQ(Frame(), 0); // no success animation
    std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    // Some refusals give a status line and a log line but no popup; in that case the log holds the
    // status.
    if (c.popup.empty()) { // told in the status line and the log only
        EXPECT_TRUE(messages.empty());
        EXPECT_NE(log.back().find("ERR : " + c.status), std::string::npos) << log.back();
        return;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Software Update");
    EXPECT_EQ(messages[0].text, c.popup);
    // Only the first 60 characters of the popup are looked for in the log line.
    EXPECT_NE(log.back().find("ERR : " + c.popup.substr(0, 60)), std::string::npos) << log.back();
    EXPECT_EQ(messages[0].text.find("signed by the maker."), std::string::npos);
}

// A shipped keyring line: the bare base64 key, with no "PublicKey=" in front.
const std::string kKey1 = PublicKeyText(1) + "\n";

// Keys from the keyring and from PublicKey to PublicKey9 in the settings add up, and gaps in the
// numbers do not matter. For example, keyWithGapsInTheNumbers has only PublicKey9, with key 2, and
// a release signed by key 2 is accepted. A manifest for another size is caught while receiving:
// 25000 bytes exceed its 24999, so the archive is fetched, yet the only report is the status line.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateManifest,
    ::testing::Values(
        ManifestCase{"keyFromTheSettings", kAsPublished, "", kKeyLine1, "", "", true},
        ManifestCase{"keyFromTheShippedKeyring", kAsPublished, kKey1, "", "", "", true},
        ManifestCase{"keyringAndSettingsAddUp", kAsPublished, PublicKeyText(2) + "\n", kKeyLine1,
                     "", "", true},
        ManifestCase{"settingsAddToTheKeyring", kAsPublished, kKey1, kKeyLine2, "", "", true},
        ManifestCase{"secondSettingAlone", kSignedByAnotherKey, "", kKeyLine2, "", "", true},
        ManifestCase{"keyWithGapsInTheNumbers", kSignedByAnotherKey, "",
                     "PublicKey9=" + PublicKeyText(2) + "\n", "", "", true},
        ManifestCase{"noManifest", kNoManifest, kKey1, "", kNotSignedStatus,
                     NotSigned("no signed manifest was published with it"), false},
        ManifestCase{"noSignature", kNoSignature, kKey1, "", kNotSignedStatus,
                     NotSigned("its manifest carries no signature"), false},
        ManifestCase{"signedByAnotherKey", kSignedByAnotherKey, kKey1, "", kNotSignedStatus,
                     NotSigned("the signature of its manifest is not valid for the maker's keys"),
                     false},
        ManifestCase{"signatureFileWithoutASignature", kSignatureNotBase64, kKey1, "",
                     kNotSignedStatus,
                     NotSigned("its manifest's signature file holds no signature"), false},
        ManifestCase{"manifestChangedAfterSigning", kManifestChangedAfterSigning, kKey1, "",
                     kNotSignedStatus,
                     NotSigned("the signature of its manifest is not valid for the maker's keys"),
                     false},
        ManifestCase{"manifestNamesAnotherFile", kOtherFile, kKey1, "", kNotSignedStatus,
                     NotSigned("its signed manifest is for distkit.VELTRANIX_KV5201.0.4-beta.zip, "
                               "version 1.0.4, not for the archive the server lists"),
                     false},
        ManifestCase{"manifestGivesAnotherVersion", kOtherVersion, kKey1, "", kNotSignedStatus,
                     NotSigned("its signed manifest is for " + std::string(kArchive) +
                               ", version 1.0.5, not for the archive the server lists"),
                     false},
        ManifestCase{"manifestForAnotherProduct", kOtherProduct, kKey1, "", kNotSignedStatus,
                     NotSigned("its signed manifest is for another product (KV521)"), false},
        ManifestCase{"olderSignedReleaseRenamedNewer", kOlderReleaseRenamed, kKey1, "",
                     kNotNewerStatus,
                     "Version 1.0.4 was refused: the signed manifest published with it is for "
                     "version 1.0.2, which is not newer than this program's 1.0.3: an older "
                     "release is not installed over a newer one. Nothing was saved.",
                     false},
        ManifestCase{"unreadableManifest", kUnreadableManifest, kKey1, "", kUncheckedStatus,
                     "Version 1.0.4 could not be checked (its signed manifest cannot be read: "
                     "line 2 of the manifest is not \"key: value\"). Nothing was saved; try "
                     "again later.",
                     false},
        ManifestCase{"manifestGivesAnotherSize", kOtherSize, kKey1, "",
                     "The server sent more than the 24999 bytes that the signed manifest gives: "
                     "the download was stopped. Nothing was saved.",
                     "", true},
        ManifestCase{"manifestGivesAnotherHash", kOtherHash, kKey1, "", kDamagedStatus,
                     "Version 1.0.4 arrived damaged: the downloaded file does not match the "
                     "checksum in its signed manifest. Nothing was saved; download it again.",
                     true},
        ManifestCase{"serverSendsMoreThanTheManifestGives", kLargerThanTheManifest, kKey1, "",
                     "The server sent more than the 10000 bytes that the signed manifest gives: "
                     "the download was stopped. Nothing was saved.",
                     "", true}),
    [](const ::testing::TestParamInfo<ManifestCase> &info) {
        return std::string(info.param.label);
    });

// ---- a key that is set but cannot be read ---------------------------------------------

struct KeySettingCase {
    const char *label;
    // The settings file is written exactly as given, with no [Update] header added.
    std::string settings; // the whole settings file
    // Written as the settings file's .corrupt file beside it.
    std::string kept;     // KV520.ini.corrupt ("" : none)
    std::string keyring;  // the shipped keyring's file ("" : none)
    // In the test, '%' stands for the shipped keyring's path in the same way as '$' does for the
    // settings file.
    std::string problem;  // what the popup names ($ stands for the settings file's path)
};

void PrintTo(const KeySettingCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateKeySettings : public UpdateChecks,
                          public ::testing::WithParamInterface<KeySettingCase> {};

// The release has a published, matching checksum, so without a key it would be accepted; only the
// unreadable key setting can make the download fail. The download is refused before any file is
// fetched.
TEST_P(UpdateKeySettings, RefuseTheDownloadNamingTheSetting) {
    const KeySettingCase &c = GetParam();
    const std::string bytes = ArchiveBytes(25000);
    // A release that a download without keys would accept: its checksum is
    // published and matches.
    AddFile(kArchive, bytes);
    AddFile(std::string(kArchive) + ".sha256", ChecksumFile(bytes, kArchive));
    SetSettingsFile(c.settings);
    if (!c.kept.empty())
        WriteBytes(ConfigDir() + "/KV520.ini.corrupt", c.kept);
    if (!c.keyring.empty())
        SetKeyring(c.keyring);

    CheckAndDownload();

    std::string problem = c.problem;
    // Each '$' is replaced by the settings file's path and each '%' by the keyring file's path,
    // giving the exact text the popup must show.
    for (size_t at; (at = problem.find('$')) != std::string::npos;)
        problem.replace(at, 1, ConfigDir() + "/KV520.ini");
    for (size_t at; (at = problem.find('%')) != std::string::npos;)
        problem.replace(at, 1, Path("keyring/maker.keys"));
    EXPECT_EQ(Status(),
              "A maker's key cannot be read: no update is downloaded until it is mended.");
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "No update can be downloaded: " + problem +
                                    ". Mend or remove it; a key that cannot be read is never "
                                    "taken for no key.");
    EXPECT_EQ(messages[0].text.find("not signed"), std::string::npos);
    // No RETR at all: not even the checksum file is fetched.
    EXPECT_TRUE(Retrieved().empty()); // refused before anything is fetched
    ExpectNothingSaved();
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("ERR : No update can be downloaded: "), std::string::npos)
        << log.back();
}

const std::string kGoodKey = PublicKeyText(1);

// Any key setting that cannot be read blocks every download, even next to a good key, as in
// unreadableBesideAGoodOne. Names and the group header are case-sensitive; a comma counts as a
// list; an empty value, a second value and bad base64 are each refused. In wrongLength, 12 base64
// characters decode to 9 bytes instead of 32. A .corrupt file whose [Update] group names keys
// refuses the download even when the current settings hold no key.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateKeySettings,
    ::testing::Values(
        KeySettingCase{"brokenHeaderElsewhere",
                       "[COM1\nCOM=3\n[Update]\nPublicKey=" + kGoodKey + "\n", "", "",
                       "line 1 of $ is a broken group header ([COM1), so the maker's keys cannot "
                       "be read"},
        KeySettingCase{"keyAboveTheGroup", "PublicKey=" + kGoodKey + "\n[Update]\nServer=x\n", "",
                       "",
                       "the setting PublicKey on line 1 of $ stands outside the [Update] group"},
        KeySettingCase{"keyInAnotherGroup", "[Ports]\nPublicKey=" + kGoodKey + "\n", "", "",
                       "the setting PublicKey on line 2 of $ stands outside the [Update] group"},
        KeySettingCase{"groupInAnotherCase", "[update]\nPublicKey=" + kGoodKey + "\n", "", "",
                       "the group [update] of $ must be written [Update] for its setting "
                       "PublicKey to be read"},
        KeySettingCase{"nameInAnotherCase", "[Update]\npublickey=" + kGoodKey + "\n", "", "",
                       "the setting publickey in the [Update] group of $ is not one of PublicKey, "
                       "PublicKey2 ... PublicKey9"},
        KeySettingCase{"twoKeysOnOneLine",
                       "[Update]\nPublicKey=" + kGoodKey + "," + PublicKeyText(2) + "\n", "", "",
                       "the setting PublicKey in the [Update] group of $ holds a list (a comma); "
                       "give each key a setting of its own"},
        KeySettingCase{"emptyLaterValue", "[Update]\nPublicKey=" + kGoodKey + "\nPublicKey=\n", "",
                       "", "the setting PublicKey in the [Update] group of $ is given twice"},
        KeySettingCase{"emptyValue", "[Update]\nPublicKey2=\n", "", "",
                       "the setting PublicKey2 in the [Update] group of $ is empty"},
        KeySettingCase{"badBase64", "[Update]\nPublicKey=not*base64!\n", "", "",
                       "the setting PublicKey in the [Update] group of $ is not base64"},
        KeySettingCase{"wrongLength", "[Update]\nPublicKey=bm90IGEga2V5\n", "", "",
                       "the setting PublicKey in the [Update] group of $ is not an Ed25519 public "
                       "key (32 bytes in base64; it holds 9)"},
        KeySettingCase{"unreadableBesideAGoodOne",
                       "[Update]\nPublicKey=" + kGoodKey + "\nPublicKey3=bm90IGEga2V5\n", "", "",
                       "the setting PublicKey3 in the [Update] group of $ is not an Ed25519 "
                       "public key (32 bytes in base64; it holds 9)"},
        KeySettingCase{"keptAsideAfterAFormatError", "[Ports]\nCOM1=/dev/ttyS0\n",
                       "[Update\nPublicKey=" + kGoodKey + "\n", "",
                       "the settings file $.corrupt, kept aside after a format error, names "
                       "maker's keys in its [Update] group; mend it and put it back, or remove "
                       "it"},
        KeySettingCase{"keptAsideWithAGoodKey", "", "[Update]\nPublicKey=" + kGoodKey + "\n", "",
                       "the settings file $.corrupt, kept aside after a format error, names "
                       "maker's keys in its [Update] group; mend it and put it back, or remove "
                       "it"},
        KeySettingCase{"badLineInTheShippedKeyring", "", "", kGoodKey + "\nbm90IGEga2V5\n",
                       "line 2 of the maker's key file % is not an Ed25519 public key (32 bytes "
                       "in base64; it holds 9)"}),
    [](const ::testing::TestParamInfo<KeySettingCase> &info) {
        return std::string(info.param.label);
    });

// The program reads the keyring that the build put beside it (bin/keyring,
// filled from KV520_UPDATE_KEYS), and every key line of it.
TEST_F(UpdateChecks, TheBuildsKeyringBesideTheProgramIsRead) {
    // Back to the default folder: the keyring beside the test program.
    TestSetKeyringFolder(nullptr);
    const std::string text = FtpServer::Slurp(BinDir() + "/keyring/maker.keys");
    // The file has to start with its comment header.
    ASSERT_EQ(text.rfind("# The maker's public keys for updates", 0), 0u) << text;
    size_t lines = 0;
    std::istringstream in(text);
    // Every line that is neither empty nor a comment counts as one key line.
    for (std::string line; std::getline(in, line);)
        lines += !line.empty() && line[0] != '#';
    MakerKeys keys;
    ReadMakerKeys(&keys);
    // Each key line of the shipped file has to be read without a problem.
    EXPECT_FALSE(keys.broken) << keys.problem;
    EXPECT_EQ(keys.keys.size(), lines);
    // The user's settings add to them.
    SetSettings(kKeyLine1);
    // Reading again with a settings key adds exactly one key to the count.
    ReadMakerKeys(&keys);
    EXPECT_EQ(keys.keys.size(), lines + 1);
}

// ---- without a maker's key: the checksum only -------------------------------------

enum Checksum {
    kNoChecksum,
    kGoodChecksum,
    kChecksumOfOtherBytes,
    kNotAChecksum,
    // The checksum file lists the right hash under another file's name only.
    kOtherNames,
    // The checksum file holds another file's line first, then the archive's hash in capitals with
    // " *" and a folder in front of the name, each line ending in CRLF.
    kBinaryMode
};

struct ChecksumCase {
    const char *label;
    Checksum checksum;
    // The summary expected after the success message, or "" when the archive is refused.
    std::string summary; // of the success message, or "" when refused
    std::string status;
    std::string popup;
};

void PrintTo(const ChecksumCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateChecksumOnly : public UpdateChecks,
                           public ::testing::WithParamInterface<ChecksumCase> {};

// No key is configured in these cases. A manifest and signature for other bytes are published
// anyway; the success cases show they are never fetched or used.
TEST_P(UpdateChecksumOnly, SaysWhatWasChecked) {
    const ChecksumCase &c = GetParam();
    const std::string bytes = ArchiveBytes(25000);
    std::string other = bytes;
    other[12345] ^= 0x20;
    AddFile(kArchive, bytes);
    const std::string name = kArchive;
    // A manifest signed by someone is no use without a key: not read.
    AddFile(name + ".manifest", ManifestText(other));
    AddFile(name + ".manifest.sig", SignatureFile(1, ManifestText(other)));
    switch (c.checksum) {
    case kGoodChecksum:
        AddFile(name + ".sha256", ChecksumFile(bytes, name));
        break;
    case kChecksumOfOtherBytes:
        AddFile(name + ".sha256", ChecksumFile(other, name));
        break;
    case kNotAChecksum:
        AddFile(name + ".sha256", "this is not a checksum\n");
        break;
    case kOtherNames:
        AddFile(name + ".sha256", ChecksumFile(bytes, "distkit.VELTRANIX_KV5201.0.3.zip"));
        break;
    // The archive's line is found by its name after the folder, despite the capital hex, the '*'
    // and the CRLF ending.
    case kBinaryMode: { // sha256sum -b, capitals, a path, CRLF, another line first
        std::string h = Sha256Hex(bytes);
        for (char &ch : h)
            ch = static_cast<char>(std::toupper(ch));
        AddFile(name + ".sha256",
                ChecksumFile(other, "readme.txt") + "\r\n" + h + " *release/" + name + "\r\n");
        break;
    }
    default:
        break;
    }

    CheckAndDownload();

    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Software Update");
    EXPECT_EQ(messages[0].text.find("signed by the maker"), std::string::npos);
    if (!c.summary.empty()) {
        EXPECT_EQ(Status(), "Download Complete.");
        EXPECT_TRUE(ReadFile("saved.zip") == bytes);
        EXPECT_EQ(messages[0].text, SuccessText("1.0.4", c.summary));
        EXPECT_GE(Frame(), 23);
        // The server has no checksum file to log for the first case; the
        // manifest is never asked for.
        EXPECT_EQ(Retrieved(),
                  (c.checksum == kNoChecksum ? std::vector<std::string>{name}
                                             : std::vector<std::string>{name + ".sha256", name}));
        return;
    }
    EXPECT_EQ(Status(), c.status);
    ExpectNothingSaved();
    EXPECT_EQ(messages[0].text, c.popup);
    std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("ERR : " + c.popup), std::string::npos) << log.back();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateChecksumOnly,
    ::testing::Values(
        ChecksumCase{"noChecksum", kNoChecksum, kUnchecked, "", ""},
        ChecksumCase{"goodChecksum", kGoodChecksum, kChecksumOnly, "", ""},
        ChecksumCase{"binaryModeAmongOthers", kBinaryMode, kChecksumOnly, "", ""},
        ChecksumCase{"damaged", kChecksumOfOtherBytes, "", kDamagedStatus,
                     "Version 1.0.4 arrived damaged: the downloaded file does not match the "
                     "checksum published with it. Nothing was saved; download it again."},
        ChecksumCase{"checksumFileWithoutAChecksum", kNotAChecksum, "", kUncheckedStatus,
                     "Version 1.0.4 could not be checked (the checksum file on the server does "
                     "not list it). Nothing was saved; try again later."},
        ChecksumCase{"checksumFileOfOtherFiles", kOtherNames, "", kUncheckedStatus,
                     "Version 1.0.4 could not be checked (the checksum file on the server does "
                     "not list it). Nothing was saved; try again later."}),
    [](const ::testing::TestParamInfo<ChecksumCase> &info) {
        return std::string(info.param.label);
    });

// With a 20000-byte limit and reads of 10000 bytes, the first two reads reach exactly 20000, still
// within the limit; the third brings 25000 and the download stops, so 80 % is the last status the
// read hook saw.
TEST_F(UpdateChecks, LargerThanMaxBytesWithoutAManifest) {
    AddFile(kArchive, ArchiveBytes(25000));
    SetSettings("MaxBytes=20000\n");
    CheckAndDownload();
    const std::string status = "The file is larger than the limit of 20000 bytes ([Update] "
                               "MaxBytes): the download was stopped. Nothing was saved.";
    EXPECT_EQ(Status(), status);
    ExpectNothingSaved();
    EXPECT_EQ(seenStatus.back(), "Downloading...80%"); // stopped at the chunk that passes it
    std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("ERR : " + status), std::string::npos) << log.back();
}

// The signed manifest's hash belongs to other bytes, so the received archive is refused after it
// has been fetched. The existing file chosen for replacement keeps its content and its 0640 mode,
// and no hidden .old temporary file remains.
TEST_F(UpdateChecks, RejectedReplacementLeavesTheOldFileIntact) {
    const std::string bytes = ArchiveBytes(25000);
    ManifestFields m;
    m.sha256 = Sha256Hex("something else");
    Publish(bytes, 1, ManifestText(bytes, m));
    SetSettings(kKeyLine1);
    const std::string old(40000, 'o');
    WriteFile("old.zip", old);
    chmod(Path("old.zip").c_str(), 0640);
    StartServer();
    ASSERT_EQ(Check(), 1);
    TestQueuePopupAnswer(VAL_EXISTING_FILE_SELECTED, Path("old.zip"));
    TestQueuePopupAnswer(1); // replace it
    ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);
    EXPECT_EQ(Status(), kDamagedStatus);
    EXPECT_TRUE(ArchiveFetched());
    EXPECT_TRUE(ReadFile("old.zip") == old);
    struct stat st;
    ASSERT_EQ(stat(Path("old.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Shell("ls -A '" + dir_ + "' | grep -q '^\\.old'"), 1);
}

// An accepted replacement takes over the replaced file's 0640 mode instead of the mode of a new
// file.
TEST_F(UpdateChecks, AcceptedReplacementKeepsTheOldFilesMode) {
    const std::string bytes = ArchiveBytes(25000);
    Publish(bytes, 1, ManifestText(bytes));
    SetSettings(kKeyLine1);
    WriteFile("old.zip", "old");
    chmod(Path("old.zip").c_str(), 0640);
    StartServer();
    ASSERT_EQ(Check(), 1);
    TestQueuePopupAnswer(VAL_EXISTING_FILE_SELECTED, Path("old.zip"));
    TestQueuePopupAnswer(1);
    ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_TRUE(ReadFile("old.zip") == bytes);
    struct stat st;
    ASSERT_EQ(stat(Path("old.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// While the archive is received, it is in a private file beside the chosen
// name, and nothing is under that name yet.
std::string watchedFolder;
std::vector<std::string> tempSeen;
// Read hook. Once at least one read has brought data, it records whether saved.zip already exists,
// and lists every hidden .saved.zip.* file as its first 11 characters and its mode in decimal.
void LookBesideTheChosenName(void) {
    char text[300] = "";
    GetCtrlVal(ftpPanel, FTP_STATUS, text);
    if (std::string(text).rfind("Downloading...", 0) != 0 || std::string(text) == "Downloading...")
        return;
    struct stat st;
    if (stat((watchedFolder + "/saved.zip").c_str(), &st) == 0)
        tempSeen.push_back("saved.zip exists");
    DIR *dir = opendir(watchedFolder.c_str());
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind(".saved.zip.", 0) == 0 &&
            stat((watchedFolder + "/" + name).c_str(), &st) == 0)
            tempSeen.push_back(name.substr(0, 11) + " " + std::to_string(st.st_mode & 0777));
    }
    closedir(dir);
}

// The hook only records from the second read on, so 40 %, 80 % and 100 % give three entries; 384
// is 0600 in octal, so the temporary file is readable by its owner only. No saved.zip appears
// during the download, and no temporary file remains after it.
TEST_F(UpdateChecks, TheArchiveWaitsInAPrivateFileUntilItIsChecked) {
    const std::string bytes = ArchiveBytes(25000);
    Publish(bytes, 1, ManifestText(bytes));
    SetSettings(kKeyLine1);
    watchedFolder = dir_;
    tempSeen.clear();
    StartServer();
    ASSERT_EQ(Check(), 1);
    TestSetFtpReadHook(LookBesideTheChosenName);
    Download(2, Path("saved.zip"));
    EXPECT_EQ(Status(), "Download Complete.");
    // Looked at before the reads after 40 %, 80 % and 100 %: mode 0600.
    EXPECT_EQ(tempSeen, std::vector<std::string>(3, ".saved.zip. 384"));
    EXPECT_EQ(Shell("ls -A '" + dir_ + "' | grep -q '^\\.saved'"), 1);
}

// A FIFO chosen as the target is refused before any fetch, and it is still a FIFO afterwards;
// lstat keeps a link from hiding the type.
TEST_F(UpdateChecks, NotARegularFileIsNeverReplaced) {
    AddFile(kArchive, ArchiveBytes(100));
    ASSERT_EQ(mkfifo(Path("pipe.zip").c_str(), 0600), 0);
    StartServer();
    ASSERT_EQ(Check(), 1);
    TestQueuePopupAnswer(VAL_EXISTING_FILE_SELECTED, Path("pipe.zip"));
    TestQueuePopupAnswer(1);
    ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);
    const std::string status =
        Path("pipe.zip") + " is not a regular file: choose another name. Nothing was saved.";
    EXPECT_EQ(Status(), status);
    struct stat st;
    ASSERT_EQ(lstat(Path("pipe.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(Retrieved().empty());
    std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("ERR : " + status), std::string::npos) << log.back();
}

// The folder of the chosen name is replaced by a file while the archive is
// received: the rename cannot happen, and the private file stays private.
std::string savedFolder;
// Read hook. At 40 % it moves the target folder aside and writes a plain file at its path. ASSERT
// here ends only the hook.
void ReplaceFolderWhileReceiving(void) {
    char text[300] = "";
    GetCtrlVal(ftpPanel, FTP_STATUS, text);
    if (std::string(text) != "Downloading...40%")
        return;
    ASSERT_EQ(rename(savedFolder.c_str(), (savedFolder + ".moved").c_str()), 0);
    WriteBytes(savedFolder, "not a folder");
}

// The final rename into keep/saved.zip fails with a file-not-found error, and the folder that was
// moved aside holds no file of that name.
TEST_F(UpdateChecks, FolderGoneBeforeTheRename) {
    const std::string bytes = ArchiveBytes(25000);
    AddFile(kArchive, bytes);
    savedFolder = Path("keep");
    mkdir(savedFolder.c_str(), 0755);
    StartServer();
    ASSERT_EQ(Check(), 1);
    TestSetFtpReadHook(ReplaceFolderWhileReceiving);
    Download(2, Path("keep/saved.zip"));
    EXPECT_EQ(Status(), std::string(GetFmtIOErrorString(kFmtIOFileNotFound)) +
                            ". Try again later. [" + std::to_string(kFmtIOFileNotFound) + "]");
    EXPECT_FALSE(Exists(Path("keep.moved/saved.zip")));
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_TRUE(PopupsOfKind("message").empty());
}

// ---- a server that stops sending --------------------------------------------------

enum EndBy { kCancelButton, kTimeLimitSetting };

struct StallCase {
    const char *label;
    EndBy by;
    std::string settings;
    std::string status;
    // Allowed range of the download's duration, in seconds, counted from the click on Download.
    double minSeconds, maxSeconds; // the download's time from the click on Download
};

void PrintTo(const StallCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateStall : public UpdateChecks, public ::testing::WithParamInterface<StallCase> {};

// After 10000 bytes the server stops sending and logs STALL. The old saved.zip chosen for
// replacement has to stay unchanged whether Cancel or the time limit ends the download.
TEST_P(UpdateStall, EndsTheDownloadCleanly) {
    const StallCase &c = GetParam();
    const std::string bytes = ArchiveBytes(25000);
    AddFile(kArchive, bytes);
    const std::string old(999, 'o');
    WriteFile("saved.zip", old);
    SetSettings(c.settings);
    FtpServerOptions opt;
    opt.stallAfter = 10000;
    StartServer(opt);
    ASSERT_EQ(Check(), 1);
    // Before any download Cancel is dimmed.
    ASSERT_TRUE(Dimmed(FTP_CANCEL)); // only while something runs

    // The user presses Cancel once the server has stopped sending.
    int panel = ftpPanel;
    bool cancelWasEnabled = false;
    auto clicked = std::chrono::steady_clock::now();
    QTimer poll;
    // Every 20 ms the server log is searched for STALL. Once it is there, the timer notes whether
    // Cancel was enabled and, in the cancel case, clicks it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server_.Log().find("STALL") == std::string::npos)
            return;
        poll.stop();
        int dimmed = 1;
        GetCtrlAttribute(panel, FTP_CANCEL, ATTR_DIMMED, &dimmed);
        cancelWasEnabled = dimmed == 0;
        if (c.by == kCancelButton) {
            clicked = std::chrono::steady_clock::now();
            TestClick(panel, FTP_CANCEL);
        }
    });
    poll.start(20);
    auto start = std::chrono::steady_clock::now();
    TestQueuePopupAnswer(VAL_EXISTING_FILE_SELECTED, Path("saved.zip"));
    TestQueuePopupAnswer(1);
    ASSERT_EQ(TestClick(ftpPanel, FTP_DOWNLOAD), 0);
    auto end = std::chrono::steady_clock::now();
    poll.stop();

    EXPECT_TRUE(cancelWasEnabled);
    const double seconds = std::chrono::duration<double>(end - start).count();
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    if (c.by == kCancelButton) {
        // The download has to end within a second of the click on Cancel.
        EXPECT_LT(std::chrono::duration<double>(end - clicked).count(), 1.0);
    }
    EXPECT_EQ(Status(), c.status);
    EXPECT_TRUE(ReadFile("saved.zip") == old);
    EXPECT_EQ(Shell("ls -A '" + dir_ + "' | grep -q '^\\.saved'"), 1);
    EXPECT_TRUE(Dimmed(FTP_CANCEL));
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    // Both endings are logged as warnings, not errors.
    EXPECT_NE(log.back().find("WARN: " + c.status), std::string::npos) << log.back();
    // The panel answers again: Exit leaves it.
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
}

// TimeLimit=2 has to end a stalled download between 2 and 3 seconds after the click. The cancel
// case only needs to end within 10 seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateStall,
    ::testing::Values(StallCase{"cancel", kCancelButton, "",
                                "Download canceled. Nothing was saved.", 0.0, 10.0},
                      StallCase{"timeLimit", kTimeLimitSetting, "TimeLimit=2\n",
                                "The download was stopped: it took longer than its time limit of "
                                "2 s ([Update] TimeLimit). Nothing was saved.",
                                2.0, 3.0}),
    [](const ::testing::TestParamInfo<StallCase> &info) { return std::string(info.param.label); });

// The zeroed address has port 0, so bind picks a free port and getsockname reads it back. listen
// lets connections complete without accept, so the server's greeting never comes.
TEST_F(UpdateChecks, CancelDuringTheCheck) {
    // A server that takes the connection and never answers: a listening
    // socket that nobody serves. The check waits for its greeting.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    setenv("KV520_UPDATE_SERVER", ("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
    // Cancel is pressed while the check waits for the greeting.
    auto clicked = std::chrono::steady_clock::now();
    auto seen = clicked;
    bool pressed = false, connecting = false;
    QTimer poll;
    // Cancel is clicked only after the status has read "Connecting to server..." with Cancel
    // enabled for at least 300 ms, and only once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        char text[300] = "";
        int dimmed = 1;
        GetCtrlVal(ftpPanel, FTP_STATUS, text);
        GetCtrlAttribute(ftpPanel, FTP_CANCEL, ATTR_DIMMED, &dimmed);
        if (pressed || dimmed || std::string(text) != "Connecting to server...")
            return;
        if (!connecting) {
            connecting = true;
            seen = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() - seen < std::chrono::milliseconds(300))
            return; // well into the wait first
        pressed = true;
        clicked = std::chrono::steady_clock::now();
        TestClick(ftpPanel, FTP_CANCEL);
    });
    poll.start(20);
    EXPECT_EQ(Check(), 0);
    poll.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    close(fd);
    EXPECT_TRUE(pressed);
    // The check has to end within a second of the click, with all handles closed.
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(Status(), "Canceled.");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_TRUE(Dimmed(FTP_CANCEL));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_EQ(TestFtpOpenHandles(), 0);
}

// A quit from outside (SIGTERM) while a download waits on a stalled server,
// in a process of its own: the download ends, and only then the program.
TEST_F(UpdateChecks, DISABLED_DownloadForTheQuitTest) {
    // Runs only in the child process that QuitFromOutsideEndsADownloadWithinASecond starts, with
    // the server address and an output folder passed in the environment.
    const char *server = getenv("KV520_TEST_HELPER_SERVER");
    const char *out = getenv("KV520_TEST_HELPER_OUT");
    ASSERT_TRUE(server && out);
    setenv("KV520_UPDATE_SERVER", server, 1);
    ASSERT_EQ(Check(), 1);
    // At 40 % it writes "receiving" to stderr, which tells the parent that the next read is
    // waiting on the stalled server.
    TestSetFtpReadHook([] {
        char text[300] = "";
        GetCtrlVal(ftpPanel, FTP_STATUS, text);
        if (std::string(text) == "Downloading...40%") {
            std::fprintf(stderr, "receiving\n");
            std::fflush(stderr);
        }
    });
    Download(2, std::string(out) + "/saved.zip");
    // What the parent looks for in stderr: the status the download ended with, then whether an end
    // of the program was requested.
    std::fprintf(stderr, "download ended: %s\nquit seen: %d\n", Status().c_str(),
                 EndTaskRequested() ? 1 : 0);
    // Back in the event loop, the quit runs.
    ProcessSystemEvents();
    std::fprintf(stderr, "loop told to end: %d\n", QuitRequested() ? 1 : 0);
}

// The server stalls after 10000 bytes. The child reports "receiving", waits about 300 ms more so
// that its read is blocked, then gets SIGTERM. It has to exit with code 0 within a second, and it
// must first end the download, then end its loop. The output folder has to stay empty.
TEST_F(UpdateChecks, QuitFromOutsideEndsADownloadWithinASecond) {
    AddFile(kArchive, ArchiveBytes(25000));
    FtpServerOptions opt;
    opt.stallAfter = 10000;
    StartServer(opt);
    mkdir(Path("out").c_str(), 0755);
    Proc child;
    ASSERT_TRUE(child.Start(
        {BinDir() + "/test_update", "--gtest_also_run_disabled_tests",
         "--gtest_filter=UpdateChecks.DISABLED_DownloadForTheQuitTest"},
        {"KV520_TEST_HELPER_SERVER=" + server_.Address(), "KV520_TEST_HELPER_OUT=" + Path("out")}));
    ASSERT_TRUE(child.Pump(30000, "receiving")) << child.err;
    usleep(300000); // the read is waiting on the server now
    auto sent = std::chrono::steady_clock::now();
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.Wait(5000)) << child.err;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(child.ExitCode(), 0) << child.out << child.err;
    EXPECT_NE(child.err.find("download ended: The download was stopped: the program is ending. "
                             "Nothing was saved.\nquit seen: 1\nloop told to end: 1\n"),
              std::string::npos)
        << child.err;
    EXPECT_EQ(Shell("ls -A '" + Path("out") + "' | grep -q ."), 1); // nothing left
}

// The same for an update check waiting on a server that never greets.
TEST_F(UpdateChecks, DISABLED_CheckForTheQuitTest) {
    // Child side of QuitFromOutsideEndsACheckWithinASecond: it prints "connecting" once the status
    // has read "Connecting to server..." for 300 ms, then reports how the check ended.
    const char *server = getenv("KV520_TEST_HELPER_SERVER");
    ASSERT_TRUE(server);
    setenv("KV520_UPDATE_SERVER", server, 1);
    bool told = false;
    auto seen = std::chrono::steady_clock::now();
    bool connecting = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        char text[300] = "";
        GetCtrlVal(ftpPanel, FTP_STATUS, text);
        if (told || std::string(text) != "Connecting to server...")
            return;
        if (!connecting) {
            connecting = true;
            seen = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() - seen < std::chrono::milliseconds(300))
            return;
        told = true;
        std::fprintf(stderr, "connecting\n");
        std::fflush(stderr);
    });
    poll.start(20);
    Check();
    poll.stop();
    std::fprintf(stderr, "check ended: %s\nquit seen: %d\n", Status().c_str(),
                 EndTaskRequested() ? 1 : 0);
    ProcessSystemEvents();
    std::fprintf(stderr, "loop told to end: %d\n", QuitRequested() ? 1 : 0);
}

// The same silent listening socket as in CancelDuringTheCheck. The child is stopped by SIGTERM
// while it waits for the greeting, and has to report the stopped check and the ended loop.
TEST_F(UpdateChecks, QuitFromOutsideEndsACheckWithinASecond) {
    // A server that takes the connection and never answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    Proc child;
    ASSERT_TRUE(child.Start(
        {BinDir() + "/test_update", "--gtest_also_run_disabled_tests",
         "--gtest_filter=UpdateChecks.DISABLED_CheckForTheQuitTest"},
        {"KV520_TEST_HELPER_SERVER=127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}));
    ASSERT_TRUE(child.Pump(30000, "connecting")) << child.err;
    auto sent = std::chrono::steady_clock::now();
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.Wait(5000)) << child.err;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    close(fd);
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(child.ExitCode(), 0) << child.out << child.err;
    EXPECT_NE(child.err.find("check ended: The update check was stopped: the program is ending.\n"
                             "quit seen: 1\nloop told to end: 1\n"),
              std::string::npos)
        << child.err;
}

// ---- the publisher's signing script ----------------------------------------------

TEST_F(UpdateChecks, SignReleaseOutputsPassTheStandardToolsAndTheProgram) {
    // A 30000-byte archive is signed with a new Ed25519 key by the sign-release script; the
    // script's output goes to out.txt.
    const std::string bytes = ArchiveBytes(30000);
    const std::string archive = product_ + "/" + kArchive;
    AddFile(kArchive, bytes);
    const std::string key = Path("maker.pem");
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null"), 0);
    const std::string script = std::string(KV520_SOURCE_DIR) + "/scripts/sign-release";
    ASSERT_EQ(Shell("'" + script + "' '" + archive + "' '" + key + "' > '" + Path("out.txt") + "'"),
              0);

    // The manifest names the archive as the program reads it.
    const std::string manifest = FtpServer::Slurp(archive + ".manifest");
    // The manifest is compared up to its date line, which changes with every run.
    EXPECT_EQ(manifest.substr(0, manifest.find("date: ")),
              "product: KV520\nfile: " + std::string(kArchive) +
                  "\nversion: 1.0.4\nsize: 30000\nsha256: " + Sha256Hex(bytes) + "\n");
    // sha256sum and openssl accept what it wrote.
    EXPECT_EQ(Shell("cd '" + product_ + "' && sha256sum -c --status '" + kArchive + ".sha256'"), 0);
    ASSERT_EQ(Shell("openssl pkey -in '" + key + "' -pubout -out '" + Path("public.pem") + "'"), 0);
    const std::string verify =
        "openssl pkeyutl -verify -pubin -inkey '" + Path("public.pem") + "' -rawin -sigfile ";
    ASSERT_EQ(Shell("base64 -d '" + archive + ".manifest.sig' > '" + Path("msig.bin") + "'"), 0);
    EXPECT_EQ(
        Shell(verify + "'" + Path("msig.bin") + "' -in '" + archive + ".manifest' >/dev/null"), 0);
    ASSERT_EQ(Shell("base64 -d '" + archive + ".sig' > '" + Path("sig.bin") + "'"), 0);
    EXPECT_EQ(Shell(verify + "'" + Path("sig.bin") + "' -in '" + archive + "' > /dev/null"), 0);
    // ... and refuse them for other bytes.
    std::string changed = manifest;
    // The first character of "30000" in the size line becomes '4', giving "40000", so the manifest
    // signature must no longer verify.
    changed[changed.find("30000")] = '4';
    WriteBytes(Path("changed.manifest"), changed);
    EXPECT_NE(Shell(verify + "'" + Path("msig.bin") + "' -in '" + Path("changed.manifest") +
                    "' > /dev/null 2>&1"),
              0);

    // The printed key, put into the keyring, accepts the release.
    std::string printed;
    std::istringstream out(ReadFile("out.txt"));
    for (std::string line; std::getline(out, line);)
        if (line.rfind("PublicKey=", 0) == 0)
            printed = line;
    // The printed line is "PublicKey=" followed by the 44 base64 characters of a 32-byte key.
    // Those characters alone go into the keyring, and the release is downloaded as signed.
    ASSERT_EQ(printed.size(), std::string("PublicKey=").size() + 44) << ReadFile("out.txt");
    SetKeyring(printed.substr(10) + "\n");
    CheckAndDownload();
    EXPECT_EQ(Status(), "Download Complete.");
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, SuccessText("1.0.4", kSignedManifest));
    EXPECT_TRUE(ReadFile("saved.zip") == bytes);
}

TEST_F(UpdateChecks, SignReleaseRefusesAKeyThatIsNotEd25519) {
    WriteBytes(Path("distkit.VELTRANIX_KV520_1.0.4.zip"), "zip");
    const std::string key = Path("other.pem");
    // An Ed448 key has to be refused with a non-zero exit, leaving no .sha256, .manifest or .sig
    // file next to the archive.
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed448 -out '" + key + "' 2>/dev/null"), 0);
    const std::string script = std::string(KV520_SOURCE_DIR) + "/scripts/sign-release";
    EXPECT_NE(Shell("'" + script + "' '" + Path("distkit.VELTRANIX_KV520_1.0.4.zip") + "' '" + key +
                    "' 2>/dev/null"),
              0);
    EXPECT_EQ(Shell("ls -A '" + dir_ + "' | grep -q 'zip\\.'"), 1);
}

TEST_F(UpdateChecks, SignReleaseRefusesANameWithoutAVersion) {
    // A name without a version has to be refused, and no manifest is written.
    WriteBytes(Path("release.zip"), "zip");
    const std::string key = Path("maker.pem");
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null"), 0);
    const std::string script = std::string(KV520_SOURCE_DIR) + "/scripts/sign-release";
    EXPECT_NE(Shell("'" + script + "' '" + Path("release.zip") + "' '" + key + "' 2>/dev/null"), 0);
    EXPECT_FALSE(Exists(Path("release.zip.manifest")));
}

// ---- leaving the update panel ----------------------------------------------------------

enum LeaveBy { kCloseWindow, kEscOnPanel, kEscOnExit, kEscOnDownload };

struct LeaveCase {
    const char *label;
    LeaveBy how;
    bool afterDownload; // the archive's handle is open too
};

void PrintTo(const LeaveCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateLeave : public Update, public ::testing::WithParamInterface<LeaveCase> {
  protected:
    // Id 0 sends the key to the panel itself; the other cases send Esc to a control.
    void Leave(LeaveBy how) {
        switch (how) {
        case kCloseWindow:
            ASSERT_EQ(TestCloseWindow(ftpPanel), 0);
            break;
        case kEscOnPanel:
            ASSERT_EQ(TestKeyPress(ftpPanel, 0, VAL_ESC_VKEY), 0);
            break;
        case kEscOnExit:
            ASSERT_EQ(TestKeyPress(ftpPanel, FTP_EXIT, VAL_ESC_VKEY), 0);
            break;
        case kEscOnDownload:
            ASSERT_EQ(TestKeyPress(ftpPanel, FTP_DOWNLOAD, VAL_ESC_VKEY), 0);
            break;
        }
    }
};

// Closing the window and Esc, whether on the panel, on Exit or on Download, each close every FTP
// handle and discard the panel, as Exit does.
TEST_P(UpdateLeave, ActsAsExit) {
    const LeaveCase &c = GetParam();
    AddFile(kArchive, ArchiveBytes(100));
    StartServer();
    ASSERT_EQ(Check(), 1);
    if (c.afterDownload) {
        Download(2, Path("saved.zip"));
        ASSERT_EQ(Status(), "Download Complete.");
    }
    ASSERT_GT(TestFtpOpenHandles(), 0);
    int panel = ftpPanel;
    Leave(c.how);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_FALSE(TestPanelShown(panel));
    char text[10];
    EXPECT_EQ(GetCtrlVal(panel, FTP_STATUS, text), UIEInvalidPanel); // discarded
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateLeave,
    ::testing::Values(LeaveCase{"closeWindow", kCloseWindow, false},
                      LeaveCase{"closeWindowAfterDownload", kCloseWindow, true},
                      LeaveCase{"escOnPanel", kEscOnPanel, false},
                      LeaveCase{"escOnPanelAfterDownload", kEscOnPanel, true},
                      LeaveCase{"escOnExit", kEscOnExit, true},
                      LeaveCase{"escOnDownload", kEscOnDownload, false}),
    [](const ::testing::TestParamInfo<LeaveCase> &info) { return std::string(info.param.label); });

// Other keys, Enter included, do not leave the panel. Exit is dimmed here by hand, as during an
// operation; while it is dimmed, neither closing the window nor Esc leaves, and the handles stay
// open.
TEST_F(Update, OtherKeysAndAClosedWindowWhileExitIsDimmedLeaveThePanel) {
    AddFile(kArchive, "zip");
    StartServer();
    ASSERT_EQ(Check(), 1);
    ASSERT_EQ(TestKeyPress(ftpPanel, 0, 'x'), 0);
    ASSERT_EQ(TestKeyPress(ftpPanel, 0, VAL_ENTER_VKEY), 0);
    EXPECT_EQ(TestActivePopup(), ftpPanel);
    // While Exit is dimmed (an operation runs), neither leaves.
    SetCtrlAttribute(ftpPanel, FTP_EXIT, ATTR_DIMMED, 1);
    ASSERT_EQ(TestCloseWindow(ftpPanel), 0);
    ASSERT_EQ(TestKeyPress(ftpPanel, 0, VAL_ESC_VKEY), 0);
    EXPECT_EQ(TestActivePopup(), ftpPanel);
    EXPECT_TRUE(TestPanelShown(ftpPanel));
    EXPECT_GT(TestFtpOpenHandles(), 0);
    EXPECT_EQ(Status(), kNewer);
}

// Closing the window after a No discards the panel, and the next check builds a new panel with
// another handle.
TEST_F(Update, ClosingTheWindowAfterACancelledCheck) {
    StartServer();
    EXPECT_EQ(Check(0), 1);
    int first = ftpPanel;
    ASSERT_EQ(TestCloseWindow(first), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    char text[10];
    EXPECT_EQ(GetCtrlVal(first, FTP_STATUS, text), UIEInvalidPanel);
    // A new check shows a fresh panel.
    EXPECT_EQ(Check(0), 1);
    EXPECT_NE(ftpPanel, first);
    EXPECT_EQ(TestActivePopup(), ftpPanel);
    EXPECT_EQ(Status(), "Canceled.");
}

} // namespace
