#include "rest/baseentity.h"

namespace tesk::rest {

BaseEntity::BaseEntity(EntityType type)
    : m_type(type)
{
}

BaseEntity::~BaseEntity() = default;

QVariantMap BaseEntity::toJson() const
{
    return {};
}

bool BaseEntity::fromVariantMap(const QVariantMap& item)
{
    bool ok = false;
    const quint64 id = item.value(QStringLiteral("id")).toULongLong(&ok);
    m_id = ok ? id : 0;
    return true;
}

} // namespace tesk::rest
