// Panels: loading from the .uir bundles, run-time panels, showing, hiding,
// popups, position and panel attributes.
#include "ui_internal.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QResource>
#include <QScreen>
#include <QUiLoader>
#include <QWindow>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>

namespace uil {

namespace {

struct Bundle {
    std::string path; // the file registered
    std::string root; // ":/<name>"
    QFile *file;      // kept open: Qt reads the resources from its mapping
};
std::map<std::string, Bundle> g_bundles; // by the name the program passed
// The file and the fault of the last LoadPanel that failed.
std::string g_loadError;

void SetLoadError(const QString &file, const QString &fault) {
    g_loadError = QStringLiteral("%1: %2").arg(file, fault).toStdString();
}

// QListWidget in a .ui file becomes the layer's list view, which keeps its
// items in a model of its own (fast with many items, colour escapes).
class PanelLoader : public QUiLoader {
  public:
    QWidget *createWidget(const QString &className, QWidget *parent, const QString &name) override {
        if (className == QLatin1String("QListWidget")) {
            QWidget *w = CreateListView(parent);
            w->setObjectName(name);
            return w;
        }
        return QUiLoader::createWidget(className, parent, name);
    }
};

// Qt's form loader loads every Qt Designer widget plugin it finds when it is
// made (one of them pulls in Qt Quick): megabytes of memory and a slower
// start for widgets our panels never use. Our panels hold standard widgets
// only, so the one loader of the run is made while no plugin folder is known.
PanelLoader &SharedLoader() {
    static PanelLoader *loader = nullptr;
    if (!loader) {
        const QStringList saved = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths(QStringList());
        loader = new PanelLoader;
        QCoreApplication::setLibraryPaths(saved);
    }
    return *loader;
}

// The bundle's path: a name with a '/' as given, otherwise beside the
// program, then in the current folder. Sets *where to the places looked in.
QString FindBundleFile(const QString &name, QString *where) {
    if (name.contains(QLatin1Char('/'))) {
        *where = name;
        return QFileInfo::exists(name) ? name : QString();
    }
    const QString besideProgram = QCoreApplication::applicationDirPath() + "/" + name;
    const QString here = QDir::current().filePath(name);
    *where = besideProgram + " or " + here;
    if (QFileInfo::exists(besideProgram))
        return besideProgram;
    if (QFileInfo::exists(here))
        return here;
    return QString();
}

quint32 BigEndian32(const uchar *p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
}
quint16 BigEndian16(const uchar *p) {
    return static_cast<quint16>((p[0] << 8) | p[1]);
}

// Checks that a binary resource bundle (rcc --binary) is whole: every tree
// node, name and data block it points at lies inside the file. Qt checks
// only the header, and reads past the end of a truncated bundle.
// Returns an empty string, or the fault.
QString CheckBundle(const uchar *data, qint64 size) {
    const QString truncated = QStringLiteral("is truncated or damaged (%1 bytes)").arg(size);
    if (size < 20 || memcmp(data, "qres", 4) != 0)
        return QStringLiteral("is not a resource bundle");
    const quint32 version = BigEndian32(data + 4);
    if (version < 1 || version > 3)
        return QStringLiteral("is a resource bundle of an unknown version (%1)").arg(version);
    const quint64 tree = BigEndian32(data + 8), blobs = BigEndian32(data + 12),
                  names = BigEndian32(data + 16);
    const quint64 end = static_cast<quint64>(size);
    const quint64 nodeSize = version >= 2 ? 22 : 14;
    const quint64 maxNodes = (end - std::min(end, tree)) / nodeSize;
    if (maxNodes == 0)
        return truncated;
    // Walk the tree from the root, each node once.
    std::vector<quint64> todo{0};
    std::vector<bool> seen(maxNodes, false);
    while (!todo.empty()) {
        const quint64 node = todo.back();
        todo.pop_back();
        if (node >= maxNodes)
            return truncated;
        if (seen[node])
            continue;
        seen[node] = true;
        const uchar *n = data + tree + node * nodeSize;
        const quint64 name = names + BigEndian32(n);
        if (name + 6 > end || name + 6 + 2 * quint64(BigEndian16(data + name)) > end)
            return truncated;
        const quint16 flags = BigEndian16(n + 4);
        if (flags & 0x02) { // a folder: its children are consecutive nodes
            const quint64 count = BigEndian32(n + 6), first = BigEndian32(n + 10);
            if (first + count > maxNodes)
                return truncated;
            for (quint64 c = 0; c < count; ++c)
                todo.push_back(first + c);
        } else {
            const quint64 blob = blobs + BigEndian32(n + 10);
            if (blob + 4 > end || blob + 4 + BigEndian32(data + blob) > end)
                return truncated;
        }
    }
    return QString();
}

// Every window shows the program's icon, taken once from the first bundle
// that has one. Set here rather than per panel in the .ui files: the form
// loader reads an icon file through every image plugin installed, which made
// the first panel noticeably slower to appear.
void SetIconFromBundle(const QString &iconPath) {
    if (!QGuiApplication::windowIcon().isNull())
        return;
    const QImage icon = ReadPicture(iconPath);
    if (!icon.isNull())
        QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
}

// Registers the bundle once; returns its resource root, or "" with the fault
// in g_loadError.
std::string BundleRoot(const char *fileName) {
    auto it = g_bundles.find(fileName);
    if (it != g_bundles.end())
        return it->second.root;
    const QString name = QString::fromUtf8(fileName);
    QString where;
    const QString path = FindBundleFile(name, &where);
    if (path.isEmpty()) {
        SetLoadError(name, "not found (looked for " + where + ")");
        return std::string();
    }
    const QFileInfo info(path);
    if (!info.isFile()) {
        SetLoadError(path, QStringLiteral("is not a file"));
        return std::string();
    }
    QFile *file = new QFile(path);
    const uchar *data = nullptr;
    QString fault;
    if (!file->open(QIODevice::ReadOnly))
        fault = "cannot be read: " + file->errorString();
    else if (file->size() == 0)
        fault = QStringLiteral("is empty");
    else if (!(data = file->map(0, file->size())))
        fault = "cannot be read: " + file->errorString();
    else
        fault = CheckBundle(data, file->size());
    if (fault.isEmpty()) {
        std::string base = info.fileName().toStdString();
        std::string root = ":/" + base;
        for (int n = 2;; ++n) {
            bool taken = false;
            for (const auto &kv : g_bundles)
                taken = taken || kv.second.root == root;
            if (!taken)
                break;
            root = ":/" + base + "." + std::to_string(n);
        }
        if (QResource::registerResource(data, QString::fromStdString(root.substr(1)))) {
            g_bundles[fileName] = Bundle{path.toStdString(), root, file};
            SetIconFromBundle(QString::fromStdString(root) + "/icon.png");
            return root;
        }
        fault = QStringLiteral("is not a resource bundle");
    }
    SetLoadError(path, fault);
    delete file;
    return std::string();
}

bool IsControlName(const QString &name) {
    static const QRegularExpression re(QStringLiteral("^[A-Z][A-Z0-9]*_[A-Z0-9_]+$"));
    return re.match(name).hasMatch();
}

// A widget of a form as the scan sees it: its name and the properties the
// layer reads from it.
struct FormWidget {
    QString name;
    std::vector<std::pair<QString, QVariant>> properties;
};

QVariant FormValue(QXmlStreamReader &xml) {
    const QString type = xml.name().toString();
    const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
    if (type == QLatin1String("double"))
        return text.toDouble();
    if (type == QLatin1String("bool"))
        return text == QLatin1String("true");
    if (type == QLatin1String("number"))
        return text.toInt();
    return text;
}

// Reads a form without building it: every callback it names must exist, and
// its timer controls are returned with their properties. 0 or a UI error.
int ScanForm(QIODevice *file, std::vector<FormWidget> *timers) {
    QXmlStreamReader xml(file);
    std::vector<FormWidget> open; // the widgets the reader is inside
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("widget")) {
            open.push_back(FormWidget{xml.attributes().value("name").toString(), {}});
            if (IsControlName(open.back().name))
                IdForName(open.back().name.toStdString()); // the name is known from now on
        } else if (xml.isEndElement() && xml.name() == QLatin1String("widget") && !open.empty()) {
            const FormWidget w = open.back();
            open.pop_back();
            for (const auto &prop : w.properties)
                if (prop.first == QLatin1String("cviKind") &&
                    prop.second.toString() == QLatin1String("timer") && IsControlName(w.name))
                    timers->push_back(w);
        } else if (xml.isStartElement() && xml.name() == QLatin1String("property") &&
                   !open.empty()) {
            const QString name = xml.attributes().value("name").toString();
            if (name != QLatin1String("callback") && name != QLatin1String("cviKind") &&
                name != QLatin1String("interval") && name != QLatin1String("timerEnabled"))
                continue;
            if (!xml.readNextStartElement())
                continue;
            const QVariant value = FormValue(xml);
            open.back().properties.emplace_back(name, value);
            bool found = true;
            if (name == QLatin1String("callback") && !value.toString().isEmpty())
                LookupCallback(value.toString().toStdString(), &found);
            if (!found) {
                qWarning("LoadPanel: %s names the unknown callback \"%s\"",
                         qPrintable(open.back().name), qPrintable(value.toString()));
                return UIEBadCallbackName;
            }
        }
    }
    if (xml.hasError()) {
        qWarning("LoadPanel: %s", qPrintable(xml.errorString()));
        return UIEErrorLoadingPanelsFile;
    }
    return 0;
}

QRect AvailableArea(QWidget *w) {
    QScreen *s = w ? w->screen() : nullptr;
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
}

void CentreOnScreen(Panel *p) {
    const QRect area = AvailableArea(p->widget);
    const QSize size = p->widget->size();
    p->widget->move(area.left() + (area.width() - size.width()) / 2,
                    area.top() + (area.height() - size.height()) / 2);
}

// The offscreen platform of the tests cannot stack windows and says so.
void Raise(QWidget *w) {
    if (!w->isWindow() || QGuiApplication::platformName() != QLatin1String("offscreen"))
        w->raise();
}

void PlaceTopLevel(Panel *p) {
    if (p->parent == 0 && !p->positioned) {
        CentreOnScreen(p);
        p->positioned = true;
    }
}

} // namespace

void CentreOnOwner(QWidget *dialog, QWidget *owner) {
    const QRect area = AvailableArea(owner);
    const QRect frame = owner->frameGeometry();
    const QSize size = dialog->frameGeometry().size();
    QPoint at(frame.center().x() - size.width() / 2, frame.center().y() - size.height() / 2);
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - size.width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - size.height())));
    dialog->move(at);
}

namespace {

void SetPanelTopLeft(Panel *p, int top, int left) {
    if (p->parent != 0) {
        p->widget->move(left, top);
        return;
    }
    const QRect area = AvailableArea(p->widget);
    p->widget->setGeometry(QRect(QPoint(area.left() + left, area.top() + top), p->widget->size()));
    p->positioned = true;
    p->programPlaced = true;
}

// Top-level panels in the order they were last shown, the latest last: a
// dialog that comes while no window has the focus belongs to the latest.
std::vector<QPointer<QWidget>> g_shownWindows;

void NoteShown(QWidget *w) {
    if (!w->isWindow())
        return;
    g_shownWindows.erase(std::remove_if(g_shownWindows.begin(), g_shownWindows.end(),
                                        [w](const QPointer<QWidget> &v) { return !v || v == w; }),
                         g_shownWindows.end());
    g_shownWindows.push_back(w);
}

// The window buttons of a panel that is not to be resized: no maximise.
const Qt::WindowFlags kFixedWindowFlags = Qt::Window | Qt::CustomizeWindowHint |
                                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

void FixWindowSize(QWidget *w) {
    w->setFixedSize(w->size());
    if (!w->windowFlags().testFlag(Qt::FramelessWindowHint) &&
        (w->windowFlags() & Qt::WindowType_Mask) == Qt::Window)
        w->setWindowFlags(kFixedWindowFlags);
}

// Frameless or framed; changing window flags hides a window, so it is shown
// again when it was up.
void SetFrameless(QWidget *w, bool frameless) {
    if (!w->isWindow() || w->windowFlags().testFlag(Qt::FramelessWindowHint) == frameless)
        return;
    const bool shown = w->isVisible();
    w->setWindowFlag(Qt::FramelessWindowHint, frameless);
    if (shown)
        w->show();
}

} // namespace

QWidget *DialogOwner(const QWidget *dialog) {
    auto usable = [dialog](QWidget *w) {
        return w && w->isVisible() && w->window() != dialog && w->window()->isVisible();
    };
    if (Panel *p = FindPanel(ActivePopup()))
        if (usable(p->widget))
            return p->widget->window();
    QWidget *active = QApplication::activeWindow();
    if (usable(active) && !active->windowFlags().testFlag(Qt::FramelessWindowHint))
        return active->window();
    for (auto it = g_shownWindows.rbegin(); it != g_shownWindows.rend(); ++it)
        if (usable(*it))
            return (*it)->window();
    return nullptr;
}

// No minimise or maximise button: a dialog comes and goes with its window.
static const Qt::WindowFlags kDialogFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

void MakeDialogOf(QWidget *dialog, QWidget *owner) {
    if (dialog->windowFlags() != kDialogFlags) {
        dialog->hide(); // changing the window type re-creates the window
        dialog->setWindowFlags(kDialogFlags);
    }
    if (dialog->parentWidget())
        return; // Qt makes a dialog transient for its parent widget's window
    dialog->winId();
    if (QWindow *window = dialog->windowHandle())
        window->setTransientParent(owner ? owner->windowHandle() : nullptr);
}

std::vector<std::string> LoadedBundleRoots(void) {
    std::vector<std::string> roots;
    for (const auto &kv : g_bundles)
        roots.push_back(kv.second.root);
    return roots;
}

} // namespace uil

using namespace uil;

const char *GetLoadPanelErrorDetail(void) {
    return g_loadError.c_str();
}

// LoadPanel checks the form at once (it exists, parses, names only known
// callbacks) but builds its widgets when the panel is first used: building
// the main panel took longer than everything else before the intro appears.
int LoadPanel(int parentPanel, const char *fileName, int panelResourceId) {
    if (!AppReady())
        return UIENotInitialized;
    if (!fileName || !*fileName) {
        SetLoadError(QStringLiteral("(no file name)"), QStringLiteral("not found"));
        return UIEErrorLoadingPanelsFile;
    }
    if (parentPanel != 0) {
        Panel *parent = PanelRecord(parentPanel);
        if (!parent || (!parent->widget && parent->pendingUi.isEmpty()))
            return UIEInvalidPanel;
    }
    const std::string root = BundleRoot(fileName);
    if (root.empty())
        return UIEErrorLoadingPanelsFile;
    const QString path =
        QString::fromStdString(root) + "/panel" + QString::number(panelResourceId) + ".ui";
    const QString bundlePath = QString::fromStdString(g_bundles[fileName].path);
    QFile file(path);
    if (!file.exists()) {
        SetLoadError(bundlePath, QStringLiteral("holds no panel %1").arg(panelResourceId));
        return UIEPanelNotFound;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        SetLoadError(bundlePath, QStringLiteral("panel %1 cannot be read").arg(panelResourceId));
        return UIEErrorLoadingPanelsFile;
    }
    std::vector<FormWidget> timers;
    const int scanned = ScanForm(&file, &timers);
    if (scanned < 0) {
        SetLoadError(bundlePath, QStringLiteral("panel %1: %2")
                                     .arg(panelResourceId)
                                     .arg(QString::fromUtf8(GetUILErrorString(scanned))));
        return scanned;
    }

    Panel *p = NewPanelRecord(parentPanel, nullptr);
    p->bundle = root;
    p->pendingUi = path;
    if (!timers.empty()) {
        p->timerHost = new QWidget;
        for (const FormWidget &t : timers) {
            QWidget *w = new QWidget(p->timerHost);
            w->setObjectName(t.name);
            for (const auto &prop : t.properties)
                w->setProperty(prop.first.toUtf8().constData(), prop.second);
            std::string bad;
            SetupControl(p, w, IdForName(t.name.toStdString()), &bad);
        }
    }
    return p->handle;
}

bool uil::BuildPanel(Panel *p) {
    const QString path = p->pendingUi;
    p->pendingUi.clear();
    QWidget *parentWidget = nullptr;
    if (p->parent != 0) {
        Panel *parent = FindPanel(p->parent);
        if (!parent || !parent->widget)
            return false;
        parentWidget = parent->widget;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    PanelLoader &loader = SharedLoader();
    loader.setWorkingDirectory(QDir(QString::fromStdString(p->bundle)));
    QWidget *w = loader.load(&file, nullptr);
    if (!w) {
        qWarning("%s: %s", qPrintable(path), qPrintable(loader.errorString()));
        return false;
    }
    if (parentWidget) {
        w->setParent(parentWidget);
        w->setAutoFillBackground(true);
    }
    // A form that says it is not sizable keeps the size it was drawn at.
    const QVariant sizable = w->property("sizable");
    if (!parentWidget && sizable.isValid() && !sizable.toBool())
        FixWindowSize(w);
    w->hide();
    p->widget = w;
    RegisterWidget(w, p->handle, 0);
    bool found = true;
    const QString panelCb = w->property("callback").toString();
    if (!panelCb.isEmpty())
        p->cb = LookupCallback(panelCb.toStdString(), &found);
    const QString enterName = w->property("enterControl").toString();
    const QString escapeName = w->property("escapeControl").toString();
    if (!enterName.isEmpty())
        p->enterCtrl = IdForName(enterName.toStdString());
    if (!escapeName.isEmpty())
        p->escapeCtrl = IdForName(escapeName.toStdString());

    QList<QWidget *> widgets = w->findChildren<QWidget *>();
    // Timers made at load time take the place of the form's copies, so they
    // keep running undisturbed.
    for (QWidget *&c : widgets) {
        if (!IsControlName(c->objectName()))
            continue;
        auto it = p->controls.find(IdForName(c->objectName().toStdString()));
        if (it == p->controls.end() || it->second->kind != Kind::Timer)
            continue;
        QWidget *timer = it->second->widget;
        timer->setParent(c->parentWidget());
        timer->setGeometry(c->geometry());
        timer->hide();
        delete c;
        c = nullptr;
    }
    delete p->timerHost;
    p->timerHost = nullptr;
    for (QWidget *c : widgets) {
        if (!c || !IsControlName(c->objectName()))
            continue;
        std::string bad;
        SetupControl(p, c, IdForName(c->objectName().toStdString()), &bad);
    }
    // A label whose buddy is a control names that control.
    for (QLabel *l : w->findChildren<QLabel *>()) {
        if (!l->buddy())
            continue;
        for (auto &kv : p->controls)
            if (kv.second->widget == l->buddy())
                kv.second->label = l;
    }
    return true;
}

int NewPanel(int parentPanel, const char *title, int top, int left, int height, int width) {
    if (!AppReady())
        return UIENotInitialized;
    Panel *parent = nullptr;
    if (parentPanel != 0) {
        parent = FindPanel(parentPanel);
        if (!parent || !parent->widget)
            return UIEInvalidPanel;
    }
    if (height < 0 || width < 0)
        return UIEInvalidValue;
    QWidget *w = new QWidget(parent ? parent->widget.data() : nullptr);
    w->setWindowTitle(QString::fromUtf8(title ? title : ""));
    w->setAutoFillBackground(true);
    w->resize(width, height);
    w->hide();
    Panel *p = NewPanelRecord(parentPanel, w);
    SetPanelTopLeft(p, top, left);
    return p->handle;
}

int DisplayPanel(int panel) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    PlaceTopLevel(p);
    p->widget->show();
    Raise(p->widget);
    if (p->parent == 0) {
        p->widget->activateWindow();
        NoteShown(p->widget);
    }
    return 0;
}

int DisplayPanelBehind(int panel, int above) {
    Panel *p = FindPanel(panel);
    Panel *front = FindPanel(above);
    if (!p || !p->widget || !front || !front->widget)
        return UIEInvalidPanel;
    if (p->parent != 0 || !p->widget->isHidden())
        return p->parent != 0 ? DisplayPanel(panel) : 0;
    PlaceTopLevel(p);
    const bool was = p->widget->testAttribute(Qt::WA_ShowWithoutActivating);
    p->widget->setAttribute(Qt::WA_ShowWithoutActivating, true);
    p->widget->show();
    p->widget->setAttribute(Qt::WA_ShowWithoutActivating, was);
    if (front->widget->isVisible())
        Raise(front->widget->window());
    // Shown first, so that a dialog still goes to the window in front.
    g_shownWindows.insert(g_shownWindows.begin(), p->widget);
    return 0;
}

int HidePanel(int panel) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    p->widget->hide();
    RemoveFromPopups(panel); // a hidden popup no longer holds the input
    return 0;
}

int DiscardPanel(int panel) {
    Panel *p = PanelRecord(panel);
    if (!p)
        return UIEInvalidPanel;
    ForgetPanel(panel);
    return 0;
}

int InstallPopup(int panel) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    QWidget *w = p->widget;
    if (p->parent == 0) {
        QWidget *owner = DialogOwner(w);
        if (w->windowModality() != Qt::ApplicationModal) {
            w->hide();
            w->setWindowModality(Qt::ApplicationModal);
        }
        if (w->isHidden()) {
            MakeDialogOf(w, owner);
            if (owner && !p->programPlaced) {
                CentreOnOwner(w, owner);
                p->positioned = true;
            }
        }
        PlaceTopLevel(p);
    }
    PushPopup(panel);
    w->show();
    Raise(w);
    if (p->parent == 0) {
        w->activateWindow();
        NoteShown(w);
    }
    return 0;
}

int RemovePopup(int removeAll) {
    do {
        const int top = ActivePopup();
        if (top == 0)
            break;
        Panel *p = FindPanel(top);
        if (p && p->widget)
            p->widget->hide();
        RemoveFromPopups(top);
    } while (removeAll);
    return 0;
}

int SetPanelPos(int panel, int top, int left) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    SetPanelTopLeft(p, top, left);
    return 0;
}

int SetPanelAttribute(int panel, int attribute, int value) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    QWidget *w = p->widget;
    switch (attribute) {
    case ATTR_WIDTH:
    case ATTR_HEIGHT:
        if (value < 0)
            return UIEInvalidValue;
        if (attribute == ATTR_WIDTH)
            w->resize(value, w->height());
        else
            w->resize(w->width(), value);
        if (w->minimumSize() == w->maximumSize())
            w->setFixedSize(w->size());
        return 0;
    case ATTR_TOP:
    case ATTR_LEFT: {
        int top = 0, left = 0;
        GetPanelAttribute(panel, ATTR_TOP, &top);
        GetPanelAttribute(panel, ATTR_LEFT, &left);
        if (attribute == ATTR_TOP)
            top = value;
        else
            left = value;
        SetPanelTopLeft(p, top, left);
        return 0;
    }
    case ATTR_BACKCOLOR: {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, QColor::fromRgb(static_cast<QRgb>(value) & 0xFFFFFFu));
        w->setPalette(pal);
        w->setAutoFillBackground(true);
        return 0;
    }
    case ATTR_TITLEBAR_VISIBLE:
        SetFrameless(w, value == 0);
        w->setProperty("cviTitlebar", value != 0);
        return 0;
    case ATTR_VISIBLE:
        return value ? DisplayPanel(panel) : HidePanel(panel);
    case ATTR_SIZABLE:
        if (!w->isWindow())
            return 0;
        if (value) {
            w->setMinimumSize(0, 0);
            w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        } else {
            FixWindowSize(w);
        }
        return 0;
    case ATTR_DIMMED:
        w->setEnabled(value == 0);
        return 0;
    default:
        return UIEInvalidAttribute;
    }
}

int SetPanelAttribute(int panel, int attribute, const char *value) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    if (attribute != ATTR_TITLE)
        return UIEInvalidAttribute;
    p->widget->setWindowTitle(QString::fromUtf8(value ? value : ""));
    return 0;
}

int GetPanelAttribute(int panel, int attribute, int *value) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    if (!value)
        return UIEInvalidValue;
    QWidget *w = p->widget;
    QPoint pos = w->pos();
    if (p->parent == 0) {
        const QRect area = AvailableArea(w);
        pos = w->geometry().topLeft() - area.topLeft();
    }
    switch (attribute) {
    case ATTR_WIDTH:
        *value = w->width();
        return 0;
    case ATTR_HEIGHT:
        *value = w->height();
        return 0;
    case ATTR_TOP:
        *value = pos.y();
        return 0;
    case ATTR_LEFT:
        *value = pos.x();
        return 0;
    case ATTR_VISIBLE:
        *value = w->isHidden() ? 0 : 1;
        return 0;
    case ATTR_BACKCOLOR:
        *value = static_cast<int>(w->palette().color(QPalette::Window).rgb() & 0xFFFFFFu);
        return 0;
    case ATTR_TITLEBAR_VISIBLE:
        *value = w->isWindow() ? !w->windowFlags().testFlag(Qt::FramelessWindowHint)
                               : w->property("cviTitlebar").toBool();
        return 0;
    case ATTR_SIZABLE:
        *value = w->minimumSize() != w->maximumSize();
        return 0;
    case ATTR_DIMMED:
        *value = w->isEnabled() ? 0 : 1;
        return 0;
    default:
        return UIEInvalidAttribute;
    }
}

int GetPanelAttributeStr(int panel, int attribute, char *value, size_t size) {
    Panel *p = FindPanel(panel);
    if (!p || !p->widget)
        return UIEInvalidPanel;
    if (attribute != ATTR_TITLE)
        return UIEInvalidAttribute;
    if (!value || size == 0)
        return UIEBufferTooSmall;
    CopyBounded(p->widget->windowTitle().toUtf8(), value, size);
    return 0;
}

int SetInputMode(int panel, int control, int mode) {
    Panel *p = FindPanel(panel);
    if (!p)
        return UIEInvalidPanel;
    if (control == VAL_ALL_CONTROLS) {
        for (auto &kv : p->controls)
            kv.second->inputOn = mode != 0;
        return 0;
    }
    int err = 0;
    Control *c = FindCtrl(panel, control, &err);
    if (!c)
        return err;
    c->inputOn = mode != 0;
    return 0;
}
