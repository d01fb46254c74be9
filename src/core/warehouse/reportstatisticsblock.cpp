/*
 * Gathers the usage report from two map options of the workflow and the stored update settings,
 * filters it, and hands it to the network manager for posting. run() builds the full report first,
 * then checks the endpoint and the key, and only with both usable reads the filter flags and makes
 * the JSON text. A missing configuration database, configuration loader, endpoint or network
 * manager ends the block without a post but still with true.
 */
#include "core/warehouse/reportstatisticsblock.h"

#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/optionalservice.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/network/networkmanager.h"
#include "rest/configdb.h"
#include "update/updatesettings.h"
#include "workflow/logcategory.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>

#include <memory>

namespace tesk::core {

namespace {
namespace usagereport {

const QString STATISTIC_INFO_OPTION = QStringLiteral("statistic_info");
const QString AGENT_STATUS_OPTION = QStringLiteral("agent_status");
const QString DATA_KEY = QStringLiteral("data");
const QString STATISTICS_KEY = QStringLiteral("statistics");
const QString NODE_STATUSES_KEY = QStringLiteral("node_statuses");
// The key's Base64 text and the bytes it stands for.
constexpr qsizetype API_KEY_TEXT_LENGTH = 48;
constexpr qsizetype API_KEY_LENGTH = 36;

// The access key's bytes; empty for a text that is not 48 Base64 characters.
QByteArray decodedApiKey(const QString& text)
{
    // 48 Base64 characters carry 48 / 4 * 3 = 36 bytes, so a text of another length is refused
    // before decoding.
    if (text.size() != API_KEY_TEXT_LENGTH)
        return {};
    // toLatin1() turns characters outside Latin-1 into question marks, which are not Base64, so
    // the aborting decode refuses them too; the default mode would skip them.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The length is tested again after decoding because padding shortens the result: 47 characters
    // and one "=" decode to 35 bytes and are refused.
    return decoded && decoded.decoded.size() == API_KEY_LENGTH ? decoded.decoded : QByteArray();
}

} // namespace usagereport
} // namespace

ReportStatisticsBlock::ReportStatisticsBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(usagereport::STATISTIC_INFO_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Map);
    addBlockOption(usagereport::AGENT_STATUS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
}

ReportStatisticsBlock::~ReportStatisticsBlock() = default;

void ReportStatisticsBlock::filterResult(const QVariantMap& settings, QVariantMap& report)
{
    using namespace usagereport;
    const QVariantMap flags = settings.value(QStringLiteral("report_info_enable")).toMap();
    const auto on = [&flags](const char* flag) { return flags.value(QString::fromLatin1(flag), true).toBool(); };
    // toMap() returns copies, so the removals below reach the report only through the two inserts
    // at the end.
    QVariantMap data = report.value(DATA_KEY).toMap();
    QVariantMap statistics = data.value(STATISTICS_KEY).toMap();
    if (!on("files_scanned_info"))
        statistics.remove(QStringLiteral("veltrix"));
    if (!on("cdr_info"))
        statistics.remove(QStringLiteral("quarl_cdr"));
    if (!on("dlp_info"))
        statistics.remove(QStringLiteral("dlp"));
    if (!on("vul_info"))
        statistics.remove(QStringLiteral("vulnerabilities"));
    // The node statuses lie beside the statistics, not inside them, and so are removed from the
    // outer map.
    if (!on("node_info"))
        data.remove(NODE_STATUSES_KEY);
    // The statistics go back into data before data goes back into the report; in the reverse order
    // the report would keep the unfiltered statistics.
    data.insert(STATISTICS_KEY, statistics);
    report.insert(DATA_KEY, data);
}

bool ReportStatisticsBlock::run()
{
    using namespace usagereport;
    auto* configDb = requiredService<rest::ConfigDb>(blockName());
    // Both options are read before the test of configDb, so an unusable option raises its
    // exception whether or not the database is there.
    const QVariantMap agentStatus = getBlockOptionValue(AGENT_STATUS_OPTION).toMap();
    const QVariantMap statisticInfo = getBlockOptionValue(STATISTIC_INFO_OPTION).toMap();
    if (!configDb)
        return true;

    QVariantMap updateConfig = configDb->getConfiguration(update::UPDATE_CONFIG_PATH);
    updateConfig.remove(QStringLiteral("pickupfolder"));
    QVariantMap report{{DATA_KEY, QVariantMap{{STATISTICS_KEY, statisticInfo.value(STATISTICS_KEY)},
                                              {NODE_STATUSES_KEY, agentStatus},
                                              {QStringLiteral("update_config"), updateConfig}}}};

    const auto* loader = optionalService<CoreConfigLoader>(m_context);
    // Without a loader the address and the key are both empty, and the test below ends the block
    // as for an endpoint that is not configured.
    const QUrl endpoint(loader ? loader->usageReportUrl() : QString());
    const QByteArray apiKey = decodedApiKey(loader ? loader->usageReportApiKey() : QString());
    // The key goes to an endpoint that TLS vouches for, or nowhere.
    if (apiKey.isEmpty() || !endpoint.isValid() || endpoint.scheme() != QLatin1String("https")
        || endpoint.host().isEmpty()) {
        TESK_LOG(Log::DEBUG, 3965, workflow::logCategory(), QStringLiteral("Usage report endpoint not configured"));
        return true;
    }
    auto request = std::make_unique<QNetworkRequest>(endpoint);
    request->setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request->setRawHeader(QByteArrayLiteral("apikey"), apiKey);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    request->setSslConfiguration(tls);

    // Filtering has to come before the body is made, as the body is a finished text that later
    // changes to the report would not reach.
    filterResult(configDb->getConfiguration(STATISTIC_CONFIG_PATH), report);
    auto body = std::make_unique<QByteArray>(
        QJsonDocument(QJsonObject::fromVariantMap(report)).toJson(QJsonDocument::Compact));

    TESK_LOG(Log::INFO, 3964, workflow::logCategory(), QStringLiteral("Sending statistics info..."),
             Log::createLogParameter(QStringLiteral("workflow"), workflowId()));
    auto* network = requiredService<NetworkManager>(blockName());
    // release() gives both objects up to post(), which has to see to their deletion from then on;
    // without a network manager the two unique pointers free them here.
    if (network)
        network->post(request.release(), body.release());
    return true;
}

} // namespace tesk::core
