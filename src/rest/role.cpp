/*
 * Builds a role as a typed entity and writes out its REST form.
 */
#include "rest/role.h"

#include "rest/entitykeys.h"

#include <QtCore/QJsonObject>

namespace tesk::rest {

Role::Role()
    : BaseEntity(ROLE)
{
}

QVariantMap Role::toJson() const
{
    // Goes through QJsonObject and back, so the map holds plain JSON kinds; the unsigned counts
    // are cast because QJsonValue takes signed 64-bit integers.
    return QJsonObject{
        {entitykey::ID, qint64(id())},
        {entitykey::NAME, name},
        {entitykey::DISPLAY_NAME, displayName},
        {entitykey::RIGHTS, QJsonObject::fromVariantMap(rightsToQVariant(rights))},
        {QStringLiteral("user_count"), qint64(userCount)},
        {QStringLiteral("directory_count"), qint64(directoryCount)},
        {QStringLiteral("editable"), editable},
    }
        .toVariantMap();
}

} // namespace tesk::rest
