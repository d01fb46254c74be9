#include "core/webhook/webhookdelivery.h"

#include "common/foundation/serviceregistry.h"
#include "core/scandb/scandb.h"
#include "core/webhook/webhookcertificate.h"
#include "core/webhook/webhookresponser.h"
#include "rest/configdb.h"
#include "users/rulefeature.h"
#include "workflow/blocks/userstores.h"

namespace tesk::core::webhookdelivery {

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

void deliver(ScanDb& scans, WebhookResponser& responder, const QString& dataId, const QString& url, QByteArray&& body,
             QMap<QString, QVariant>&& headers)
{
    ScanDb* store = &scans;
    const auto status = [store, dataId](int value) { store->updateCallbackStatus(dataId, value); };
    const auto retry = [store, dataId](int value) { store->updateCallbackRetry(dataId, value); };
    // Not accepted only while the responder does not run: then nothing is
    // sent and nothing is stored, which is all a caller could report.
    responder.response(url, std::move(body), status, retry, 0, std::move(headers));
}

} // namespace tesk::core::webhookdelivery
