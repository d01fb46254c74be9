#pragma once

#include "core/cloud/clouddb.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk::core {

class EngineResultContainer;

// "UpdateCloudProcess": one poll of the running analysis of a cloud request
// ("data_id" reference, "retry" and "timeout" in minutes literals) through
// the one active cloud engine; the answer is stored on the request, which is
// finished "FINISHED" at a progress of 100 or more, "FAILED" for an unusable
// or missing answer or a refused API key, "NOT_ANALYZED" when it is not in
// the in-progress list. Runs without a single active cloud engine are
// counted per data id across runs (a process-wide map under its own lock);
// the run that reaches "retry" gives the request up "FAILED". A request is
// finished at most once per run. False without a single active engine or
// without a service; true otherwise. Runs on the run's thread, which waits
// up to the time-out for the answer; the answer is handled on it.
class UpdateCloudProcessBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit UpdateCloudProcessBlock(tesk::workflow::WorkflowContext& context);
    ~UpdateCloudProcessBlock() override;
    static QString blockName() { return QStringLiteral("UpdateCloudProcess"); }
    bool run() override;

private:
    // Null when no poll was booked.
    std::shared_ptr<EngineResultContainer> sendCloudRequest();
    void handleResult(const QVariantMap& answer);
    void updateRequest();
    // Finishes the request once in this run; only a finish the store took
    // drops it from the in-progress list.
    void finish(const QString& state);

    QString dataId;
    quint64 timeoutMs = 0;
    QString engineId;
    CloudDb* cloudDb = nullptr;
    CloudRequestInProgress inProgress;
    QString lastResult;
    bool finished = false;
};

// "StoreCloudStatus": writes the status map of the request "cloud_id" of
// the core instance "instance_id" (optional, number or decimal text; what is
// not an unsigned decimal means this core) into the variable "output": the
// stored result's keys, "cloud_id" and, when the result has none, a
// "status"; {id: "Not Found"} for a request the store does not give.
class StoreCloudStatusBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit StoreCloudStatusBlock(tesk::workflow::WorkflowContext& context);
    ~StoreCloudStatusBlock() override;
    static QString blockName() { return QStringLiteral("StoreCloudStatus"); }
    bool run() override;
};

// "StoreInProgressCloudProcesses": writes the data ids of the in-progress
// list, ascending, into the variable "output".
class StoreInProgressCloudProcessesBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit StoreInProgressCloudProcessesBlock(tesk::workflow::WorkflowContext& context);
    ~StoreInProgressCloudProcessesBlock() override;
    static QString blockName() { return QStringLiteral("StoreInProgressCloudProcesses"); }
    bool run() override;
};

namespace cloudretry {
// The failed-poll counts shared by every run in the process.
int getGlobalMap(const QString& dataId);
// A negative count stores 0.
void updateGlobalMap(const QString& dataId, int count);
void removeGlobalMap(const QString& dataId);
} // namespace cloudretry

} // namespace tesk::core
