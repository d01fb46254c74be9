#pragma once

// Log lines of the single-sign-on runtime; internal to the connectors and
// their manager.

#include "common/foundation/log/logger.h"
#include "users/logcategory.h"

namespace tesk::rest {

inline void logSso(int id, const QString& message)
{
    TESK_LOG(Log::INFO, id, ssoLogCategory(), message);
}

} // namespace tesk::rest
