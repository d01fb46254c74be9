#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tesk::core {

class CoreEngineKernel;

// The failure reason of a body refused for want of room on the disk, before
// or while it is written.
inline const QString INSUFFICIENT_SPACE_REASON = QStringLiteral("INSUFFICIENT");
struct Hashes;

// Base of the blocks that move a stream of bytes into the engine kernel: a
// resource of the declared size is created, filled chunk by chunk, closed
// and hashed into a stored file, whose id goes under the variable option
// "file_id" names. A subclass says where the bytes come from and what
// follows each outcome; it is abstract and never registered.
//
// run() always returns true (transition default) unless the kernel service
// is missing: a failure shows in the variables options "error_reason" (the
// reason, "UNKNOWN" when none was set) and "error_code" (a code other than
// 0) name; a chunk the kernel could not write for want of room on the
// disk is INSUFFICIENT_SPACE_REASON. Every failure after the resource
// exists destroys it, also when an exception leaves run(), so no part of
// the upload stays in the kernel; such an exception follows the block's
// error transition.
//
// Runs on the run's executor thread only; every kernel call blocks it.
class TransferFileAbstractBlock : public workflow::BaseWorkflowBlock
{
public:
    // How the chunk loop ended.
    enum TransferStatus {
        // The last chunk came, nothing aborted or failed.
        Completed = 0,
        // A chunk came back with the abort flag, or the thread was asked to
        // stop before the last chunk.
        Aborted = 1,
        // The kernel refused to append a chunk.
        StoreFailed = 2,
    };

    // Declares "file_id" (required), "error_reason" and "error_code", all
    // literal texts; a subclass may declare a name again to replace it.
    explicit TransferFileAbstractBlock(workflow::WorkflowContext& context);
    // Makes no kernel call.
    ~TransferFileAbstractBlock() override;

    bool run() override;

protected:
    // Asks the kernel for a resource of getDataSize() bytes with skipHash:
    // fills resourceId, or leaves the kernel's text in errorReason.
    virtual bool createNewResourceFile();
    // Reads the options and prepares; false ends the transfer before any
    // resource exists.
    virtual bool init() = 0;
    // The last step, after hashing.
    virtual bool deinit() = 0;
    // The bytes the resource is declared to hold.
    virtual quint64 getDataSize() = 0;
    // The next chunk; sets *last on the final one and *aborted when the
    // transfer must stop (the chunk is then dropped). May throw.
    virtual QByteArray getDataChunk(bool* last, bool* aborted) = 0;
    // The digests after successful hashing; false refuses the stored file,
    // which is then destroyed, and fails the transfer with "HASH".
    virtual bool handleHashResult(const Hashes& hashes) = 0;
    // How the chunk loop ended, after the resource was closed; false fails
    // the transfer.
    virtual bool handleTransferCompleted(TransferStatus status) = 0;

    // The chunk loop, then closing; true only for a completed transfer.
    bool storeData();
    // Hashes the closed resource into a stored file; writes the times and,
    // on success, the file id.
    bool calculatorHashFile();
    // Writes errorReason and errorCode under the names the options give.
    void storeError();
    void setSkipHash();

    QString resourceId;
    QString errorReason;
    // From the run's registry at the start of run(); not owned.
    CoreEngineKernel* kernel = nullptr;
    bool skipHash = false;
    QString dataId;
    int errorCode = 0;

private:
    // Destroys the resource while it is still the kernel's to destroy;
    // the kernel's error text is of no use to anyone here.
    void destroyHeldResource();

    // Whether resourceId names a resource neither destroyed nor hashed yet.
    bool m_resourceHeld = false;
};

} // namespace tesk::core
