#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tesk::core::report {

// The PDF step the report blocks share: the report's HTML goes into a work
// file under "<data>/report_pdf", the converter "<library>/wkhtmltopdf"
// turns it into a PDF work file, the PDF goes to the caller in pieces and
// both work files are removed. Each report brings its own message ids, file
// names and waits. Everything here runs on the caller's thread and blocks
// it while the converter works; calls on several threads at once are fine,
// as long as their file names differ.

// The reply's type of every report PDF.
inline const QString REPORT_PDF_CONTENT_TYPE = QStringLiteral("application/pdf;charset=UTF-8");
// The largest piece of a PDF reply.
inline constexpr qint64 REPORT_PDF_CHUNK_SIZE = 1048576;

// The report's own message ids (category "core.workflow") for the texts
// that both reports log alike.
struct ReportPdfLogIds
{
    // INFO "Could not create resource directory to generate PDF report", "path" = the folder.
    int folderFailed = 0;
    // INFO "Could not open file to generate PDF report", "path" = the HTML work file.
    int htmlFailed = 0;
    // INFO "Generate PDF report timeout, aborted", "path" = the PDF work file.
    int timedOut = 0;
    // INFO "Could not open file to generate PDF report", "path" = the PDF work
    // file: no whole PDF came out of the converter.
    int pdfFailed = 0;
    // DEBUG sendFailedMessage, "error" = the exception's message, when the
    // sender throws a tesk::Exception; the step then ends as sent. 0: the
    // exception passes through to the caller (after the clean-up).
    int sendFailed = 0;
    QString sendFailedMessage;
};

struct ReportPdfJob
{
    // The core's data folder (CommonConfigLoader::dataDirectory()); the
    // work files go into its "report_pdf" folder, made 0700 when missing.
    QString dataDirectory;
    // The library folder (CommonConfigLoader::libraryPath()) that holds the
    // converter; the converter also loads its libraries from there.
    QString libraryPath;
    // Plain names of the two work files inside "report_pdf"; they must be
    // unique to the run (a fresh data id in each).
    QString htmlFileName;
    QString pdfFileName;
    // Lets the converter read local files the page refers to (the
    // executive report's style sheet points into the front end's root).
    bool localFileAccess = false;
    ReportPdfLogIds log;
    // The converter gets converterWaits waits of converterWaitMs each to
    // finish; then its process group is killed.
    int converterWaits = 3;
    int converterWaitMs = 30000;
    // When no whole PDF came out, the work files are removed in up to
    // removeAttempts attempts with removePauseMs between them.
    int removeAttempts = 1;
    int removePauseMs = 3000;
};

// Sends one piece of the PDF; last marks the final piece and total is the
// size of the whole PDF. May throw; see ReportPdfLogIds::sendFailed.
using PdfPieceSender = std::function<void(const QByteArray& piece, bool last, qint64 total)>;

// The converter's program, arguments and environment: the library folder's
// "wkhtmltopdf"; "--load-error-handling skip --disable-javascript", then
// "--enable-local-file-access" when asked for, the HTML and the PDF path; an
// environment holding only LD_LIBRARY_PATH = libraryPathWith(libraryPath).
QString converterProgram(const QString& libraryPath);
QStringList converterArguments(const QString& htmlPath, const QString& pdfPath, bool localFileAccess);
QProcessEnvironment converterEnvironment(const QString& libraryPath);

// Whether the file holds a whole PDF: not empty, and the end marker
// "%%EOF" within its last 1024 bytes.
bool isCompletePdf(const QString& path);

// Runs the converter on the two paths in a process group of its own and
// waits for it as the job says; a converter that does not end in time is
// logged (timedOut) and its group killed, and the group is killed in any
// case once it ended, so nothing it started outlives it. True when it ended
// by itself with exit status 0 or 1 (1: a page resource failed to load,
// the PDF is still whole).
bool runConverter(const ReportPdfJob& job, const QString& htmlPath, const QString& pdfPath);

// The whole step for the HTML document: true once a whole PDF went out to
// its last piece (or the sender failed with sendFailed set); false, with
// nothing sent, when the folder or the HTML file cannot be made or no whole
// PDF came out. The work files are gone afterwards in every case.
bool convertAndSendReport(const ReportPdfJob& job, const QString& html, const PdfPieceSender& send);

} // namespace tesk::core::report
