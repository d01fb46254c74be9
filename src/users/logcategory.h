#pragma once

#include "rest/logcategory.h"

namespace tesk::rest {

// The entity features of users and roles log their database work with the
// configuration store's database category.
inline QString entityDbLogCategory() { return storeLogCategory(); }

// The single-sign-on runtime: connectors and their manager.
inline QString ssoLogCategory() { return QStringLiteral("common.rest.sso"); }

// The shared session handler of hub instances.
inline QString sharedSessionLogCategory() { return QStringLiteral("common.rest.shared_session"); }

// How many characters of a name a client typed reach a log line, cut and
// escaped by tesk::clientTextForLog.
inline constexpr qsizetype LOGGED_NAME_LENGTH = 64;

} // namespace tesk::rest
