// The program's windows as a window manager sees them, on a private Xvfb:
// every dialog is a dialog of the window it blocks (WM_TRANSIENT_FOR, the
// dialog window type, centred on that window, no minimise or maximise), the
// main window keeps its size, message boxes wrap and stay on the screen, the
// start-up error leaves the unit commands dimmed, and OK in Settings brings
// the log window up behind the main window.
#include "testenv.h"
#include "xvfb.h"

#include "app/dialogs.h"
#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/porttable.h"
#include "platform/testapi.h"
#include "ui_ids.h"
#include "update/ftpint.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

pid_t g_xvfb = 0;

xcb_connection_t *Connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t Atom(const char *name) {
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
        Connection(), xcb_intern_atom(Connection(), 0, static_cast<uint16_t>(strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return atom;
}

// The 32-bit values of a window's property, empty when it has none.
std::vector<uint32_t> Property(QWidget *w, xcb_atom_t property) {
    std::vector<uint32_t> values;
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        Connection(),
        xcb_get_property(Connection(), 0, static_cast<xcb_window_t>(w->winId()), property,
                         XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
        nullptr);
    if (r && r->format == 32) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r));
        values.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return values;
}

// What the window manager is told of a window.
struct WmView {
    uint32_t transientFor = 0;
    bool dialogType = false;
    bool maximise = true; // a maximise function or button is offered
    bool minimise = true;
    bool fixedSize = false;
};

WmView ViewOf(QWidget *w) {
    WmView v;
    const std::vector<uint32_t> transient = Property(w, XCB_ATOM_WM_TRANSIENT_FOR);
    if (!transient.empty())
        v.transientFor = transient[0];
    const xcb_atom_t dialog = Atom("_NET_WM_WINDOW_TYPE_DIALOG");
    for (uint32_t type : Property(w, Atom("_NET_WM_WINDOW_TYPE")))
        v.dialogType = v.dialogType || type == dialog;
    // Motif hints: flags, functions, decorations. Without them a window
    // manager offers everything.
    const std::vector<uint32_t> motif = Property(w, Atom("_MOTIF_WM_HINTS"));
    if (motif.size() >= 3) {
        const uint32_t funcAll = 1, funcMinimise = 8, funcMaximise = 16;
        const uint32_t decorAll = 1, decorMinimise = 32, decorMaximise = 64;
        auto offered = [](uint32_t set, uint32_t all, uint32_t bit) {
            return (set & all) ? !(set & bit) : (set & bit) != 0;
        };
        bool maxFunc = true, minFunc = true, maxDecor = true, minDecor = true;
        if (motif[0] & 1) {
            maxFunc = offered(motif[1], funcAll, funcMaximise);
            minFunc = offered(motif[1], funcAll, funcMinimise);
        }
        if (motif[0] & 2) {
            maxDecor = offered(motif[2], decorAll, decorMaximise);
            minDecor = offered(motif[2], decorAll, decorMinimise);
        }
        v.maximise = maxFunc || maxDecor;
        v.minimise = minFunc || minDecor;
    }
    // WM_NORMAL_HINTS: flags, x, y, width, height, min w/h, max w/h.
    const std::vector<uint32_t> hints = Property(w, XCB_ATOM_WM_NORMAL_HINTS);
    const uint32_t minSize = 16, maxSize = 32;
    v.fixedSize = hints.size() >= 9 && (hints[0] & minSize) && (hints[0] & maxSize) &&
                  hints[5] == hints[7] && hints[6] == hints[8];
    return v;
}

QWidget *ShownWindow(const char *name) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    return nullptr;
}

bool Exposed(QWidget *w) {
    return w && w->windowHandle() && w->windowHandle()->isExposed();
}

// The dialog of a popup function, not one of the program's panels.
QDialog *ShownDialog() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<QDialog *>(w))
            if (d->isVisible())
                return d;
    return nullptr;
}

// Runs open(), which shows a modal dialog and waits for it; once the dialog
// is on the screen, look() is called with it and the dialog is closed.
// False when no dialog came.
bool WhileDialogUp(const std::function<void()> &open, const std::function<void(QDialog *)> &look) {
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QDialog *d = ShownDialog();
        if (!d || !Exposed(d))
            return;
        poll.stop();
        seen = true;
        look(d);
        d->reject();
    });
    poll.start();
    open();
    return seen;
}

QPoint Centre(QWidget *w) {
    return w->frameGeometry().center();
}

void ExpectDialogOf(QWidget *dialog, QWidget *owner, const std::string &what) {
    SCOPED_TRACE(what);
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(RunUntil([dialog] { return Exposed(dialog); }));
    const WmView v = ViewOf(dialog);
    EXPECT_EQ(v.transientFor, static_cast<uint32_t>(owner->winId()))
        << "WM_TRANSIENT_FOR names another window (or none)";
    EXPECT_TRUE(v.dialogType);
    EXPECT_FALSE(v.maximise);
    EXPECT_FALSE(v.minimise);
    const QPoint d = Centre(dialog) - Centre(owner);
    EXPECT_LE(std::abs(d.x()), 2) << "not centred on its window";
    EXPECT_LE(std::abs(d.y()), 2) << "not centred on its window";
}

class Windows : public TestEnv {
  protected:
    static void SetUpTestSuite() { g_xvfb = StartPrivateXvfb(); }
    static void TearDownTestSuite() {
        StopPrivateXvfb(g_xvfb);
        g_xvfb = 0;
    }
    void SetUp() override {
        if (g_xvfb <= 0)
            GTEST_SKIP() << "Xvfb is not installed";
        TestEnv::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        TestUsePopupScript(false);
        PortTableSetFoundDevices(&noDevices_);
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        historyHandle = LoadPanel(0, "history.uir", HIST);
        magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
        settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
        ASSERT_GT(mainPanel, 0);
        ASSERT_GT(historyHandle, 0);
        ASSERT_GT(settingsPanel, 0);
        comMgr.comPort = 1;
        comMgr.soundEnabled = 0;
        intro = 0;
    }
    void TearDown() override {
        TestUsePopupScript(true);
        PortTableSetFoundDevices(nullptr);
        TestEnv::TearDown();
    }
    // The program's windows as start-up leaves them; the port fails to open
    // unless a popup answers it.
    void StartProgram(bool showLog) {
        comMgr.historyVisible = showLog ? 1 : 0;
        setenv("KV520_COM1", "/dev/null", 1); // not a serial device
        // The port's error box is answered at once here; tests of that box
        // look at it themselves.
        WhileDialogUp([] { ShowProgramPanels(); }, [](QDialog *) {});
        main_ = ShownWindow("MAIN");
        ASSERT_NE(main_, nullptr);
        ASSERT_TRUE(RunUntil([this] { return Exposed(main_); }));
    }
    std::vector<std::string> noDevices_;
    QWidget *main_ = nullptr;
};

TEST_F(Windows, TheMainWindowKeepsItsSizeAndCannotBeMaximised) {
    StartProgram(false);
    const WmView v = ViewOf(main_);
    EXPECT_TRUE(v.fixedSize);
    EXPECT_FALSE(v.maximise);
    EXPECT_TRUE(v.minimise) << "the main window can still be minimised";
    EXPECT_EQ(v.transientFor, 0u);
    EXPECT_FALSE(v.dialogType);
}

TEST_F(Windows, PanelDialogsBelongToTheMainWindow) {
    StartProgram(true);
    // Settings, twice: the second showing must name its window again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(TestClick(mainPanel, MAIN_SETTINGS), 0);
        ExpectDialogOf(ShownWindow("SETTINGS"), main_, "Settings");
        EXPECT_TRUE(ViewOf(ShownWindow("SETTINGS")).fixedSize);
        ASSERT_EQ(TestClick(settingsPanel, SETTINGS_CANCEL), 0);
    }
    // About (enabled only with a unit).
    SetCtrlAttribute(mainPanel, MAIN_ABOUT, ATTR_DIMMED, 0);
    ASSERT_EQ(TestClick(mainPanel, MAIN_ABOUT), 0);
    ExpectDialogOf(ShownWindow("ABOUT"), main_, "About");
    ASSERT_EQ(TestClick(TestActivePopup(), ABOUT_OK), 0);

    // The update panel, and its question, which belongs to the panel.
    QWidget *ftp = nullptr;
    EXPECT_TRUE(WhileDialogUp([] { SoftwareUpdate(); },
                              [&ftp](QDialog *question) {
                                  ftp = ShownWindow("FTP");
                                  ExpectDialogOf(question, ftp, "the update's question");
                              }));
    ExpectDialogOf(ShownWindow("FTP"), main_, "the update panel");
    ASSERT_EQ(TestClick(ftpPanel, FTP_EXIT), 0);
}

TEST_F(Windows, PopupsBelongToTheWindowTheyBlock) {
    StartProgram(true);
    const std::string file = Path("data.txt");
    struct Case {
        const char *what;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"message box", [] { MessagePopup("Memory", "Memory erased."); }},
        {"question", [] { ConfirmPopup("Memory", "Erase the memory?"); }},
        {"destructive question", [] { ConfirmDestructivePopup("Memory", "Erase the memory?"); }},
        {"file dialog",
         [this] {
             char path[512];
             FileSelectPopupStr(dir_.c_str(), "*.txt", "*.txt", "Save the data", VAL_SAVE_BUTTON, 0,
                                0, 1, 1, path, sizeof path);
         }},
        {"input", [] {
             char response[32];
             GenericMessagePopup("Event Log", "Search for:", "Search", "Forget it", nullptr,
                                 response, 25, 0, 0, 1, 2);
         }}};
    for (const Case &c : cases)
        EXPECT_TRUE(WhileDialogUp(c.open, [this, &c](QDialog *d) {
            ExpectDialogOf(d, main_, c.what);
        })) << c.what;
    // From the log window, a question belongs to the log window.
    DisplayPanel(historyHandle);
    QWidget *log = ShownWindow("HIST");
    ASSERT_TRUE(RunUntil([log] { return Exposed(log); }));
    QApplication::setActiveWindow(log);
    EXPECT_TRUE(WhileDialogUp([] { TestClick(historyHandle, HIST_ERASE); },
                              [log](QDialog *d) { ExpectDialogOf(d, log, "erase the log"); }));
}

// The port's error at start-up: a box of readable width on the main window,
// while the commands that need a unit are dimmed.
TEST_F(Windows, StartUpErrorBox) {
    comMgr.historyVisible = 1;
    // A long device name makes a long message.
    setenv("KV520_COM1",
           "/dev/serial/by-id/usb-Acme_Industrial_USB_Serial_Converter_A1B2C3D4-if00-port0", 1);
    bool seen = false;
    WhileDialogUp(
        [] { ShowProgramPanels(); },
        [&seen](QDialog *d) {
            seen = true;
            QWidget *main = ShownWindow("MAIN");
            ASSERT_NE(main, nullptr);
            ExpectDialogOf(d, main, "start-up error");
            EXPECT_EQ(d->windowTitle(), "Error");
            QLabel *text = d->findChild<QLabel *>();
            ASSERT_NE(text, nullptr);
            const QFontMetrics fm(text->font());
            // About 60 characters a line, and all of the text shown.
            EXPECT_LE(text->width(), fm.averageCharWidth() * 64);
            EXPECT_GT(text->text().size(), 60) << "the message is not long";
            EXPECT_GE(text->height(), text->heightForWidth(text->width()));
            EXPECT_LE(d->frameGeometry().width(), d->screen()->availableGeometry().width());
            for (int control :
                 std::vector<int>{MAIN_PROGRAM, MAIN_CALIBRATE, MAIN_UPLOAD, MAIN_ERASE}) {
                int dimmed = 0;
                GetCtrlAttribute(mainPanel, control, ATTR_DIMMED, &dimmed);
                EXPECT_EQ(dimmed, 1) << "control " << control;
            }
        });
    EXPECT_TRUE(seen) << "no error box at start-up";
}

// A message longer than the screen scrolls inside a box that fits the screen.
TEST_F(Windows, MessageBoxesStayOnTheScreen) {
    StartProgram(false);
    struct Case {
        const char *what;
        std::string text;
    };
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += "Line " + std::to_string(i) + " of a very long report.\n";
    const Case cases[] = {
        {"short", "Memory erased."},
        {"one long line", std::string(30, 'x') + " " + std::string(200, 'y')},
        {"a long path", "/dev/serial/by-id/" + std::string(400, 'a') + "-if00-port0 is gone."},
        {"many lines", many},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(WhileDialogUp([&c] { MessagePopup("Report", c.text.c_str()); },
                                  [](QDialog *d) {
                                      const QRect area = d->screen()->availableGeometry();
                                      EXPECT_TRUE(area.contains(d->frameGeometry()))
                                          << d->frameGeometry().width() << "x"
                                          << d->frameGeometry().height();
                                  }));
    }
}

// OK brings the log window up when the setting asks for it, but behind the
// main window and without the focus.
TEST_F(Windows, OkShowsTheLogWindowBehindTheMainWindow) {
    StartProgram(false);
    QWidget *log = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("HIST"))
            log = w;
    ASSERT_NE(log, nullptr);
    ASSERT_FALSE(log->isVisible());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "log switched on" : "OK without a change");
        ASSERT_EQ(TestClick(mainPanel, MAIN_SETTINGS), 0);
        SetCtrlVal(settingsPanel, SETTINGS_SHOW_LOG, 1);
        ASSERT_EQ(TestClick(settingsPanel, SETTINGS_OK), 0);
        ASSERT_TRUE(RunUntil([log] { return Exposed(log); }));
        ProcessSystemEvents();
        // Stacking order, bottom first, as the X server keeps it.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(Connection())).data->root;
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(Connection(), xcb_query_tree(Connection(), root), nullptr);
        ASSERT_NE(tree, nullptr);
        const xcb_window_t *children = xcb_query_tree_children(tree);
        int logAt = -1, mainAt = -1;
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            if (children[i] == log->winId())
                logAt = i;
            if (children[i] == main_->winId())
                mainAt = i;
        }
        free(tree);
        ASSERT_GE(logAt, 0);
        ASSERT_GE(mainAt, 0);
        EXPECT_LT(logAt, mainAt) << "the log window covers the main window";
        xcb_get_input_focus_reply_t *focus =
            xcb_get_input_focus_reply(Connection(), xcb_get_input_focus(Connection()), nullptr);
        ASSERT_NE(focus, nullptr);
        EXPECT_NE(focus->focus, static_cast<xcb_window_t>(log->winId()))
            << "the log window took the focus";
        free(focus);
        EXPECT_NE(QApplication::activeWindow(), log);
    }
}

// The program started as a user starts it, sounds off or on, on a machine
// without an audio output: nothing about audio reaches stderr, also not
// from the intro sound, which plays whatever the setting holds.
TEST_F(Windows, NoAudioMessagesOnStderr) {
    char self[4096] = "";
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string program = std::string(self, static_cast<size_t>(n));
    const std::string kv520 = program.substr(0, program.rfind('/')) + "/kv520";
    for (const char *sound : {"0", "1"}) {
        SCOPED_TRACE(std::string("SOUND=") + sound);
        WriteFile("config/Torva/KV520.ini",
                  std::string("[General]\nCOM=1\nHIST=0\nSOUND=") + sound + "\n");
        const std::string err = Path(std::string("stderr-") + sound + ".txt");
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("KV520_COM1", "/dev/null", 1);
            if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout))
                _exit(127);
            execl(kv520.c_str(), "kv520", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // The intro and its sound, then the main window with the port's error.
        usleep(4000 * 1000);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string text = ReadFile(std::string("stderr-") + sound + ".txt");
        for (const char *word : {"audio", "Audio", "Pulse", "pulse", "ALSA", "sound"})
            EXPECT_EQ(text.find(word), std::string::npos) << "stderr:\n" << text;
    }
}

} // namespace

// ---- Wayland: xdg_toplevel.set_parent ------------------------------------
// The dialogs are shown by this test program itself, run again as a Wayland
// client of a headless weston with the protocol log on; the log must show
// each dialog's toplevel given the main window's toplevel as its parent.

namespace {

const char kWaylandChild[] = "KV520_WAYLAND_CHILD";

// The child: shows the dialogs on the Wayland display it was given.
TEST(WaylandDialogs, ShownByTheChild) {
    if (!getenv(kWaylandChild))
        GTEST_SKIP() << "run by WaylandDialogs.DeclareTheirParent";
    StartRuntimeForTests();
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
    TestUsePopupScript(false);
    std::vector<std::string> none;
    PortTableSetFoundDevices(&none);
    mainPanel = LoadPanel(0, "kv520.uir", MAIN);
    historyHandle = LoadPanel(0, "history.uir", HIST);
    magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
    settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
    comMgr.comPort = 1;
    comMgr.historyVisible = 0;
    intro = 0;
    setenv("KV520_COM1", "/dev/null", 1);
    EXPECT_TRUE(WhileDialogUp([] { ShowProgramPanels(); }, [](QDialog *) {}));
    QWidget *main = ShownWindow("MAIN");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(RunUntil([main] { return Exposed(main); }));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(TestClick(mainPanel, MAIN_SETTINGS), 0);
        ASSERT_TRUE(RunUntil([] { return Exposed(ShownWindow("SETTINGS")); }));
        ASSERT_EQ(TestClick(settingsPanel, SETTINGS_CANCEL), 0);
        RunUntil([] { return false; }, 100);
    }
    SetCtrlAttribute(mainPanel, MAIN_ABOUT, ATTR_DIMMED, 0);
    ASSERT_EQ(TestClick(mainPanel, MAIN_ABOUT), 0);
    ASSERT_TRUE(RunUntil([] { return Exposed(ShownWindow("ABOUT")); }));
    ASSERT_EQ(TestClick(TestActivePopup(), ABOUT_OK), 0);
    EXPECT_TRUE(WhileDialogUp([] { MessagePopup("Memory", "Memory erased."); }, [](QDialog *) {}));
    RunUntil([] { return false; }, 100);
}

struct Toplevel {
    std::string id;
    std::string title;
    std::string parent = "nil";
};

// The toplevels that the client made, in order, from the protocol log.
std::vector<Toplevel> ToplevelsInLog(const std::string &log) {
    std::vector<Toplevel> made;
    std::map<std::string, size_t> live; // object id -> index in made
    std::istringstream in(log);
    std::string line;
    auto argument = [](const std::string &l, const std::string &call) {
        const size_t at = l.find(call + "(");
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + call.size() + 1;
        return l.substr(from, l.find(')', from) - from);
    };
    while (std::getline(in, line)) {
        if (line.find(" -> ") == std::string::npos)
            continue;
        const std::string created = argument(line, ".get_toplevel");
        if (created.rfind("new id xdg_toplevel@", 0) == 0) {
            Toplevel t;
            t.id = created.substr(strlen("new id "));
            live[t.id] = made.size();
            made.push_back(t);
            continue;
        }
        const size_t dot = line.find("xdg_toplevel@");
        if (dot == std::string::npos)
            continue;
        const std::string id = line.substr(dot, line.find('.', dot) - dot);
        auto it = live.find(id);
        if (it == live.end())
            continue;
        const std::string title = argument(line, id + ".set_title");
        if (!title.empty())
            made[it->second].title = title.substr(1, title.size() - 2); // the quotes
        const std::string parent = argument(line, id + ".set_parent");
        if (!parent.empty())
            made[it->second].parent = parent;
        if (line.find(id + ".destroy(") != std::string::npos)
            live.erase(it);
    }
    return made;
}

TEST(WaylandDialogs, DeclareTheirParent) {
    if (getenv(kWaylandChild))
        GTEST_SKIP() << "the child shows the dialogs only";
    if (access("/usr/bin/weston", X_OK) != 0)
        GTEST_SKIP() << "weston is not installed";
    char runtime[] = "/tmp/kv520wl.XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    const std::string socket = "kv520-test";
    const pid_t weston = fork();
    if (weston == 0) {
        setenv("XDG_RUNTIME_DIR", runtime, 1);
        if (!freopen("/dev/null", "w", stderr) || !freopen("/dev/null", "w", stdout))
            _exit(127);
        execl("/usr/bin/weston", "weston", "--backend=headless-backend.so",
              ("--socket=" + socket).c_str(), "--idle-time=0", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(weston, 0);
    const std::string socketPath = std::string(runtime) + "/" + socket;
    for (int i = 0; i < 100 && access(socketPath.c_str(), F_OK) != 0; ++i)
        usleep(50000);
    if (access(socketPath.c_str(), F_OK) != 0) {
        kill(weston, SIGTERM);
        waitpid(weston, nullptr, 0);
        GTEST_SKIP() << "weston did not start";
    }

    const std::string logPath = std::string(runtime) + "/protocol.log";
    const pid_t child = fork();
    if (child == 0) {
        setenv(kWaylandChild, "1", 1);
        setenv("XDG_RUNTIME_DIR", runtime, 1);
        setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
        setenv("WAYLAND_DEBUG", "1", 1);
        setenv("QT_QPA_PLATFORM", "wayland", 1);
        unsetenv("DISPLAY");
        if (!freopen(logPath.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout))
            _exit(127);
        execl("/proc/self/exe", "test_windows", "--gtest_filter=WaylandDialogs.ShownByTheChild",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i)
        usleep(50000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the Wayland client did not finish";
    }
    kill(weston, SIGTERM);
    waitpid(weston, nullptr, 0);

    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the Wayland client failed:\n"
                                                               << log.str().substr(0, 4000);
    const std::vector<Toplevel> made = ToplevelsInLog(log.str());
    std::string mainId;
    for (const Toplevel &t : made)
        if (t.title == "KV520 Configurator")
            mainId = t.id;
    ASSERT_FALSE(mainId.empty()) << "no main window in the protocol log";
    std::map<std::string, int> shown;
    for (const Toplevel &t : made) {
        if (t.title == "KV520 Configurator" || t.title == "Event Log")
            continue;
        ++shown[t.title];
        EXPECT_EQ(t.parent, mainId) << t.title << " (" << t.id << ") declares no parent";
    }
    EXPECT_EQ(shown["Settings"], 2) << "Settings is shown twice";
    EXPECT_EQ(shown["About"], 1);
    EXPECT_EQ(shown["Error"], 1);
    EXPECT_EQ(shown["Memory"], 1);
    std::system(("rm -rf '" + std::string(runtime) + "'").c_str());
}

} // namespace
