/*
 * Helpers that read a run's variables and the clock for the finishing blocks; they keep no state
 * and change nothing in the context.
 */
#include "core/finalize/finalizesupport.h"

#include "common/foundation/util/jsonutils.h"
#include "core/intake/filenames.h"
#include "core/intake/scanadmission.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>

namespace tesk::core {

QString decodedFileName(const workflow::WorkflowVariables& variables)
{
    // The text argument selects the overload for a plain header value, so this is not a recursive
    // call.
    return decodedFileName(variables.value(FILE_NAME_HEADER_VARIABLE).toString());
}

quint64 elapsedSince(quint64 startMs)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A start ahead of the clock must be caught before the subtraction, whose negative result
    // would become a huge unsigned number.
    if (startMs == 0 || qint64(startMs) > now)
        return 0;
    return quint64(now - qint64(startMs));
}

QVariantList distributedExtractedValues(const workflow::WorkflowVariables& variables, int verdict, int priority, bool allowed)
{
    // The receiver knows the values by position, so entries must not be reordered. Flags travel as
    // 0 or 1, and missing variables become 0 or empty text.
    return {
        int(variables.value(THREAT_FOUND_VARIABLE).toBool()),
        variables.value(THREAT_ITEMS_VARIABLE).toInt(),
        int(variables.value(FINALIZE_SANITIZE_FAILED).toBool()),
        int(variables.value(FINALIZE_PREVENT_DATA_LEAK_FAILED).toBool()),
        verdict,
        priority,
        int(allowed),
        listToJson(variables.value(FINALIZE_BLOCKED_REASON).toList()),
        variables.value(WORST_DATA_ID_VARIABLE).toString(),
        variables.value(WORST_REQUEST_ID_VARIABLE).toULongLong(),
        variables.value(WORST_COUNT_VARIABLE).toUInt(),
        variables.value(SUSPICIOUS_OR_INFECTED_COUNT_VARIABLE).toUInt(),
    };
}

} // namespace tesk::core
