/*
 * Plugs the network-storage steps into the claiming and waiting of QuarantiningBlock. The base
 * registers the record through registerRecord() and then calls _addToQuarantine(), which passes
 * the source id to the store twice: first to bring the file in, then to finalize the record. The
 * first of these calls alone decides the result.
 */
#include "core/quarantine/addtoquarantineremoteblock.h"

#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/storage/quarantine.h"
#include "core/storage/quarantinedfile.h"

namespace tesk::core {

// Named: a unity build shares one anonymous namespace among sources.
namespace addtoquarantineremote {
namespace {

const QString REMOTE_FILE_ID_OPTION = QStringLiteral("remote_file_id");
const QString BLOCK_LOG_NAME = QStringLiteral("AddToQuarantineRemoteBlock");

} // namespace
} // namespace addtoquarantineremote

AddToQuarantineRemoteBlock::AddToQuarantineRemoteBlock(workflow::WorkflowContext& context)
    : QuarantiningBlock(context, addtoquarantineremote::REMOTE_FILE_ID_OPTION,
                        {4980, 4981, 4982, 4983, 4984, 4985, 4986, 4987, addtoquarantineremote::BLOCK_LOG_NAME})
{
}

AddToQuarantineRemoteBlock::~AddToQuarantineRemoteBlock() = default;

// An empty path marks a record that was not finalized. The path of a remote record is a storage id
// and not a local file name, so there is no look at the disk.
bool AddToQuarantineRemoteBlock::holdsFile(const QuarantinedFile& found) const
{
    return !found.path.isEmpty();
}

bool AddToQuarantineRemoteBlock::registerRecord(const QuarantinedFile& record)
{
    return quarantine->addFileRemote(record, owner, errorText);
}

bool AddToQuarantineRemoteBlock::discardRecord()
{
    return quarantine->removeFileRemote(fileId);
}

// Holds the claim from entry until both store calls, or the removal after a failed first call, are
// done. A run waiting for the same id therefore looks at the record only when this one has
// finished with it.
bool AddToQuarantineRemoteBlock::_addToQuarantine()
{
    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), dataId);
    bool added = quarantine->quarantineFileByNas(dataId, sourceId);
    if (!added) {
        TESK_LOG(Log::ERROR, 4978, workflowLogCategory(), QStringLiteral("Failed to add to file remote"),
                 fileIdParameter, Log::createLogParameter(QStringLiteral("remoteFileId"), sourceId), dataIdParameter,
                 Log::createLogParameter(QStringLiteral("block"), addtoquarantineremote::BLOCK_LOG_NAME),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()));
        quarantine->removeFileRemote(fileId);
    } else if (!quarantine->finalizeFileRemote(fileId, sourceId)) {
        // The storage holds the file: the run counts as quarantined, and a
        // later run sees a record without a path, removes it and quarantines
        // the file anew.
        TESK_LOG(Log::ERROR, 4979, workflowLogCategory(), QStringLiteral("Error finalize file to quarantine"),
                 fileIdParameter, dataIdParameter);
    }
    _releaseClaim();
    return added;
}

} // namespace tesk::core
