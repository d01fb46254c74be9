#include "core/scansupport/jsondatablock.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QUrl>

namespace tesk::core {

namespace {

const QString KEY_OPTION = QStringLiteral("key");
const QString VALUE_OPTION = QStringLiteral("value");
const QString PARAM_PARAMETER = QStringLiteral("param");

} // namespace

ValidateAndStoreJsonDataBlock::ValidateAndStoreJsonDataBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(KEY_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Literal,
                   workflow::BlockOption::String);
    addBlockOption(VALUE_OPTION, workflow::BlockOption::Optional, workflow::BlockOption::Reference,
                   workflow::BlockOption::String | workflow::BlockOption::ConvertibleToString);
}

ValidateAndStoreJsonDataBlock::~ValidateAndStoreJsonDataBlock() = default;

bool ValidateAndStoreJsonDataBlock::run()
{
    const QString key = getBlockOptionValue(KEY_OPTION).toString();
    const QString text = QUrl::fromPercentEncoding(getBlockOptionValue(VALUE_OPTION).toString().toUtf8());
    if (text.isEmpty()) {
        TESK_LOG(Log::DEBUG, 4703, workflowLogCategory(), QStringLiteral("Json data is empty"),
                 Log::createLogParameter(PARAM_PARAMETER, key));
        return true;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (document.isNull()) {
        TESK_LOG(Log::WARNING, 4704, workflowLogCategory(), QStringLiteral("Invalid Json data. Parsing failure"),
                 Log::createLogParameter(PARAM_PARAMETER, key),
                 Log::createLogParameter(QStringLiteral("error"), error.errorString()));
        return false;
    }
    m_context.insert(key, document.toVariant());
    TESK_LOG(Log::DEBUG, 4705, workflowLogCategory(), QStringLiteral("Valid Json data. Successfully parsed"),
             Log::createLogParameter(PARAM_PARAMETER, key), Log::createLogParameter(QStringLiteral("value"), text));
    return true;
}

} // namespace tesk::core
