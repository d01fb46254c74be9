#pragma once

#include "core/dispatch/cancellableblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// Opens the archive "file_id" (data id "data_id", type "file_type") in the
// first active archive engine through the engine kernel, with the
// candidate passwords of the request headers "archivepwd…" (percent-decoded,
// in name order) and the tree's byte limit "max_size" MiB, and waits
// "timeout" minutes plus five seconds for the answer. Writes the extract
// result code and its text to the variables "output" and
// "output_description" name, whether the archive failed to open to the one
// "output_error_open" names, the engine's time added to "extraction_time",
// and the engine's error details to "extracted_file.error_info". A successful
// open whose entries would take the tree past "max_files" files or
// "max_size" MiB answers 13 or 14; one within the limits shares a new
// compression manager under "_archive_compress_list" when the archive's
// documents are encrypted or it may be rebuilt from sanitized entries.
//
// Always follows default: no engine, a cancelled file or missing services
// answer 8, a refused booking or an engine error 15, no answer in time 5.
// Runs on the run's thread; the engine's answer is handled there, inside
// the wait. The passwords are secrets: they go only to the engine.
class OpenExtractBlock : public CancellableBlock
{
public:
    explicit OpenExtractBlock(workflow::WorkflowContext& context);
    ~OpenExtractBlock() override;
    static QString blockName() { return QStringLiteral("OpenExtract"); }
    bool run() override;

private:
    // False when nothing was sent: a cancelled file, or no engine or service.
    bool _sendOpenTask();
    void _handleOpenTask(const QVariantMap& result);
    void _handleOpenFailed(const QString& engineId, const QString& error);
    // Whether the entries exceed a tree limit, or the limits cannot be
    // checked; then code holds 13, 14 or 15.
    bool _exceedNumberOrSize(quint64 files, quint64 bytes, int& code);

    qint64 m_timeBefore = 0;
};

} // namespace tesk::core
