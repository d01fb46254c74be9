#include "workflow/blocks/checkblocks.h"

#include "common/foundation/exception.h"
#include "rest/entityvalidator.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QJsonObject>

namespace tesk::workflow {

namespace {

using Rule = rest::EntityValidator::Rule;

const QString CHECK_OPTION = QStringLiteral("check");

const QMap<QString, const Rule*>& namedChecks()
{
    using V = rest::EntityValidator;
    static const QMap<QString, const Rule*> checks{
        {QStringLiteral("STRING"), &V::STRING},
        {QStringLiteral("NON_EMPTY_STRING"), &V::NON_EMPTY_STRING},
        {QStringLiteral("VALID_ENTITY_ID"), &V::VALID_ENTITY_ID},
        {QStringLiteral("STRING_LIST"), &V::STRING_LIST},
        {QStringLiteral("JSON_OBJECT"), &V::JSON_OBJECT},
        {QStringLiteral("NON_EMPTY_JSON_OBJECT"), &V::NON_EMPTY_JSON_OBJECT},
        {QStringLiteral("BOOL"), &V::BOOL},
        {QStringLiteral("EMAIL"), &V::EMAIL},
        {QStringLiteral("APIKEY"), &V::APIKEY},
        {QStringLiteral("UINT"), &V::UINT},
        {QStringLiteral("LONGLONGINT"), &V::LONGLONGINT},
        {QStringLiteral("TIMESTAMP"), &V::TIMESTAMP},
        {QStringLiteral("URL"), &V::URL},
        {QStringLiteral("IP"), &V::IP},
        {QStringLiteral("NO_INVALID_CHARACTERS"), &V::NO_INVALID_CHARACTERS},
        {QStringLiteral("NON_EMPTY_LIST"), &V::NON_EMPTY_LIST},
        {QStringLiteral("VALID_PASSWORD"), &V::VALID_PASSWORD},
        {QStringLiteral("ROLES"), &V::ROLES},
    };
    return checks;
}

// One field rule checked as the entity validators check theirs, so that a
// refusal without a text reads "EMPTY" here too.
class FieldCheck : public rest::EntityValidator
{
public:
    FieldCheck()
        : EntityValidator(QStringLiteral("field"))
    {
    }

    QString error(const QVariant& value, const Rule& rule) const
    {
        const QString key = QStringLiteral("value");
        return validateEntity({{key, value}}, {key, true, rule});
    }
};

} // namespace

ValidateFieldBlock::ValidateFieldBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Any);
    addBlockOption(CHECK_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String | BlockOption::List);
}

bool ValidateFieldBlock::run()
{
    const QVariant input = getBlockOptionValue(INPUT_OPTION);
    const QVariant check = getBlockOptionValue(CHECK_OPTION);
    const QStringList names = check.typeId() == QMetaType::QString ? QStringList{check.toString()} : check.toStringList();
    Rule rule = [](const QVariant&, QString&) { return true; };
    for (const QString& name : names) {
        const Rule* named = namedChecks().value(name);
        if (!named)
            throw Exception(QStringLiteral("Unknown field check '%1'").arg(name), 0);
        rule = rule & *named;
    }
    const QString error = FieldCheck().error(input, rule);
    if (!error.isEmpty())
        throw RestException(400, error);
    return true;
}

ValidateWorkflowJsonBlock::ValidateWorkflowJsonBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
}

bool ValidateWorkflowJsonBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    auto* factory = requiredService<WorkflowFactory>(QStringLiteral("ValidateWorkflowJsonBlock"));
    if (!factory)
        return false;
    const QStringList errors = factory->validateWorkflow(QJsonObject::fromVariantMap(input));
    m_context.insert(output, errors);
    return errors.isEmpty();
}

} // namespace tesk::workflow
