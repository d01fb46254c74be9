#pragma once

#include "rest/visibility.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

// The table-template values of the per-file scan report: the placeholders
// of its child-table template and the CSS classes of a table value's
// ("th-table") and a pairs value's ("style-table") child table.
extern const QString PH_TABLE_STYLE;
extern const QString PH_TABLE_NAME;
extern const QString PH_TABLE_CONTENT;
extern const QString TABLE_2_ITEMS;
extern const QString TABLE_TH_STYLE;

namespace tesk::core {

struct ScanRequest;

// What ExportScanResultBlock writes under "error" when it refuses.
inline const QString SCAN_REPORT_PERMISSION = QStringLiteral("PERMISSION");
inline const QString SCAN_REPORT_NOT_FOUND = QStringLiteral("NOT_FOUND");
inline const QString SCAN_REPORT_ABORT = QStringLiteral("ABORT");
inline const QString SCAN_REPORT_FORMAT = QStringLiteral("FORMAT");

// Section titles of the per-file scan report, in report order; each is
// also the key of its section settings in the "settings" JSON.
inline const QString FILE_DETAILS_SECTION = QStringLiteral("File Details");
inline const QString PROCESS_RESULT_SECTION = QStringLiteral("Process Result");
inline const QString CDR_SECTION = QStringLiteral("Quarl CDR");
inline const QString EXTRACTION_RESULT_SECTION = QStringLiteral("Extraction Result");
inline const QString VELTRIX_SECTION = QStringLiteral("Veltrix");
inline const QString DLP_SECTION = QStringLiteral("Wardex DLP");
inline const QString VULNERABILITY_SECTION = QStringLiteral("Vulnerability");
inline const QString YARA_SECTION = QStringLiteral("Yara");

// Streams the PDF report of one finished scan request, as an attachment
// "scan_result_<data id>.pdf" in pieces of at most 1 MiB.
//
// Options: "visibility" (the caller's rest::Visibility), "userId" and
// "fetch" (the caller's id and "fetch" right list, absent for a caller
// without a session), "input" (the data id), "settings" (optional JSON
// text: section title to a map of field titles, false or 0 hiding a field
// or, under "visible", the whole section), "output" (declared, unused) and
// "error" (the variable that gets the refusal code).
//
// Refuses (false, code under "error") in this order: a visibility that is
// not a whole number or is 0 with SCAN_REPORT_PERMISSION before anything is
// looked up; a data id that is not 32 lower-case hexadecimal characters or
// names no request with SCAN_REPORT_NOT_FOUND (WARNING 4186); a request
// the caller may not fetch (callerMayFetch) with SCAN_REPORT_PERMISSION; one
// still in progress with SCAN_REPORT_ABORT (INFO 4184); settings that are
// not a non-empty JSON object with SCAN_REPORT_FORMAT. Fails without a code
// when the scan database is missing, a template cannot be read, or the work
// files or the conversion fail; nothing is sent then and no work file is
// left. Blocks the run's thread during the conversion.
class ExportScanResultBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ExportScanResultBlock(workflow::WorkflowContext& context);
    ~ExportScanResultBlock() override;
    static QString blockName() { return QStringLiteral("ExportScanResult"); }
    bool run() override;

    // Whether the caller of the options "userId" and "fetch" may read a
    // request of that owner (0: nobody's), by callerMayFetch.
    bool getFetchPermission(const unsigned int& ownerUserId);

    // The section builders. Each appends at most one section, {title: list
    // of fields}, to sections and never fails; settings is the section's
    // own map, which hides the whole section under "visible" and a field
    // under its title (a value equal to 0: false or 0).

    // "File Details": name, size, type, hashes, times and signing vendors
    // (a batch: its display name, times and vendors). Always added unless
    // hidden.
    static void createFileDetails(QList<QVariant>& sections, const ScanRequest* request,
                                  const QMap<QString, QVariant>& settings);
    // "Process Result": the decision, its blocking verdicts, the times, the
    // verdict and the rule; added when a field is left.
    static void createProcessInfo(QList<QVariant>& sections, const ScanRequest* request,
                                  const QMap<QString, QVariant>& settings);
    // "Quarl CDR": the sanitization or encryption outcome and the type the
    // stored sanitized output (tesk::core::SanitizedStorage of the context,
    // when there is one) was converted to; added when a field is left.
    static void createCDRInfo(QList<QVariant>& sections, const ScanRequest* request,
                              const workflow::WorkflowContext& context, const QMap<QString, QVariant>& settings);
    // "Extraction Result": why an archive could not be extracted; added only
    // when the extraction document has both "err_category" and "err_details".
    static void createExtractionResult(QList<QVariant>& sections, const ScanRequest* request,
                                       const QMap<QString, QVariant>& settings);
    // "Veltrix", from visibility 2 on: the engine count, the start time,
    // the worst engine verdict and the table "AV Engines" of the engine
    // results the run's scan database holds (their definition and scan
    // times from visibility 3 on; a batch has none and is not asked for);
    // the table's settings map drops its columns or, under "visible", the
    // table. Added when a field is left.
    void createVeltrixInfo(QList<QVariant>& sections, const ScanRequest* request,
                           const QMap<QString, QVariant>& settings, rest::Visibility visibility);
    // "Wardex DLP": the DLP step's result, certainty, the kinds of data
    // found, the outcome of each DLP action and the table "Detection" of the
    // matches (columns dropped as for "AV Engines"); without DLP details
    // always added, as "Wardex DLP Not Configured".
    static void createDLPInfo(QList<QVariant>& sections, const ScanRequest* request,
                              const QMap<QString, QVariant>& settings);
    // "Vulnerability": the assessment's outcome and the severity of the
    // vulnerabilities found; always added.
    static void createVulnerabilityInfo(QList<QVariant>& sections, const ScanRequest* request,
                                        const QMap<QString, QVariant>& settings);
    // "Yara": whether a YARA rule matched, "Yara Not Configured" without
    // YARA details, or the step's verdict when it failed or was cancelled;
    // its "Result" cannot be hidden. Always added.
    static void createYaraInfo(QList<QVariant>& sections, const ScanRequest* request,
                               const QMap<QString, QVariant>& settings);

    // Appends the field {title: value} to list unless settings hides title.
    static void addField(QList<QVariant>& list, const QString& title, const QVariant& value,
                         const QMap<QString, QVariant>& settings);
    // Whether a settings value switches its field or section off: it equals
    // the number 0 (false, 0, 0.0).
    static bool switchedOff(const QVariant& value);
    // The whole file, decoded as Latin-1, into content; false (content
    // unchanged) after DEBUG 4487 when it cannot be opened.
    static bool readingFileContent(const QString& path, QString& content);

private:
    friend class ExportScanResultBlockTestAccess;

    // Every section the visibility allows, in report order, with the
    // section settings of its title in the settings object.
    void buildSections(QList<QVariant>& sections, const ScanRequest& request, const QVariantMap& settings,
                       int visibility);
    // Writes the code under the "error" option's variable; false.
    bool refuse(const QString& code);

    QString m_dataId;
    // How long the converter may take: this many waits of this many ms.
    int m_converterWaits = 3;
    int m_converterWaitMs = 30000;
};

} // namespace tesk::core
