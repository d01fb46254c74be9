#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/config/cloud": exactly three keys, else "invalid"; then
// "cloud_quarantine_files" of a type that converts to a bool and
// "cloud_quarantine_send_freq" and "cloud_query_freq" of types that convert
// to an unsigned number (the content is not looked at, so any text passes).
// The first that is absent or fails is refused with its bare name. Keeps
// nothing, never throws; any thread.
class CloudValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
