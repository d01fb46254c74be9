#include "core/archive/streamextractedfiletonasblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/extension/nsh2wire.h"
#include "core/logcategory.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/nas/nasfile.h"
#include "core/optionalservice.h"

namespace tesk::core {

StreamExtractedFileToNasBlock::StreamExtractedFileToNasBlock(workflow::WorkflowContext& context)
    : RequestDataBlock(context)
{
}

StreamExtractedFileToNasBlock::~StreamExtractedFileToNasBlock() = default;

bool StreamExtractedFileToNasBlock::beforeReceive()
{
    return true;
}

bool StreamExtractedFileToNasBlock::dataReceived(const QByteArray& data, bool last)
{
    try {
        if (!request) {
            CoreNetWorkedStorage* storage = optionalService<CoreNetWorkedStorage>(m_context);
            if (!storage)
                throw Exception(nas::NO_CLIENT_TEXT, 0);
            nas::initializePostNasRequest(storage, nas::NASProcessFileType::ORIGIN, fileId, dataId, fileSize,
                                          tesk::nsh2::route::octetStream(), request);
        }
        nas::writeFileUsingNasStorage(request, data);
        if (last) {
            QString storedId;
            nas::finalizeFileUsingNasStorage(request, storedId);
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
