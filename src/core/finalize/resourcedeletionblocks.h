#pragma once

#include "workflow/baseworkflowblock.h"

#include <chrono>

namespace tesk::core {

namespace communication {
class CoreCommunicationManager;
}

// "DeleteResource": asks the agent ("agent") that holds a copy of the scanned
// file ("file_id") to delete it, through a delete-resource task whose first
// answer decides, and first removes the file the core downloaded for the
// scan ("downloadedFilePath") when "download_url" has a value. With
// "is_local_file" true no agent is asked. Succeeds when the agent confirmed
// the deletion or none was asked; a downloaded file that stays is only
// logged.
//
// Runs on the workflow's thread and blocks it while it waits for the agent:
// at most 60 s and one last wait of up to 1 s, less when the agent's
// connection drops or the thread is asked to stop.
class DeleteResourceBlock : public workflow::BaseWorkflowBlock
{
public:
    // The first part of every delete-resource task id.
    static const QString TASK_ID;

    explicit DeleteResourceBlock(workflow::WorkflowContext& context);
    ~DeleteResourceBlock() override;
    static QString blockName() { return QStringLiteral("DeleteResource"); }
    bool run() override;

    // Sends the delete-resource task for the file to the agent (manager not
    // owned) under the id "DeleteResourceTask_<file>_<data>_<agent>" and
    // waits for the first answer: true when it names a deleted resource.
    // False at once for an agent the pool does not hold.
    static bool deleteResource(communication::CoreCommunicationManager* manager, const QString& dataId,
                               const QString& fileId, const QString& agentId);
    // Removes the file, in one attempt; true when it is gone or never was.
    static bool deleteDownloadedResource(const QString& filePath);

private:
    friend class DeleteResourceBlockTestAccess;

    // deleteResource() with the longest wait for the answer.
    static bool deleteResource(communication::CoreCommunicationManager* manager, const QString& dataId,
                               const QString& fileId, const QString& agentId, std::chrono::milliseconds limit);
};

// "DestroyResource": releases what the core's engine kernel keeps of a scan:
// the upload resource "resource_id" when given, otherwise the stored file
// "file_id" when it is not empty; nothing to destroy succeeds without asking
// the kernel. Fails when the kernel refuses (a failed resource destruction is
// logged as DEBUG 4820). "download_url" is declared for the definitions that
// pass it and not read: a downloaded file is not this block's to remove.
// On the workflow's thread; the kernel command is synchronous.
class DestroyResourceBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit DestroyResourceBlock(workflow::WorkflowContext& context);
    ~DestroyResourceBlock() override;
    static QString blockName() { return QStringLiteral("DestroyResource"); }
    bool run() override;
};

} // namespace tesk::core
