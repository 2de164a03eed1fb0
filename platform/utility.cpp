// Delays, beeps, the system date and time, and sounds.
#include "utility.h"

#include "ui_internal.h"
#include "userint.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>
#include <QWindow>

#include <chrono>
#include <ctime>
#include <thread>

namespace uil {
double g_delayScale = 1.0;
double g_delayedSeconds = 0.0;
int g_beepCount = 0;
FixedClock g_clock;
} // namespace uil

using namespace uil;

namespace {

QSoundEffect *g_sound = nullptr;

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

} // namespace

void Delay(double seconds) {
    PaintNow();
    if (!(seconds > 0))
        return;
    g_delayedSeconds += seconds;
    const double s = seconds * g_delayScale;
    if (s > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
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
    if (!AppReady())
        return 0;
    const QUrl url = FindSound(QString::fromUtf8(fileName));
    if (url.isEmpty())
        return 0; // no default sound here: a missing file stays silent
    if ((flags & SND_NOSTOP) && g_sound && g_sound->isPlaying())
        return 0;
    if (!g_sound)
        g_sound = new QSoundEffect(qApp);
    g_sound->stop();
    g_sound->setSource(url);
    g_sound->setLoopCount((flags & SND_LOOP) ? QSoundEffect::Infinite : 1);
    g_sound->play(); // always asynchronous: the event loop never waits for a sound
    return 1;
}

void uil::ReleaseSound(void) {
    delete g_sound;
    g_sound = nullptr;
}

void StopPCSound(void) {
    if (g_sound)
        g_sound->stop();
}
