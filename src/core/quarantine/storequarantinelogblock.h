#pragma once

#include "core/storage/quarantinedfile.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// "StoreQuarantineLog": one page of this instance's quarantine, newest
// first, and the number of all items that match, as {"items": [...],
// "total_count": n} under the variable "output" names (a literal).
//
// "first_index" and "page_size" (numbers, or texts as the query gives them)
// are read as the other listings read them: absent 0 and 50, a page size of
// 0 50, anything that is no whole number (or a negative index, or a page
// size below 0 or above 1000) RestException 400 "Invalid value type for option
// '<name>'". "search_term" and "view" go to the store as they are, which
// matches the text literally and knows no view but the empty one. A failed
// page or count query leaves an empty list or 0; the block still succeeds.
// Fails only without the quarantine service. Run's thread.
class StoreQuarantineLogBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreQuarantineLogBlock(workflow::WorkflowContext& context);
    ~StoreQuarantineLogBlock() override;
    static QString blockName() { return QStringLiteral("StoreQuarantineLog"); }
    bool run() override;
};

// The item of one record: its eleven listing keys, and nothing of its path,
// scan details, user, rule or storage kind. Pure.
QVariantMap quarantineItem(const QuarantinedFile& record);

} // namespace tesk::core
