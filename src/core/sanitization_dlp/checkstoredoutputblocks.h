#pragma once

#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QString>

namespace tesk::core {

// "CheckSanitizedFile" and "CheckWatermarkedFile": whether the caller may
// have the stored output of the scan request "data_id" names (a context
// reference) and whether the store holds it, for the definitions that
// answer a download's HEAD. Neither sends a reply.
//
// The caller comes from the session cookie (with its token), else the
// "session_id" option, else the API key; it may have its own files with the
// "download" right in any form, another user's only with its scope
// "anyone", an anonymous caller only files submitted anonymously.
// "permission" is always written: false for a refused caller, who learns
// nothing more. Otherwise the variable "output" names receives whether the
// output exists (false also for a data id without a request), and for an
// existing one "file_size" and "mime_type" (when given) receive its size
// (unsigned 64-bit) and media type; without its store registered the core
// holds no such output, so it exists for nobody, once the permission is
// decided. run() returns true; it throws (the block fails) only when the
// scan database is not registered.
// Run's thread; the scan database and the stores are the registry's.
class CheckSanitizedFileBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit CheckSanitizedFileBlock(workflow::WorkflowContext& context);
    ~CheckSanitizedFileBlock() override;
    static QString blockName() { return QStringLiteral("CheckSanitizedFile"); }
    bool run() override;
};

// As CheckSanitizedFileBlock for the watermarked or redacted DLP output; it
// first copies its option "response_code_type" (empty when absent) into the
// variable "response_code_type", whatever the check then decides.
class CheckWatermarkedFileBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit CheckWatermarkedFileBlock(workflow::WorkflowContext& context);
    ~CheckWatermarkedFileBlock() override;
    static QString blockName() { return QStringLiteral("CheckWatermarkedFile"); }
    bool run() override;
};

} // namespace tesk::core
