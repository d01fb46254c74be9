#pragma once

#include "rest/baseentity.h"

#include <QtCore/QSet>

namespace tesk::rest {

// A named set of networks a scan rule applies to, read from a stored "zone"
// item. A plain value; any thread may use its own copy.
class Zone : public BaseEntity
{
public:
    Zone();

    // "id", "name", "description", "networks" (in no order) and
    // "rule_count".
    QVariantMap toJson() const override;
    // Reads the item leniently: absent or malformed values leave empty
    // fields. Always true.
    bool fromVariantMap(const QVariantMap& item) override;

    QString name;
    QString description;
    QSet<QString> networks;
    // Set only by code that lists zones with their rules.
    quint64 ruleCount = 0;
    qint64 lastModified = 0;
};

} // namespace tesk::rest
