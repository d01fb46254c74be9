#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks with which a core instance of a hub deployment takes over a
// request the hub prepared, and the one that prepares such a request in the
// core itself. Every option naming a value is a context reference; a missing
// or ill-typed one fails the block before any call. Each runs on the run's
// executor thread; the scan database and the shared-cache client it takes
// from the run's registry guard themselves, and every call blocks the
// thread.

// "GetRequestHeadersFromRedis": restores what the hub cached under "data_id".
// Every cached header goes to "rest.header.<name>", the headers without
// "batch", "filename", "callbackurl" and "sanitizedurl" to "headers", and the
// cached values ("source", "file_id") into the run, replacing what was there.
// A missing entry writes the literal "not_found_error" (ERROR 5079), an
// unreadable cache or a missing client "cache_failed_error" (ERROR 5080)
// under the name in "output", which success leaves alone. Always `default`.
class GetRequestHeadersFromRedisBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetRequestHeadersFromRedisBlock(workflow::WorkflowContext& context);
    ~GetRequestHeadersFromRedisBlock() override;
    static QString blockName() { return QStringLiteral("GetRequestHeadersFromRedis"); }
    bool run() override;
};

// "GetAndUpdateRequestFromHub": loads the request of "data_id" (in database
// mode "instance" through the caching worker, which reads the shared cache),
// stamps it with the run's rule, caller, start time and the skip-hash choice
// ("is_skip_hash": true only for a boolean true), and stores it as this
// instance's. Before the store it writes the request's times and size
// ("file_info.*"), with "rest.header.batch" the batch's request and instance
// ids from the shared cache, and for a file extracted in distributed
// extraction where it sits in its archive.
//
// A request that has finished already (an earlier delivery scanned it and
// its run stopped before it settled the message) is neither stamped nor
// stored again: the block writes "message.finished" true and "allowed" (the
// finished request not blocked) for the settling steps, logs INFO 9141 and
// takes `default`.
//
// False (transition error) without a request (WARNING 4905, the run
// untouched) and when the store fails (WARNING 4906, the keys written). No
// error code is set.
class GetAndUpdateRequestFromHubBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetAndUpdateRequestFromHubBlock(workflow::WorkflowContext& context);
    ~GetAndUpdateRequestFromHubBlock() override;
    static QString blockName() { return QStringLiteral("GetAndUpdateRequestFromHub"); }
    bool run() override;
};

// "FakeHubPreprocess": inserts, and caches, the new scan request of
// "data_id" as a hub would prepare it: origin "rest", or "batched" with a
// "batch_id" (no batch link is made), one current time as receive and upload
// time, the run's hashing time (-1 without one), rule, user agent and user,
// "metadata" ("{}" when empty), "skip_hash" and the callbacks. "file_id" is
// copied to the run's "file_id" whatever the insert did. False when the
// database refuses the insert (WARNING 4967 with its text).
class FakeHubPreprocessBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FakeHubPreprocessBlock(workflow::WorkflowContext& context);
    ~FakeHubPreprocessBlock() override;
    static QString blockName() { return QStringLiteral("FakeHubPreprocess"); }
    bool run() override;
};

} // namespace tesk::core
