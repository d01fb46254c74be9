#pragma once

#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/basevalidaterequestblock.h"

namespace tesk::core {

class ScanDb;
struct ScanRequest;

// Whether the batch record belongs to the scan database's instance.
bool isBatchOfThisInstance(const ScanRequest& batch, const ScanDb& scanDb);

// The client's side of an open batch in the REST definitions: its id
// handed back, the check of an upload's batch, closing and cancelling. Each
// runs on its run's executor thread and sends no reply; error codes
// (batchvariables.h) go under the variable "error" names. The batch record
// comes from the scan database; whether it is still open is the registry's
// (tesk::core::Batch) to say.

// "StoreBatchId": {"batch_id": the run's "batch_id" as text, empty without
// one} under the variable "output" names. Always true.
class StoreBatchIdBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreBatchIdBlock(workflow::WorkflowContext& context);
    ~StoreBatchIdBlock() override;
    static QString blockName() { return QStringLiteral("StoreBatchId"); }
    bool run() override;
};

// "CheckBatch": whether "batch_id" names an open batch of this instance
// that the caller may add a file to: its owner (known as CloseBatch knows
// it), anyone for a batch without owner. False with "NOT_FOUND" (DEBUG
// 2383) for no record, a record that is no batch or one finalized; false
// with "APIKEY_MISSING" or "APIKEY_INVALID" for an owned batch and no
// credential or another caller; false with "INSTANCE_MISMATCHED" (DEBUG
// 4374) for another instance's batch, outside database mode 2. The code
// goes under "error", under the empty name without that option.
class CheckBatchBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit CheckBatchBlock(workflow::WorkflowContext& context);
    ~CheckBatchBlock() override;
    static QString blockName() { return QStringLiteral("CheckBatch"); }
    bool run() override;
};

// "CloseBatch" and "CancelBatch": end the batch "batch_id" for its owner
// (anyone for a batch without owner), the caller known by the session
// cookie (with its CSRF token), "session_id" or the "apikey" header. True
// with "404", "APIKEY_MISSING", "APIKEY_INVALID", "INSTANCE_MISMATCHED" or
// "CLOSED" (and, closing, "IN_PROGRESS" while files are pending); true
// once ended; false, the error variable untouched, when the scan database
// could not write the ended batch (it is out of the registry all the same).
// A cancelled batch without callback URL is queued for eviction from the
// scan database's cache.
class CloseBatchBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit CloseBatchBlock(workflow::WorkflowContext& context);
    ~CloseBatchBlock() override;
    static QString blockName() { return QStringLiteral("CloseBatch"); }
    bool run() override;
};

class CancelBatchBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit CancelBatchBlock(workflow::WorkflowContext& context);
    ~CancelBatchBlock() override;
    static QString blockName() { return QStringLiteral("CancelBatch"); }
    bool run() override;
};

// "CloseBatchCallback": asks for the batch "batch_id" to be closed and its
// report POSTed to "callbackurl" (none when not given) once no file of it is
// pending. The owner of an owned batch is known by "session_id" alone (an
// API key or session id; no cookie is read). The variable "error" names
// gets "404", "APIKEY_MISSING", "APIKEY_INVALID", "INSTANCE_MISMATCHED" (in
// every database mode) or "CLOSED"; otherwise the variable "output" names
// gets {batch id: "Callback url set"}, or "Callback url has already set"
// when a callback was asked for before (the first URL stays). With nothing
// pending the batch is finalized, its callback queued and its cached
// request queued for eviction in the same run; else the last file's
// "BatchWebHook" does it. True on every path but a missing scan database.
class CloseBatchCallbackBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CloseBatchCallbackBlock(workflow::WorkflowContext& context);
    ~CloseBatchCallbackBlock() override;
    static QString blockName() { return QStringLiteral("CloseBatchCallback"); }
    bool run() override;
};

} // namespace tesk::core
