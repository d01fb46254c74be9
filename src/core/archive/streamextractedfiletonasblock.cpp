/*
 * Passes a received resource on to network storage chunk by chunk, as a single upload. The request
 * member ties the calls of dataReceived() together: the first chunk opens it, each chunk is
 * written to it, and the last one completes it and publishes the stored id. Storage failures
 * arrive as exceptions and leave as a false return.
 */
#include "core/archive/streamextractedfiletonasblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/extension/nsh2wire.h"
#include "core/logcategory.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"
#include "core/optionalservice.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

StreamExtractedFileToNasBlock::StreamExtractedFileToNasBlock(workflow::WorkflowContext& context)
    : RequestDataBlock(context)
{
    workflow::declareVariableName(*this, workflow::OUTPUT_OPTION, workflow::BlockOption::Optional);
}

StreamExtractedFileToNasBlock::~StreamExtractedFileToNasBlock() = default;

bool StreamExtractedFileToNasBlock::beforeReceive()
{
    // Nothing to prepare: the upload is opened by the first chunk.
    return true;
}

bool StreamExtractedFileToNasBlock::dataReceived(const QByteArray& data, bool last)
{
    try {
        // fileId, dataId and fileSize must be set by the time the first chunk arrives, as the
        // upload is opened with them.
        if (!request) {
            CoreNetWorkedStorage* storage = optionalService<CoreNetWorkedStorage>(m_context);
            if (!storage)
                throw Exception(nas::NO_CLIENT_TEXT, 0);
            nas::initializePostNasRequest(storage, nas::NASProcessFileType::ORIGIN, fileId, dataId, fileSize,
                                          tesk::nsh2::route::octetStream(), request);
        }
        // The last chunk may carry data too, so it is written before the upload is completed. A
        // resource of one chunk is opened, written and completed in one call.
        nas::writeFileUsingNasStorage(request, data);
        if (last) {
            QString storedId;
            nas::finalizeFileUsingNasStorage(request, storedId);
            // Without the option the id is dropped, and an empty one is then no failure.
            if (const QVariant output = getBlockOptionValue(workflow::OUTPUT_OPTION); output.isValid()) {
                // Nobody could fetch a file stored under no id.
                if (storedId.isEmpty())
                    throw Exception(QStringLiteral("The network storage named no id for the stored file"), 0);
                m_context.insert(output.toString(), storedId);
            }
        }
        return true;
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 5127, workflowLogCategory(), QStringLiteral("Failed to transfer chunk to NAS"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
        return false;
    }
}

void StreamExtractedFileToNasBlock::errorReceiving() {}

void StreamExtractedFileToNasBlock::afterReceive(bool /*success*/) {}

} // namespace tesk::core
