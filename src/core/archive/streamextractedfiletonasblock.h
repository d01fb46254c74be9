#pragma once

#include "core/intake/requestdatablock.h"

#include <memory>

namespace tesk::core {

class CoreNetworkedStorageRequest;

// "StreamExtractedFileToNas": copies the engine kernel's resource "file_id"
// (an extracted file) into network storage as one upload of kind "ORIGIN"
// and type "application/octet-stream", each chunk sent as it arrives from
// the kernel. The storage chooses the stored file's id; with "output" (a
// literal variable name) the id goes there once the upload is complete, so
// that another instance can fetch the file by it. A failure of network
// storage (no client in the run's registry, a refused opening, a chunk or a
// completion that fails) logs ERROR 5127 and stops the transfer: the run
// takes "error", the started upload is left uncompleted. Run's thread; each
// storage call blocks it up to the storage's time-out.
class StreamExtractedFileToNasBlock : public RequestDataBlock
{
public:
    explicit StreamExtractedFileToNasBlock(workflow::WorkflowContext& context);
    ~StreamExtractedFileToNasBlock() override;
    static QString blockName() { return QStringLiteral("StreamExtractedFileToNas"); }

protected:
    bool beforeReceive() override;
    bool dataReceived(const QByteArray& data, bool last) override;
    void errorReceiving() override;
    void afterReceive(bool success) override;

private:
    // Empty until the first chunk; dropped with the block.
    std::shared_ptr<CoreNetworkedStorageRequest> request;
};

} // namespace tesk::core
