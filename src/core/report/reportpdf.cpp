#include "core/report/reportpdf.h"

#include "core/coreconstants.h"
#include "core/logcategory.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/fileutils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>

#include <algorithm>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::core::report {

namespace {

const QString CONVERTER_NAME = QStringLiteral("wkhtmltopdf");
const QString LIBRARY_PATH_VARIABLE = QStringLiteral("LD_LIBRARY_PATH");
const QString FOLDER_FAILED = QStringLiteral("Could not create resource directory to generate PDF report");
const QString FILE_FAILED = QStringLiteral("Could not open file to generate PDF report");
const QString TIMED_OUT = QStringLiteral("Generate PDF report timeout, aborted");
const QByteArray PDF_END_MARKER = QByteArrayLiteral("%%EOF");
// Readers look for the end marker this far from the end of the file.
constexpr qint64 PDF_TAIL_SIZE = 1024;
// A killed group is gone at once; the bound only frees a worker whose
// kernel does not reap it.
constexpr int KILLED_WAIT_MS = 10000;

constexpr QFileDevice::Permissions OWNER_FOLDER =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions OWNER_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

void logPath(int id, const QString& message, const QString& path)
{
    TESK_LOG(Log::INFO, id, workflowLogCategory(), message, Log::createLogParameter(QStringLiteral("path"), path));
}

// Signals the converter's whole group; pid is the leader taken at the start.
void killGroup(qint64 pid)
{
    if (pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

bool writeHtml(const QString& path, const QString& html)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, OWNER_FILE))
        return false;
    const QByteArray bytes = html.toUtf8();
    // A page cut short would be converted as if whole.
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

// Removes both work files, a missing one counting as removed; between
// attempts that left one behind it pauses.
void removeWorkFiles(const QString& htmlPath, const QString& pdfPath, int attempts, int pauseMs)
{
    for (int attempt = 1;; ++attempt) {
        QString error;
        const bool html = tesk::removeFile(htmlPath, error);
        const bool pdf = tesk::removeFile(pdfPath, error);
        if ((html && pdf) || attempt >= attempts)
            return;
        QThread::msleep(static_cast<unsigned long>(pauseMs));
    }
}

// Sends the open PDF in pieces up to the one marked last.
void sendPieces(QFile& pdf, const PdfPieceSender& send)
{
    const qint64 total = pdf.size();
    for (;;) {
        const QByteArray piece = pdf.read(REPORT_PDF_CHUNK_SIZE);
        const bool last = pdf.atEnd() || piece.isEmpty();
        send(piece, last, total);
        if (last)
            return;
    }
}

} // namespace

QString converterProgram(const QString& libraryPath)
{
    return libraryPath + QLatin1Char('/') + CONVERTER_NAME;
}

QStringList converterArguments(const QString& htmlPath, const QString& pdfPath, bool localFileAccess)
{
    // The page has no scripts; text from scanned files must never run as one
    // in a renderer that may read local files.
    QStringList arguments{QStringLiteral("--load-error-handling"), QStringLiteral("skip"),
                          QStringLiteral("--disable-javascript")};
    if (localFileAccess)
        arguments.append(QStringLiteral("--enable-local-file-access"));
    arguments << htmlPath << pdfPath;
    return arguments;
}

QProcessEnvironment converterEnvironment(const QString& libraryPath)
{
    QProcessEnvironment environment;
    environment.insert(LIBRARY_PATH_VARIABLE, tesk::libraryPathWith(libraryPath));
    return environment;
}

bool isCompletePdf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (size <= 0 || !file.seek(std::max<qint64>(0, size - PDF_TAIL_SIZE)))
        return false;
    return file.read(PDF_TAIL_SIZE).contains(PDF_END_MARKER);
}

bool runConverter(const ReportPdfJob& job, const QString& htmlPath, const QString& pdfPath)
{
    QProcess converter;
    converter.setProgram(converterProgram(job.libraryPath));
    converter.setArguments(converterArguments(htmlPath, pdfPath, job.localFileAccess));
    converter.setProcessEnvironment(converterEnvironment(job.libraryPath));
    converter.setWorkingDirectory(QFileInfo(pdfPath).absolutePath());
    // Its progress output is never read; a full pipe must not stall it.
    converter.setStandardInputFile(QProcess::nullDevice());
    converter.setStandardOutputFile(QProcess::nullDevice());
    converter.setStandardErrorFile(QProcess::nullDevice());
    // A group of its own, so that the kill also ends what it started; what
    // it writes is for this account alone.
    converter.setChildProcessModifier([]() {
        ::setpgid(0, 0);
        ::umask(077);
    });
    converter.start();
    // Taken right after the start: a finished QProcess no longer knows it.
    const qint64 leader = converter.processId();

    bool finished = false;
    for (int wait = 0; wait < job.converterWaits && !finished; ++wait)
        finished = converter.waitForFinished(job.converterWaitMs);
    if (!finished) {
        logPath(job.log.timedOut, TIMED_OUT, pdfPath);
        killGroup(leader);
        if (leader > 0)
            converter.waitForFinished(KILLED_WAIT_MS);
        return false;
    }
    killGroup(leader);
    return converter.exitStatus() == QProcess::NormalExit && (converter.exitCode() == 0 || converter.exitCode() == 1);
}

bool convertAndSendReport(const ReportPdfJob& job, const QString& html, const PdfPieceSender& send)
{
    const QString folder = QDir(job.dataDirectory).absoluteFilePath(REPORT_PDF_DIR_NAME);
    if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder, OWNER_FOLDER)) {
        logPath(job.log.folderFailed, FOLDER_FAILED, folder);
        return false;
    }
    const QString htmlPath = folder + QLatin1Char('/') + job.htmlFileName;
    const QString pdfPath = folder + QLatin1Char('/') + job.pdfFileName;
    if (!writeHtml(htmlPath, html)) {
        logPath(job.log.htmlFailed, FILE_FAILED, htmlPath);
        QString error;
        tesk::removeFile(htmlPath, error);
        return false;
    }

    // Only a whole PDF goes out: one that a killed or crashed converter left
    // behind would reach the client as a good reply.
    const bool converted = runConverter(job, htmlPath, pdfPath);
    QFile pdf(pdfPath);
    if (!converted || !isCompletePdf(pdfPath) || !pdf.open(QIODevice::ReadOnly)) {
        logPath(job.log.pdfFailed, FILE_FAILED, pdfPath);
        removeWorkFiles(htmlPath, pdfPath, job.removeAttempts, job.removePauseMs);
        return false;
    }

    const auto cleanUp = qScopeGuard([&] {
        pdf.close();
        removeWorkFiles(htmlPath, pdfPath, 1, 0);
    });
    try {
        sendPieces(pdf, send);
    } catch (const tesk::Exception& exception) {
        if (job.log.sendFailed == 0)
            throw;
        TESK_LOG(Log::DEBUG, job.log.sendFailed, workflowLogCategory(), job.log.sendFailedMessage,
                 Log::createLogParameter(QStringLiteral("error"), exception.message()));
    }
    return true;
}

} // namespace tesk::core::report
