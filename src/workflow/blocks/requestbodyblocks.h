#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// The blocks that read a REST request's body from the front end, chunk by
// chunk, up to "max_size" bytes: a larger body fails with RestException 413
// "Request body too large" and no further chunk is asked for; an aborted one
// with 400 "Request body aborted".

// The whole body, read with those refusals. Reading stops at the first
// chunk past maxSize, so no more than maxSize and one chunk is ever held.
QByteArray readRequestBody(BaseWorkflowBlock& block, qint64 maxSize);

// Puts the body, a JSON object or array, under "output" as a map or list; an
// empty body gives an empty map, unless "required" (a literal boolean) is
// true, other text RestException 400 "Invalid JSON body", as does an empty
// body that is required. At most 1 MiB unless "max_size" says otherwise.
class ParseJsonBodyBlock : public BaseWorkflowBlock
{
public:
    explicit ParseJsonBodyBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ParseJsonBody"); }
    bool run() override;
};

// Puts the whole body as a byte array under "output". At most 10 MiB unless
// "max_size" says otherwise.
class GetRawBodyBlock : public BaseWorkflowBlock
{
public:
    explicit GetRawBodyBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetRawBody"); }
    bool run() override;
};

} // namespace tesk::workflow
