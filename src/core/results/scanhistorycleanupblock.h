#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

namespace tesk::core {

// The reply to a clean-up age that is missing, not a whole number or
// negative.
inline const QString INVALID_CLEANUP_RANGE = QStringLiteral("Invalid clean-up range");

// Asks the scan database to remove this instance's scan history older than
// "input" hours (a whole number, or a text holding one) on its next
// clean-up pass, 0 meaning all of it, and returns at once. A missing value,
// one that is no whole number and a negative one arm nothing: a WARNING,
// then tesk::RestException 400 INVALID_CLEANUP_RANGE, so that no bad value
// can reach the call that wipes the whole history. Fails also without the
// scan database. Run's thread.
class ScanHistoryCleanupBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ScanHistoryCleanupBlock(workflow::WorkflowContext& context);
    ~ScanHistoryCleanupBlock() override;
    static QString blockName() { return QStringLiteral("ScanHistoryCleanup"); }
    bool run() override;
};

} // namespace tesk::core
