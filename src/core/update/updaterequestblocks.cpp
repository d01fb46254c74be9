#include "core/update/updaterequestblocks.h"

#include "FrontendMsg.pb.h"

#include "common/foundation/exception.h"
#include "common/foundation/filestore.h"
#include "common/foundation/log/logger.h"
#include "core/update/coreupdatepool.h"
#include "update/updatedownloader.h"
#include "workflow/logcategory.h"

#include <memory>

namespace tesk::workflow {

namespace updaterequest {

const QString OUTPUT_OPTION = QStringLiteral("output");
const QString FILENAME_OPTION = QStringLiteral("filename");
const QString ALREADY_STORED = QStringLiteral("This update file might already in filestore");

void logFileProblem(quint64 id, const QString& message, const QString& name)
{
    TESK_LOG(Log::WARNING, id, logCategory(), message, Log::createLogParameter(QStringLiteral("name"), name));
}

} // namespace updaterequest

GetUpdateInformationBlock::GetUpdateInformationBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(updaterequest::OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

GetUpdateInformationBlock::~GetUpdateInformationBlock() = default;

bool GetUpdateInformationBlock::run()
{
    const QString output = getBlockOptionValue(updaterequest::OUTPUT_OPTION).toString();
    m_downloader = requiredService<update::UpdateDownloader>(blockName());
    if (!m_downloader)
        return false;
    m_context.insert(output, createMap());
    return true;
}

QVariantMap GetUpdateInformationBlock::createMap()
{
    return m_downloader ? m_downloader->getUpdateInfo()->toJson() : QVariantMap();
}

TriggerUpdateBlock::TriggerUpdateBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

TriggerUpdateBlock::~TriggerUpdateBlock() = default;

bool TriggerUpdateBlock::run()
{
    auto* downloader = requiredService<update::UpdateDownloader>(blockName());
    if (!downloader)
        return false;
    // Queued to the downloader's thread: the request is answered before the
    // update even starts.
    Q_EMIT downloader->update_signal(true);
    return true;
}

UploadPackageBlock::UploadPackageBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(updaterequest::FILENAME_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::String);
}

UploadPackageBlock::~UploadPackageBlock() = default;

bool UploadPackageBlock::run()
{
    using namespace updaterequest;
    const QString name = getBlockOptionValue(FILENAME_OPTION).toString();
    FileStore* store = m_context.m_services ? m_context.m_services->get<FileStore>() : nullptr;
    if (!store) {
        TESK_LOG(Log::ERROR, 1604, logCategory(), QStringLiteral("Filestore is unreachable, could not apply update"));
        return false;
    }
    // Asked before anything is stored: a part kept for a pool that cannot
    // take the package would only block a later upload of its name.
    auto* pool = requiredService<core::UpdatePool>(blockName());
    if (!pool)
        return false;
    if (!store->addFile(name)) {
        // Answering success here would let an older file of that name be
        // applied in place of this one.
        logFileProblem(678, ALREADY_STORED, name);
        throw RestException(409, ALREADY_STORED);
    }
    for (bool last = false; !last;) {
        const std::unique_ptr<protocol::FrontendMsg_DataChunk> chunk(readBodyChunk());
        if (chunk->aborted() || !store->writeToFile(name, chunk->data())) {
            logFileProblem(1605, QStringLiteral("Update upload could not be finished"), name);
            return false;
        }
        last = chunk->last_chunk();
    }
    if (!store->fileUploaded(name)) {
        logFileProblem(1606, QStringLiteral("Update upload could not be finalized"), name);
        return false;
    }
    const QString path = store->getPath(name);
    if (!path.endsWith(QLatin1String(".yml")))
        return true;
    QList<QString> used;
    const bool applied = pool->waitForUploadToFinish(path, used);
    store->removeFiles(used);
    return applied;
}

} // namespace tesk::workflow
