#include "core/webhook/validatewebhookblock.h"

#include "core/config/coreconfigloader.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkInterface>

namespace tesk::core {

namespace validatewebhook {

const QString URL_OPTION = QStringLiteral("url");
const QString REQUIRED_OPTION = QStringLiteral("required");
const QString ERROR_OPTION = QStringLiteral("error");
const QString NOT_FOUND_OPTION = QStringLiteral("error_not_found");
const QString MISSING_OPTION = QStringLiteral("error_missing");
const QString INVALID_OPTION = QStringLiteral("error_invalid");

bool isLocalAddress(const QHostAddress& address, const QList<QHostAddress>& local)
{
    // A connection to the unspecified address reaches this machine too.
    if (address.isEqual(QHostAddress(QHostAddress::AnyIPv4), QHostAddress::TolerantConversion))
        return true;
    for (const QHostAddress& own : local) {
        if (address.isEqual(own, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}

// Whether the host, as an address or through the addresses its name resolves
// to, is one of this machine's. A name that does not resolve is not.
bool pointsHere(const QString& host)
{
    const QList<QHostAddress> local = QNetworkInterface::allAddresses();
    QHostAddress literal;
    if (literal.setAddress(host))
        return isLocalAddress(literal, local);
    const QList<QHostAddress> resolved = QHostInfo::fromName(host).addresses();
    for (const QHostAddress& address : resolved) {
        if (isLocalAddress(address, local))
            return true;
    }
    return false;
}

} // namespace validatewebhook

ValidateWebhookBlock::ValidateWebhookBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    using namespace validatewebhook;
    addBlockOption(URL_OPTION, BlockOption::Optional, BlockOption::Reference,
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
    const auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader) {
        m_context.insert(error, invalid);
        return true;
    }
    if (url.port() != loader->restPort())
        return true;
    if (pointsHere(url.host(QUrl::FullyDecoded)))
        m_context.insert(error, invalid);
    return true;
}

} // namespace tesk::core
