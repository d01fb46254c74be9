#pragma once

#include "common/foundation/util/verdict.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QSet>

namespace tesk::core {

// "FinalizeScanResult": settles whether a file is allowed. It reads the
// request's current verdict from the scan database (after folding Password
// Protected Document in for an encrypted document without a valid password),
// decides by the verdict and by the sanitization, encryption and data-loss
// outcomes, gathers the blocked reasons, logs the file's processing record,
// stores the decision on the cached request and leaves "_verdict",
// "_blocked_reason" and the decision (under the variable "output" names) in
// the context; for distributed extraction also the twelve values the
// archive's side needs ("values_to_finalize_distribute_extracted").
//
// Runs on the workflow's thread. Fails (error transition) when an option
// cannot be read and, after WARNING 2651, by a WorkflowException when the
// scan database knows no request of the data id.
class FinalizeScanResultBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FinalizeScanResultBlock(workflow::WorkflowContext& context);
    ~FinalizeScanResultBlock() override;
    static QString blockName() { return QStringLiteral("FinalizeScanResult"); }
    bool run() override;

    // The processing record of the finished file: INFO 82 "Processing
    // finished" and, for a blocked file with a name, INFO 3695 "File has been
    // blocked". Reads the context only; the client-supplied file name and
    // path are logged with their control characters escaped.
    void logResult(bool blocked, const Verdict& verdict, const QSet<Verdict>& blockedReasons);

private:
    quint64 m_requestId = 0;
    bool m_useCustomAllowedResults = false;
    QString m_allowedResults;
};

} // namespace tesk::core
