// Events for long operations (busy.h).
#include "platform/busy.h"
#include "platform/userint.h"

#include <QCoreApplication>
#include <QEventLoop>

int ProcessInputEvents(void) {
    if (!QCoreApplication::instance())
        return UIENotInitialized;
    // The termination signals reach the loop through a socket notifier.
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    return 0;
}

std::string ProgramFolder(void) {
    if (!QCoreApplication::instance())
        return "";
    return QCoreApplication::applicationDirPath().toStdString();
}
