#pragma once

#include "common/foundation/util/verdict.h"
#include "core/dispatch/cancellableblock.h"
#include "core/dispatch/scanverdictrules.h"
#include "core/engines/coreenginekernel.h"
#include "core/scandb/scanresult.h"
#include "core/status/coreenginestatus.h"
#include "update/package.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tesk::core {

class CoreEngineKernel;
class CoreStatusManager;
class EngineResultContainer;
class ScanDb;
class Skiplist;

// Sends the stored file "file_id" to every active anti-malware engine that
// neither "excludedEngines" nor the hash skip list names, waits up to
// "globalTimeout" minutes for the answers (each engine gets "engineTimeout"
// minutes), records one result per engine in the cached request and folds
// them into its verdict under the optional failed, infected and suspicious
// thresholds. Continues the counters and verdicts that earlier scan blocks
// of the file left in the context ("_result.*") and leaves the threat and
// worst-result variables for the finishing blocks. The optional "max_depth",
// "max_files" and "max_size" (MiB) bound what an engine unpacks of the file
// itself, as the rule bounds the extraction. After the wait, each installed
// anti-malware package of this platform without an active engine gets an
// "Unavailable" record, when the registry holds an update pool (optional).
//
// Follows error when no engine could be asked and none was skipped (the
// request is finished as Not Scanned), when the file was cancelled before
// dispatch (finished as Cancelled), when a required option cannot be read or
// a service is missing; default otherwise.
//
// Runs on the workflow's thread only: the engines' answers reach it through
// the result container's callbacks inside the wait, on the same thread.
class ScanBlock : public CancellableBlock
{
public:
    explicit ScanBlock(workflow::WorkflowContext& context);
    ~ScanBlock() override;
    static QString blockName() { return QStringLiteral("Scan"); }
    bool run() override;

    // Whether an entry of the list begins the engine id or the engine name,
    // letter case aside. An empty entry matches nothing.
    static bool listContains(const QStringList& list, const QString& engineId, const QString& engineName);

    // The milliseconds the block waits for all answers for a time-out in
    // minutes: none for a negative one, at most what the wait can take.
    static int waitTimeoutMs(float minutes);
    // The milliseconds an engine may take for a time-out in minutes, in
    // single precision: none for a negative one.
    static quint64 engineTimeoutMs(float minutes);

private:
    friend class ScanBlockTestAccess;

    // The options and the run's ids, at the start of run(); throws for a
    // required option that cannot be read.
    void readOptions();
    // Records "Whitelisted" for the active engines the hash skip list names;
    // how many.
    int handleWhitelistedEngines();
    // Books one scan per engine to ask; null when none is outstanding.
    std::shared_ptr<EngineResultContainer> sendScanRequest(int whitelistedCount);
    // Whether at least one booking succeeded; releases the container when none did.
    bool sendRequestToEngines(std::shared_ptr<EngineResultContainer>& container, const QString& fileId);
    // A record of an engine with no answer of its own.
    ScanResult createScannedResult(const QString& storeKey, Verdict verdict, const QString& text) const;
    // Records a fatal process issue when the kernel no longer knows the file.
    void _checkResourceAvailable();
    void processScanResults(std::shared_ptr<EngineResultContainer>& container);
    // The container's callbacks: one engine's answer, one engine's error.
    void _handleResult(const QVariantMap& answer);
    void _handleError(const QString& engineId, const QString& error);
    // Records "Timed Out" for the engines of the status-store keys, then
    // "Unavailable" for the installed engines that are not active.
    void handleRemainingEngines(const QStringList& storeKeys);
    void recordTimedOut(const QStringList& storeKeys);
    // The installed anti-malware packages of this platform, from the update
    // pool when one is registered; none without one.
    void readInstalledPackages();
    Verdict _evaluateOverallResult(int failedCount, Verdict withoutInfected, Verdict current) const;
    void updateScanResult();
    // WARNING 162, and the request finished as Not Scanned.
    void finishNotScanned() const;
    qint64 now() const { return m_clock(); }

    // Milliseconds on a steady scale; tests move it.
    std::function<qint64()> m_clock;

    CoreStatusManager* m_statusManager = nullptr;
    ScanDb* m_scanDb = nullptr;
    CoreEngineKernel* m_kernel = nullptr;
    Skiplist* m_skiplist = nullptr;

    QStringList m_excludedEngines;
    QStringList m_skipList;
    QString m_engineParameters;
    float m_engineTimeout = 0;
    ContainerScanLimits m_containerLimits;
    int m_globalTimeoutMs = 0;
    QString m_dataId;
    QString m_fileId;
    quint64 m_requestId = 0;
    QString m_fileName;

    QStringList m_scanList;
    QHash<QString, QString> m_engineNames;
    CarriedScanState m_state;
    Verdict m_own = Verdict::InProgress;

    ScanThresholds m_thresholds;
    QString m_verdictVariable;

    QString m_firstThreat;
    QList<CoreEngineStatus> m_activeEngines;
    // Installed anti-malware packages without an active engine.
    QList<update::Package> m_packages;
    // Names of the engines that have a record of this run.
    QSet<QString> m_enginesWithResults;
    // Status-store key -> engine id, for the engines asked.
    QHash<QString, QString> m_storeIds;
    // Status-store keys of the engines not yet answered.
    QStringList m_remaining;
    int m_waitingNotices = 0;
    qint64 m_waitStart = 0;
    qint64 m_dispatchStart = 0;
};

} // namespace tesk::core
