#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Writes one page of the audit log under "output" as {"logs": [entry...],
// "total_count": n}, the count covering every entry the same filters match.
// "system" is always a filter; "first_index" (0), "page_size" (20), "level",
// "search_term", "source", "from_time", "to_time" and "view" filter only
// when given. With "need_message" an entry's message comes back as the map
// or list its JSON text holds, else as that text; without it, as "".
// The numbers may be texts, as query parameters are; one that is not a
// whole number of its range (offset not negative, page size from 0 to
// MAX_PAGE_SIZE) is RestException 400. Succeeds also when the audit log fails (it logs that
// itself); fails otherwise only when the run has no audit log.
class StoreAuditLogBlock : public BaseWorkflowBlock
{
public:
    explicit StoreAuditLogBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("StoreAuditLog"); }
    bool run() override;
};

} // namespace tesk::workflow
