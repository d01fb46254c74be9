#include "workflow/blocks/contextvalueblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/identifiers.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDateTime>

namespace tesk::workflow {

namespace {

const QString INPUT_OPTION = QStringLiteral("input");
const QString KEY_OPTION = QStringLiteral("key");
const QString DEFAULT_OPTION = QStringLiteral("default");
const QString MAP_OPTION = QStringLiteral("map");
const QString VALUE_OPTION = QStringLiteral("value");
const QString ARRAY_OPTION = QStringLiteral("array");

// An option that names the variable a block writes.
void declareVariableName(BaseWorkflowBlock& block, const QString& name = OUTPUT_OPTION)
{
    block.addBlockOption(name, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

// The list held by the variable; an absent variable is an empty list.
QVariantList listVariable(const WorkflowContext& context, const QString& name)
{
    const QVariant value = context.m_variables.value(name);
    if (!value.isValid())
        return {};
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        throw Exception(QStringLiteral("Variable '%1' is not a list").arg(name), 0);
    return value.toList();
}

} // namespace

EmptyBlock::EmptyBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool EmptyBlock::run()
{
    return true;
}

GenerateUuidBlock::GenerateUuidBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool GenerateUuidBlock::run()
{
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), tesk::generateDataId());
    return true;
}

GenerateTimestampBlock::GenerateTimestampBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool GenerateTimestampBlock::run()
{
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), QDateTime::currentMSecsSinceEpoch());
    return true;
}

GetValueFromMapBlock::GetValueFromMapBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(KEY_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::ConvertibleToString);
    declareVariableName(*this);
    addBlockOption(DEFAULT_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Any);
}

bool GetValueFromMapBlock::run()
{
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString key = getBlockOptionValue(KEY_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const auto entry = input.constFind(key);
    if (entry != input.cend()) {
        m_context.insert(output, entry.value());
        return true;
    }
    const QVariant fallback = getBlockOptionValue(DEFAULT_OPTION);
    if (!fallback.isValid())
        throw RestException(400, QStringLiteral("Missing key: %1").arg(key));
    m_context.insert(output, fallback);
    return true;
}

AddValueToMapBlock::AddValueToMapBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, MAP_OPTION);
    addBlockOption(KEY_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::ConvertibleToString);
    addBlockOption(VALUE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Any);
}

bool AddValueToMapBlock::run()
{
    const QString name = getBlockOptionValue(MAP_OPTION).toString();
    const QString key = getBlockOptionValue(KEY_OPTION).toString();
    const QVariant value = getBlockOptionValue(VALUE_OPTION);
    const QVariant current = m_context.m_variables.value(name);
    if (current.isValid() && current.typeId() != QMetaType::QVariantMap)
        throw Exception(QStringLiteral("Variable '%1' is not a map").arg(name), 0);
    QVariantMap map = current.toMap();
    map.insert(key, value);
    m_context.insert(name, map);
    return true;
}

PushValueToArrayBlock::PushValueToArrayBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, ARRAY_OPTION);
    addBlockOption(VALUE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Any);
}

bool PushValueToArrayBlock::run()
{
    const QString name = getBlockOptionValue(ARRAY_OPTION).toString();
    const QVariant value = getBlockOptionValue(VALUE_OPTION);
    QVariantList list = listVariable(m_context, name);
    list.append(value);
    m_context.insert(name, list);
    return true;
}

PopValueFromArrayBlock::PopValueFromArrayBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, ARRAY_OPTION);
    declareVariableName(*this);
}

bool PopValueFromArrayBlock::run()
{
    const QString name = getBlockOptionValue(ARRAY_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    QVariantList list = listVariable(m_context, name);
    // An exhausted list ends a loop through the error transition, so it
    // leaves no error behind.
    if (list.isEmpty())
        return false;
    const QVariant last = list.takeLast();
    m_context.insert(name, list);
    m_context.insert(output, last);
    return true;
}

} // namespace tesk::workflow
