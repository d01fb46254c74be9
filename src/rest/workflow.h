#pragma once

#include "rest/baseentity.h"

namespace tesk::rest {

// One workflow template that rules point to, read from a stored "workflow"
// item. A plain value; any thread may use its own copy.
class Workflow : public BaseEntity
{
public:
    Workflow();

    // "id", "name", "description", "rule_count", "workflow",
    // "option_values" and "workflow_ui".
    QVariantMap toJson() const override;
    // Reads the item leniently; always true.
    bool fromVariantMap(const QVariantMap& item) override;

    QString name;
    QString description;
    QVariantMap workflow;
    // Not stored: filled by code that builds a listing.
    QVariantList workflowUi;
    QVariantMap optionValues;
    // Not stored: filled by code that builds a listing.
    quint64 ruleCount = 0;
    qint64 lastModified = 0;
};

} // namespace tesk::rest
