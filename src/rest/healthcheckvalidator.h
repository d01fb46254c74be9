#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/config/healthcheck", whose keys are all optional (the
// default object is empty): "number_active_av_engines" a whole number
// ("Invalid value: <key>") from 0 to 100 ("The value must be between 0 and
// 100"), "required_engines" a list of texts, "enable_feature" of a type
// that converts to a bool, "scan_queue" as the engine count; checked in
// that order, the first failure reported. Keeps nothing, never throws; any
// thread.
class HealthCheckValidator : public ConfigDb::Validator
{
public:
    // The store is not used by the checks and not kept; the core builds the
    // validator with it.
    explicit HealthCheckValidator(ConfigDb* store);

    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
