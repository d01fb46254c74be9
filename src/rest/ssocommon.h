#pragma once

#include "rest/entityvalidator.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::rest {

// Accepts an absolute URL whose scheme contains "http" and that has a host
// and a path ("https://h/" passes, "https://h" does not); otherwise writes
// "INVALID FORMAT". Any thread.
extern const EntityValidator::Rule SSOURL;

namespace sso {

// The flags of a service-provider ("sp") object each say whether the
// optional setting named after the prefix is in use.
inline const QString supportKeyPrefix = QStringLiteral("support_");
inline const QStringList supportKeySet{QStringLiteral("support_logout_url"), QStringLiteral("support_private_key"),
    QStringLiteral("support_entity_id")};

// Removes from the object each optional setting whose flag is present and
// converts to false (the text "false" does); flags and other keys stay.
void removeUnusedSpKey(QVariantMap& sp);

} // namespace sso

} // namespace tesk::rest
