#pragma once

#include "core/warehouse/corewarehouse.h"

#include <QtCore/QVariant>

// What the query service's sources share; pure, any thread.
namespace tesk::core::warehouse {

// The range term's input map: "from", "view", and "rule_name" when not empty.
QVariantMap rangeInput(const RangeTerm& term);

// A count cell as an unsigned 64-bit number; 0 when it does not convert.
inline qulonglong count(const QVariant& cell)
{
    return cell.toULongLong();
}

// The size divided by the count, rounded half away from zero, as a double; 0 for a count of 0.
double roundedAverage(double total, double count);

// Writes the failure of a query as ERROR under "core.warehouse" with "error".
void logFailure(quint64 messageId, const QString& message, const QVariant& error);

} // namespace tesk::core::warehouse

namespace tesk::core::warehouse {

// Per-hour rows [key, count] into result: key as text, count as qulonglong (0
// when it does not convert); a later row of a key replaces the earlier one.
void fillRangedNumber(const QVariantList& rows, QVariantMap& result);

} // namespace tesk::core::warehouse
