#include "core/intake/metadatavalidatorblock.h"

#include "core/finalize/finalizesupport.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"

#include "common/foundation/log/logger.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace tesk::core {

namespace metadatavalidator {

const QString ERROR_CODE = QStringLiteral("_errorCode");
const QString ERROR_DESC = QStringLiteral("_errorDesc");
const QString REST_URL = QStringLiteral("rest.url");
const QString NULL_METADATA = QStringLiteral("Null metadata");
const QString INVALID_FORMAT = QStringLiteral("Invalid format metadata");
const QString INVALID_FILE_NAME = QStringLiteral("Invalid file name");

bool isParamValid(const QJsonObject& object);
bool isParamValid(const QJsonArray& array);

// The stores keep no U+0000 in a text: a key or a text holding one is refused.
bool holdsNul(const QString& text)
{
    return text.contains(QChar::Null);
}

bool isValueValid(const QJsonValue& value)
{
    if (value.isNull() || (value.isString() && holdsNul(value.toString())))
        return false;
    if (value.isArray())
        return isParamValid(value.toArray());
    if (value.isObject())
        return isParamValid(value.toObject());
    return true;
}

bool isParamValid(const QJsonObject& object)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key().contains(QLatin1Char(' ')) || holdsNul(it.key()) || !isValueValid(it.value()))
            return false;
    }
    return true;
}

bool isParamValid(const QJsonArray& array)
{
    for (const QJsonValue& element : array) {
        if (!isValueValid(element))
            return false;
    }
    return true;
}

// Whether the text is one bare JSON value (a number, a text, true, false or
// null), which the document parser refuses as it refuses broken text.
bool isJsonScalar(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + text + ']', &error);
    return error.error == QJsonParseError::NoError && wrapped.array().size() == 1;
}

} // namespace metadatavalidator

MetadataValidatorBlock::MetadataValidatorBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

MetadataValidatorBlock::~MetadataValidatorBlock() = default;

bool MetadataValidatorBlock::run()
{
    using namespace metadatavalidator;
    workflow::WorkflowVariables& variables = m_context.m_variables;
    const auto refuse = [&variables](const QString& reason) {
        variables.insert(ERROR_CODE, 400);
        variables.insert(ERROR_DESC, reason);
        return false;
    };
    // The file name header, on every route: no file system and no database
    // text keeps a U+0000, so such an upload is refused before its body is
    // read.
    const auto nameKept = [&variables, &refuse] {
        return !decodedFileName(variables).contains(QChar::Null) || refuse(INVALID_FILE_NAME);
    };

    const auto header = variables.constFind(HEADER_METADATA);
    if (header == variables.cend())
        return nameKept();
    const QString url = variables.value(REST_URL).toString();
    if (url != QLatin1String("/file") && url != QLatin1String("/file/sync")) {
        variables.remove(HEADER_METADATA);
        return nameKept();
    }

    const QVariant value = header.value();
    if (!value.isValid() || value.isNull()) {
        TESK_LOG(Log::WARNING, 3678, workflowLogCategory(), NULL_METADATA);
        return refuse(NULL_METADATA);
    }
    const QByteArray text = value.toString().toUtf8();
    if (text.isEmpty()) {
        TESK_LOG(Log::WARNING, 3679, workflowLogCategory(), INVALID_FORMAT);
        return refuse(INVALID_FORMAT);
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError && !isJsonScalar(text)) {
        TESK_LOG(Log::WARNING, 3680, workflowLogCategory(), QStringLiteral("Error at parsing metadata"),
                 Log::createLogParameter(QStringLiteral("error description"), error.errorString()));
        return refuse(INVALID_FORMAT);
    }
    if (!document.isObject() || !isParamValid(document.object())) {
        TESK_LOG(Log::WARNING, 3681, workflowLogCategory(), INVALID_FORMAT);
        return refuse(INVALID_FORMAT);
    }

    variables.insert(getBlockOptionValue(workflow::OUTPUT_OPTION).toString(), document.object().toVariantMap());
    return nameKept();
}

} // namespace tesk::core
