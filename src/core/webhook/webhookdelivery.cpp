/*
 * Prepares webhook bodies according to the rule of a request and hands them to the responder. Both
 * the visibility and the signing go through ruleOf(), each with a look-up of its own, so a rule
 * changed in between can affect one and not the other. A body has to be final before it is signed,
 * and it must then reach deliver() unchanged and with the same headers.
 */
#include "core/webhook/webhookdelivery.h"

#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "core/results/storescanstatusblock.h"
#include "core/scandb/scandb.h"
#include "core/webhook/webhookcertificate.h"
#include "core/webhook/webhookresponser.h"
#include "rest/configdb.h"
#include "users/rulefeature.h"
#include "workflow/blocks/userstores.h"

namespace tesk::core::webhookdelivery {

namespace {

// The first page of an archive's children that the report carries.
constexpr quint64 REPORT_PAGE_SIZE = 50;

} // namespace

std::optional<rest::Rule> ruleOf(ServiceRegistry* registry, quint64 id)
{
    auto* configDb = registry ? registry->get<rest::ConfigDb>() : nullptr;
    auto* rules = workflow::entityStore<rest::RuleFeature>(configDb, rest::RULE);
    if (!rules)
        return std::nullopt;
    rest::Rule rule = rules->getRule(id);
    if (rule.id() == 0)
        return std::nullopt;
    return rule;
}

void signForRule(ServiceRegistry* registry, quint64 ruleId, QByteArray& body, QMap<QString, QVariant>& headers)
{
    const std::optional<rest::Rule> rule = ruleOf(registry, ruleId);
    if (rule && rule->includeWebhookSignature)
        WebhookCertificate::handleAllowWebhookSignature(registry, rule->webhookCertificateId, body, headers);
}

// A rule that grants these roles nothing is treated like an unreadable one: VISIBILITY_NONE is not
// above 0, so the minimum is returned.
rest::Visibility visibilityFor(ServiceRegistry* registry, quint64 ruleId, const QStringList& roles)
{
    const std::optional<rest::Rule> rule = ruleOf(registry, ruleId);
    const rest::Visibility granted = rule ? rule->getRoleVisibility(roles) : rest::VISIBILITY_NONE;
    return granted > 0 ? granted : rest::VISIBILITY_MINIMUM;
}

QByteArray fileReport(const workflow::WorkflowContext& context, const ScanRequest& request, rest::Visibility level,
                      QMap<QString, QVariant>& headers)
{
    QVariantMap document;
    StoreScanStatusBlock::createMapWithExtracted(request.dataId, ScanLookUpType::DataId, &request, context, document,
                                                 0, REPORT_PAGE_SIZE, false);
    QVariantMap filtered;
    StoreScanStatusBlock::filterMap(request.dataId, document, level, &filtered);
    // Signing comes last because the signature covers these exact bytes; filtering or formatting
    // again afterwards would make it mismatch.
    QByteArray report = compactJson(filtered);
    signForRule(context.m_services, request.ruleId, report, headers);
    return report;
}

void deliver(ScanDb& scans, WebhookResponser& responder, const QString& dataId, const QString& url, QByteArray&& body,
             QMap<QString, QVariant>&& headers, int retryCount)
{
    // The callables outlive this call, so they copy a pointer and the id instead of referring to
    // the parameters. The retry count is written on the responder's thread for each retry, the
    // final status normally on its status worker.
    ScanDb* store = &scans;
    const auto status = [store, dataId](int value) { store->updateCallbackStatus(dataId, value); };
    const auto retry = [store, dataId](int value) { store->updateCallbackRetry(dataId, value); };
    // Not accepted only while the responder does not run: then nothing is
    // sent and nothing is stored, which is all a caller could report.
    responder.response(url, std::move(body), status, retry, retryCount, std::move(headers));
}

} // namespace tesk::core::webhookdelivery
