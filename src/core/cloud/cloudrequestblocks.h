#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

#include <algorithm>
#include <limits>

// The blocks that keep the cloud request store in step with a cloud event
// workflow. Each reads its two texts, makes one call on the store taken from
// the run's services and answers true whatever the store did (the store logs
// its own failures); false only when the store is not among the services.
// They write no variables and log nothing else. Run's thread.
namespace tesk::core {

namespace cloudblocks {
inline const QString DATA_ID_OPTION = QStringLiteral("data_id");
inline const QString FILE_ID_OPTION = QStringLiteral("file_id");
inline const QString RETRY_OPTION = QStringLiteral("retry");
// The progress at which the cloud has finished its analysis.
constexpr quint64 FINISHED_PROGRESS = 100;

// The "timeout" option's minutes as a wait's milliseconds, truncated; a
// negative time-out waits not at all, and the container takes an int.
inline quint64 minutesToMs(float minutes)
{
    const double ms = double(minutes) * 60.0 * 1000.0;
    return ms > 0 ? quint64(std::min(ms, double(std::numeric_limits<int>::max()))) : 0;
}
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
