// Memory upload and erase against the simulated receiver.
#include "receiverenv.h"

#include "app/memory.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const char kSaveTitle[] = "Memory Upload ";
const char kUploadQuestion[] = "Memory content will be saved to the selected file, continue?";
const char kRecordingUpload[] = "Recorded data can not be uploaded while the unit is recording!\n";
const char kEraseQuestion[] = "When you erase the memory, all previously recorded data\nwill be "
                              "lost. Are you sure you want to proceed?";

// Random recorded data of the given size, bytes of every value.
std::string RandomMemory(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(size, '\0');
    for (char &c : data)
        c = static_cast<char>(byte(gen));
    return data;
}

bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class MemoryTest : public ReceiverEnv {
  protected:
    // Clicks Upload, choosing path (1 existing, 2 new) and answering the
    // question with confirm.
    void Upload(const std::string &path, int chosen, int confirm = 1) {
        TestQueuePopupAnswer(chosen, path);
        TestQueuePopupAnswer(confirm);
        ASSERT_EQ(TestClick(mainPanel, MAIN_UPLOAD), 0);
    }

    void ExpectReceiverReady() {
        EXPECT_FALSE(Dimmed(MAIN_UPLOAD));
        EXPECT_FALSE(Dimmed(MAIN_READ));
        EXPECT_TRUE(Dimmed(MAIN_SOURCE_ID));
        EXPECT_FALSE(TestPanelShown(magicmsg__));
    }
};

SimConfig ReceiverWith(const std::string &memory, bool paced) {
    SimConfig config = SimReceiver();
    config.memory = memory;
    config.paced = paced;
    return config;
}

TEST_F(MemoryTest, EmptyMemoryGivesEmptyFileAndCompletes) {
    StartReceiver(ReceiverWith("", true));
    size_t logBefore = LogLines().size();
    Upload(Path("data.txt"), 2);

    EXPECT_EQ(SimFrames(sim_), std::vector<std::string>{"pm"});
    ASSERT_TRUE(FileExists(Path("data.txt")));
    EXPECT_EQ(ReadFile("data.txt"), "");
    std::vector<std::vector<std::string>> expected = {
        {"file", kSaveTitle, ".txt"},
        {"confirm", "Memory Upload", kUploadQuestion},
    };
    EXPECT_EQ(Popups(), expected);
    EXPECT_EQ(MagicText(), "Upload complete!");
    // "Setting link..." and "Upload complete!", half a second each.
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 1.0);
    EXPECT_EQ(LogLines().size(), logBefore);
    ExpectReceiverReady();
}

// The file holds exactly the bytes the unit sent, however the stream falls
// into 300-byte blocks: no zero filling after a short last block, and zero
// bytes the unit did send are kept.
TEST_F(MemoryTest, FileHoldsExactlyTheBytesTheUnitSent) {
    struct Case {
        const char *name;
        std::string memory;
    };
    std::string letters(700, 'a');
    for (size_t i = 0; i < letters.size(); ++i)
        letters[i] = static_cast<char>('a' + i % 26);
    const Case cases[] = {
        {"empty memory", ""},
        {"700 bytes: two full blocks and 100 bytes", letters},
        {"256 KiB of every byte value", RandomMemory(256 * 1024, 4)},
        {"memory ending in zero bytes", "records" + std::string(5, '\0')},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!sim_)
            StartReceiver(ReceiverWith(c.memory, false));
        SimConfigure(sim_, ReceiverWith(c.memory, false));
        TestClearPopups();
        std::string name = "exact" + std::to_string(n++) + ".txt";
        Upload(Path(name), 2);

        std::string stored = ReadFile(name);
        EXPECT_EQ(stored.size(), c.memory.size());
        EXPECT_TRUE(stored == c.memory) << "stored data differs from the unit's memory";
        EXPECT_EQ(TestPopups().size(), 2u); // the dialog and the question, nothing else
        EXPECT_EQ(MagicText(), "Upload complete!");
    }
}

TEST_F(MemoryTest, LargeMemoryAtLinePaceArrivesWhole) {
    std::string data = RandomMemory(40077, 1);
    StartReceiver(ReceiverWith(data, true));
    Upload(Path("large.txt"), 2);

    std::string stored = ReadFile("large.txt");
    EXPECT_EQ(stored.size(), data.size());
    EXPECT_TRUE(stored == data) << "stored data differs from the unit's memory";
    EXPECT_EQ(TestPopups().size(), 2u); // the dialog and the question, nothing else
    EXPECT_EQ(MagicText(), "Upload complete!");
    ExpectReceiverReady();
}

TEST_F(MemoryTest, HalfASecondOfSilenceEndsTheData) {
    struct Case {
        const char *name;
        double pause; // after the first 100 bytes
        size_t kept;  // bytes of the memory stored
    };
    // The unit answers after 0.3 s. A shorter pause stays inside the block
    // (no zero bytes amid the data); 0.5 s of silence ends the upload.
    // The long pause comes last: the rest of its data arrives after the upload.
    const Case cases[] = {{"pause of 0.3 s", 0.3, 400}, {"pause of 0.8 s", 0.8, 100}};
    std::string data = RandomMemory(400, 9);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config = ReceiverWith(data, false);
        config.replyDelaySeconds = 0.3;
        config.splitAfter = 100;
        config.splitPauseSeconds = c.pause;
        if (!sim_)
            StartReceiver(config);
        SimConfigure(sim_, config);
        TestClearPopups();
        std::string name = "pause" + std::to_string(n++) + ".txt";
        Upload(Path(name), 2);

        EXPECT_TRUE(ReadFile(name) == data.substr(0, c.kept));
        EXPECT_EQ(TestPopups().size(), 2u);
        EXPECT_EQ(MagicText(), "Upload complete!");
    }
}

TEST_F(MemoryTest, RecordingTagWithinFirst50BytesOfTheFirstReplyStopsUpload) {
    struct Case {
        std::string reply;
        bool recording;
        std::string kept; // the file afterwards
    };
    const std::string crossing = std::string(47, 'x') + "_rec" + std::string(50, 'y');
    const Case cases[] = {
        {"%_REC\r", true, ""},
        {"%_rec\r", true, ""},
        {std::string(46, 'x') + "_Rec" + std::string(50, 'y'), true, ""}, // ends at byte 50
        {crossing, false, crossing},                                      // crosses byte 50: data
        // Only the unit's first reply can refuse: a later block is data.
        {std::string(300, 'z') + "%_rec\r", false, std::string(300, 'z') + "%_rec\r"},
    };
    StartReceiver(SimReceiver());
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        SimSetReply(sim_, "pm", c.reply);
        TestClearPopups();
        size_t logBefore = LogLines().size();
        std::string name = "rec" + std::to_string(n++) + ".txt";
        Upload(Path(name), 2);

        ASSERT_TRUE(FileExists(Path(name)));
        EXPECT_EQ(ReadFile(name), c.kept);
        if (c.recording) {
            ASSERT_EQ(TestPopups().size(), 3u);
            EXPECT_EQ(Popups()[2],
                      (std::vector<std::string>{"message", "Memory", kRecordingUpload}));
        } else {
            EXPECT_EQ(TestPopups().size(), 2u);
            EXPECT_EQ(MagicText(), "Upload complete!");
        }
        EXPECT_EQ(LogLines().size(), logBefore);
        ExpectReceiverReady();
    }
}

// The real dialogs of an upload, worked as the user works them: each modal
// dialog that comes up is recorded and answered. The file dialog gets a name
// typed into its name field (an empty name cancels it); any question is
// answered with its Yes button.
class RealDialogs {
  public:
    std::string typedName;
    // What the user saw: "file" for the file dialog, "title: text" for a
    // question (the program's own and any that Qt asks by itself).
    std::vector<std::string> seen;
    // The file dialog as it opened: its folder, the name it offered, its
    // file types.
    std::string startFolder;
    std::string offeredName;
    std::string filters;

    RealDialogs() {
        TestUsePopupScript(false);
        QObject::connect(&watch_, &QTimer::timeout, [this] { Look(); });
        watch_.start(5);
    }
    ~RealDialogs() { TestUsePopupScript(true); }

  private:
    void Look() {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || w == answered_)
            return;
        answered_ = w;
        // The answer comes from a timer of its own: a dialog opened by the
        // answer runs a loop of its own, in which this watch must go on.
        if (auto *files = qobject_cast<QFileDialog *>(w)) {
            seen.push_back("file");
            startFolder = files->directory().absolutePath().toStdString();
            auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            offeredName = name ? name->text().toStdString() : "?";
            filters = files->nameFilters().join(QLatin1Char(';')).toStdString();
            QPointer<QFileDialog> d = files;
            QTimer::singleShot(0, [this, d, name] {
                if (!d)
                    return;
                if (typedName.empty() || !name) {
                    d->reject();
                    return;
                }
                name->setText(QString::fromStdString(typedName));
                static_cast<QDialog *>(d.data())->accept();
            });
        } else if (auto *dialog = qobject_cast<QDialog *>(w)) {
            QString text;
            for (QLabel *label : dialog->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    text = label->text();
            seen.push_back((dialog->windowTitle() + ": " + text).toStdString());
            QPointer<QDialog> d = dialog;
            QTimer::singleShot(0, [d] {
                if (!d)
                    return;
                for (QPushButton *b : d->findChildren<QPushButton *>())
                    if (b->text().remove(QLatin1Char('&')) == QLatin1String("Yes")) {
                        b->click();
                        return;
                    }
                d->reject();
            });
        }
    }

    QTimer watch_;
    QPointer<QWidget> answered_;
};

const std::string kUploadAsked = std::string("Memory Upload: ") + kUploadQuestion;

TEST_F(MemoryTest, RealDialogOffersNoHiddenNameAndGivesATypedNameTheTextEnding) {
    struct Case {
        const char *typed;
        const char *stored; // the file that holds the upload
    };
    const Case cases[] = {
        {"report", "report.txt"},
        {"notes.txt", "notes.txt"},
        {"data.csv", "data.csv"}, // an ending of the user's own stays
    };
    const std::string memory = RandomMemory(700, 13);
    StartReceiver(ReceiverWith(memory, false));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        RealDialogs dialogs;
        dialogs.typedName = c.typed;
        ASSERT_EQ(TestClick(mainPanel, MAIN_UPLOAD), 0);

        EXPECT_EQ(dialogs.offeredName, "") << "no name offered, least of all \".txt\"";
        EXPECT_NE(dialogs.filters.find("*.txt"), std::string::npos) << dialogs.filters;
        EXPECT_EQ(dialogs.seen, (std::vector<std::string>{"file", kUploadAsked}));
        EXPECT_TRUE(ReadFile(c.stored) == memory) << c.stored;
        EXPECT_FALSE(FileExists(Path(c.typed + std::string(".txt.txt"))));
    }
}

TEST_F(MemoryTest, ReplacingAFileIsAskedOnceByTheProgramOnly) {
    const std::string memory = RandomMemory(450, 17);
    StartReceiver(ReceiverWith(memory, false));
    for (const char *typed : {"old.txt", "old"}) {
        SCOPED_TRACE(typed);
        WriteFile("old.txt", "earlier upload\n");
        RealDialogs dialogs;
        dialogs.typedName = typed;
        ASSERT_EQ(TestClick(mainPanel, MAIN_UPLOAD), 0);

        EXPECT_EQ(dialogs.seen, (std::vector<std::string>{"file", kUploadAsked}));
        EXPECT_TRUE(ReadFile("old.txt") == memory);
    }
}

// Started from the desktop menu, the program works in its data folder, which
// is hidden; the dialog does not open there. From a terminal it opens in the
// current folder.
TEST_F(MemoryTest, RealDialogOpensInAVisibleFolder) {
    struct Case {
        const char *name;
        bool inDataFolder;
        bool documents;       // the user has a documents folder
        const char *expected; // below the test's folder
    };
    const Case cases[] = {
        {"menu start, documents folder", true, true, "home/Documents"},
        {"menu start, no documents folder", true, false, "home"},
        {"terminal start", false, true, "work"},
    };
    StartReceiver(ReceiverWith("recorded", false));
    const std::string home = Path("home");
    const std::string data = Path("data/Torva/KV520");
    ASSERT_EQ(std::system(("mkdir -p '" + data + "' '" + Path("work") + "'").c_str()), 0);
    const char *oldHome = getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string documents = home + "/Documents";
        ASSERT_EQ(std::system(("rm -rf '" + home + "' && mkdir -p '" + home + "'").c_str()), 0);
        if (c.documents) {
            ASSERT_EQ(mkdir(documents.c_str(), 0755), 0);
        }
        ASSERT_EQ(chdir((c.inDataFolder ? data : Path("work")).c_str()), 0);
        {
            RealDialogs dialogs;
            ASSERT_EQ(TestClick(mainPanel, MAIN_UPLOAD), 0);
            EXPECT_EQ(dialogs.startFolder, Path(c.expected));
            EXPECT_EQ(dialogs.seen, std::vector<std::string>{"file"}) << "cancelled";
        }
        EXPECT_TRUE(SimReceived(sim_).empty());
    }
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(MemoryTest, CancelledDialogChangesNothing) {
    StartReceiver(ReceiverWith("some data", false));
    // A state the upload would change if it restored the controls.
    SetCtrlAttribute(mainPanel, MAIN_PROGRAM, ATTR_DIMMED, 1);
    TestQueuePopupAnswer(0, "");
    ASSERT_EQ(TestClick(mainPanel, MAIN_UPLOAD), 0);

    EXPECT_EQ(Popups(), (std::vector<std::vector<std::string>>{{"file", kSaveTitle, ".txt"}}));
    EXPECT_TRUE(SimReceived(sim_).empty());
    EXPECT_TRUE(Dimmed(MAIN_PROGRAM));
    EXPECT_EQ(TestDelayedSeconds(), 0.0);
}

TEST_F(MemoryTest, AnsweringNoKeepsAnExistingFileAndDeletesANewOne) {
    StartReceiver(ReceiverWith("recorded", false));
    WriteFile("old.txt", "earlier upload\n");

    Upload(Path("old.txt"), 1, 0);
    EXPECT_EQ(ReadFile("old.txt"), "earlier upload\n");

    Upload(Path("new.txt"), 2, 0);
    EXPECT_FALSE(FileExists(Path("new.txt")));

    EXPECT_TRUE(SimReceived(sim_).empty());
    EXPECT_EQ(TestPopups().size(), 4u);
    ExpectReceiverReady();
}

TEST_F(MemoryTest, YesReplacesAnExistingFile) {
    std::string data = RandomMemory(450, 7);
    StartReceiver(ReceiverWith(data, false));
    WriteFile("old.txt", std::string(5000, 'o'));
    Upload(Path("old.txt"), 1);
    EXPECT_TRUE(ReadFile("old.txt") == data);
}

TEST_F(MemoryTest, UnopenableFileAbortsWithFileError) {
    StartReceiver(ReceiverWith("recorded", false));
    Upload(Path("missing/dir/data.txt"), 2);

    ASSERT_EQ(TestPopups().size(), 2u);
    EXPECT_EQ(Popups()[1], (std::vector<std::string>{"message", "Error",
                                                     "File or folder not found. Upload aborted."}));
    EXPECT_TRUE(SimReceived(sim_).empty());
    ASSERT_FALSE(LogLines().empty());
    EXPECT_NE(LogLines().back().find("ERR : File or folder not found. Upload aborted."),
              std::string::npos);
    ExpectReceiverReady();
}

TEST_F(MemoryTest, FullDeviceStopsUploadWithFileError) {
    StartReceiver(ReceiverWith(RandomMemory(700, 3), false));
    Upload("/dev/full", 1);

    const std::string text = "Could not write the file: Disk is full. Upload aborted.";
    ASSERT_EQ(TestPopups().size(), 3u);
    EXPECT_EQ(Popups()[2], (std::vector<std::string>{"message", "Error", text}));
    ASSERT_FALSE(LogLines().empty());
    EXPECT_NE(LogLines().back().find("ERR : " + text), std::string::npos);
    EXPECT_NE(MagicText(), "Upload complete!");
    ExpectReceiverReady();
}

TEST_F(MemoryTest, FileSizeLimitKeepsBlocksWrittenBeforeTheFailure) {
    std::string data = RandomMemory(1000, 11);
    StartReceiver(ReceiverWith(data, false));
    // Writes past 600 bytes fail (EFBIG) as on a medium that filled up.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limit = old;
    limit.rlim_cur = 600;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Upload(Path("limited.txt"), 2);
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_TRUE(ReadFile("limited.txt") == data.substr(0, 600));
    ASSERT_EQ(TestPopups().size(), 3u);
    EXPECT_EQ(Popups()[2][1], "Error");
    EXPECT_EQ(Popups()[2][2], "Could not write the file: Disk is full. Upload aborted.");
    EXPECT_NE(MagicText(), "Upload complete!");
}

// Checks, while the link's error popup is up, that the upload still holds
// the main panel in the busy state under its progress message.
int busyChecks = 0;
void CheckBusyDuringLinkError(const PopupRecord &popup) {
    if (popup.kind != "message" || popup.title != "Error")
        return;
    int dimmed = 0;
    GetCtrlAttribute(mainPanel, MAIN_READ, ATTR_DIMMED, &dimmed);
    char text[200] = "";
    GetCtrlVal(magicmsg__, MSG_TEXT, text);
    if (dimmed == 1 && std::string(text).rfind("Uploading data...", 0) == 0)
        ++busyChecks;
}

TEST_F(MemoryTest, UnpluggedUnitEndsUploadKeepingBlocksSoFar) {
    std::string data = RandomMemory(3000, 5);
    SimConfig config = ReceiverWith(data, true);
    config.disconnectAfter = 650;
    StartReceiver(config);
    TestSetPopupHook(CheckBusyDuringLinkError);
    Upload(Path("cut.txt"), 2);
    TestSetPopupHook(nullptr);

    std::string stored = ReadFile("cut.txt");
    ASSERT_GE(stored.size(), 600u);
    EXPECT_EQ(stored.size() % 300, 0u);
    EXPECT_TRUE(stored.substr(0, 600) == data.substr(0, 600));

    std::vector<std::vector<std::string>> seen = Popups();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[2][1], "Error"); // the link's own report
    EXPECT_EQ(seen.back(), (std::vector<std::string>{"message", "Warning", "Upload ended!"}));
    EXPECT_EQ(busyChecks, 1);
    std::vector<std::string> log = LogLines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log[log.size() - 2].find("ERR : "), std::string::npos);
    EXPECT_NE(log.back().find("WARN: Upload ended!"), std::string::npos);
    ExpectReceiverReady();
}

class EraseTest : public ReceiverEnv {};

TEST_F(EraseTest, AnsweringNoSendsNothing) {
    StartReceiver(SimReceiver());
    TestQueuePopupAnswer(0);
    ASSERT_EQ(TestClick(mainPanel, MAIN_ERASE), 0);

    EXPECT_EQ(Popups(),
              (std::vector<std::vector<std::string>>{{"confirm", "Warning", kEraseQuestion}}));
    EXPECT_TRUE(SimReceived(sim_).empty());
}

TEST_F(EraseTest, ReplyDecidesTheOutcome) {
    struct Case {
        std::string reply; // "" : the unit stays silent
        const char *title;
        const char *text;
    };
    const char *erased = "All recorded data erased successfully.";
    const char *recording = "Recorded data can not be erased while the unit is recording!";
    const char *unsure = "Memory may have not been erased.";
    const Case cases[] = {
        {"%_ok\r", "Memory", erased},
        {"%_OK\r", "Memory", erased},
        {"%_ok;_rec\r", "Memory", erased}, // "_ok" is looked for first
        {"%_rec;_ok\r", "Memory", erased},
        {"%_REC\r", "Memory", recording},
        {"%_err\r", "Warning", unsure},
        {std::string(50, '-') + "_ok\r", "Warning", unsure}, // tag beyond byte 50
        {"", "Warning", unsure},
    };
    StartReceiver(SimReceiver());
    size_t logBefore = LogLines().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        SimConfig config = SimReceiver();
        config.silent = c.reply.empty();
        SimConfigure(sim_, config);
        SimSetReply(sim_, "cm", c.reply);
        SimClearFrames(sim_);
        TestClearPopups();
        TestQueuePopupAnswer(1);
        ASSERT_EQ(TestClick(mainPanel, MAIN_ERASE), 0);

        EXPECT_EQ(SimFrames(sim_), std::vector<std::string>{"cm"});
        std::vector<std::vector<std::string>> expected = {
            {"confirm", "Warning", kEraseQuestion},
            {"message", c.title, c.text},
        };
        EXPECT_EQ(Popups(), expected);
    }
    // No outcome of the erase is logged, and it never dims the panel.
    EXPECT_EQ(LogLines().size(), logBefore);
    EXPECT_EQ(TestDelayedSeconds(), 0.0);
    EXPECT_FALSE(Dimmed(MAIN_ERASE));
}

} // namespace
