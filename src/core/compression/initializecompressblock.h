#pragma once

#include "core/scansupport/compressionmanager.h"
#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Prepares the two rebuilds of an extracted archive, from its children's
// sanitized outputs and from their DLP outputs: writes a decision for each
// (0 rebuild, 2 do not) under the variables "ds_output" and "dlp_output"
// name, the new archives' names and format for each rebuild that may
// happen, and "sanitize_classification". When the sanitized rebuild was
// wanted but the extraction or the children rule it out, marks the
// sanitization failed ("sanitize_failed", "sanitized_fail_reason" 1 and the
// failed action "Sanitization Failed" of the scan database).
//
// Follows error, writing nothing, when "compress_list" holds no compress
// list (a null one, none at all, or another value); else default. Reads the
// list, never changes it. Runs on the archive workflow's thread.
class InitializeCompressBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit InitializeCompressBlock(workflow::WorkflowContext& context);
    ~InitializeCompressBlock() override;
    static QString blockName() { return QStringLiteral("InitializeCompress"); }
    bool run() override;

private:
    // Each gives a decision, 0 or 2, and logs the reason of a 2.
    int _checkShouldPerformSanitize();
    int _checkExtractError();
    int _checkShouldPerformDlpCompression();

    QString _dataId() const;
    // The text of the context variable the template names for the file type.
    QVariant _typeVariable(const QString& templateOption);
    QString _outputName(const char* pattern, const QString& format) const;
    bool _compressionFailedVerdict();

    QSharedPointer<CompressionManager> m_compressList;
};

} // namespace tesk::core
