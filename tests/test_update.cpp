// Software update check and download on the real update panel, against a
// real FTP server on 127.0.0.1.
#include "ftpserver.h"
#include "testenv.h"

#include "app/kv520.h"
#include "history/histbuf.h"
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
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// What the success message adds about the checks, by what the server
// publishes beside the archive and whether a maker's key is set.
const char kUnchecked[] = "The archive was not checked: the server publishes no checksum for it. "
                          "It is not signed (no maker's key is set).";
const char kChecksumOnly[] =
    "The archive was checked: its checksum matches. It is not signed (no maker's key is set).";
const char kSignedOnly[] = "The archive was checked: it is signed by the maker.";
const char kChecksumAndSigned[] =
    "The archive was checked: its checksum matches and it is signed by the maker.";

std::string SuccessText(const std::string &version, const std::string &checks = kUnchecked) {
    return "Version " + version +
           " was successfully downloaded. Exit software update and the application,\nunzip and "
           "run the update while following the instructions on the screen.\n\n" +
           checks;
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

TEST_F(Update, AnExistingFileIsReplacedOnlyAfterAQuestionWhoseDefaultIsNo) {
    const std::string bytes = ArchiveBytes(25000);
    const std::string old(40000, 'o');
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    WriteFile("old.zip", old);
    StartServer();
    ASSERT_EQ(Check(), 1);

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

// ---- versions ------------------------------------------------------------------

struct VersionCase {
    const char *name; // the archive's name on the server
    const char *version;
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
        ASSERT_EQ(ArchiveVersion(c.name, version, sizeof version), 1) << c.name;
        EXPECT_STREQ(version, c.version) << c.name;
        EXPECT_EQ(CompareVersions(version, VERSION), c.order) << c.name;
        EXPECT_EQ(CompareVersions(VERSION, version), -c.order) << c.name;
    }
}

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
    EXPECT_EQ(ArchiveVersion("distkit.VELTRANIX_KV5201.0.10.zip", small, sizeof small), 0);
}

// Every archive name whose five characters before ".zip" are a version of
// single digits keeps the answer that comparing those five characters as
// text gave.
TEST(UpdateVersion, SingleDigitVersionsKeepTheirAnswer) {
    const char *separators[] = {"", "_", "-", "_v", "."};
    for (int v = 0; v < 1000; ++v) {
        char five[6];
        std::snprintf(five, sizeof five, "%d.%d.%d", v / 100, v / 10 % 10, v % 10);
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
    return std::string(32, static_cast<char>(n));
}

EVP_PKEY *PrivateKey(int n) {
    std::string seed = Seed(n);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char *>(seed.data()),
                                        seed.size());
}

std::string Base64(const std::string &bytes) {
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
    return Sha256Hex(bytes) + "  " + name + "\n";
}

const char kArchive[] = "distkit.VELTRANIX_KV5201.0.4.zip";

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
    // Writes the [Update] group of the settings file.
    void SetSettings(const std::string &lines) {
        mkdir((dir_ + "/config").c_str(), 0755);
        mkdir((dir_ + "/config/Torva").c_str(), 0755);
        WriteBytes(dir_ + "/config/Torva/KV520.ini", "[Update]\n" + lines);
    }
    std::vector<std::string> LogLines() { return EventLogLines(); }
    // Runs the check and downloads the archive to saved.zip.
    void CheckAndDownload() {
        StartServer();
        ASSERT_EQ(Check(), 1);
        ASSERT_EQ(Status(), kNewer);
        Download(2, Path("saved.zip"));
    }
};

enum Sidecar { kNone, kGood, kKey1, kKey2, kOfOtherBytes, kGarbage, kOtherName, kBinaryMode };

struct ChecksCase {
    const char *label;
    Sidecar checksum;     // kNone, kGood, kOfOtherBytes, kGarbage, kOtherName, kBinaryMode
    Sidecar signature;    // kNone, kKey1, kKey2, kGarbage
    std::string settings; // lines of the [Update] group
    // Outcome: the check summary of the success message, or for a rejected
    // archive the status line and the start of the popup's text.
    std::string summary;
    std::string status;
    std::string popup;
};

void PrintTo(const ChecksCase &c, std::ostream *os) {
    *os << c.label;
}

class UpdateArchiveChecks : public UpdateChecks,
                            public ::testing::WithParamInterface<ChecksCase> {};

const char kDamagedStatus[] = "The file arrived damaged and has been deleted. Download it again.";
const char kDamagedPopup[] =
    "Version 1.0.4 arrived damaged: the downloaded file does not match the checksum published "
    "with it. The file has been deleted; download it again.";
const char kNotSignedStatus[] = "The file is not signed by the maker and has been deleted.";
const char kUncheckedStatus[] =
    "The file could not be checked and has been deleted. Try again later.";

std::string NotSigned(const std::string &reason) {
    return "Version 1.0.4 is not signed by the maker (" + reason +
           "): the downloaded file must not be used. It has been deleted.";
}

TEST_P(UpdateArchiveChecks, KeepOrDeleteTheArchive) {
    const ChecksCase &c = GetParam();
    const std::string bytes = ArchiveBytes(25000);
    std::string other = bytes;
    other[12345] ^= 0x20; // one changed byte
    AddFile(kArchive, bytes);
    const std::string name = kArchive;
    switch (c.checksum) {
    case kGood:
        AddFile(name + ".sha256", ChecksumFile(bytes, name));
        break;
    case kOfOtherBytes:
        AddFile(name + ".sha256", ChecksumFile(other, name));
        break;
    case kGarbage:
        AddFile(name + ".sha256", "this is not a checksum\n");
        break;
    case kOtherName: // lists other files only
        AddFile(name + ".sha256", ChecksumFile(bytes, "distkit.VELTRANIX_KV5201.0.3.zip"));
        break;
    case kBinaryMode: // sha256sum -b, capitals, a path, CRLF, another line first
        AddFile(
            name + ".sha256", ChecksumFile(other, "readme.txt") + "\r\n" +
                                  [&] {
                                      std::string h = Sha256Hex(bytes);
                                      for (char &ch : h)
                                          ch = static_cast<char>(std::toupper(ch));
                                      return h;
                                  }() +
                                  " *release/" + name + "\r\n");
        break;
    default:
        break;
    }
    switch (c.signature) {
    case kKey1:
        AddFile(name + ".sig", SignatureFile(1, bytes));
        break;
    case kKey2:
        AddFile(name + ".sig", SignatureFile(2, bytes));
        break;
    case kOfOtherBytes:
        AddFile(name + ".sig", SignatureFile(1, other));
        break;
    case kGarbage:
        AddFile(name + ".sig", "c2lnbmVk\n"); // "signed", in base64
        break;
    default:
        break;
    }
    SetSettings(c.settings);

    CheckAndDownload();

    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Software Update");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    if (!c.summary.empty()) {
        EXPECT_EQ(Status(), "Download Complete.");
        EXPECT_TRUE(ReadFile("saved.zip") == bytes);
        EXPECT_EQ(messages[0].text, SuccessText("1.0.4", c.summary));
        EXPECT_GE(Frame(), 23);
        for (const std::string &line : LogLines())
            EXPECT_EQ(line.find("ERR"), std::string::npos) << line;
    } else {
        EXPECT_EQ(Status(), c.status);
        EXPECT_FALSE(Exists(Path("saved.zip")));
        EXPECT_EQ(messages[0].text.rfind(c.popup, 0), 0u) << messages[0].text;
        EXPECT_EQ(Frame(), 0); // no success animation
        std::vector<std::string> log = LogLines();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("ERR : " + c.popup), std::string::npos) << log.back();
    }
}

const std::string kKeyLine1 = "PublicKey=" + PublicKeyText(1) + "\n";
const std::string kKeyLine2 = "PublicKey2=" + PublicKeyText(2) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateArchiveChecks,
    ::testing::Values(
        ChecksCase{"goodChecksumAndSignature", kGood, kKey1, kKeyLine1, kChecksumAndSigned, "", ""},
        ChecksCase{"tamperedArchive", kOfOtherBytes, kNone, "", "", kDamagedStatus, kDamagedPopup},
        ChecksCase{"tamperedArchiveSignedToo", kOfOtherBytes, kKey1, kKeyLine1, "", kDamagedStatus,
                   kDamagedPopup},
        ChecksCase{"badSignature", kGood, kKey2, kKeyLine1, "", kNotSignedStatus,
                   NotSigned("its signature is not valid")},
        ChecksCase{"signatureOfOtherBytes", kNone, kOfOtherBytes, kKeyLine1, "", kNotSignedStatus,
                   NotSigned("its signature is not valid")},
        ChecksCase{"signatureFileWithoutASignature", kGood, kGarbage, kKeyLine1, "",
                   kNotSignedStatus, NotSigned("its signature file holds no signature")},
        ChecksCase{"missingSignatureWithAKey", kGood, kNone, kKeyLine1, "", kNotSignedStatus,
                   NotSigned("no signature was published with it")},
        ChecksCase{"missingSignatureWithoutAKey", kGood, kNone, "", kChecksumOnly, "", ""},
        ChecksCase{"signatureWithoutAKey", kGood, kKey1, "", kChecksumOnly, "", ""},
        ChecksCase{"signatureWithoutAChecksum", kNone, kKey1, kKeyLine1, kSignedOnly, "", ""},
        ChecksCase{"twoKeysTheSecondSigns", kGood, kKey2, kKeyLine1 + kKeyLine2, kChecksumAndSigned,
                   "", ""},
        ChecksCase{"secondKeyAlone", kGood, kKey2, kKeyLine2, kChecksumAndSigned, "", ""},
        ChecksCase{"keyWithGapsInTheNumbers", kGood, kKey2, "PublicKey9=" + PublicKeyText(2) + "\n",
                   kChecksumAndSigned, "", ""},
        ChecksCase{"unreadableKeyBesideAGoodOne", kGood, kKey2,
                   "PublicKey=bm90IGEga2V5\n" + kKeyLine2, kChecksumAndSigned, "", ""},
        ChecksCase{"onlyAnUnreadableKey", kGood, kKey1, "PublicKey=bm90IGEga2V5\n", "",
                   kNotSignedStatus, NotSigned("its signature is not valid")},
        ChecksCase{"checksumFileWithoutAChecksum", kGarbage, kNone, "", "", kUncheckedStatus,
                   "Version 1.0.4 could not be checked (the checksum file on the server does "
                   "not list it). The downloaded file has been deleted; download it again "
                   "later."},
        ChecksCase{"checksumFileOfOtherFiles", kOtherName, kNone, "", "", kUncheckedStatus,
                   "Version 1.0.4 could not be checked (the checksum file on the server does "
                   "not list it)."},
        ChecksCase{"checksumInBinaryModeAmongOthers", kBinaryMode, kNone, "", kChecksumOnly, "",
                   ""}),
    [](const ::testing::TestParamInfo<ChecksCase> &info) { return std::string(info.param.label); });

TEST_F(UpdateChecks, UnreadableKeyIsNamedInTheLog) {
    AddFile(kArchive, "zip");
    SetSettings("PublicKey=bm90IGEga2V5\n" + kKeyLine2);
    CheckAndDownload();
    int warnings = 0;
    for (const std::string &line : LogLines())
        warnings +=
            line.find("WARN: Update: the setting PublicKey is not an Ed25519 public key "
                      "(32 bytes in base64); it accepts no signature.") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(UpdateChecks, TheArchiveIsCheckedAfterItsDownload) {
    const std::string bytes = ArchiveBytes(25000);
    AddFile(kArchive, bytes);
    AddFile(std::string(kArchive) + ".sha256", ChecksumFile(bytes, kArchive));
    AddFile(std::string(kArchive) + ".sig", SignatureFile(1, bytes));
    SetSettings(kKeyLine1);
    CheckAndDownload();
    // The side files are read after the archive, with the check shown.
    EXPECT_EQ(seenStatus,
              (std::vector<std::string>{"Downloading...", "Downloading...40%", "Downloading...80%",
                                        "Downloading...100%", "Checking the archive...",
                                        "Checking the archive...", "Checking the archive...",
                                        "Checking the archive..."}));
    std::vector<std::string> retrieved;
    for (const std::string &line : server_.LogLines())
        if (line.rfind("RETR ", 0) == 0)
            retrieved.push_back(line.substr(5));
    const std::string path = std::string(kDir) + kArchive;
    EXPECT_EQ(retrieved, (std::vector<std::string>{path, path + ".sha256", path + ".sig"}));
    EXPECT_EQ(Status(), "Download Complete.");
}

// The folder of the saved archive is replaced by a file while the archive
// is checked: neither reading nor deleting the archive works then.
std::string savedFolder;
void ReplaceFolderWhileChecking(void) {
    char text[300] = "";
    GetCtrlVal(ftpPanel, FTP_STATUS, text);
    struct stat st;
    if (std::string(text) != "Checking the archive..." ||
        stat((savedFolder + "/saved.zip").c_str(), &st) != 0)
        return;
    ASSERT_EQ(rename(savedFolder.c_str(), (savedFolder + ".moved").c_str()), 0);
    WriteBytes(savedFolder, "not a folder");
}

TEST_F(UpdateChecks, RejectedArchiveThatCannotBeDeleted) {
    const std::string bytes = ArchiveBytes(25000);
    AddFile(kArchive, bytes);
    AddFile(std::string(kArchive) + ".sha256", ChecksumFile(bytes, kArchive));
    savedFolder = Path("keep");
    mkdir(savedFolder.c_str(), 0755);
    StartServer();
    ASSERT_EQ(Check(), 1);
    TestSetFtpReadHook(ReplaceFolderWhileChecking);
    Download(2, Path("keep/saved.zip"));

    EXPECT_TRUE(ReadFile("keep.moved/saved.zip") == bytes);
    EXPECT_EQ(Status(), "The file failed its check. Delete it: it must not be used.");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    const std::string text = std::string("Version 1.0.4 could not be checked (") +
                             std::strerror(ENOTDIR) + "). It could not be deleted (" +
                             GetFmtIOErrorString(kFmtIOFileNotFound) + "): delete " +
                             Path("keep/saved.zip") + " yourself and do not use it.";
    EXPECT_EQ(messages[0].text, text);
    std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("ERR : Version 1.0.4 could not be checked"), std::string::npos);
}

// ---- the publisher's signing script ----------------------------------------------

int Shell(const std::string &command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UpdateChecks, SignReleaseOutputsPassTheStandardToolsAndTheProgram) {
    const std::string bytes = ArchiveBytes(30000);
    const std::string archive = product_ + "/" + kArchive;
    AddFile(kArchive, bytes);
    const std::string key = Path("maker.pem");
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null"), 0);
    const std::string script = std::string(KV520_SOURCE_DIR) + "/scripts/sign-release";
    ASSERT_EQ(Shell("'" + script + "' '" + archive + "' '" + key + "' > '" + Path("out.txt") + "'"),
              0);

    // sha256sum and openssl accept what it wrote.
    EXPECT_EQ(Shell("cd '" + product_ + "' && sha256sum -c --status '" + kArchive + ".sha256'"), 0);
    ASSERT_EQ(Shell("openssl pkey -in '" + key + "' -pubout -out '" + Path("public.pem") + "'"), 0);
    ASSERT_EQ(Shell("base64 -d '" + archive + ".sig' > '" + Path("sig.bin") + "'"), 0);
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey '" + Path("public.pem") +
                               "' -rawin -sigfile '" + Path("sig.bin") + "' -in ";
    EXPECT_EQ(Shell(verify + "'" + archive + "' > /dev/null"), 0);
    // ... and refuse them for other bytes.
    std::string changed = bytes;
    changed[100] ^= 1;
    WriteBytes(Path("changed.zip"), changed);
    EXPECT_NE(Shell(verify + "'" + Path("changed.zip") + "' > /dev/null 2>&1"), 0);

    // The printed key, put into the settings, accepts the archive.
    std::string printed;
    std::istringstream out(ReadFile("out.txt"));
    for (std::string line; std::getline(out, line);)
        if (line.rfind("PublicKey=", 0) == 0)
            printed = line;
    ASSERT_EQ(printed.size(), std::string("PublicKey=").size() + 44) << ReadFile("out.txt");
    SetSettings(printed + "\n");
    CheckAndDownload();
    EXPECT_EQ(Status(), "Download Complete.");
    std::vector<PopupRecord> messages = PopupsOfKind("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, SuccessText("1.0.4", kChecksumAndSigned));
    EXPECT_TRUE(ReadFile("saved.zip") == bytes);
}

TEST_F(UpdateChecks, SignReleaseRefusesAKeyThatIsNotEd25519) {
    WriteBytes(Path("a.zip"), "zip");
    const std::string key = Path("other.pem");
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed448 -out '" + key + "' 2>/dev/null"), 0);
    const std::string script = std::string(KV520_SOURCE_DIR) + "/scripts/sign-release";
    EXPECT_NE(Shell("'" + script + "' '" + Path("a.zip") + "' '" + key + "' 2>/dev/null"), 0);
    EXPECT_FALSE(Exists(Path("a.zip.sha256")));
    EXPECT_FALSE(Exists(Path("a.zip.sig")));
}

// ---- closing the local file ----------------------------------------------------------

TEST_F(Update, FailedCloseOfTheSavedFileIsAFailure) {
    AddFile(kArchive, ArchiveBytes(25000));
    StartServer();
    ASSERT_EQ(Check(), 1);
    TestFailNextFileClose(EIO);
    Download(2, Path("saved.zip"));
    const int error = GetFmtIOError();
    EXPECT_NE(error, 0);
    EXPECT_EQ(Status(), std::string(GetFmtIOErrorString(error)) + ". Try again later. [" +
                            std::to_string(error) + "]");
    EXPECT_TRUE(Dimmed(FTP_DOWNLOAD));
    EXPECT_FALSE(Dimmed(FTP_EXIT));
    EXPECT_TRUE(PopupsOfKind("message").empty());
    EXPECT_EQ(Frame(), 0);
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
