#pragma once

#include "common/foundation/util/verdict.h"
#include "core/dispatch/cancellableblock.h"
#include "core/dispatch/scanverdictrules.h"
#include "core/scandb/scanresult.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk::core {

class CoreEngineKernel;
class EngineResultContainer;
class ScanDb;

// Hands the stored file "file_id" to the configured external scanners that
// "externalScanner" selects by "cmd_hash" (restricted by name to "scanners"
// when given): one engine-kernel request each, in name order, with the file's
// scan-result document (escaped "metadata" included) on standard input and
// "engineTimeout" minutes to run. Waits up to "globalTimeout" minutes, records
// one result per scanner (a scanner prints {"def_time", "threat_found",
// "scan_result_i"}; anything else, or a non-zero exit status, is Failed; no
// answer is Not Scanned) and folds them, under the same thresholds as the
// engine scan, into the result state the file's scan blocks carry in the
// context ("_result.*") and into the request's verdict.
//
// Follows error only when no request was accepted (the request is finished
// Not Scanned); default otherwise, also when nothing was chosen or the file
// was cancelled before sending (its scanners are then recorded Cancelled).
// Runs on the run's thread only; answers are handled inside the container's
// wait on that thread.
class ExternalScanBlock : public CancellableBlock
{
public:
    explicit ExternalScanBlock(workflow::WorkflowContext& context);
    ~ExternalScanBlock() override;
    static QString blockName() { return QStringLiteral("ExternalScan"); }
    bool run() override;
    // Finishes the request Cancelled and sets its scan duration.
    void handleCancelled() override;

private:
    void readOptions();
    // Null when no request was accepted.
    std::shared_ptr<EngineResultContainer> sendScanRequest(const QVariantMap& scanners);
    void processScanResults(std::shared_ptr<EngineResultContainer>& container);
    void handleResult(const QVariantMap& answer);
    // Records the scanners left without a result: Cancelled or Not Scanned.
    void handleRemainingEngines(bool cancelled);
    void updateScanResult();
    // A result of the scanner with the fields every record shares.
    ScanResult resultOf(const QString& name, Verdict verdict, const QString& description) const;
    void setScanDuration() const;

    // Taken by run(); not owned.
    ScanDb* m_scanDb = nullptr;
    CoreEngineKernel* m_kernel = nullptr;
    QString m_dataId;
    quint64 m_requestId = 0;
    QStringList m_allowedScannerNames;
    quint64 m_engineTimeoutMs = 0;
    int m_globalTimeoutMs = 0;
    qint64 m_waitDurationMs = 0;
    QStringList m_sentEngines;
    QStringList m_remainingEngines;
    // The state of the file's scan blocks, this one's results folded in.
    CarriedScanState m_state;
    // The verdict of this block's scanners alone.
    Verdict m_externalScanResult = Verdict::InProgress;
    ScanThresholds m_thresholds;
    QString m_verdictKey;
    QString m_bookingError;
};

} // namespace tesk::core
