#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

struct ScanRequest;

// "BatchWebHook": counts one finished file of the batch "batch_id" (its
// verdict "file_verdict", low 16 bits, and blocked unless "file_allowed")
// where the database mode keeps batches. While other files are pending it
// writes "HAVE_FILE_IN_PROCESS" into the variable "error_code" names and
// returns true. For the last file (or a batch the keeper does not hold) it
// finalizes the batch when its close callback was registered and then calls
// response() in any case; true only when it finalized. In database mode 2
// without the shared-cache client nothing is counted or sent: false.
// Option exceptions pass, before anything is counted.
//
// Runs on the run's executor thread; several files of one batch finish on
// several threads at once, and the count and the registry's removal make
// exactly one of them the last.
class BatchWebHookBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit BatchWebHookBlock(workflow::WorkflowContext& context);
    ~BatchWebHookBlock() override;
    static QString blockName() { return QStringLiteral("BatchWebHook"); }

    bool run() override;

    // POSTs the batch report (its first 50 files) to the callback URL stored
    // on the batch, signed when the batch's rule asks for it, through the
    // webhook delivery service; the delivery's retry count and final status
    // are stored on the batch. Sends nothing, logging why, for a batch that
    // is not in the scan database (INFO 3717), a record that is no batch
    // (INFO 4307), no callback URL (DEBUG 3998) or an empty report (INFO
    // 3705); nor when the context's services lack the scan database or the
    // delivery service, or the service does not run. Uses only the context's
    // services; runs on the caller's thread and does not wait for the
    // delivery.
    static void response(workflow::WorkflowContext& context, const QString& batchId);

    // The sending part of response() for the batch request given (which the
    // caller keeps), starting from retryCount: the replay of an unfinished
    // callback sends the same report a first delivery does.
    static void sendReport(const workflow::WorkflowContext& context, const ScanRequest& batch, int retryCount);
};

} // namespace tesk::core
