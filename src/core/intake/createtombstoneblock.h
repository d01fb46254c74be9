#pragma once

#include "core/intake/transferfileabstractblock.h"

namespace tesk::core {

// "CreateTombstone": stores in the engine kernel a small text that stands in
// for a file taken out of an archive because it was blocked: the compact
// JSON {"data_id", "file_info": {"sha256": the run's "file_id", empty with
// "skip_hash"}, "process_info": {"blocked_reason": the names of the
// verdicts that blocked it, by priority, " | "-joined}}. The blocking
// verdicts are those the scan database holds for "data_id"; none when it has
// no such request.
//
// Made only when "enabled_addtombstone" is true and "archive" names an
// archive other than the file itself; otherwise nothing reaches the kernel
// and the base's error variable, when given, reads "UNKNOWN". The new file
// id goes under the variable "file_id" names (as written, or the text of
// the variable it refers to), the tombstone's SHA-256 under
// "tombstone_file" and "<name>.tombstone.txt" under
// "tombstone_file.filename". Kernel failures are the base's.
//
// Runs on the run's executor thread; every kernel call blocks it.
class CreateTombstoneBlock : public TransferFileAbstractBlock
{
public:
    explicit CreateTombstoneBlock(workflow::WorkflowContext& context);
    ~CreateTombstoneBlock() override;
    static QString blockName() { return QStringLiteral("CreateTombstone"); }

protected:
    bool init() override;
    bool deinit() override;
    quint64 getDataSize() override;
    QByteArray getDataChunk(bool* last, bool* aborted) override;
    bool handleHashResult(const Hashes& hashes) override;
    bool handleTransferCompleted(TransferStatus status) override;

private:
    // The tombstone's text; empty when none is to be made.
    QString _buildTombstone();

    QString tombstoneText;
};

} // namespace tesk::core
