// Software update check and download on the real update panel, against a
// real FTP server on 127.0.0.1.
#include "ftpserver.h"
#include "testenv.h"

#include "app/kv520.h"
#include "platform/cvi.h"
#include "platform/ftp.h"
#include "platform/testapi.h"
#include "ui_ids.h"
#include "update/ftpint.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char kDir[] = "//public//VIZAROROVIDIvoro//products//KV520//";
const char kQuestion[] = "This operation requires an active internet connection.\nIf your computer "
                         "is properly connected, press 'Yes' otherwise press 'No'.";
const char kNewer[] = "Newer version found!, click download to proceed.";
const char kUpToDate[] = "Current version is up to date!";

std::string UnixLine(const std::string &name, long size) {
    return "-rw-r--r--   1 owner    group    " + std::to_string(size) + " Jan 01 12:00 " + name +
           "\r\n";
}

std::string SuccessText(const std::string &version) {
    return "Version " + version +
           " was successfully downloaded. Exit software update and the application,\nunzip and "
           "run the update while following the instructions on the screen.";
}

// Status lines seen at the start of each network read of a download, and
// the last text the status line was painted with by then.
std::vector<std::string> seenStatus;
std::vector<std::string> paintedStatus;
std::string lastPainted;
void RecordStatus(void) {
    char text[300] = "";
    GetCtrlVal(ftpPanel, FTP_STATUS, text);
    seenStatus.push_back(text);
    paintedStatus.push_back(lastPainted);
}

// Notes the text of the status line each time it is painted on screen.
class PaintWatch : public QObject {
  public:
    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            if (QLabel *label = qobject_cast<QLabel *>(object))
                lastPainted = label->text().toStdString();
        return false;
    }
};

int Frame(int panel) {
    int frame = -1;
    AnimateCtrl_GetAttribute(panel, FTP_ANIMATION, ATTR_ANIMATE_CURRENT_FRAME, &frame);
    return frame;
}

class Update : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        root_ = Path("root");
        product_ = MakeProductDir(root_);
        seenStatus.clear();
        TestSetFtpReadHook(RecordStatus);
    }
    void TearDown() override {
        TestSetFtpReadHook(nullptr);
        server_.Stop();
        TestEnv::TearDown();
    }
    void AddFile(const std::string &name, const std::string &bytes) {
        WriteBytes(product_ + "/" + name, bytes);
    }
    void StartServer(const FtpServerOptions &opt = FtpServerOptions()) {
        ASSERT_TRUE(server_.Start(root_, dir_, opt));
        setenv("KV520_UPDATE_SERVER", server_.Address().c_str(), 1);
    }
    FtpServerOptions Listing(const std::string &bytes) {
        WriteBytes(Path("listing.txt"), bytes);
        FtpServerOptions opt;
        opt.listing = Path("listing.txt");
        return opt;
    }
    // Runs the check with the given answer to the internet question.
    int Check(int answer = 1) {
        TestQueuePopupAnswer(answer);
        return SoftwareUpdate();
    }
    std::string Status() {
        char text[300] = "";
        GetCtrlVal(ftpPanel, FTP_STATUS, text);
        return text;
    }
    bool Dimmed(int control) {
        int dimmed = -1;
        EXPECT_GE(GetCtrlAttribute(ftpPanel, control, ATTR_DIMMED, &dimmed), 0);
        return dimmed != 0;
    }
    // Lets events run for a while, as the event loop would.
    void RunEvents(int ms) {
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
    std::vector<PopupRecord> PopupsOfKind(const std::string &kind) {
        std::vector<PopupRecord> out;
        for (const PopupRecord &p : TestPopups())
            if (p.kind == kind)
                out.push_back(p);
        return out;
    }
    bool Exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string root_, product_;
    FtpServer server_;
};

// ---- the check -------------------------------------------------------------

struct CheckCase {
    const char *label;
    std::vector<std::string> files; // archives in the product directory
    std::string listing;            // served instead of the real listing
    std::string status;
    bool downloadEnabled;
    int result;
};

void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateCheck : public Update, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(UpdateCheck, ShowsTheOutcome) {
    const CheckCase &c = GetParam();
    for (const std::string &f : c.files)
        AddFile(f, "zip");
    AddFile("readme.txt", "not an archive");
    StartServer(c.listing.empty() ? FtpServerOptions() : Listing(c.listing));
    TestResetDelayed();
    int beeps = TestBeepCount();

    EXPECT_EQ(Check(), c.result);

    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Dimmed(FTP_DOWNLOAD), !c.downloadEnabled);
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_EQ(TestActivePopup(), ftpPanel);
    EXPECT_EQ(TestBeepCount(), beeps + 1);
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 3.0);
    RunEvents(300);
    EXPECT_EQ(Frame(), 0); // prepared and still
    // Failed checks close their handles at once; the others keep them.
    EXPECT_EQ(TestFtpOpenHandles() > 0, c.result == 1);
    // Nothing was downloaded by the check.
    for (const std::string &line : server_.LogLines())
        EXPECT_NE(line.rfind("RETR", 0), 0u) << line;
    std::vector<PopupRecord> asked = PopupsOfKind("confirm");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Software Update");
    EXPECT_EQ(asked[0].text, kQuestion);
}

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
        CheckCase{
            "twoDigitComponent", {"distkit.VELTRANIX_KV5201.0.10.zip"}, "", kUpToDate, false, 1},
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
        CheckCase{"nonAsciiVersion",
                  {"distkit.VELTRANIX_KV520\xc3\xa9\xc3\xa9\xc3\xa9.zip"},
                  "",
                  kNewer,
                  true,
                  1}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.label); });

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
    EXPECT_EQ(TestClick(main, MAIN_UPDATE), 0);
    EXPECT_TRUE(TestPopups().empty());
}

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
void LookAtPanel(const PopupRecord &p) {
    if (p.kind == "confirm") {
        char text[300] = "?";
        GetCtrlVal(ftpPanel, FTP_STATUS, text);
        statusAtQuestion = text;
    }
}

TEST_F(Update, ExitAfterACancelThenAFreshPanel) {
    StartServer();
    EXPECT_EQ(Check(0), 1);
    int first = ftpPanel;
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_FALSE(TestPanelShown(first));

    char text[10];
    EXPECT_EQ(GetCtrlVal(first, FTP_STATUS, text), UIEInvalidPanel); // discarded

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

TEST_F(Update, ServerDown) {
    setenv("KV520_UPDATE_SERVER", ("127.0.0.1:" + std::to_string(FtpServer::UnusedPort())).c_str(),
           1);
    TestResetDelayed();
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Status(),
              "Could not connect to server. [" + std::to_string(CURLE_COULDNT_CONNECT) + "]");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 2.0);
    EXPECT_EQ(TestFtpOpenHandles(), 1); // the session stays until Exit
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_EQ(TestActivePopup(), 0);
}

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
    EXPECT_EQ(Check(), 1);
    EXPECT_EQ(Status(), kNewer);
    EXPECT_FALSE(Dimmed(FTP_DOWNLOAD));
}

TEST_F(Update, NoServerConfiguredFailsOnThePlaceholder) {
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(Status(),
              "Could not connect to server. [" + std::to_string(CURLE_COULDNT_RESOLVE_HOST) + "]");
}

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
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(25000));
    StartServer();
    ASSERT_EQ(Check(), 1);
    int panel = ftpPanel;
    // The user presses Exit as soon as the download says it is complete,
    // while the animation plays.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [panel, &poll] {
        char text[300] = "";
        GetCtrlVal(panel, FTP_STATUS, text);
        if (std::string(text) != "Download Complete.")
            return;
        poll.stop();
        seenStatus.push_back(std::string("exit at: ") + text);
        TestClick(panel, FTP_EXIT);
    });
    poll.start(0);
    Download(2, Path("saved.zip"));
    EXPECT_EQ(seenStatus.back(), "exit at: Download Complete.");
    EXPECT_EQ(TestActivePopup(), 0);
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_EQ(ReadFile("saved.zip").size(), 25000u);
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, SuccessText("1.0.4"));
}

TEST_F(Update, DownloadShowsProgressAndSavesAnIdenticalFile) {
    const std::string bytes = ArchiveBytes(25000);
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    StartServer();
    ASSERT_EQ(Check(), 1);
    ASSERT_EQ(Status(), kNewer);
    EXPECT_EQ(Frame(), 0);

    PaintWatch watch;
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
    EXPECT_GE(Frame(), 23); // played once, to its 24th picture

    std::vector<PopupRecord> files = PopupsOfKind("file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].title, "Software Update");
    EXPECT_EQ(files[0].text, "distkit.VELTRANIX_KV5201.0.4.zip");
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Software Update");
    EXPECT_EQ(messages[0].text, SuccessText("1.0.4"));

    std::vector<std::string> log = server_.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "RETR " + std::string(kDir) + "distkit.VELTRANIX_KV5201.0.4.zip"),
              log.end());
}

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

TEST_F(Update, EmptyArchive) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "");
    StartServer();
    ASSERT_EQ(Check(), 1);
    Download(2, Path("empty.zip"));
    EXPECT_EQ(seenStatus, std::vector<std::string>{"Downloading..."});
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_TRUE(Exists(Path("empty.zip")));
    EXPECT_EQ(ReadFile("empty.zip"), "");
    EXPECT_EQ(PopupsOfKind("message").size(), 1u);
}

TEST_F(Update, ExistingFileIsReplaced) {
    const std::string bytes = ArchiveBytes(25000);
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    WriteFile("old.zip", std::string(40000, 'o'));
    StartServer();
    ASSERT_EQ(Check(), 1);
    Download(1, Path("old.zip"));
    EXPECT_EQ(Status(), "Download Complete.");
    EXPECT_TRUE(ReadFile("old.zip") == bytes);
}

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
    std::string path; // below the test directory
    int error;
};

void PrintTo(const LocalCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateLocalFailure : public Update, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(UpdateLocalFailure, ReportsTheFileError) {
    const LocalCase &c = GetParam();
    std::string path = c.path[0] == '/' ? c.path : Path(c.path);
    if (c.error == kFmtIOPermissionDenied && geteuid() == 0) {
        // Folder permissions do not hold back root; sysfs refuses new files.
        if (!Exists("/sys/kernel"))
            GTEST_SKIP() << "no folder that root cannot write to";
        path = "/sys/kernel/kv520-update-test.zip";
    }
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
    if (c.error != kFmtIOIsDirectory && c.error != kFmtIODiskFull) {
        EXPECT_FALSE(Exists(path));
    }
    EXPECT_TRUE(PopupsOfKind("message").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateLocalFailure,
    ::testing::Values(LocalCase{"readOnlyFolder", "readonly/a.zip", kFmtIOPermissionDenied},
                      LocalCase{"missingFolder", "missing/a.zip", kFmtIOFileNotFound},
                      LocalCase{"aFolder", "folder.zip", kFmtIOIsDirectory},
                      // Opens, then the first write fails.
                      LocalCase{"diskFull", "/dev/full", kFmtIODiskFull}),
    [](const ::testing::TestParamInfo<LocalCase> &info) { return std::string(info.param.label); });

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

TEST_F(Update, ConnectionDroppedMidDownloadKeepsThePartialFile) {
    const std::string bytes = ArchiveBytes(25000);
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    FtpServerOptions opt;
    opt.dropAfter = 15000;
    StartServer(opt);
    ASSERT_EQ(Check(), 1);
    Download(2, Path("saved.zip"));

    std::string status = Status();
    const std::string prefix = "The download was interrupted: ";
    ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
    size_t open = status.rfind('[');
    ASSERT_NE(open, std::string::npos);
    int error = std::atoi(status.c_str() + open + 1);
    EXPECT_NE(error, 0);
    EXPECT_EQ(status, prefix + FtpGetErrorString(error) + ". Try again later. [" +
                          std::to_string(error) + "]");
    EXPECT_EQ(seenStatus.back(), "Downloading...60%");
    EXPECT_TRUE(ReadFile("saved.zip") == bytes.substr(0, 15000));
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_TRUE(PopupsOfKind("message").empty());
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateHostileName,
    ::testing::Values(
        NameCase{"parentDirs", "distkit.VELTRANIX_KV520/../../x1.0.4.zip", "x1.0.4.zip"},
        NameCase{"absolute", "distkit.VELTRANIX_KV520/etc/cron.d/x1.0.4.zip", "x1.0.4.zip"},
        NameCase{"backslashes", "distkit.VELTRANIX_KV520\\..\\..\\y1.0.4.zip", "y1.0.4.zip"},
        NameCase{"controlCharacters", "distkit.VELTRANIX_KV520\x1b[2J\x07z1.0.4.zip",
                 "distkit.VELTRANIX_KV520[2Jz1.0.4.zip"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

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

} // namespace
