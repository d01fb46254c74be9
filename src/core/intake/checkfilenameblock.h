#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "CheckFileName": refuses an upload whose file name "name" (a context
// reference, percent-encoded or plain; absent counts as empty) holds U+0000
// once decoded, which no file system and no database text keeps: it throws
// tesk::RestException 400 INVALID_FILE_NAME before anything is read of the
// body. Otherwise true; it writes nothing. Run's thread.
class CheckFileNameBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckFileNameBlock(workflow::WorkflowContext& context);
    ~CheckFileNameBlock() override;
    static QString blockName() { return QStringLiteral("CheckFileName"); }
    bool run() override;
};

inline const QString INVALID_FILE_NAME = QStringLiteral("Invalid file name");

} // namespace tesk::core
