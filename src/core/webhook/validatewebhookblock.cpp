#include "core/webhook/validatewebhookblock.h"

#include "common/foundation/network/outboundpolicy.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

namespace tesk::core {

namespace validatewebhook {

const QString URL_OPTION = QStringLiteral("url");
const QString REQUIRED_OPTION = QStringLiteral("required");
const QString ERROR_OPTION = QStringLiteral("error");
const QString NOT_FOUND_OPTION = QStringLiteral("error_not_found");
const QString MISSING_OPTION = QStringLiteral("error_missing");
const QString INVALID_OPTION = QStringLiteral("error_invalid");

} // namespace validatewebhook

ValidateWebhookBlock::ValidateWebhookBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    using namespace validatewebhook;
    // A callback URL may carry a password: the option reader logs it masked.
    addBlockOption(URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Types(BlockOption::String) | BlockOption::ConvertibleToString);
    addBlockOption(REQUIRED_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference, BlockOption::Bool);
    addBlockOption(ERROR_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(NOT_FOUND_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(MISSING_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(INVALID_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

ValidateWebhookBlock::~ValidateWebhookBlock() = default;

bool ValidateWebhookBlock::run()
{
    using namespace validatewebhook;
    const QVariant given = getBlockOptionValue(URL_OPTION);
    const QString error = getBlockOptionValue(ERROR_OPTION).toString();
    const bool required = getBlockOptionValue(REQUIRED_OPTION).toBool();
    const QString notFound = getBlockOptionValue(NOT_FOUND_OPTION).toString();
    const QString missing = getBlockOptionValue(MISSING_OPTION).toString();
    const QString invalid = getBlockOptionValue(INVALID_OPTION).toString();

    if (!given.isValid()) {
        if (required)
            m_context.insert(error, notFound);
        return true;
    }
    const QString text = given.toString();
    if (text.isEmpty()) {
        m_context.insert(error, missing);
        return true;
    }
    const QUrl url(text, QUrl::TolerantMode);
    static const QRegularExpression shape(QStringLiteral("^[a-zA-Z]{3,9}:\\/\\/[^\\s]+$"));
    if (!url.isValid() || !shape.match(text).hasMatch()) {
        m_context.insert(error, invalid);
        return true;
    }
    const auto* policy = requiredService<OutboundPolicy>(blockName());
    if (!policy) {
        m_context.insert(error, invalid);
        return true;
    }
    // The responder checks again when it sends: this answers the caller
    // with the reason while it still waits.
    const OutboundTarget target = policy->check(url, OutboundUse::Webhook);
    if (!target.allowed())
        m_context.insert(error, QStringLiteral("%1: %2").arg(invalid, target.refusal));
    return true;
}

} // namespace tesk::core
