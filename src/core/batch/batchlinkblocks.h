#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks that tie a submitted file to a batch of this instance's
// registry (tesk::core::Batch). Each runs on its run's executor thread and
// sends no reply: the definition reads the variables they leave.

// "StoreBatchInCacheDb": creates a batch. Builds its scan request from the
// run ("batch_id", "source", the rule, user agent and option values left
// under "_workflow", "user.id"; absent ones as empty or 0), with the option
// "metadata" cut to 1024 characters and percent-decoded as its user data
// and the allowed verdicts "useCustomAllowedResults" and "allowedResults"
// choose, stores it in the scan database and only then registers it in the
// registry as In Progress, its workflow name and start time set on the
// cached copy. False, with WARNING 2384, when the scan database refuses the
// row: nothing is registered and the cached copy is dropped, so no file can
// be linked to a batch that has no row. Metadata holding U+0000 once
// decoded stores nothing: false, with "INVALID_METADATA" under the variable
// the option "error" names.
class StoreBatchInCacheDbBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreBatchInCacheDbBlock(workflow::WorkflowContext& context);
    ~StoreBatchInCacheDbBlock() override;
    static QString blockName() { return QStringLiteral("StoreBatchInCacheDb"); }
    bool run() override;
};

// "LinkLocalFileToBatch": links the file "data_id" to the batch "batch_id"
// (empty: no batch, nothing done). Linked: true under the variable "output"
// names. A batch the registry does not hold (closed, cancelled, or open
// before a restart): INFO 3611, the file's cached request dropped and
// "batchAlreadyClosed" true. Always true.
class LinkLocalFileToBatchBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit LinkLocalFileToBatchBlock(workflow::WorkflowContext& context);
    ~LinkLocalFileToBatchBlock() override;
    static QString blockName() { return QStringLiteral("LinkLocalFileToBatch"); }
    bool run() override;
};

// "LinkFileToSharedBatch": "LinkLocalFileToBatch" for a batch of a hub
// deployment, which the shared cache keeps (INFO 5117 for one that is
// missing or closed there). A failed call to the cache, or no shared-cache
// client, counts as linked. No "error" option. Always true.
class LinkFileToSharedBatchBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit LinkFileToSharedBatchBlock(workflow::WorkflowContext& context);
    ~LinkFileToSharedBatchBlock() override;
    static QString blockName() { return QStringLiteral("LinkFileToSharedBatch"); }
    bool run() override;
};

// "SetFileDoneInBatch": reports a linked file finished, with its verdict
// ("file_verdict", low 16 bits) and as blocked unless "file_allowed", where
// the database mode keeps the batches (countFileDoneInBatch()). A batch
// the keeper does not hold changes nothing. Always true.
class SetFileDoneInBatchBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SetFileDoneInBatchBlock(workflow::WorkflowContext& context);
    ~SetFileDoneInBatchBlock() override;
    static QString blockName() { return QStringLiteral("SetFileDoneInBatch"); }
    bool run() override;
};

} // namespace tesk::core
