// Delays, beeps, the system date and time, and sounds.
#include "utility.h"

#include "ui_internal.h"
#include "userint.h"
#include "waits.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace uil {
double g_delayScale = 1.0;
double g_delayedSeconds = 0.0;
int g_beepCount = 0;
FixedClock g_clock;
QString g_soundModulePath;
} // namespace uil

using namespace uil;

namespace {

// The sound player is a module loaded on the first sound (sound_module.cpp):
// Qt Multimedia and what it pulls in, mapped at every start, would hold back
// the intro panel. Loading it takes time too, so the first sound starts on the
// next turn of the event loop, after a panel just shown has reached the screen.
struct SoundPlayer {
    int (*play)(const char *url, int loop);
    void (*stop)(void);
    int (*isPlaying)(void);
    void (*release)(void);
    int (*hasOutput)(void);
};
enum SoundState { kSoundNotLoaded, kSoundLoaded, kSoundOff };
SoundState g_soundState = kSoundNotLoaded;
SoundPlayer g_player;
// A sound asked for before the module was loaded, waiting for its turn.
bool g_playPending = false;
bool g_playScheduled = false;
QByteArray g_pendingUrl;
int g_pendingLoop = 0;

bool AllExposed() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && (!w->windowHandle() || !w->windowHandle()->isExposed()))
            return false;
    return true;
}

// Brings what is on screen up to date without running any callback: pending
// layout and show events, the window system's expose events (bounded wait),
// then a synchronous repaint of every visible window.
void PaintNow() {
    if (!AppReady())
        return;
    ++g_suppressCallbacks;
    QCoreApplication::sendPostedEvents();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    const QEventLoop::ProcessEventsFlags flags =
        QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers;
    QCoreApplication::processEvents(flags);
    while (!AllExposed() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(flags, 10);
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            w->repaint();
    --g_suppressCallbacks;
}

QUrl FindSound(const QString &name) {
    if (QFileInfo(name).isFile())
        return QUrl::fromLocalFile(QFileInfo(name).absoluteFilePath());
    const QString beside = QCoreApplication::applicationDirPath() + "/" + name;
    if (!name.contains(QLatin1Char('/')) && QFileInfo(beside).isFile())
        return QUrl::fromLocalFile(beside);
    for (const std::string &root : LoadedBundleRoots()) {
        const QString res = QString::fromStdString(root) + "/" + name;
        if (QFile::exists(res)) {
            QUrl u;
            u.setScheme(QStringLiteral("qrc"));
            u.setPath(res.mid(1));
            return u;
        }
    }
    return QUrl();
}

QString SoundModulePath() {
    if (!g_soundModulePath.isEmpty())
        return g_soundModulePath;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/" KV520_SOUND_MODULE);
}

void SoundOff(const QString &why) {
    g_soundState = kSoundOff;
    g_playPending = false;
    qWarning("Sounds are off: %s", qUtf8Printable(why));
}

bool LoadSoundModule() {
    if (g_soundState != kSoundNotLoaded)
        return g_soundState == kSoundLoaded;
    QLibrary lib(SoundModulePath());
    if (!lib.load()) {
        SoundOff(lib.errorString());
        return false;
    }
    // The library stays loaded when lib goes: Qt Multimedia is not made to be unloaded.
    g_player.play = reinterpret_cast<int (*)(const char *, int)>(lib.resolve("kv520sound_play"));
    g_player.stop = reinterpret_cast<void (*)(void)>(lib.resolve("kv520sound_stop"));
    g_player.isPlaying = reinterpret_cast<int (*)(void)>(lib.resolve("kv520sound_isPlaying"));
    g_player.release = reinterpret_cast<void (*)(void)>(lib.resolve("kv520sound_release"));
    g_player.hasOutput = reinterpret_cast<int (*)(void)>(lib.resolve("kv520sound_hasOutput"));
    if (!g_player.play || !g_player.stop || !g_player.isPlaying || !g_player.release ||
        !g_player.hasOutput) {
        SoundOff(lib.fileName() + QStringLiteral(" is not the sound player"));
        return false;
    }
    g_soundState = kSoundLoaded;
    return true;
}

void PlayPending() {
    g_playScheduled = false;
    if (!g_playPending)
        return; // stopped meanwhile
    g_playPending = false;
    if (LoadSoundModule())
        g_player.play(g_pendingUrl.constData(), g_pendingLoop);
}

} // namespace

bool uil::SoundOutputExists(void) {
    return LoadSoundModule() && g_player.hasOutput();
}

bool uil::SoundPlaying(void) {
    return g_playPending || (g_soundState == kSoundLoaded && g_player.isPlaying());
}

void Delay(double seconds) {
    PaintNow();
    if (!(seconds > 0))
        return;
    g_delayedSeconds += seconds;
    // Slept in slices, so that a quit from outside is not held up.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds * g_delayScale));
    while (!WaitShouldStop()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

int ProcessDrawEvents(void) {
    PaintNow();
    return 0;
}

void CVI_Beep(void) {
    ++g_beepCount;
    if (AppReady())
        QApplication::beep();
}

int GetSystemDate(int *month, int *day, int *year) {
    if (g_clock.fail)
        return -1;
    int mo = g_clock.month, d = g_clock.day, y = g_clock.year;
    if (!g_clock.on) {
        const time_t now = time(nullptr);
        struct tm tm;
        if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm))
            return -1;
        mo = tm.tm_mon + 1;
        d = tm.tm_mday;
        y = tm.tm_year + 1900;
    }
    if (month)
        *month = mo;
    if (day)
        *day = d;
    if (year)
        *year = y;
    return 0;
}

int CVI_GetSystemTime(int *hours, int *minutes, int *seconds) {
    if (g_clock.fail)
        return -1;
    int h = g_clock.hour, mi = g_clock.minute, s = g_clock.second;
    if (!g_clock.on) {
        const time_t now = time(nullptr);
        struct tm tm;
        if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm))
            return -1;
        h = tm.tm_hour;
        mi = tm.tm_min;
        s = tm.tm_sec;
    }
    if (hours)
        *hours = h;
    if (minutes)
        *minutes = mi;
    if (seconds)
        *seconds = s;
    return 0;
}

int sndPlaySoundA(const char *fileName, unsigned flags) {
    if (!fileName || !*fileName) {
        StopPCSound();
        return 1;
    }
    if (!AppReady() || g_soundState == kSoundOff)
        return 0;
    const QUrl url = FindSound(QString::fromUtf8(fileName));
    if (url.isEmpty())
        return 0; // no default sound here: a missing file stays silent
    if ((flags & SND_NOSTOP) && SoundPlaying())
        return 0;
    const int loop = (flags & SND_LOOP) ? 1 : 0;
    // Always asynchronous: the event loop never waits for a sound.
    if (g_soundState == kSoundLoaded)
        return g_player.play(url.toEncoded().constData(), loop);
    const QString module = SoundModulePath();
    if (!QFileInfo(module).isFile()) {
        SoundOff(module + QStringLiteral(" is missing"));
        return 0;
    }
    g_pendingUrl = url.toEncoded();
    g_pendingLoop = loop;
    g_playPending = true;
    if (!g_playScheduled) {
        g_playScheduled = true;
        QTimer::singleShot(0, QCoreApplication::instance(), PlayPending);
    }
    return 1;
}

void uil::ReleaseSound(void) {
    g_playPending = false;
    g_playScheduled = false; // its timer goes with the application object, or finds nothing
    if (g_soundState == kSoundLoaded)
        g_player.release();
}

void StopPCSound(void) {
    g_playPending = false;
    if (g_soundState == kSoundLoaded)
        g_player.stop();
}
