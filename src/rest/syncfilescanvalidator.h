#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/config/file/sync": exactly one key ("Invalid number of
// keys"), which is "timeout" ("Missing required key"), a whole number of
// minutes from 1 to 30 ("Invalid value: timeout"). Keeps nothing, never
// throws; any thread.
class SyncFileScanValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
