// Modal popups: message, yes/no, generic (buttons and a response field) and
// the file selection dialog. Each runs a loop of its own until the user
// answers; QuitUserInterface ends it with the popup's dismiss answer. With the
// test script on, no dialog is shown and the script answers.
#include "ui_internal.h"

#include "testapi.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <cstdio>
#include <cstring>

namespace uil {

int g_popupsWaiting = 0;

namespace {

std::vector<QPointer<QDialog>> g_dialogs; // dialogs waiting for the user

// A popup's text wraps at about this many characters, so that a long message
// reads as a paragraph instead of one line across the screen.
const int kWrapChars = 60;
// Room the dialog's frame, margins and buttons take beside the text.
const int kDialogChrome = 48;
const int kButtonRowChrome = 96;

QWidget *DialogParent() {
    return DialogOwner(nullptr);
}

QRect ScreenArea(QWidget *near) {
    QScreen *s = near ? near->screen() : nullptr;
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
}

// A word wider than the text may be (a long device path) breaks instead of
// running past the dialog's edge: a zero-width space goes after each '/',
// '_', '-' and '.' in it, and wherever a piece would still be too wide.
QString BreakLongWords(const QString &text, const QFontMetrics &fm, int width) {
    const QChar breakHere(0x200B);
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        QStringList words = line.split(QLatin1Char(' '));
        for (QString &word : words) {
            if (fm.horizontalAdvance(word) <= width)
                continue;
            QString broken, piece;
            for (QChar c : word) {
                if (fm.horizontalAdvance(piece + c) > width) {
                    broken += breakHere;
                    piece.clear();
                }
                broken += c;
                piece += c;
                if (c == QLatin1Char('/') || c == QLatin1Char('_') || c == QLatin1Char('-') ||
                    c == QLatin1Char('.')) {
                    broken += breakHere;
                    piece.clear();
                }
            }
            word = broken;
        }
        line = words.join(QLatin1Char(' '));
    }
    return lines.join(QLatin1Char('\n'));
}

// The text of a popup: wrapped at about kWrapChars characters (a shorter text
// keeps its own width), never wider or taller than the screen; a text too
// tall for the screen scrolls.
QWidget *PopupText(const QString &text, QWidget *dialog) {
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const QFontMetrics fm(label->font());
    const QRect area = ScreenArea(DialogParent());
    const int wrap = fm.averageCharWidth() * kWrapChars;
    const int most = std::max(fm.averageCharWidth() * 10, area.width() - 2 * kDialogChrome);
    int longestLine = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        longestLine = std::max(longestLine, fm.horizontalAdvance(line));
    const int width = std::min(most, std::min(longestLine, wrap)) + 1;
    label->setWordWrap(true);
    label->setText(BreakLongWords(text, fm, width));
    label->setFixedWidth(width);
    const int height = label->heightForWidth(width);
    label->setFixedHeight(height);
    const int tallest = area.height() - 2 * kDialogChrome - kButtonRowChrome;
    if (height <= tallest) {
        label->setParent(dialog);
        return label;
    }
    auto *scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(label);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedSize(width + scroll->verticalScrollBar()->sizeHint().width(),
                         std::max(fm.height() * 3, tallest));
    return scroll;
}

// Shows the dialog application-modal and waits. Returns the dialog's result,
// or -1 when the run-time was told to quit before the user answered.
int RunModal(QDialog *d) {
    // A popup that ends a wait on the unit: what the user did meanwhile
    // (a Quit) is taken now, before the dialog blocks the other windows.
    if (g_busyCursor)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (g_quitRequested || EndTaskRequested())
        return -1;
    // The dialog itself waits for the user, not for the unit.
    const bool busy = g_busyCursor;
    if (busy)
        QApplication::setOverrideCursor(Qt::ArrowCursor);
    QEventLoop loop;
    bool finished = false;
    int result = 0;
    QObject::connect(d, &QDialog::finished, &loop, [&](int r) {
        finished = true;
        result = r;
        loop.exit(0);
    });
    d->setWindowModality(Qt::ApplicationModal);
    // Centred on its window here: Qt's own placement allows for a frame
    // that it guesses.
    if (QWidget *owner = d->parentWidget()) {
        d->adjustSize();
        CentreOnOwner(d, owner->window());
    }
    d->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        d->raise();
    d->activateWindow();
    g_dialogs.push_back(d);
    PushLoop(&loop);
    ++g_popupsWaiting;
    if (!g_quitRequested && !finished)
        loop.exec(QEventLoop::DialogExec);
    --g_popupsWaiting;
    PopLoop(&loop);
    for (auto it = g_dialogs.begin(); it != g_dialogs.end(); ++it)
        if (*it == d) {
            g_dialogs.erase(it);
            break;
        }
    d->hide();
    if (busy)
        QApplication::restoreOverrideCursor();
    return finished ? result : -1;
}

struct ButtonsSetup {
    QString title;
    QString text;
    QStringList buttons; // 1-based numbers in the result
    int enterButton = 0;
    int escapeButton = 0;
    bool input = false;
    int maxLength = 0;
};

// A plain dialog: the text, an optional response field, a row of buttons.
// Returns the number of the button pressed, 0 when closed without a button
// (Esc or the window's close box), -1 on quit.
int RunButtons(const ButtonsSetup &popup, QString *response) {
    QDialog d(DialogParent());
    MakeDialogOf(&d, d.parentWidget());
    d.setWindowTitle(popup.title);
    auto *layout = new QVBoxLayout(&d);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(PopupText(popup.text, &d));
    QLineEdit *edit = nullptr;
    if (popup.input) {
        edit = new QLineEdit(&d);
        edit->setMaxLength(std::max(0, popup.maxLength));
        layout->addWidget(edit);
    }
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    for (int i = 0; i < popup.buttons.size(); ++i) {
        auto *b = new QPushButton(popup.buttons.at(i), &d);
        b->setAutoDefault(false);
        ShowFocusRing(b);
        if (i + 1 == popup.enterButton)
            b->setDefault(true);
        QObject::connect(b, &QPushButton::clicked, &d, [&d, i] { d.done(i + 1); });
        row->addWidget(b);
    }
    layout->addLayout(row);
    if (edit)
        edit->setFocus();
    const int r = RunModal(&d);
    if (response && edit)
        *response = edit->text();
    if (r == QDialog::Rejected && popup.escapeButton > 0)
        return popup.escapeButton;
    return r;
}

// limit: the bytes that may be stored before the NUL.
void CopyResponse(const QByteArray &text, char *buf, size_t limit) {
    CopyBounded(text, buf, limit + 1);
}

QString Text(const char *s) {
    return QString::fromUtf8(s ? s : "");
}

// Popups that the script answers or that quitting dismisses. Returns true when
// the popup is settled without a dialog. A quit from outside must not wait for
// a user who may be gone: what the popup would say goes to stderr.
bool Settled(const char *kind, const QString &title, const QString &text, PopupAnswer *answer,
             bool *answered, const QString &defaultButton = QString()) {
    *answered = false;
    if (EndTaskRequested())
        fprintf(stderr, "%s: %s: %s\n", qPrintable(QCoreApplication::applicationName()),
                qPrintable(title), qPrintable(QString(text).replace(QLatin1Char('\n'), ' ')));
    if (PopupScriptOn()) {
        if (g_quitRequested || EndTaskRequested()) {
            ScriptPopup(kind, title, text, nullptr); // recorded, answers kept
            return true;
        }
        *answered = ScriptPopup(kind, title, text, answer, defaultButton);
        return true;
    }
    return g_quitRequested || EndTaskRequested();
}

} // namespace

void DismissAllDialogs(void) {
    for (auto &d : g_dialogs)
        if (d)
            d->hide();
}

} // namespace uil

using namespace uil;

void DismissPopups(void) {
    const std::vector<QPointer<QDialog>> open = g_dialogs;
    for (const auto &d : open)
        if (d)
            d->reject();
}

int PopupWaiting(void) {
    return g_popupsWaiting > 0 ? 1 : 0;
}

int MessagePopup(const char *title, const char *message) {
    PopupAnswer a;
    bool answered = false;
    if (Settled("message", Text(title), Text(message), &a, &answered, QStringLiteral("OK")))
        return 0;
    ButtonsSetup popup;
    popup.title = Text(title);
    popup.text = Text(message);
    popup.buttons << QStringLiteral("OK");
    popup.enterButton = 1;
    popup.escapeButton = 1;
    RunButtons(popup, nullptr);
    return 0;
}

namespace {
// Yes/No; enterButton 1 makes Yes the default, 2 No.
int Confirm(const char *title, const char *message, int enterButton) {
    PopupAnswer a;
    bool answered = false;
    if (Settled("confirm", Text(title), Text(message), &a, &answered,
                enterButton == 1 ? QStringLiteral("Yes") : QStringLiteral("No")))
        return answered && a.result == 1 ? 1 : 0;
    ButtonsSetup popup;
    popup.title = Text(title);
    popup.text = Text(message);
    popup.buttons << QStringLiteral("Yes") << QStringLiteral("No");
    popup.enterButton = enterButton;
    popup.escapeButton = 2;
    return RunButtons(popup, nullptr) == 1 ? 1 : 0;
}
} // namespace

int ConfirmPopup(const char *title, const char *message) {
    return Confirm(title, message, 1);
}

int ConfirmDestructivePopup(const char *title, const char *message) {
    return Confirm(title, message, 2);
}

int GenericMessagePopup(const char *title, const char *message, const char *button1,
                        const char *button2, const char *button3, char *responseBuffer,
                        int maxResponseLength, int buttonAlignment, int activeControl,
                        int enterButton, int escapeButton) {
    (void)buttonAlignment;
    (void)activeControl;
    ButtonsSetup popup;
    popup.title = Text(title);
    popup.text = Text(message);
    for (const char *b : {button1, button2, button3})
        if (b && *b)
            popup.buttons << Text(b);
    if (popup.buttons.isEmpty())
        popup.buttons << QStringLiteral("OK");
    const int last = popup.buttons.size();
    popup.enterButton = enterButton >= 1 && enterButton <= last ? enterButton : 0;
    popup.escapeButton = escapeButton >= 1 && escapeButton <= last ? escapeButton : 0;
    popup.input = responseBuffer && maxResponseLength > 0;
    popup.maxLength = maxResponseLength;
    const size_t limit = maxResponseLength > 0 ? static_cast<size_t>(maxResponseLength) : 0;
    if (responseBuffer)
        responseBuffer[0] = '\0';

    PopupAnswer a;
    bool answered = false;
    if (Settled("generic", popup.title, popup.text, &a, &answered,
                popup.enterButton > 0 ? popup.buttons.at(popup.enterButton - 1) : QString())) {
        if (!answered)
            return last;
        if (popup.input)
            CopyResponse(QByteArray::fromStdString(a.response), responseBuffer, limit);
        return a.result >= 1 && a.result <= last ? a.result : last;
    }
    QString response;
    int r = RunButtons(popup, &response);
    if (r <= 0)
        r = last;
    if (popup.input)
        CopyResponse(response.toUtf8(), responseBuffer, limit);
    return r;
}

namespace {

QStringList Patterns(const char *fileTypeList) {
    QStringList out;
    for (QString p : Text(fileTypeList).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        p = p.trimmed();
        if (p.isEmpty())
            continue;
        if (p.startsWith(QLatin1Char('.')))
            p.prepend(QLatin1Char('*'));
        else if (!p.contains(QLatin1Char('*')) && !p.contains(QLatin1Char('.')))
            p.prepend(QLatin1String("*."));
        out << p;
    }
    return out;
}

// A default file name that is only an extension (".txt") names the type of
// file wanted, not a file to offer: here a name that begins with a dot is a
// hidden file.
bool IsExtensionOnly(const QString &name) {
    if (name.size() < 2 || !name.startsWith(QLatin1Char('.')))
        return false;
    for (QChar c : name.mid(1))
        if (c == QLatin1Char('.') || c == QLatin1Char('/') || c == QLatin1Char('*') ||
            c == QLatin1Char('?'))
            return false;
    return true;
}

// The folder the dialog opens in when the caller names none: the current
// folder, unless that is the program's data folder, where it works when
// started from the desktop menu. That folder is hidden and no place for the
// user's files, so the dialog opens in the documents folder, or else home.
QString StartFolder() {
    const QString current = QDir::currentPath();
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/Torva/KV520");
    const QString dataCanonical = QFileInfo(data).canonicalFilePath();
    if (dataCanonical.isEmpty() || QFileInfo(current).canonicalFilePath() != dataCanonical)
        return current;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

int StorePath(const QString &path, char *pathName, size_t pathSize) {
    const QByteArray bytes = QFile::encodeName(path);
    if (static_cast<size_t>(bytes.size()) + 1 > pathSize) {
        if (pathSize > 0)
            pathName[0] = '\0';
        return UIEBufferTooSmall; // never hand back a cut path
    }
    memcpy(pathName, bytes.constData(), static_cast<size_t>(bytes.size()));
    pathName[bytes.size()] = '\0';
    return 0;
}

} // namespace

int FileSelectPopupStr(const char *defaultDirectory, const char *defaultFileSpec,
                       const char *fileTypeList, const char *title, int buttonLabel,
                       int restrictDirectory, int restrictExtension, int allowCancel,
                       int allowMakeDirectory, char *pathName, size_t pathSize) {
    (void)restrictDirectory;
    (void)allowCancel;
    if (!pathName || pathSize == 0)
        return UIEBufferTooSmall;
    pathName[0] = '\0';
    const QString popup = Text(defaultFileSpec);
    PopupAnswer a;
    bool answered = false;
    if (Settled("file", Text(title), popup, &a, &answered)) {
        if (!answered || a.result <= 0)
            return VAL_NO_FILE_SELECTED;
        const int r = StorePath(QString::fromStdString(a.response), pathName, pathSize);
        return r < 0 ? r : a.result;
    }

    QString dir = Text(defaultDirectory);
    if (dir.isEmpty())
        dir = StartFolder();
    QFileDialog d(DialogParent(), Text(title), dir);
    MakeDialogOf(&d, d.parentWidget());
    d.setOption(QFileDialog::DontUseNativeDialog, true);
    d.setOption(QFileDialog::ReadOnly, allowMakeDirectory == 0);
    // The caller learns that the file exists (the result 1) and asks its own
    // question if it has one; a second question from the dialog would ask
    // the user twice.
    d.setOption(QFileDialog::DontConfirmOverwrite, true);
    d.setFileMode(QFileDialog::AnyFile);
    d.setAcceptMode(buttonLabel == VAL_SAVE_BUTTON ? QFileDialog::AcceptSave
                                                   : QFileDialog::AcceptOpen);
    QStringList filters;
    const bool wildcard = popup.contains(QLatin1Char('*')) || popup.contains(QLatin1Char('?'));
    if (wildcard)
        filters << popup;
    QStringList patterns = Patterns(fileTypeList);
    const bool extensionOnly = IsExtensionOnly(popup);
    if (extensionOnly && !patterns.contains(QLatin1Char('*') + popup))
        patterns.prepend(QLatin1Char('*') + popup);
    if (!patterns.isEmpty()) {
        filters << QStringLiteral("Files (%1)").arg(patterns.join(QLatin1Char(' ')));
        if (buttonLabel == VAL_SAVE_BUTTON && restrictExtension)
            d.setDefaultSuffix(patterns.first().section(QLatin1Char('.'), -1));
    }
    if (!restrictExtension || filters.isEmpty())
        filters << QStringLiteral("All files (*)");
    d.setNameFilters(filters);
    if (!wildcard && !extensionOnly && !popup.isEmpty())
        d.selectFile(popup);
    if (RunModal(&d) != QDialog::Accepted || d.selectedFiles().isEmpty())
        return VAL_NO_FILE_SELECTED;
    const QString path = d.selectedFiles().first();
    const int r = StorePath(path, pathName, pathSize);
    if (r < 0)
        return r;
    return QFileInfo::exists(path) ? VAL_EXISTING_FILE_SELECTED : VAL_NEW_FILE_SELECTED;
}
