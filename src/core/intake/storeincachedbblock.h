#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

class ScanDb;
struct ScanRequest;

// "StoreInCacheDb": registers the received file as a scan request of the
// scan database, with its hashes, size and times ("file_info.*"), its rule
// and workflow ("_workflow.*"), caller, metadata, callbacks and allowed
// verdicts, links it to its batch and writes "request_id". The request's
// display name is the "filename" header's displayFileName(); the name a file
// system keeps of it goes to FILE_SYSTEM_NAME_VARIABLE for the name rules.
//
// A broker message (options "channel_id" and "message_id" both non-zero)
// completes the request an earlier step stored under "data_id" and also
// writes "instance_id"; any other run builds a new request and inserts it,
// or completes the row a URL download made ("download_url").
//
// False (transition error): no "origin", an upload the client left before
// its body arrived or a download whose row was never made (both drop the
// pending request), a data id the instance already stored, and a broker
// message whose request is not stored. Any other store error is left in
// "cachedb.error" and the run goes on (true), so that the workflow can end
// the request as a scan error.
//
// Runs on the run's executor thread; the scan database guards itself.
class StoreInCacheDbBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreInCacheDbBlock(workflow::WorkflowContext& context);
    ~StoreInCacheDbBlock() override;
    static QString blockName() { return QStringLiteral("StoreInCacheDb"); }

    bool run() override;

private:
    bool _storeInCacheDbNormal(ScanDb& scanDb);
    bool _storeInCacheDbMessage(ScanDb& scanDb);
    // The allowed verdicts, and the verdict of a download that failed or of
    // an upload whose transfer failed.
    void _updateRequestResults(ScanRequest& request);
    // The fields both paths take from the run: name, hashes, size, times,
    // source, rule, caller, metadata, callbacks and the skip-hash flag.
    void fillFileFields(ScanRequest& request, bool extracted, bool isSkipHash);
    // Whether the store's error text is empty; a taken data id is logged
    // (logId), any other error left in "cachedb.error".
    bool storeSucceeded(const QString& error, int logId, const QString& dataId);
    void logHashes(int logId, const ScanRequest& request) const;
    // The option as text; empty when it is not given.
    QString optionText(const QString& name);
};

} // namespace tesk::core
