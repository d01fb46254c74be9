#pragma once

// Helpers the user and role features share for their database commands.

#include "common/foundation/exception.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/entitytype.h"

#include <QtCore/QVariantMap>

#include <limits>

namespace tesk::rest {

// The states of role and user rows that the commands' flags name: a deleted
// row stays, in state 0.
constexpr quint8 ROW_DELETED = 0;
constexpr quint8 ROW_ACTIVE = 1;

// Ids travel to the database as 16-bit numbers: a larger one names no row.
inline bool fitsCommandId(quint64 id)
{
    return id <= std::numeric_limits<quint16>::max();
}

// The first column of the first row of a command's result; null without rows.
inline QVariant firstValue(const QVariant& result)
{
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return {};
    const QVariantList columns = rows.first().toList();
    return columns.isEmpty() ? QVariant() : columns.first();
}

// What the database keeps of an API key: its SHA-256, lower-case hex.
inline QString apiKeyDigest(const QString& key)
{
    return hashString(key, QCryptographicHash::Sha256);
}

// An entity feature serves its own type only.
inline void checkEntityType(EntityType served, EntityType asked)
{
    if (asked != served)
        throw Exception(QStringLiteral("Invalid entity type requested"), 0);
}

} // namespace tesk::rest
