#pragma once

#include "rest/entitytype.h"

#include <QtCore/QVariantMap>

namespace tesk::rest {

// State of an entity record; the user store keeps remote users it caches as
// Cached.
enum class EntityState : quint32 {
    Normal = 1,
    Cached = 3,
};

// Base of the entity records (users, roles, zones, rules, workflows,
// directories): plain values that any thread may copy.
class BaseEntity
{
public:
    explicit BaseEntity(EntityType type);
    virtual ~BaseEntity();
    BaseEntity(const BaseEntity&) = default;
    BaseEntity& operator=(const BaseEntity&) = default;

    // The REST form; the base has none.
    virtual QVariantMap toJson() const;
    // Reads the stored form. The base reads "id" (0 when absent or not a
    // number) and never fails.
    virtual bool fromVariantMap(const QVariantMap& item);

    EntityType entityType() const { return m_type; }
    quint64 id() const { return m_id; }
    void setId(quint64 id) { m_id = id; }
    EntityState state() const { return m_state; }
    void setState(EntityState state) { m_state = state; }

private:
    EntityType m_type;
    quint64 m_id = 0;
    EntityState m_state = EntityState::Normal;
};

} // namespace tesk::rest
