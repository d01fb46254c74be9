#include "core/report/exportexecutivereportblock.h"

#include "core/config/coreconfigloader.h"
#include "core/logcategory.h"
#include "core/report/executivereportpage.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/identifiers.h"
#include "rest/backend/restbackend.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <mutex>

// Resources of a static library are only linked in when referenced, and the
// macro must be used outside any namespace.
static void initExecutiveReportResources()
{
    Q_INIT_RESOURCE(executivereport);
}

namespace tesk::core {

namespace {

using workflow::BlockOption;

const QString VISIBILITY_OPTION = QStringLiteral("visibility");
const QString USER_ID_OPTION = QStringLiteral("userId");
const QString FETCH_OPTION = QStringLiteral("fetch");
const QString STATISTICS_OPTION = QStringLiteral("statistics");
const QString PERFORMANCE_OPTION = QStringLiteral("activePerformance");
const QString DOUBLE_STATISTICS_OPTION = QStringLiteral("doubleStatistics");
const QString DOUBLE_PERFORMANCE_OPTION = QStringLiteral("doubleActivePerformance");
const QString ENGINES_OPTION = QStringLiteral("engines");
const QString ERROR_OPTION = QStringLiteral("error");
const QString SETTINGS_OPTION = QStringLiteral("settings");
const QString RULE_NAME_QUERY = QStringLiteral("rest.query.rule_name");
const QString SELF_ONLY = QStringLiteral("selfonly");

constexpr int CONVERTER_WAITS = 3;
constexpr int REMOVE_ATTEMPTS = 3;

void initResources()
{
    static std::once_flag once;
    std::call_once(once, initExecutiveReportResources);
}

} // namespace

ExportExecutiveReportBlock::ExportExecutiveReportBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
    , m_arrowUpPath(QStringLiteral(":executive_report/arrow-up.svg"))
    , m_arrowDownPath(QStringLiteral(":executive_report/arrow-down.svg"))
    , m_stylePath(QStringLiteral(":executive_report/style.css"))
    , m_templatePath(QStringLiteral(":executive_report/main_html_template.html"))
{
    initResources();
    addBlockOption(VISIBILITY_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(USER_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    addBlockOption(FETCH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::List);
    addBlockOption(STATISTICS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(PERFORMANCE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(DOUBLE_STATISTICS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(DOUBLE_PERFORMANCE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(ENGINES_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, ERROR_OPTION);
    addBlockOption(SETTINGS_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

ExportExecutiveReportBlock::~ExportExecutiveReportBlock() = default;

bool ExportExecutiveReportBlock::run()
{
    report::ExecutiveReportContext context;
    if (!readingFileContent(m_arrowUpPath, context.arrowUp) || !readingFileContent(m_arrowDownPath, context.arrowDown))
        return false;
    auto* backend = requiredService<rest::RestBackend>(blockName());
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!backend || !loader)
        return false;

    report::ExecutiveReportInput input;
    input.statistics = getBlockOptionValue(STATISTICS_OPTION).toMap();
    input.activePerformance = getBlockOptionValue(PERFORMANCE_OPTION).toMap();
    input.doubleStatistics = getBlockOptionValue(DOUBLE_STATISTICS_OPTION).toMap();
    input.doubleActivePerformance = getBlockOptionValue(DOUBLE_PERFORMANCE_OPTION).toMap();
    // A period the statistics blocks would refuse never reaches the page:
    // the summary's averages divide by it.
    const std::optional<int> hours = report::reportHoursOf(m_context.m_variables);
    if (!hours)
        return false;
    context.setHoursRange(*hours);
    input.ruleName = m_context.m_variables.value(RULE_NAME_QUERY).toString();
    input.now = QDateTime::currentDateTime();
    context.rootPath = backend->rootPath();

    QString style;
    QString pageTemplate;
    if (!readingFileContent(m_stylePath, style) || !readingFileContent(m_templatePath, pageTemplate))
        return false;
    const QString page = report::fillReportPage(pageTemplate, style, context.rootPath,
                                                report::executiveReportBody(context, input));

    const QString reportId = tesk::generateDataId();
    report::ReportPdfJob job;
    job.dataDirectory = loader->dataDirectory();
    job.libraryPath = loader->libraryPath();
    job.htmlFileName = QStringLiteral("executive_report_%1.html").arg(reportId);
    job.pdfFileName = QStringLiteral("executive_report.%1").arg(reportId);
    // The style sheet refers to files under the front end's root.
    job.localFileAccess = true;
    job.log = {4856, 4857, 4858, 4859, 4860, blockName()};
    job.converterWaits = CONVERTER_WAITS;
    job.converterWaitMs = m_converterWaitMs;
    job.removeAttempts = REMOVE_ATTEMPTS;
    job.removePauseMs = m_removePauseMs;
    return report::convertAndSendReport(job, page, [this](const QByteArray& piece, bool last, qint64 total) {
        sendChunk(piece, last, total);
    });
}

bool ExportExecutiveReportBlock::getFetchPermission(const unsigned int& ownerId)
{
    const QStringList fetch = getBlockOptionValue(FETCH_OPTION).toStringList();
    bool selfOnly = false;
    if (fetch.size() >= 2)
        return true;
    if (fetch.size() == 1) {
        if (fetch.first() != SELF_ONLY)
            return true;
        selfOnly = true;
    }
    const QVariant userId = getBlockOptionValue(USER_ID_OPTION);
    const qint64 caller = userId.isValid() ? userId.toLongLong() : 0;
    if (ownerId == 0)
        return caller == 0;
    return selfOnly && caller == qint64(ownerId);
}

bool ExportExecutiveReportBlock::readingFileContent(const QString& path, QString& content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::DEBUG, 4861, workflowLogCategory(), QStringLiteral("Could not open file"),
                 Log::createLogParameter(QStringLiteral("filename"), path));
        return false;
    }
    content = QString::fromLatin1(file.readAll());
    return true;
}

void ExportExecutiveReportBlock::sendChunk(const QByteArray& data, const bool& last, qint64 total)
{
    const QString name = QStringLiteral("CorvaneCore_ExecutiveReport_%1.pdf")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhmmss")));
    sendChunk(data, last, name, total, report::REPORT_PDF_CONTENT_TYPE);
}

} // namespace tesk::core
