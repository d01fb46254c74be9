/*
 * Posts the report of one scanned file to the URL given in the options. run() has getReport() load
 * the scan request and build the body and headers, with getVisibility() choosing the level of
 * detail from the session's roles and the rule. response() then hands the result to the webhook
 * delivery. Without a report nothing is delivered, yet the block returns true either way.
 */
#include "core/webhook/filewebhookblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/webhook/webhookdelivery.h"
#include "core/webhook/webhookresponser.h"
#include "users/usermanager.h"
#include "workflow/blocks/userstores.h"

#include <optional>

namespace tesk::core {

namespace filewebhook {

const QString URL_OPTION = QStringLiteral("url");
const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString PREFIX_OPTION = QStringLiteral("prefix");
const QString DATA_ID_VARIABLE = QStringLiteral("data_id");
const QString RULE_ID_SUFFIX = QStringLiteral(".rule_id");

} // namespace filewebhook

FileWebhookBlock::FileWebhookBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    using namespace filewebhook;
    const BlockOption::Values either = BlockOption::Literal | BlockOption::Reference;
    addBlockOption(URL_OPTION, BlockOption::Required, either | BlockOption::Sensitive, BlockOption::String);
    addBlockOption(DATA_ID_OPTION, BlockOption::Required, either, BlockOption::String);
    addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, either | BlockOption::Sensitive, BlockOption::String);
    addBlockOption(PREFIX_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

FileWebhookBlock::~FileWebhookBlock() = default;

bool FileWebhookBlock::run()
{
    const QString url = getBlockOptionValue(filewebhook::URL_OPTION).toString();
    const QString dataId = getBlockOptionValue(filewebhook::DATA_ID_OPTION).toString();
    QByteArray body;
    QMap<QString, QVariant> headers;
    if (getReport(body, headers))
        response(dataId, url, std::move(body), std::move(headers));
    return true;
}

bool FileWebhookBlock::getReport(QByteArray& body, QMap<QString, QVariant>& headers)
{
    // The report is looked up by the variable data_id, not by the option of that name; the
    // option's value only goes to the delivery as its id, so the two may differ.
    const QString reportId = m_context.m_variables.value(filewebhook::DATA_ID_VARIABLE).toString();
    auto* scans = requiredService<ScanDb>(blockName());
    // A missing scan database gives null here too, so both cases end in the same log line and
    // return false.
    const std::unique_ptr<ScanRequest> request = scans ? scans->queryScanRequest(reportId) : nullptr;
    if (!request) {
        TESK_LOG(Log::INFO, 3704, workflowLogCategory(), QStringLiteral("failed to get current request"),
                 Log::createLogParameter(QStringLiteral("data_id"), reportId));
        return false;
    }
    const rest::Visibility level = getVisibility();
    body = webhookdelivery::fileReport(m_context, *request, level, headers);
    return true;
}

rest::Visibility FileWebhookBlock::getVisibility()
{
    // No session means the everyone role. With a session but no user manager the roles stay empty,
    // so the result does not fall back to everyone.
    const QString sessionId = getBlockOptionValue(filewebhook::SESSION_ID_OPTION).toString();
    QStringList roles;
    if (sessionId.isEmpty()) {
        roles = QStringList{rest::EVERYONE_NAME};
    } else if (auto* users = requiredService<rest::UserManager>(blockName())) {
        roles = users->getUserForSession(sessionId, workflow::requestSource(m_context)).roles;
    }
    // With the prefix "scan" the variable read is "scan.rule_id"; an absent or non-numeric value
    // gives rule id 0.
    const quint64 ruleId = m_context.m_variables
                               .value(getBlockOptionValue(filewebhook::PREFIX_OPTION).toString()
                                      + filewebhook::RULE_ID_SUFFIX)
                               .toULongLong();
    return webhookdelivery::visibilityFor(m_context.m_services, ruleId, roles);
}

// The body and headers are moved on only when both services are present, but the caller must treat
// them as given up in either case.
void FileWebhookBlock::response(const QString& dataId, const QString& url, QByteArray&& body,
                                QMap<QString, QVariant>&& headers)
{
    auto* scans = requiredService<ScanDb>(blockName());
    auto* responser = requiredService<WebhookResponser>(blockName());
    if (scans && responser)
        webhookdelivery::deliver(*scans, *responser, dataId, url, std::move(body), std::move(headers));
}

} // namespace tesk::core
