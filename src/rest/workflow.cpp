#include "rest/workflow.h"

#include "rest/entitykeys.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

namespace tesk::rest {

namespace {

const QString WORKFLOW_KEY = QStringLiteral("workflow");

} // namespace

Workflow::Workflow()
    : BaseEntity(WORKFLOW)
{
}

QVariantMap Workflow::toJson() const
{
    return QJsonObject{
        {entitykey::ID, qint64(id())},
        {entitykey::NAME, name},
        {entitykey::DESCRIPTION, description},
        {entitykey::RULE_COUNT, qint64(ruleCount)},
        {WORKFLOW_KEY, QJsonObject::fromVariantMap(workflow)},
        {entitykey::OPTION_VALUES, QJsonObject::fromVariantMap(optionValues)},
        {QStringLiteral("workflow_ui"), QJsonArray::fromVariantList(workflowUi)},
    }
        .toVariantMap();
}

bool Workflow::fromVariantMap(const QVariantMap& item)
{
    name = item.value(entitykey::NAME).toString();
    description = item.value(entitykey::DESCRIPTION).toString();
    workflow = item.value(WORKFLOW_KEY).toMap();
    optionValues = item.value(entitykey::OPTION_VALUES).toMap();
    lastModified = item.value(entitykey::LAST_MODIFIED).toLongLong();
    return BaseEntity::fromVariantMap(item);
}

} // namespace tesk::rest
