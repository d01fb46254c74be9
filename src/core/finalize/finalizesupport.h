#pragma once

// What the blocks that finish a file's processing share.

#include "workflow/workflowvariables.h"

#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace tesk::core {

// Variables of a scan run that the finishing blocks read.
inline const QString FILE_NAME_HEADER_VARIABLE = QStringLiteral("rest.header.filename");
inline const QString FINALIZE_SANITIZE_FAILED = QStringLiteral("sanitize_failed");
inline const QString FINALIZE_PREVENT_DATA_LEAK_FAILED = QStringLiteral("prevent_data_leak_failed");
inline const QString FINALIZE_BLOCKED_REASON = QStringLiteral("_blocked_reason");
// The twelve values an extracted file of a distributed extraction hands to
// its archive's hash, as the final verdict block leaves them.
inline const QString DISTRIBUTED_EXTRACTED_VALUES = QStringLiteral("values_to_finalize_distribute_extracted");

// The file name of the request header, percent-decoded and read as UTF-8;
// empty when absent.
QString decodedFileName(const workflow::WorkflowVariables& variables);

// Milliseconds from the start (milliseconds since the epoch) to now; 0 for
// a start of 0 and for a start ahead of the clock.
quint64 elapsedSince(quint64 startMs);

// Those twelve values in their fixed order: the file's threat and failure
// flags and counts and its worst child from the run's variables, around the
// given verdict, its priority and the allowed flag.
QVariantList distributedExtractedValues(const workflow::WorkflowVariables& variables, int verdict, int priority, bool allowed);

} // namespace tesk::core
