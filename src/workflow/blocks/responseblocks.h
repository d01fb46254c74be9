#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// The blocks that answer a REST request. Each sends its whole reply as one
// message marked last, closes the run's REST channel and succeeds; without a
// channel (or after an earlier reply closed it) the block fails with
// "Cannot send message to Frontend". Bodies and header maps are never logged.

// Replies "response.code" (200) with "response.body": a map or list as compact
// JSON, anything else as UTF-8 text; text entries of "response.headers" go out
// as headers.
class RestResponseBlock : public BaseWorkflowBlock
{
public:
    explicit RestResponseBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RestResponse"); }
    bool run() override;
};

// Replies the error the run has met as {"err": text}: status and text from the
// options, else from the error variables blocks leave, else 500 "Internal
// error".
class ErrorRestResponseBlock : public BaseWorkflowBlock
{
public:
    explicit ErrorRestResponseBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ErrorRestResponse"); }
    bool run() override;
};

// Replies "response.code" (200) with the bytes of "response.body" unchanged;
// a Content-Type only from "content_type" or "response.headers".
class RawResponseBlock : public BaseWorkflowBlock
{
public:
    explicit RawResponseBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RawResponse"); }
    bool run() override;
};

} // namespace tesk::workflow
