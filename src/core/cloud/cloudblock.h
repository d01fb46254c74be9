#pragma once

#include "core/cloud/clouddb.h"
#include "core/status/coreenginestatus.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk::core {

class EngineResultContainer;

// "Cloud": submits one stored file to the one active cloud engine and
// records the answer on the cloud request of the data id (options "data_id"
// and "file_id" as references, "retry" and "timeout" in minutes as
// literals). The outcome lives in the cloud request store: "ANALYZING" (and
// the in-progress list), "FINISHED" or "FAILED"; no variables are written.
// A request it could not carry to an answer is finished "FAILED", also when
// no answer came within the time-out or the engine answered an error, so the
// file does not stay marked as being analysed. False when the store does not
// know the data id (then nothing is stored), when not exactly one cloud
// engine is active, or a service is missing; true otherwise. "retry" is read
// and does nothing: the request is booked once. Runs on the run's thread,
// which waits up to the time-out for the answer; the answer is handled on it.
class CloudBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit CloudBlock(tesk::workflow::WorkflowContext& context);
    ~CloudBlock() override;
    static QString blockName() { return QStringLiteral("Cloud"); }
    bool run() override;

private:
    // Chooses the engine package and books the request; null when none was booked.
    std::shared_ptr<EngineResultContainer> sendCloudRequest();
    void handleResult(const QVariantMap& answer);

    QString dataId;
    QString fileId;
    qint32 retryCount = 0;
    quint64 timeoutMs = 0;
    QString engineId;
    CoreEngineStatus cloudEngineStatus;
    CloudDb* cloudDb = nullptr;
    CloudRequest request;
    // Whether an answer reached handleResult.
    bool answered = false;
};

} // namespace tesk::core
