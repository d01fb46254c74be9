#pragma once

#include "rest/logcategory.h"

namespace tesk::rest {

// The entity features of users and roles log their database work with the
// configuration store's database category.
inline QString entityDbLogCategory() { return storeLogCategory(); }

// The single-sign-on runtime: connectors and their manager.
inline QString ssoLogCategory() { return QStringLiteral("common.rest.sso"); }

} // namespace tesk::rest
