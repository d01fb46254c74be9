#include "core/report/exportscanresultblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/identifiers.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigloader.h"
#include "core/logcategory.h"
#include "core/report/reportpdf.h"
#include "core/report/scanresulthtml.h"
#include "core/results/resultquery.h"
#include "core/scandb/scandb.h"
#include "core/scandb/scanrequest.h"
#include "rest/visibility.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QFile>

#include <algorithm>
#include <mutex>

const QString PH_TABLE_STYLE = QStringLiteral("%TABLE_STYLE%");
const QString PH_TABLE_NAME = QStringLiteral("%TABLE_NAME%");
const QString PH_TABLE_CONTENT = QStringLiteral("%TABLE_CONTENT%");
const QString TABLE_2_ITEMS = QStringLiteral("style-table");
const QString TABLE_TH_STYLE = QStringLiteral("th-table");

// Resources of a static library are only linked in when referenced, and the
// macro must be used outside any namespace.
static void initScanResultResources()
{
    Q_INIT_RESOURCE(scanresult);
}

namespace tesk::core {

namespace exportscanresult {

const QString VISIBILITY_OPTION = QStringLiteral("visibility");
const QString USER_ID_OPTION = QStringLiteral("userId");
const QString FETCH_OPTION = QStringLiteral("fetch");
const QString ERROR_OPTION = QStringLiteral("error");
const QString SETTINGS_OPTION = QStringLiteral("settings");

const QString DATA_ID_PARAMETER = QStringLiteral("dataId");

// The templates in the order they are read.
const QString STYLE_TEMPLATE = QStringLiteral(":/scan_result_style.css");
const QString MAIN_TEMPLATE = QStringLiteral(":/scan_result.html");
const QString TABLE_TEMPLATE = QStringLiteral(":/scan_result_style_table.html");
const QString ITEM_TEMPLATE = QStringLiteral(":/scan_result_item.html");
const QString CHILD_TEMPLATE = QStringLiteral(":/scan_result_h3_child_template.html");
const QString ROW_TEMPLATE = QStringLiteral(":/scan_result_tr_tpl.html");
const QString CELL_TEMPLATE = QStringLiteral(":/scan_result_td_tpl.html");

// The data id names the work files, so only the form the core gives one
// reaches a path.
bool isDataId(const QString& text)
{
    if (text.size() != 32)
        return false;
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

bool readTemplates(report::ScanResultTemplates& templates)
{
    for (const auto& [path, text] :
         {std::pair<const QString&, QString&>{STYLE_TEMPLATE, templates.style}, {MAIN_TEMPLATE, templates.main},
          {TABLE_TEMPLATE, templates.table}, {ITEM_TEMPLATE, templates.item}, {CHILD_TEMPLATE, templates.child},
          {ROW_TEMPLATE, templates.row}, {CELL_TEMPLATE, templates.cell}}) {
        if (!ExportScanResultBlock::readingFileContent(path, text))
            return false;
    }
    return true;
}

} // namespace exportscanresult

ExportScanResultBlock::ExportScanResultBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace exportscanresult;
    using workflow::BlockOption;
    static std::once_flag once;
    std::call_once(once, initScanResultResources);
    // A visibility that is no number is refused by run(), not as a bad
    // request: the caller did not give it.
    addBlockOption(VISIBILITY_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Number | BlockOption::String);
    addBlockOption(USER_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    addBlockOption(FETCH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::List);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, ERROR_OPTION);
    addBlockOption(SETTINGS_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

ExportScanResultBlock::~ExportScanResultBlock() = default;

bool ExportScanResultBlock::refuse(const QString& code)
{
    m_context.insert(getBlockOptionValue(exportscanresult::ERROR_OPTION).toString(), code);
    return false;
}

bool ExportScanResultBlock::getFetchPermission(const unsigned int& ownerUserId)
{
    using namespace exportscanresult;
    const QVariant caller = getBlockOptionValue(USER_ID_OPTION);
    return callerMayFetch(ownerUserId, caller.isValid() ? caller.toULongLong() : 0,
                          getBlockOptionValue(FETCH_OPTION).toStringList());
}

bool ExportScanResultBlock::run()
{
    using namespace exportscanresult;
    const QString blockName = QStringLiteral("ExportScanResultBlock");
    bool isNumber = false;
    const int visibility = getBlockOptionValue(VISIBILITY_OPTION).toInt(&isNumber);
    if (!isNumber || visibility == rest::VISIBILITY_NONE)
        return refuse(SCAN_REPORT_PERMISSION);
    // Read for its check alone: the report goes out as the reply itself.
    getBlockOptionValue(workflow::OUTPUT_OPTION);
    m_dataId = getBlockOptionValue(workflow::INPUT_OPTION).toString();
    const QVariant settingsText = getBlockOptionValue(SETTINGS_OPTION);

    auto* scans = requiredService<ScanDb>(blockName);
    if (!scans)
        return false;
    std::unique_ptr<ScanRequest> request = isDataId(m_dataId) ? scans->queryScanRequest(m_dataId) : nullptr;
    if (!request) {
        TESK_LOG(Log::WARNING, 4186, workflowLogCategory(), QStringLiteral("Scan request not found"),
                 Log::createLogParameter(DATA_ID_PARAMETER, m_dataId));
        return refuse(SCAN_REPORT_NOT_FOUND);
    }
    if (!getFetchPermission(request->userId))
        return refuse(SCAN_REPORT_PERMISSION);
    if (request->verdict == Verdict::InProgress || request->duration == -1) {
        TESK_LOG(Log::INFO, 4184, workflowLogCategory(),
                 QStringLiteral("File is still in progress, abort downloading result"),
                 Log::createLogParameter(DATA_ID_PARAMETER, m_dataId));
        return refuse(SCAN_REPORT_ABORT);
    }
    QVariantMap settings;
    if (settingsText.isValid()) {
        settings = jsonToMap(settingsText.toString());
        if (settings.isEmpty())
            return refuse(SCAN_REPORT_FORMAT);
    }

    QList<QVariant> sections;
    buildSections(sections, *request, settings, visibility);
    request.reset();

    report::ScanResultTemplates templates;
    if (!readTemplates(templates))
        return false;
    const QString html = report::renderScanResultHtml(templates, m_dataId, sections);

    auto* loader = requiredService<CoreConfigLoader>(blockName);
    if (!loader)
        return false;
    const QString fresh = generateDataId();
    report::ReportPdfJob job;
    job.dataDirectory = loader->dataDirectory();
    job.libraryPath = loader->libraryPath();
    job.htmlFileName = QStringLiteral("%1_report_%2.html").arg(m_dataId, fresh);
    job.pdfFileName = QStringLiteral("%1_report.%2").arg(m_dataId, fresh);
    job.log = {4483, 4484, 4485, 4486, 0, QString()};
    job.converterWaits = m_converterWaits;
    job.converterWaitMs = m_converterWaitMs;
    const QString fileName = QStringLiteral("scan_result_%1.pdf").arg(m_dataId);
    return report::convertAndSendReport(job, html, [&](const QByteArray& piece, bool last, qint64 total) {
        sendChunk(piece, last, fileName, total, report::REPORT_PDF_CONTENT_TYPE);
    });
}

void ExportScanResultBlock::buildSections(QList<QVariant>& sections, const ScanRequest& request,
                                          const QVariantMap& settings, int visibility)
{
    const auto own = [&settings](const QString& title) { return settings.value(title).toMap(); };
    createFileDetails(sections, &request, own(FILE_DETAILS_SECTION));
    createProcessInfo(sections, &request, own(PROCESS_RESULT_SECTION));
    createCDRInfo(sections, &request, m_context, own(CDR_SECTION));
    if (visibility >= rest::VISIBILITY_MEDIUM)
        createVeltrixInfo(sections, &request, own(VELTRIX_SECTION), visibility);
    if (visibility < rest::VISIBILITY_FULL)
        return;
    createExtractionResult(sections, &request, own(EXTRACTION_RESULT_SECTION));
    createDLPInfo(sections, &request, own(DLP_SECTION));
    createVulnerabilityInfo(sections, &request, own(VULNERABILITY_SECTION));
    createYaraInfo(sections, &request, own(YARA_SECTION));
}

void ExportScanResultBlock::addField(QList<QVariant>& list, const QString& title, const QVariant& value,
                                     const QMap<QString, QVariant>& settings)
{
    const auto it = settings.constFind(title);
    if (it != settings.cend() && switchedOff(*it))
        return;
    list.append(QVariantMap{{title, value}});
}

bool ExportScanResultBlock::switchedOff(const QVariant& value)
{
    return value == QVariant(0);
}

bool ExportScanResultBlock::readingFileContent(const QString& path, QString& content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::DEBUG, 4487, workflowLogCategory(), QStringLiteral("Could not open file"),
                 Log::createLogParameter(QStringLiteral("filename"), path));
        return false;
    }
    content = QString::fromLatin1(file.readAll());
    return true;
}

} // namespace tesk::core
