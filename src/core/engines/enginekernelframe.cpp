#include "core/engines/enginekernelframe.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/util/jsonutils.h"
#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QJsonDocument>

#include <cmath>
#include <limits>

namespace tesk::core::enginekernel {

namespace {

bool isJsonObject(const QString& text)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parsed);
    return parsed.error == QJsonParseError::NoError && document.isObject();
}

// Legacy configurations are opaque texts: only an object compares by content.
bool sameConfiguration(const QString& reported, const QString& stored)
{
    if (isJsonObject(reported) && isJsonObject(stored))
        return jsonToMap(reported) == jsonToMap(stored);
    return reported == stored;
}

} // namespace

void logMessage(Log::Level level, const FrameMessage& message,
                const std::function<QList<Log::LogParameter>()>& parameters)
{
    Log::Logger* const logger = Log::Logger::getInstance();
    if (logger->getLogLevelOfId(message.id, level) >= logger->getLevel())
        logger->logging(level, message.id, workflowLogCategory(), message.text, parameters());
}

void declareTestOptions(workflow::BaseWorkflowBlock& block, const QString& stateOption)
{
    using workflow::BlockOption;
    block.addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(ENGINE_VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    if (!stateOption.isEmpty())
        block.addBlockOption(stateOption, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Validated like every option; a later cycle is what retries a test.
    block.addBlockOption(QStringLiteral("retry"), BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    block.addBlockOption(TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    workflow::declareVariableName(block);
}

int kernelTimeout(const QVariant& minutes)
{
    bool number = false;
    const float value = minutes.toFloat(&number);
    const double milliseconds = std::trunc(double(value)) * 60000.0;
    // Also false for NaN.
    if (!number || !(milliseconds > 0))
        return 0;
    if (milliseconds >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(milliseconds);
}

int timeoutOption(workflow::BaseWorkflowBlock& block)
{
    return kernelTimeout(block.getBlockOptionValue(TIMEOUT_OPTION));
}

int failureCode(const QVariantMap& output)
{
    return output.value(ekm::key::errorRc()).toInt();
}

bool kernelAnswered(const QVariantMap& output)
{
    return output.contains(ekm::key::errorRc());
}

bool settleOutcome(bool succeeded, const FrameMessages& messages,
                   const std::function<QList<Log::LogParameter>()>& parameters,
                   const std::function<bool()>& settleSuccess, const std::function<bool()>& settleFailure)
{
    if (succeeded) {
        if (!settleSuccess())
            return false;
        logMessage(Log::DEBUG, messages.success, parameters);
        return true;
    }
    logMessage(Log::DEBUG, messages.failure, parameters);
    settleFailure();
    logMessage(Log::WARNING, messages.warning, parameters);
    return false;
}

QList<Log::LogParameter> blockParameters(const workflow::BaseWorkflowBlock& block, const QString& className)
{
    return {Log::createLogParameter(QStringLiteral("id"), block.workflowId()),
            Log::createLogParameter(QStringLiteral("block"), className)};
}

void synchroniseSettings(UpdatePool& pool, const QString& engineId, const QVariantMap& output,
                         const std::pair<QString, QString>& stored)
{
    const bool hasSchema = output.contains(ekm::key::schema());
    const bool hasConfig = output.contains(ekm::key::config());
    const QString schema = output.value(ekm::key::schema()).toString();
    const QString configuration = output.value(ekm::key::config()).toString();
    if (stored.second.isEmpty() && schema.isEmpty())
        return;
    // The pool hands the stored schema out wrapped for the interface.
    const bool schemaChanged
        = hasSchema && jsonToMap(UpdatePool::prepareEngineSchemaForUI(schema)) != jsonToMap(stored.second);
    if (schemaChanged) {
        pool.setEngineSchema(engineId, schema, SYSTEM_USER);
        if (hasConfig)
            pool.setEngineConfiguration(engineId, configuration, SYSTEM_USER);
        return;
    }
    if (hasConfig && !sameConfiguration(configuration, stored.first))
        pool.setEngineConfiguration(engineId, configuration, SYSTEM_USER);
}

} // namespace tesk::core::enginekernel
