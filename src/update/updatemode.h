#pragma once

#include <QtCore/QString>

namespace tesk::update {

// The values of the update settings' "updatemode": packages fetched from the
// update server, or brought in by hand.
inline const QString UPDATE_MODE_ONLINE = QStringLiteral("online");
inline const QString UPDATE_MODE_OFFLINE = QStringLiteral("offline");

} // namespace tesk::update
