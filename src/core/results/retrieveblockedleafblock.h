#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

namespace tesk::core {

// "RetrieveBlockedLeaf": the blocked leaves of the finished request
// "data_id" (BlockedLeafFilesRetriever), written as {"total",
// "limit_reached", "details"} under "output"; none for a request that is not
// blocked. Sends no reply.
//
// Refuses (false) with a code under "error": INVALID_REQUEST_ERROR for a
// data id of no request or of a batch (WARNING 4841), IN_PROGRESS_ERROR
// for an unfinished request, then PERMISSION_ERROR when the caller
// ("user_id", "fetch_right") may not see it. A failed database query fails
// with nothing written (ERROR 4842). Run's thread; the scan database is the
// registry's.
class RetrieveBlockedLeafBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit RetrieveBlockedLeafBlock(workflow::WorkflowContext& context);
    ~RetrieveBlockedLeafBlock() override;
    static QString blockName() { return QStringLiteral("RetrieveBlockedLeaf"); }
    bool run() override;

private:
    bool hasFetchPermission(quint32 owner);
};

inline const QString INVALID_REQUEST_ERROR = QStringLiteral("INVALID");
inline const QString IN_PROGRESS_ERROR = QStringLiteral("IN_PROGRESS");

} // namespace tesk::core
