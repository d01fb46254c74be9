#pragma once

#include "core/intake/transferfileabstractblock.h"
#include "core/storage/quarantinedfile.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QString>

namespace tesk::core {

class Quarantine;

// "TransferQuarantinedFile": copies the quarantined file "file" (a context
// reference to a quarantine file id) of this core instance back into the
// engine kernel as a new stored file, whose id goes under the variable
// "file_id" names. The plain content is read through the store in chunks of
// at most 1 MiB and hashed with SHA-256 on the way; a kernel digest that is
// not exactly that (lower-case hexadecimal) fails the transfer with "HASH"
// and leaves no file in the kernel.
//
// Another instance's record, or none, ends the transfer before a resource
// exists ("UNKNOWN"); a read that fails ends it as "ABORTED" (ERROR 3185,
// the resource destroyed). The store's read state of this run goes with
// every end of the transfer. Failures show only in the variables
// "error_reason" and "error_code" name; the run follows default.
//
// Runs on the run's executor thread; every store and kernel call blocks it.
class TransferQuarantinedFileBlock : public TransferFileAbstractBlock
{
public:
    explicit TransferQuarantinedFileBlock(workflow::WorkflowContext& context);
    ~TransferQuarantinedFileBlock() override;
    static QString blockName() { return QStringLiteral("TransferQuarantinedFile"); }

    bool run() override;

protected:
    bool init() override;
    bool deinit() override;
    quint64 getDataSize() override;
    QByteArray getDataChunk(bool* last, bool* aborted) override;
    bool handleHashResult(const Hashes& hashes) override;
    bool handleTransferCompleted(TransferStatus status) override;

private:
    QString fileId;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    // From the run's registry; not owned.
    Quarantine* quarantine = nullptr;
    QString owner;
    QuarantinedFile record;
};

// The reader's name in the store for the file and the run's identifier:
// "transferquarantinedfile_<file id>_<identifier>", the identifier in
// lower-case hexadecimal of at least 8 digits. Pure.
QString transferQuarantinedFileOwner(const QString& fileId, quint64 workflowIdentifier);

} // namespace tesk::core
