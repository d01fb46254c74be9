/*
 * Releases what a scan held, in one of two ways: by a task sent to a remote agent or by a direct
 * call to the engine kernel. The first block also removes the downloaded copy from the local disk,
 * and does so before it decides whether an agent is needed at all. It then waits for the agent's
 * answer, bounded by a time limit, and must give the result container back on each way out. The
 * second block picks one target, a resource or a file, and returns the kernel's result as its own.
 */
#include "core/finalize/resourcedeletionblocks.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/textutils.h"
#include "core/agents/agentresultcontainer.h"
#include "core/agents/corecommunicationmanager.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"

#include "CoreMsg.pb.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

namespace tesk::core {

namespace {

const QString AGENT_OPTION = QStringLiteral("agent");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString IS_LOCAL_FILE_OPTION = QStringLiteral("is_local_file");
const QString RESOURCE_ID_OPTION = QStringLiteral("resource_id");
const QString DESTROY_RESOURCE_BLOCK = QStringLiteral("DestroyResourceBlock");
const QString DOWNLOADED_FILE_PATH_VARIABLE = QStringLiteral("downloadedFilePath");

// How long an agent has to answer the task.
constexpr std::chrono::milliseconds ANSWER_LIMIT{60000};

} // namespace

// Serves as the prefix of the task ids built in deleteResource().
const QString DeleteResourceBlock::TASK_ID = QStringLiteral("DeleteResourceTask");

DeleteResourceBlock::DeleteResourceBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(AGENT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // A link may carry a password: the option reader logs its value masked.
    addBlockOption(DOWNLOAD_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(IS_LOCAL_FILE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
}

DeleteResourceBlock::~DeleteResourceBlock() = default;

bool DeleteResourceBlock::run()
{
    const QString fileId = getBlockOptionValue(FILE_ID_OPTION).toString();
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();

    // The presence of the link marks the file as downloaded; the link itself is not used. A failed
    // removal is logged but does not change the block's result, so the agent's resource is still
    // released.
    if (getBlockOptionValue(DOWNLOAD_URL_OPTION).isValid()) {
        const QString path = m_context.m_variables.value(DOWNLOADED_FILE_PATH_VARIABLE).toString();
        const bool removed = deleteDownloadedResource(path);
        TESK_LOG(Log::DEBUG, 4146, workflowLogCategory(), QStringLiteral("Delete downloaded resource"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("path"), escapeControlCharacters(path)),
                 Log::createLogParameter(QStringLiteral("result"),
                                         removed ? QStringLiteral("success") : QStringLiteral("failed")));
    }

    // This test follows the removal above on purpose of order: a local file that came from a link
    // still loses its downloaded copy. No agent holds such a file, so the run succeeds without
    // looking at the agent option.
    if (getBlockOptionValue(IS_LOCAL_FILE_OPTION).toBool()) {
        TESK_LOG(Log::DEBUG, 4271, workflowLogCategory(), QStringLiteral("This is local file, no need to delete resource"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId));
        return true;
    }

    const QString agentId = getBlockOptionValue(AGENT_OPTION).toString();
    TESK_LOG(Log::DEBUG, 279, workflowLogCategory(), QStringLiteral("Requesting to delete resource"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("agentId"), agentId),
             Log::createLogParameter(QStringLiteral("dataId"), dataId),
             Log::createLogParameter(QStringLiteral("file_id"), fileId));
    auto* manager = requiredService<communication::CoreCommunicationManager>(QStringLiteral("DeleteResourceBlock"));
    if (!manager)
        return false;
    return deleteResource(manager, dataId, fileId, agentId);
}

bool DeleteResourceBlock::deleteResource(communication::CoreCommunicationManager* manager, const QString& dataId,
                                         const QString& fileId, const QString& agentId)
{
    // Applies the default limit of 60 seconds; the overload below takes the limit from its caller.
    return deleteResource(manager, dataId, fileId, agentId, ANSWER_LIMIT);
}

bool DeleteResourceBlock::deleteResource(communication::CoreCommunicationManager* manager, const QString& dataId,
                                         const QString& fileId, const QString& agentId,
                                         std::chrono::milliseconds limit)
{
    // The id joins the prefix with the file, data and agent ids: file "f1", data "d1" and agent
    // "a1" give "DeleteResourceTask_f1_d1_a1". The four texts are filled in by one arg() call, so
    // a percent sign followed by a digit inside an id is not taken for a placeholder.
    const std::string taskId = QStringLiteral("%1_%2_%3_%4").arg(TASK_ID, fileId, dataId, agentId).toStdString();
    auto task = std::make_unique<protocol::CoreMsg_Task>();
    task->set_task_id(taskId);
    task->mutable_delete_resource()->set_id(fileId.toStdString());
    communication::CoreCommunicationManager::Tasks tasks;
    tasks.push_back(std::move(task));
    // The issues of the answer go to no request: an empty data id.
    std::unique_ptr<communication::ResultContainer> container =
        manager->sendTasks(agentId, std::move(tasks), taskId, QString());
    // Without a container there is no answer to wait for and nothing to release, so this return
    // needs no cleanup.
    if (!container)
        return false;

    QElapsedTimer clock;
    // The clock starts after the task is sent, so the time spent on sending does not count against
    // the limit. It measures elapsed time and is not meant to follow changes of the system time.
    clock.start();
    // The three conditions are looked at between calls to getResult(), so the wait ends early when
    // the agent disconnects or the workflow's thread is asked to stop. A limit of 0 fails at once,
    // without asking for an answer.
    while (clock.elapsed() < limit.count() && !container->isDisconnected()
           && !QThread::currentThread()->isInterruptionRequested()) {
        const std::unique_ptr<protocol::AgentMsg_TaskResult> answer = container->getResult();
        // No result yet is not a failure; the loop goes round until one of its conditions ends it.
        if (!answer)
            continue;
        // The container is released as soon as one answer is there, ahead of both returns below.
        // The answer is owned separately and stays usable afterwards.
        manager->releaseResultContainer(container);
        // An answer of another kind counts as a failure, and no further answer is awaited.
        if (!answer->has_delete_resource())
            return false;
        TESK_LOG(Log::DEBUG, 110, workflowLogCategory(), QStringLiteral("Resource deleted"),
                 Log::createLogParameter(QStringLiteral("file_id"), answer->delete_resource().id()));
        return true;
    }
    // Reached after a timeout, a disconnect or an interruption; the container has to be given back
    // here too.
    manager->releaseResultContainer(container);
    return false;
}

bool DeleteResourceBlock::deleteDownloadedResource(const QString& filePath)
{
    const QFileInfo file(filePath);
    // A file that is already gone counts as removed, so a repeated run succeeds. exists() follows
    // links and is false for a link whose target is missing, so the second test makes sure that
    // such a link is still deleted.
    if (!file.exists() && !file.isSymLink())
        return true;
    return QFile::remove(filePath);
}

DestroyResourceBlock::DestroyResourceBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // The resource id takes precedence: when it is given, run() does not read the file id.
    addBlockOption(RESOURCE_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    // An empty file id is accepted: it means there is nothing to destroy.
    addBlockOption(FILE_ID_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    // A link may carry a password: the option reader logs its value masked.
    addBlockOption(DOWNLOAD_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
}

DestroyResourceBlock::~DestroyResourceBlock() = default;

bool DestroyResourceBlock::run()
{
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    QString error;

    const QVariant resourceId = getBlockOptionValue(RESOURCE_ID_OPTION);
    // Presence is what counts here, so a resource id that is given but empty still goes to the
    // kernel instead of falling through to the file id.
    if (resourceId.isValid()) {
        auto* kernel = requiredService<CoreEngineKernel>(DESTROY_RESOURCE_BLOCK);
        if (!kernel)
            return false;
        // The kernel reports details through the error text, which goes into the failure record
        // below.
        const bool destroyed = kernel->destroyResource(resourceId.toString(), error);
        if (destroyed) {
            TESK_LOG(Log::DEBUG, 4821, workflowLogCategory(), QStringLiteral("Destroy resource successfully"),
                     Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
        } else {
            TESK_LOG(Log::DEBUG, 4820, workflowLogCategory(), QStringLiteral("Destroy resource failed"),
                     Log::createLogParameter(QStringLiteral("error"), error),
                     Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
        }
        return destroyed;
    }

    const QString fileId = getBlockOptionValue(FILE_ID_OPTION).toString();
    // This return comes before the kernel is looked up, so a run with nothing to destroy succeeds
    // even where the kernel is not available.
    if (fileId.isEmpty())
        return true;
    auto* kernel = requiredService<CoreEngineKernel>(DESTROY_RESOURCE_BLOCK);
    if (!kernel)
        return false;
    TESK_LOG(Log::DEBUG, 4687, workflowLogCategory(), QStringLiteral("Requesting to delete resource"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), dataId),
             Log::createLogParameter(QStringLiteral("dataId"), dataId),
             Log::createLogParameter(QStringLiteral("file_id"), fileId));
    // Unlike the first block, this one waits for no agent answer of its own: the kernel's return
    // value decides the transition.
    const bool destroyed = kernel->destroyFile(fileId, error);
    if (destroyed) {
        TESK_LOG(Log::DEBUG, 4688, workflowLogCategory(), QStringLiteral("Resource deleted"),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return destroyed;
}

} // namespace tesk::core
