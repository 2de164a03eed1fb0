// The sound player, built as a module of its own (libkv520sound.so beside the
// program) that utility.cpp loads on the first sound. Qt Multimedia pulls in
// the sound server's client, the codecs and Qt Network; mapping them at every
// start would hold back the intro panel, so only this module links them.
#include <QAudioDevice>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMediaDevices>
#include <QPointer>
#include <QSoundEffect>
#include <QThread>
#include <QUrl>

#include <cstdlib>

namespace {

QPointer<QSoundEffect> g_effect; // owned by the application object too

// Qt Multimedia loads a sound's data on a thread of its own, and its exit
// handler deadlocks with that thread when a load is still under way as the
// process ends (Qt 6.4). So the player is never let go while its sound loads:
// the load's outcome reaches the effect as a queued call to its private
// part, delivered here without running anything else of the program.
void FinishLoading() {
    const QDeadlineTimer bound(2000);
    while (g_effect && g_effect->status() == QSoundEffect::Loading && !bound.hasExpired()) {
        for (QObject *part : g_effect->children())
            QCoreApplication::sendPostedEvents(part, QEvent::MetaCall);
        QThread::msleep(1);
    }
}

// Registered after Qt Multimedia's sample cache exists, so that it runs
// before the cache's own exit handler.
void AtExit() {
    if (!g_effect)
        return;
    g_effect->stop();
    FinishLoading();
}

// Messages dropped while the output devices are asked for: without a sound
// server Qt Multimedia reports the failed connection on stderr.
void Quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" {

// 1 when the machine has an audio output to play on. Asked once.
Q_DECL_EXPORT int kv520sound_hasOutput(void) {
    static int has = -1;
    if (has < 0) {
        const QtMessageHandler previous = qInstallMessageHandler(Quiet);
        has = QMediaDevices::defaultAudioOutput().isNull() ? 0 : 1;
        qInstallMessageHandler(previous);
    }
    return has;
}

// Stops what plays and starts the sound at url (an encoded file: or qrc:
// URL), once or looped. 1 when it started, 0 without an application object
// or without an audio output.
Q_DECL_EXPORT int kv520sound_play(const char *url, int loop) {
    if (!QCoreApplication::instance() || !url)
        return 0;
    // Without an output device Qt Multimedia has nothing to play on and says
    // so on stderr at every sound: a machine without sound stays quiet.
    if (!kv520sound_hasOutput())
        return 0;
    static bool exitHandler = false;
    if (!g_effect)
        g_effect = new QSoundEffect(QCoreApplication::instance());
    g_effect->stop();
    g_effect->setSource(QUrl::fromEncoded(QByteArray(url)));
    if (!exitHandler)
        exitHandler = std::atexit(AtExit) == 0;
    g_effect->setLoopCount(loop ? QSoundEffect::Infinite : 1);
    g_effect->play(); // asynchronous: nothing here waits for the sound
    return 1;
}

Q_DECL_EXPORT void kv520sound_stop(void) {
    if (g_effect)
        g_effect->stop();
}

Q_DECL_EXPORT int kv520sound_isPlaying(void) {
    return g_effect && g_effect->isPlaying() ? 1 : 0;
}

// Ends the player before the application object goes.
Q_DECL_EXPORT void kv520sound_release(void) {
    if (g_effect)
        g_effect->stop();
    FinishLoading();
    delete g_effect.data();
}
}
