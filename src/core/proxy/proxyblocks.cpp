#include "core/proxy/proxyblocks.h"

#include "core/config/coreconfigloader.h"
#include "core/logcategory.h"
#include "core/proxy/proxyfactory.h"
#include "core/proxy/proxymanager.h"

#include "common/foundation/log/logger.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <memory>

namespace tesk::core {

namespace {

using workflow::BlockOption;
using workflow::INPUT_OPTION;
using workflow::OUTPUT_OPTION;

const QString USER_OPTION = QStringLiteral("user");
const QString ERROR_OUTPUT_OPTION = QStringLiteral("errorOutput");
const QString SET_OPTION = QStringLiteral("set");

// A proxy test waits this long for its answer.
constexpr int TEST_WAIT_MS = 60000;

} // namespace

const QString TEST_PROXY_URL =
    QStringLiteral("https://%1/status").arg(QUrl(DEFAULT_UPDATE_URL).host());

std::atomic<int> TestProxyBlock::s_waitMilliseconds{TEST_WAIT_MS};

GetProxyBlock::GetProxyBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

GetProxyBlock::~GetProxyBlock() = default;

bool GetProxyBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const auto* manager = requiredService<ProxyManager>(blockName());
    if (!manager)
        return false;
    m_context.insert(output, manager->getProxyConfig());
    return true;
}

SetProxyBlock::SetProxyBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    addBlockOption(USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    workflow::declareVariableName(*this, ERROR_OUTPUT_OPTION);
}

SetProxyBlock::~SetProxyBlock() = default;

bool SetProxyBlock::run()
{
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(USER_OPTION).toString();
    const QString errorOutput = getBlockOptionValue(ERROR_OUTPUT_OPTION).toString();
    auto* manager = requiredService<ProxyManager>(blockName());
    if (manager && manager->setProxyConfig(input, user))
        return true;
    m_context.insert(errorOutput, QStringLiteral("Failed to set proxy configuration"));
    return false;
}

TestProxyBlock::TestProxyBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    workflow::declareVariableName(*this, ERROR_OUTPUT_OPTION, BlockOption::Optional);
}

TestProxyBlock::~TestProxyBlock() = default;

bool TestProxyBlock::run()
{
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString errorOutput = getBlockOptionValue(ERROR_OUTPUT_OPTION).toString();
    if (!input.value(QStringLiteral("enabled")).toBool())
        return true;

    QString reason;
    {
        QNetworkAccessManager network;
        auto factory = std::make_unique<ProxyFactory>(input);
        // The client owns the factory from here on.
        network.setProxyFactory(factory.release());
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(TEST_PROXY_URL))));
        if (!reply) {
            reason = QStringLiteral("Failed to create response object");
        } else {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&network, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(s_waitMilliseconds.load());
            if (!reply->isFinished())
                loop.exec();
            timer.stop();
            if (!reply->isFinished()) {
                reason = QStringLiteral("Taking too long time waiting for the response");
            } else if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
                return true;
            } else if (reply->error() == QNetworkReply::HostNotFoundError) {
                reason = QStringLiteral("The remote host name was not found (invalid hostname)");
            } else {
                reason = reply->errorString();
            }
        }
    }
    if (!errorOutput.isEmpty())
        m_context.insert(errorOutput, QStringLiteral("Test connection failed. Error: %1").arg(reason));
    TESK_LOG(Log::INFO, 4774, workflowLogCategory(), QStringLiteral("Test connection failed"),
             Log::createLogParameter(QStringLiteral("Error"), reason));
    return false;
}

ValidateProxyBlock::ValidateProxyBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    addBlockOption(SET_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
    workflow::declareVariableName(*this, ERROR_OUTPUT_OPTION, BlockOption::Optional);
}

ValidateProxyBlock::~ValidateProxyBlock() = default;

bool ValidateProxyBlock::run()
{
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const bool set = getBlockOptionValue(SET_OPTION).toBool();
    const QString errorOutput = getBlockOptionValue(ERROR_OUTPUT_OPTION).toString();
    QString error;
    if (ProxyManager::validateProxyConfig(error, input, set))
        return true;
    if (!errorOutput.isEmpty())
        m_context.insert(errorOutput, error);
    return false;
}

} // namespace tesk::core
