// Printing a text file and the mouse cursor.
#include "ui_internal.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTextDocument>

// Reads the whole file as UTF-8 before picking an output, so an unreadable file fails before any
// printer or PDF is touched.
int PrintTextFile(const char *fileName, const char *outputFile) {
    if (!uil::AppReady())
        return UIENotInitialized;
    if (!fileName || !*fileName)
        return UIEFileNotFound;
    QFile in(QString::fromUtf8(fileName));
    if (!in.exists())
        return UIEFileNotFound;
    if (!in.open(QIODevice::ReadOnly))
        return UIEPrintFailed;
    const QString text = QString::fromUtf8(in.readAll());
    in.close();

    // An empty outputFile string counts as none, so "" prints to the default printer just as null
    // does.
    const bool toPdf = outputFile && *outputFile;
    QPrinterInfo info;
    // Only printing to a printer needs a default printer; PDF output never gives UIENoPrinter.
    if (!toPdf) {
        info = QPrinterInfo::defaultPrinter();
        if (info.isNull())
            return UIENoPrinter;
    }
    QPrinter printer(QPrinter::HighResolution);
    const QString pdf = toPdf ? QString::fromUtf8(outputFile) : QString();
    if (toPdf) {
        QFile::remove(pdf); // what is there afterwards is this printout
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
    } else {
        printer.setPrinterName(info.printerName());
    }
    // The job takes the file's name without its directory: "/tmp/log.txt" becomes "log.txt".
    printer.setDocName(QFileInfo(in.fileName()).fileName());

    QTextDocument doc;
    doc.setDefaultFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    doc.setPlainText(text);
    doc.print(&printer);
    if (printer.printerState() == QPrinter::Error)
        return UIEPrintFailed;
    // Since any old PDF was removed first, a missing or empty file here means nothing was written.
    if (toPdf && QFileInfo(pdf).size() <= 0)
        return UIEPrintFailed;
    return 0;
}

int SetMouseCursor(int cursor) {
    if (!uil::AppReady())
        return UIENotInitialized;
    if (cursor == VAL_HOUR_GLASS_CURSOR) {
        uil::g_busyCursor = true;
        // An existing override is changed rather than stacked, so repeated hourglass calls do not
        // grow Qt's cursor stack.
        if (QApplication::overrideCursor())
            QApplication::changeOverrideCursor(Qt::WaitCursor);
        else
            QApplication::setOverrideCursor(Qt::WaitCursor);
        return 0;
    }
    if (cursor != VAL_DEFAULT_CURSOR)
        return UIEInvalidValue;
    uil::g_busyCursor = false;
    // Pops every override, including ones pushed elsewhere, so the default cursor shows however
    // many were stacked.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    return 0;
}
