#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// The keys of the two settings groups that their readers share.
inline const QString REPORTING_KEY = QStringLiteral("reporting");
inline const QString REPORT_TIME_KEY = QStringLiteral("time");
// The form of "time": the hour without a leading zero, the minutes with it.
inline const QString REPORT_TIME_FORMAT = QStringLiteral("H:mm");

// The validators of the two settings groups about reporting on the
// installation. "Converts to" means the value's type has a conversion (a
// bool, a number or a text converts to a bool; a list or an object does
// not); further keys pass untested. They keep nothing, never throw and may
// run on any thread at once.

// Checks "/admin/config/diagnostics": "reporting" present and convertible to
// a bool, else "INVALID_PARAMETERS".
class DiagnosticsDataValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// Checks "/admin/config/statistic", in this order: "reporting" convertible
// to a bool ("Missing key: reporting" also for one that is not); "time"
// convertible to text ("Missing key: time") that reads as an "H:mm" time of
// day ("Invalid value: time"); "report_info_enable" present ("Missing key:
// report_info_enable") and convertible to an object ("Invalid value:
// report_info_enable") that holds "files_scanned_info", "cdr_info",
// "dlp_info", "vul_info" and "node_info", each convertible to a bool (else
// "Invalid value: <switch>", the first in that order).
class StatisticDataValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
