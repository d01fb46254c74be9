#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// The validators of the settings groups that hold one required whole
// number. Each refuses an object without its key ("Missing key: <key>") or
// whose value fails the integer test of settingvalue.h ("Invalid value:
// <key>"); other keys pass untested. They keep nothing, never throw and may
// run on any thread at once.

// "/admin/config/scan": "max_queue_per_agent" from 4 to 40000; any other
// number is "Invalid value: max_queue_per_agent".
class ScanValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// "/admin/config/scanhistory": "cleanuprange" (hours) of 0 or more, else
// "Value cannot be negative: cleanuprange".
class ScanHistoryValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// "/admin/config/quarantine": "cleanuprange" (hours) as the scan history.
class QuarantineCleanupValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// "/admin/config/sanitize": "maxage" (minutes) of 0 or more.
class SanitizeValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// "/admin/config/dlp": "maxage" (minutes) of 0 or more.
class DLPValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// "/admin/config/email": "port" of 0 or more, with no upper bound.
class EmailServerValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// "/admin/config/statsetting": "cleanuprange" (hours) of 0 or more; unlike
// the others it refuses a bool, which the integer test reads as 1 or 0
// ("Invalid value: cleanuprange").
class WarehouseValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
