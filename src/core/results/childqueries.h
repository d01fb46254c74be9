#pragma once

#include "core/results/resultquery.h"
#include "core/scandb/scanrequest.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

namespace tesk::core {

// What the blocks that list a request's children ("FilterFile") and its
// blocked leaves ("RetrieveBlockedLeaf") share: their common options, the
// caller's right to see the request, and the pieces of a listed file. No
// state; run's thread.

inline const QString DATA_ID_OPTION = QStringLiteral("data_id");

// The refusal code of a caller who may not see the request.
inline const QString PERMISSION_ERROR = QStringLiteral("PERMISSION");

// Declares DATA_ID_OPTION (a required reference to a text), the names of
// the output and the error variables (literals), RESULT_USER_ID_OPTION (an
// optional reference to a number) and RESULT_FETCH_RIGHT_OPTION (an optional
// reference to a list), in that order.
void declareChildQueryOptions(workflow::BaseWorkflowBlock& block);

// Whether the caller may see a request of the owner: callerMayFetch() of
// the block's RESULT_USER_ID_OPTION (absent: no caller) and
// RESULT_FETCH_RIGHT_OPTION (absent: no operation). Throws as
// getBlockOptionValue() does.
bool fetchAllowedByOptions(workflow::BaseWorkflowBlock& block, quint32 owner);

// What every listing says of a file: "data_id", "display_name",
// "blocked_reasons" (verdict names by priority) and "file_type".
QVariantMap listedFileMap(const BriefScanRequestInfo& file);
// {"actions_ran", "actions_failed"} of a listed file.
QVariantMap postProcessingOf(const BriefScanRequestInfo& file);
// The one-element "verdicts" list of a listed file.
QStringList verdictsOf(const BriefScanRequestInfo& file);

} // namespace tesk::core
