#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Decides whether an encrypted document is handled as an archive: the
// boolean "extract_encrypted_file", true when not given. Logs the decision.
// Follows default to handle it as an archive, error not to. Runs on the
// document workflow's thread.
class InitializeDecryptBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit InitializeDecryptBlock(workflow::WorkflowContext& context);
    ~InitializeDecryptBlock() override;
    static QString blockName() { return QStringLiteral("InitializeDecrypt"); }
    bool run() override;
};

// Closes the handling of an encrypted document as an archive: releases the
// compress list "archive_compress_list" holds (as "FinalizeCompress" does,
// without a log line of its own) and removes the variable it refers to;
// then, when "extract_encrypted_file" is true, sets the variable
// "workflow_result" names to the context's boolean "archive_result" (false
// for anything else). Always follows default. Runs on the document
// workflow's thread.
class FinalizeDecryptBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FinalizeDecryptBlock(workflow::WorkflowContext& context);
    ~FinalizeDecryptBlock() override;
    static QString blockName() { return QStringLiteral("FinalizeDecrypt"); }
    bool run() override;
};

} // namespace tesk::core
