#pragma once

#include "common/foundation/exception.h"
#include "rest/configdb.h"
#include "rest/entitytype.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QString>

// What the session, user and directory administration blocks share.
namespace tesk::workflow {

// The entity store of the type in the configuration store as T; null
// without a configuration store or such a store.
template<typename T>
T* entityStore(rest::ConfigDb* configDb, rest::EntityType type)
{
    return configDb ? qobject_cast<T*>(configDb->selectConfigFeature(type)) : nullptr;
}

// An entity id given as a number or as decimal text; 0 (no entity) for
// anything else.
inline quint64 entityIdOf(const QVariant& value)
{
    bool ok = false;
    const quint64 id = value.toString().toULongLong(&ok, 10);
    return ok ? id : 0;
}

// The client address of the request the run serves.
inline QString requestSource(const WorkflowContext& context)
{
    return context.m_variables.value(QStringLiteral("source")).toString();
}

// The text of the map's key; 400 "Missing key: <key>" without it.
inline QString requiredText(const QVariantMap& map, const QString& key)
{
    const auto entry = map.constFind(key);
    if (entry == map.cend())
        throw RestException(400, QStringLiteral("Missing key: %1").arg(key));
    return entry->toString();
}

} // namespace tesk::workflow
