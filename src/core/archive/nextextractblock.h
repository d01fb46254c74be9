#pragma once

#include "core/dispatch/cancellableblock.h"
#include "core/engines/coreenginekernel.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// Takes the next entry of the archive "data_id" (the file "file_id") that
// the opening block opened in the first active archive engine: books a
// "next" task through the engine kernel with "timeout" minutes (and
// "skip_hash" as the engine's "is_skip_hash"), waits five seconds more, and
// writes the entry's result code and its text to the variables "output" and
// "output_description" name, and the engine's time added to the option
// "extraction_time" under "extraction_time".
//
// An entry (result 0, 10 or 11) is first held against the extraction tree's
// limits: one more file than "max_files", or a total of "max_size" MiB or
// more, refuses it with 13 or 14. An entry that passes is hashed into a new
// stored file (a directory, or an entry without a resource, is not), its
// name, size, directory flag, extra information, hashes and new file id
// (the variable "created_file_info" names) written to the context (a
// directory leaves no hashes there, not even an earlier entry's), and its
// size added to the request's extracted-size estimate. A refused entry, or
// one that cannot be hashed (8), has its resource deleted in the engine
// kernel at once. Error details of the engine, or of the hashing, go to
// "extracted_file.error_info".
//
// Always follows default: no engine or service answers 8 with the default
// error details (the description stays "EXTRACT_FAILED"), a cancelled file,
// a refused booking, an engine error or a tree without counters 15, no
// answer in time 5. Distributed extraction is not available: asked for, it
// is logged and the tree's own counters decide. Runs on the run's thread;
// the engine's answer is handled there, inside the wait.
class NextExtractBlock : public CancellableBlock
{
public:
    explicit NextExtractBlock(workflow::WorkflowContext& context);
    ~NextExtractBlock() override;
    static QString blockName() { return QStringLiteral("NextExtract"); }
    bool run() override;

private:
    // False only when no engine or engine kernel can be asked.
    bool _sendNextTask();
    void _handleNextTask(const QVariantMap& result);
    void _handleNextFailed(const QString& engineId, const QString& error);
    // Whether the entry would break a tree limit, or the limits cannot be
    // checked; then result holds 13, 14 or 15.
    bool _checkArchiveExceedNumberOrSize(const QVariantMap& result, int& code);
    // False when the entry's resource could not be hashed; error holds why.
    bool _calculateHashExtractedFile(const QVariantMap& result, Hashes& hashes, QString& newFileId, QString& error);
    void _fillExtractedInfo(const QVariantMap& result, const Hashes& hashes, const QString& newFileId);
    // From now on neither of the archive's compression maps is compressed
    // while empty.
    void _disallowEmptyCompressMaps();
    void _destroyEntryResource(const QVariantMap& result);

    qint64 m_timeBefore = 0;
    // The run's engine kernel while the answer is handled.
    CoreEngineKernel* m_kernel = nullptr;
};

} // namespace tesk::core
