#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::update {
class UpdateDownloader;
}

// The blocks that front the acquisition of engine and definition updates
// for REST workflows: the downloader's status, a manual online update and
// the upload of a package file by file. They run on their workflow's thread
// and send no reply; the definition answers by the transition taken. A
// missing downloader or update pool fails the block (WARNING 4756).
namespace tesk::workflow {

// "GetUpdateInformation": the downloader's status map ("next_update",
// "update_running", "last_update", "last_update_was_successful", and
// "export_running" for a downloader that also exports) under the variable
// the literal "output" names.
class GetUpdateInformationBlock : public BaseWorkflowBlock
{
public:
    explicit GetUpdateInformationBlock(WorkflowContext& context);
    ~GetUpdateInformationBlock() override;
    static QString blockName() { return QStringLiteral("GetUpdateInformation"); }
    bool run() override;
    // The status map of the downloader run() found; empty before.
    virtual QVariantMap createMap();

private:
    update::UpdateDownloader* m_downloader = nullptr;
};

// "TriggerUpdate": asks the downloader for a manual online update (one that
// runs inside the disabled update windows too) and succeeds at once, also
// while an update runs; the downloader's thread does the work.
class TriggerUpdateBlock : public BaseWorkflowBlock
{
public:
    explicit TriggerUpdateBlock(WorkflowContext& context);
    ~TriggerUpdateBlock() override;
    static QString blockName() { return QStringLiteral("TriggerUpdate"); }
    bool run() override;
};

// "UploadPackage": stores the request body in the file registry under the
// name the reference "filename" holds. A name ending in ".yml" (letter case
// counts) is a package descriptor: the update pool takes the package in
// with the archive stored before it under the descriptor's archive name,
// the block waits (at most 300 s) for the outcome and the files the pool
// used leave the registry; the pool's answer is the result. Any other file
// is a package part and only stored. A name the registry refuses (one it
// holds, one that is no plain file name) throws tesk::RestException 409
// "This update file might already in filestore" after WARNING 678, without
// reading the body. A failed or aborted write (WARNING 1605) or closing
// (WARNING 1606) fails the block and leaves the partial file to the
// registry's sweep; without a registry ERROR 1604.
class UploadPackageBlock : public BaseWorkflowBlock
{
public:
    explicit UploadPackageBlock(WorkflowContext& context);
    ~UploadPackageBlock() override;
    static QString blockName() { return QStringLiteral("UploadPackage"); }
    bool run() override;
};

} // namespace tesk::workflow
