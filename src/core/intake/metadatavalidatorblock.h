#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

namespace tesk::core {

// Checks the upload metadata a client sends in the "metadata" header of
// "/file" and "/file/sync": a JSON object with no space in any key, no
// null and no U+0000 in a key or a text at any depth, handed on as a map
// under output. On any other route
// the header is dropped from the context. Then, on every route, the file
// name "rest.header.filename" (percent-encoded or plain): one holding U+0000
// once decoded is refused with "Invalid file name", before anything is read
// of the body. A rejection leaves 400 in "_errorCode" and the reason in
// "_errorDesc" and fails the block. Run's thread.
class MetadataValidatorBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit MetadataValidatorBlock(workflow::WorkflowContext& context);
    ~MetadataValidatorBlock() override;
    static QString blockName() { return QStringLiteral("PostActionMetadataValidator"); }
    bool run() override;
};

} // namespace tesk::core
