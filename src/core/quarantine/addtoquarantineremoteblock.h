#pragma once

#include "core/quarantine/addtoquarantineblock.h"

namespace tesk::core {

// "AddToQuarantineRemote": quarantines a scanned file that lies on network
// storage ("remote_file_id") without reading its content: registers the
// record, asks the storage through the quarantine store to move its copy
// into its quarantine area, then records the network-storage id as the
// record's path. A record with any path holds the file. A failed move
// removes the record again; a failed finalization is logged and the run
// still succeeds, leaving the record without a path for a later run.
class AddToQuarantineRemoteBlock : public QuarantiningBlock
{
public:
    explicit AddToQuarantineRemoteBlock(workflow::WorkflowContext& context);
    ~AddToQuarantineRemoteBlock() override;
    static QString blockName() { return QStringLiteral("AddToQuarantineRemote"); }

private:
    bool holdsFile(const QuarantinedFile& found) const override;
    bool registerRecord(const QuarantinedFile& record) override;
    bool discardRecord() override;
    bool _addToQuarantine() override;

    // Handed to the store's registration, which leaves it alone.
    QString errorText;
};

} // namespace tesk::core
