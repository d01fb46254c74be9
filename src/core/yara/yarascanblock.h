#pragma once

#include "core/dispatch/cancellableblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

class ScanDb;

// "YaraScan": matches the stored file "file_id" against the rules of the
// first online engine whose id contains "yara_" (ids in ascending order),
// through one booked request to the engine kernel, and records the outcome
// as the request's YARA details (the engine's description with "verdict",
// "yara_time" and "result_template_hash" set over it), in the variables
// "file_info.yara" and "_yara_matched_rule", and, when a rule matched, as the
// verdict candidate Yara Rule Matched. Without an engine the details are
// {"verdict": 3}; without an accepted booking within "retry" attempts, or
// when the accepted booking's answer does not come within "timeout"
// minutes, {"verdict": 3, "yara_time": the time waited}; a cancelled request
// {"verdict": 10, "yara_time": ...}. The workflow variables whose names begin
// with "option_prefix" reach the engine as its options, the prefix removed.
//
// Runs on the run's thread only; answers are handled inside the container's
// wait on that thread. Follows error when no booking was accepted, when the
// request was cancelled before an attempt, without its services, or when an
// option cannot be read.
class YaraScanBlock : public CancellableBlock
{
public:
    explicit YaraScanBlock(workflow::WorkflowContext& context);
    ~YaraScanBlock() override;
    static QString blockName() { return QStringLiteral("YaraScan"); }
    bool run() override;

    // Records one engine answer ("description", "result", "duration",
    // "scan_complete", "result_template_hash"); a request cancelled by now
    // keeps its cancelled outcome instead. True when the description held a
    // "hits" map or the request was cancelled.
    bool handleResult(const QVariantMap& answer);
    // Stores {"verdict": 10, "yara_time": the time waited so far}.
    void handleCancelled() override;

private:
    void store(const QString& dataId, const QVariantMap& details);

    // Taken by run(); not owned.
    ScanDb* m_scanDb = nullptr;
    // Milliseconds from the bookings to their answers.
    qint64 m_elapsedMs = 0;
    QString m_engineId;
    QString m_dataId;
};

} // namespace tesk::core
