#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The base of the blocks that register a file already on the server's disk
// ("file", percent-encoded) with the engine kernel in place, have the kernel
// hash it and write the kernel's file id under "file_id" and the
// "file_info.*" entries of an upload. "_transfer_not_completed" is set at the
// start and removed only on success, so a failure leaves the request to be
// dropped by its registration. "skip_hash" tells the kernel not to hash: no
// hashing time or digests are written then. The hashing time-out grows with
// "file_info.file_size" (hashTimeout()).
//
// The file is never read, moved or deleted here; a resource the kernel could
// not hash is released again. Failures are logged and
// follow the error transition; a missing kernel (or scan database, where
// one is used) fails after the registry's WARNING. Runs on the run's
// executor thread, which the kernel calls block.
class LocalFileRegistrationBlock : public workflow::BaseWorkflowBlock
{
public:
    ~LocalFileRegistrationBlock() override;
    bool run() override;

protected:
    // What tells the two registrations apart: the class name the log lines
    // carry and their ids.
    struct Kind
    {
        bool local;
        QString blockName;
        int addFailedId;
        int addDownloadFailedId;
        int hashFailedId;
        int processedId;
        QString processedText;
    };

    LocalFileRegistrationBlock(workflow::WorkflowContext& context, Kind kind);

    bool skipHash = false;

private:
    const Kind m_kind;
};

// "ProcessLocalFile": a server-local file that "HandleLocalFile" admitted,
// or with the literal "is_downloaded_file" a file the core's downloader
// fetched (registered as a download, which the kernel deletes with its last
// id). A local file also gets "file_info.upload_timestamp", its size from
// disk (0 when unreadable) as "file_info.file_size" and on the pending
// request of "data_id"; a download gets neither size nor scan-database call.
class ProcessLocalFileBlock : public LocalFileRegistrationBlock
{
public:
    explicit ProcessLocalFileBlock(workflow::WorkflowContext& context);
    ~ProcessLocalFileBlock() override;
    static QString blockName() { return QStringLiteral("ProcessLocalFile"); }
};

// "ProcessFileFromNAS": the local copy of a network-storage file, always
// registered as a download; its size comes from the step that fetched the
// request, and no upload time is written.
class ProcessFileFromNASBlock : public LocalFileRegistrationBlock
{
public:
    explicit ProcessFileFromNASBlock(workflow::WorkflowContext& context);
    ~ProcessFileFromNASBlock() override;
    static QString blockName() { return QStringLiteral("ProcessFileFromNAS"); }
};

} // namespace tesk::core
