#pragma once

#include "rest/baseentity.h"
#include "rest/right.h"

namespace tesk::rest {

// A named set of rights that users and user directories are given. Built by
// the role store from its rows; it reads nothing but "id" itself. A plain
// value; any thread may use its own copy.
class Role : public BaseEntity
{
public:
    Role();

    // "id", "name", "display_name", "rights", "user_count",
    // "directory_count" and "editable".
    QVariantMap toJson() const override;

    QString name;
    QString displayName;
    bool editable = true;
    // Set only when the role store counts them.
    quint64 userCount = 0;
    quint64 directoryCount = 0;
    Rights rights;
};

} // namespace tesk::rest
