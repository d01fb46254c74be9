#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/config/auditlog": "cleanuprange" (hours) present ("Missing
// key: cleanuprange"), a whole number ("Invalid value: cleanuprange") and not
// negative ("Value cannot be negative: cleanuprange"). Any thread.
class AuditLogValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
