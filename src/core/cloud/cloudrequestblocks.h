#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// The blocks that keep the cloud request store in step with a cloud event
// workflow. Each reads its two texts, makes one call on the store taken from
// the run's services and answers true whatever the store did (the store logs
// its own failures); false only when the store is not among the services.
// They write no variables and log nothing else. Run's thread.
namespace tesk::core {

namespace cloudblocks {
inline const QString DATA_ID_OPTION = QStringLiteral("data_id");
inline const QString FILE_ID_OPTION = QStringLiteral("file_id");
} // namespace cloudblocks

// "StoreCloudInDb": stores a new request of the data id for the file
// ("data_id", "file_id", references) in "UPLOADING", started now.
class StoreCloudInDbBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit StoreCloudInDbBlock(tesk::workflow::WorkflowContext& context);
    ~StoreCloudInDbBlock() override;
    static QString blockName() { return QStringLiteral("StoreCloudInDb"); }
    bool run() override;
};

// "LinkCloudToQuarantineItem": adds the data id to the cloud process ids of
// the quarantined file ("data_id", "quarantine_file_id", references).
class LinkCloudToQuarantineItemBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit LinkCloudToQuarantineItemBlock(tesk::workflow::WorkflowContext& context);
    ~LinkCloudToQuarantineItemBlock() override;
    static QString blockName() { return QStringLiteral("LinkCloudToQuarantineItem"); }
    bool run() override;
};

// "FinishCloud": finishes the request ("data_id", reference) in the state
// ("state", literal, passed on unchecked); only a finish the store took
// drops the request from the in-progress list.
class FinishCloudBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit FinishCloudBlock(tesk::workflow::WorkflowContext& context);
    ~FinishCloudBlock() override;
    static QString blockName() { return QStringLiteral("FinishCloud"); }
    bool run() override;
};

} // namespace tesk::core
