#pragma once

#include "common/foundation/globalasset.h"

#include <QtCore/QString>

// What the migration and upgrade status replies have in common.
namespace tesk::core::progressreply {

inline const QString START_TIME = QStringLiteral("start_time");
inline const QString END_TIME = QStringLiteral("end_time");
inline const QString OVERALL_STATUS = QStringLiteral("overal_status");

// A state of the migration or upgrade record as the replies name it; any
// value the record should not hold reads as not running.
inline QString statusText(qint32 status)
{
    switch (status) {
    case RUNNING:
        return QStringLiteral("RUNNING");
    case FAILED:
        return QStringLiteral("FAILED");
    case FINISHED:
        return QStringLiteral("FINISHED");
    default:
        return QStringLiteral("NOT_RUNNING");
    }
}

} // namespace tesk::core::progressreply
