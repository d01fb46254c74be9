#pragma once

#include "core/intake/transferfileabstractblock.h"

#include <QtCore/QElapsedTimer>

namespace tesk::core {

class ScanDb;

// "TransferBody": receives an upload's request body from the front end,
// chunk by chunk (of "internal.body_transfer_chunk_size"), into an engine
// kernel resource and hashes it, for the scan request pending in the scan
// database under "data_id".
//
// Before any resource exists it checks the free space of the kernel's
// resources folder against "rest.header.content-length" ("INSUFFICIENT")
// and the declared "rest.header.x-file-size" against "max_size" MiB
// ("SIZE"); the running count of received bytes is held to the same two
// limits, which is what bounds a body of unknown length (chunked), and a
// disk that fills while the body is written is "INSUFFICIENT" as well. The body
// must arrive within the configured "internal/body_transfer_timeout": each
// piece is asked for within the time left (at most the front-end time-out,
// so that a client that trickles gives short pieces), and once that time
// is up a piece short of the last ends the transfer ("TIMEOUT").
// A completed upload records its size and times on the pending request and
// in "file_info.file_size" and "file_info.upload_timestamp", links the file
// to the batch "rest.header.batch" (true under "output") and, unless
// "is_sync_scan", replies 200 {"data_id": …} and closes the channel before
// hashing; a batch closed meanwhile gets no reply but "batchAlreadyClosed".
// An upload refused for its size, the disk or its time, aborted or not
// stored, and one whose batch closed, drop the pending request; it stays
// when the kernel cannot create the resource.
//
// A failure of the disk statistics throws (code 1): the error variables get
// code 500 and the text, and the error transition follows. A front-end
// failure (time-out, lost channel, failed reply) closes the channel and
// follows the error transition with the request still pending.
//
// Runs on the run's executor thread; each piece of the body is one exchange
// with the front end, bounded by the front-end time-out.
class TransferBodyBlock : public TransferFileAbstractBlock
{
public:
    explicit TransferBodyBlock(workflow::WorkflowContext& context);
    ~TransferBodyBlock() override;
    static QString blockName() { return QStringLiteral("TransferBody"); }

    void handleException(const tesk::Exception& exception) override;

protected:
    bool createNewResourceFile() override;
    bool init() override;
    bool deinit() override;
    quint64 getDataSize() override;
    QByteArray getDataChunk(bool* last, bool* aborted) override;
    bool handleHashResult(const Hashes& hashes) override;
    bool handleTransferCompleted(TransferStatus status) override;

    // The reply with the data id, then the channel closed; nothing for a
    // synchronous scan. Throws when the reply cannot be written.
    void handleSendRestMessage();

    quint64 receivedSize = 0;
    quint64 declaredSize = 0;
    quint64 maxSize = 0;

private:
    // The scan database; throws (code 1) when the run's registry has none.
    ScanDb& scanDb();
    // Logs the refusal and leaves "INSUFFICIENT".
    void noDiskSpace();
    // Logs the time limit and ends the transfer with "TIMEOUT".
    void endForTime(bool* aborted);

    // Milliseconds the whole body may take, from init().
    quint64 m_timeLimit = 0;
    QElapsedTimer m_clock;
    // Bytes free in the resources folder when the body began.
    quint64 m_freeSpace = 0;
};

} // namespace tesk::core
