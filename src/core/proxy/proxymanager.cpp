#include "core/proxy/proxymanager.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"

#include <QtCore/QRegularExpression>

namespace tesk::core {

namespace {

// A rule's text, and whether the run goes on after it.
struct RuleResult
{
    QString text;
    bool passed = false;
};

RuleResult checkEnabled(const QVariantMap& config)
{
    const auto enabled = config.constFind(QStringLiteral("enabled"));
    if (enabled == config.cend()) {
        TESK_LOG(Log::DEBUG, 4771, workflowLogCategory(), QStringLiteral("Missing enabled proxy field"));
        return {QStringLiteral("Missing enabled field"), false};
    }
    return {QString(), enabled->toBool()};
}

RuleResult checkField(const QVariantMap& config, const QString& field, const QRegularExpression& pattern)
{
    const auto value = config.constFind(field);
    if (value == config.cend()) {
        TESK_LOG(Log::DEBUG, 4768, workflowLogCategory(), QStringLiteral("Missing mandatory proxy field"),
                 Log::createLogParameter(QStringLiteral("field"), field));
        return {QStringLiteral("Missing %1 field").arg(field), false};
    }
    const QString text = value->toString();
    if (text.isEmpty()) {
        TESK_LOG(Log::DEBUG, 4769, workflowLogCategory(), QStringLiteral("Invalid field, value is empty"),
                 Log::createLogParameter(QStringLiteral("field"), field));
        return {QStringLiteral("Invalid %1 field").arg(field), false};
    }
    if (!pattern.match(text).hasMatch()) {
        TESK_LOG(Log::DEBUG, 4770, workflowLogCategory(), QStringLiteral("Invalid field, value is not valid"),
                 Log::createLogParameter(QStringLiteral("field"), field));
        return {QStringLiteral("Invalid %1 field").arg(field), false};
    }
    return {QString(), true};
}

} // namespace

bool ProxyManager::validateProxyConfig(QString& error, const QVariantMap& config, bool onlyEnabled)
{
    // Anchored on the whole text: a "$" alone would let a final line feed
    // through.
    static const QRegularExpression server(QRegularExpression::anchoredPattern(QStringLiteral("[^\\s]+|")));
    static const QRegularExpression port(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]")));
    RuleResult result = checkEnabled(config);
    if (result.passed && !onlyEnabled)
        result = checkField(config, QStringLiteral("server"), server);
    if (result.passed && !onlyEnabled)
        result = checkField(config, QStringLiteral("port"), port);
    if (!result.passed)
        error = result.text;
    return error.isEmpty();
}

} // namespace tesk::core
