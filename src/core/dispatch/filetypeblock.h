#pragma once

#include "core/dispatch/cancellableblock.h"

namespace tesk::core {

class CoreStatusManager;
class ScanDb;

// Asks the first active file-type engine, through the engine kernel, what
// type the stored file "file_id" is, waiting "timeout" minutes plus ten
// seconds on the run's thread, and leaves the answer in the context
// ("file_info.type", ".description", ".type_id", ".type_ids", ".group_ids",
// ".extensions", "encrypted_documents", "scan_start_timestamp", the variable
// "output" names), in the cached request's file-type details and, for a name
// whose extension the type does not list under "mismatch", as the verdict
// Mismatch. No engine, a cancelled file or an engine error count as an empty
// answer (type "Not available"); a refused booking or no answer in time
// record the verdict Failed and "allowed" false. Follows error only when
// "skip_process_if_not_detected" stops an undetected file (verdict Not
// Scanned, blocked), when a required option cannot be read (nothing written
// then), or without its services.
class FileTypeBlock : public CancellableBlock
{
public:
    explicit FileTypeBlock(workflow::WorkflowContext& context);
    ~FileTypeBlock() override;
    static QString blockName() { return QStringLiteral("FileType"); }
    bool run() override;

    // Turns one answer of the engine (or an empty map) into context variables
    // and database updates; false only when an undetected file is stopped.
    // startTime: milliseconds since the epoch when run() began.
    bool _handleResult(const QVariantMap& answer, const QString& output, qint64 startTime);
    // Records a failed detection that took the milliseconds; always false.
    bool _handleFailed(qint64 duration);

private:
    // The run's services, taken by run().
    CoreStatusManager* m_statusManager = nullptr;
    ScanDb* m_scanDb = nullptr;
    bool m_mismatchCheck = false;
    QString m_dataId;
    QString m_engineId;
};

} // namespace tesk::core
