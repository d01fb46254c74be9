#pragma once

#include <QtCore/QString>

namespace tesk::rest {

// The kinds of entity the entity features serve; 0 is no entity type.
enum EntityType : int {
    USER = 1,
    ROLE = 2,
    ZONE = 3,
    RULE = 4,
    WORKFLOW = 5,
    DIRECTORY = 6,
    REPORT = 7,
    PRODUCT = 8,
};

// The type named exactly (case-sensitive) "USER" ... "PRODUCT"; 0 for any
// other text. Any thread.
EntityType stringToEntity(const QString& name);

// The lower-case name the entity features give a type in their audit
// entries: 0 "invalid" ... 7 "report"; an empty text for PRODUCT and any
// other number. Any thread.
QString entityToString(EntityType type);

} // namespace tesk::rest
