#pragma once

#include "rest/disabledtime.h"
#include "update/updatepool.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tesk {
class TESKEvent;
}

namespace tesk::core {

class CoreEngineKernel;
class CoreStatusManager;

// The core's update pool: the package pool with what only the core needs on
// top — the engine kernel's engine events, the daily statistics-report event,
// the quality statistics that travel with database downloads, and the
// staging, activation and rollback of packages. The core makes one and
// registers it in the service registry.
//
// Threads: as the package pool. Every operation that reaches a store or a
// member of this class runs on the pool thread through the pool's calling
// pattern: from another thread while that thread runs the caller waits; once
// the thread was asked to stop the operation answers its "nothing" value
// (false, an empty record or list) at once. notify runs on the caller's
// thread and hands what it read to the pool thread with queued calls. The
// engine kernel's callback runs on a thread of the module and only forwards
// a copy of the event. waitForInitialized runs on any other thread.
// Ownership: the event receiver, the status manager and the engine kernel are
// not owned and must outlive the pool thread. The pool withdraws its engine
// event bookings when its thread ends (and at the latest in its destructor),
// so no event reaches a destroyed pool.
// Failures: nothing throws; failures are logged in "core.update" (the stores
// log theirs in "common.update").
class UpdatePool : public update::UpdatePool
{
    Q_OBJECT

public:
    // Failures counted for one engine or database version.
    struct QualityStats
    {
        qint32 initFailedCount = 0;
        qint32 issueCount = 0;
    };

    // updatesPath and auditLog as for the package pool; eventReceiver gets
    // every internal event the pool posts (the core's internal event
    // handler). reportingEnabled: whether quality statistics are added to
    // database downloads until "/admin/config/diagnostics" says otherwise.
    UpdatePool(const QString& updatesPath, audit::AuditLog* auditLog, QObject* eventReceiver,
               CoreStatusManager* statusManager, CoreEngineKernel* engineKernel, bool reportingEnabled);
    // Waits for the thread to end, then withdraws the bookings still held.
    ~UpdatePool() override;

    // On the core's thread before the pool thread starts: the package pool's
    // init (throws what it throws), then the engine kernel's restart-failed
    // event and, only when that was booked, its status-changed event. A
    // refused booking logs WARNING 4732 with the kernel's error and start-up
    // goes on without engine events.
    void init(Extension::ExtensionManager* extensions, CoreEngineKernel* kernel);
    // Blocks until the pool thread has started its timers (true) or has
    // ended without doing so (false). Not on the pool thread.
    bool waitForInitialized();

    // Posts the event to the event receiver with normal priority; takes
    // ownership of it (an event without a receiver is deleted). Any thread.
    virtual void postEvent(TESKEvent* event);

    // Whether either store has a package being downloaded (the engine store
    // asked first).
    bool isDownloading();

    // The package pool's settings, then: "/admin/config/update" (the
    // disabled update windows and whether the source is "manual"),
    // "/admin/config/diagnostics" ("reporting", false when absent) and
    // "/admin/config/statistic" ("reporting" and "time", which schedule the
    // daily report). Any thread; applied on the pool thread in call order.
    void notify(const QString& path, const QVariantMap& values) override;
    QList<QString> registerFor() override;

    // Quality statistics. With reporting on, appends to the URL's query the
    // engine's production engine version with its issue and init-failure
    // counts, its permanently failed staged engine version, then the same
    // for its database (init failures before issues there) and answers true,
    // also when nothing was appended; with reporting off answers false and
    // leaves the URL alone. Pool thread.
    bool updateUrlWithQualityStatParameters(const QString& engineId, QUrl& url) override;
    // Counts an initialisation failure of the engine's production engine and
    // database versions (a version that is empty is not counted).
    void increaseEngineFailedStat(const QString& engineId);

    // The engine store's first package of the engine (any interface number)
    // in the state, of the version unless it is empty; the database store's
    // of any version. The empty record for none.
    update::Package getEnginePackage(const QString& engineId, update::PackageState state, const QString& version);
    update::Package getDatabasePackage(const QString& engineId, update::PackageState state);

    // Staging, rollback and activation. Each answers true only when the
    // package was found and every state change the store was asked for
    // succeeded. Staging: the downloaded package (of the version) becomes
    // staging (INFO 288/414 when there is none). Rollback: the staging
    // package becomes downloaded (INFO 470/471 when there is none); an
    // engine that is disabled is not rolled back.
    bool setEngineStaging(const QString& engineId, const QString& version);
    bool setDatabaseStaging(const QString& engineId);
    virtual bool rollbackEngineState(const QString& engineId);
    virtual bool rollbackDatabaseState(const QString& engineId);
    // The staging package becomes production (INFO 286/412 when there is
    // none); only once that succeeded the previous production package is set
    // removed, its descriptor dropped from the cache and its folder deleted
    // (WARNING 1792/1793 when that fails), for an engine then every older
    // package of the engine too. The version's quality statistics are
    // cleared and the activation audited ("Activated version %1"). A
    // disabled engine is never activated; its database is rolled back
    // instead. A new database resets the engine's permanently failed package
    // to downloaded (DEBUG 987), also when no database is staging.
    bool activateEngine(const QString& engineId);
    bool activateDatabase(const QString& engineId);
    // Whether the two packages belong together: equal non-empty ids (letter
    // case counts) and descriptors with the same "db_api"; false when a
    // descriptor cannot be read. Pool thread.
    bool shouldMatchEngineDatabasePackage(const update::Package& enginePackage,
                                          const update::Package& databasePackage);

    // The engine ids of one store's packages in one state, in the store's
    // order.
    QList<QString> getAvailableEngines();
    QList<QString> getAvailableDatabases();
    QList<QString> getDownloadedEngines();
    QList<QString> getDownloadedDatabases();
    QList<QString> getPermanentlyFailedEngines();
    QList<QString> getTemporaryFailedEngines();
    QList<QString> getDisabledEngines();
    QList<QString> getPermanentlyFailedDatabases();
    QList<QString> getTemporaryFailedDatabases();

    // The engine id of the custom engine package being installed; an empty
    // id clears it.
    bool isCustomPackageRunning();
    void setRunningCustomPackage(const QString& engineId);
    // Tests the mark and, when it is free, takes it for the engine id, in one
    // step on the pool thread, so that two callers cannot both find it free.
    // wasRunning: whether the mark was taken before; true also once the pool
    // thread was asked to stop, since nothing could be claimed then.
    void claimRunningCustomPackage(const QString& engineId, bool& wasRunning);

    // Posts EVENT_RELOAD_ENGINE_CONFIG for every engine the status manager
    // knows whose id starts with the prefix (letter case counts); true.
    // Touches no member of the pool: any thread.
    bool reloadEngine(const QString& prefix);

    // Hands a copy of an engine kernel event to the pool thread. A status
    // change updates the status manager's engine registry ("update" sets the
    // engine's status, "remove" drops it), counts a crashed or timed-out
    // engine for the quality statistics and stores the result preference of
    // the engine's status (DEBUG 4910, and INFO 4911 when that failed). A
    // failed restart marks the engine's production engine and database
    // packages temporarily_failed. Other events are dropped. Any thread.
    void handleEkmEvent(const QVariantMap& event);

    // Failure of a staged package after its test: the staging package (of
    // the version, for an engine) becomes permanently_failed or
    // temporarily_failed, a permanent failure records its version for the
    // quality statistics, and the failure is audited. False without a
    // staging package (INFO 287/413). A disabled engine is not failed; its
    // staging database is rolled back instead.
    bool failEngine(const QString& engineId, const QString& version, bool permanently);
    bool failDatabase(const QString& engineId, bool permanently);
    // A failed installation: removes (record, then folder) every package of
    // the id, taken literally, with that version (case-sensitive); the
    // descriptor stays cached. INFO 3838/3836 per package, 3839/3837 when
    // none. Caller's thread; each removal waits for the pool thread.
    void engineInstallFailed(const QString& engineId, const QString& version);
    void databaseInstallFailed(const QString& engineId, const QString& databaseVersion);
    // Removes every package of the id, in which "_*_" stands for any
    // interface number and every other character only for itself: its
    // cached descriptor, its record and its folder. For an engine also its
    // configuration record, or, keeping that, only the pin. The log lines
    // name the id as the store's pattern. True when a package was removed.
    // Caller's thread, as above.
    bool removeEngine(const QString& engineId, bool keepAdvancedConfiguration);
    bool removeDatabase(const QString& engineId, bool flag);

    // What a member of getEngineConfiguration's pair reads once the pool
    // thread was asked to stop.
    static inline const QString STOPPING_VALUE = QStringLiteral("invalid");
    // Engine configuration records. The pair is the configuration text and
    // the preference schema in its interface form; a member read after the
    // pool thread was asked to stop stays STOPPING_VALUE. The setters store the
    // text and, when the store took it, audit the change ("engine
    // configuration" / "engine schema", action "edit") with the previous
    // value; false once the pool thread was asked to stop.
    std::pair<QString, QString> getEngineConfiguration(const QString& engineId);
    bool setEngineConfiguration(const QString& engineId, const QString& configuration, const QString& user);
    bool setEngineSchema(const QString& engineId, const QString& schema, const QString& user);
    // The schema wrapped into the page group the web interface shows, as
    // compact JSON; the empty text for a text that is not JSON. Any thread.
    static QString prepareEngineSchemaForUI(const QString& schema);
    // The template stored under the hash; the null text for none.
    QString getResultTemplate(const QString& hash);

protected:
    // On the pool thread before its loop: the package pool's start-up, then
    // the five-second broadcast timer; the report timer waits for its
    // settings.
    void init() override;
    // On the pool thread once the loop ended: stops both timers and
    // withdraws the engine event bookings.
    void deinit() override;
    // The replies of the engine workflows: each frees its engine for the
    // next cycle (the reload reply has the status manager reload the
    // engine's configuration), and a reply naming the engine of the running
    // custom package clears that mark. The outcome itself shows in the
    // package states the workflow's blocks left. Pool thread.
    void customEvent(QEvent* event) override;
    // Nothing to do here: what an engine's disabling leaves is cleaned up
    // with the pool's periodic work.
    void engineDisabled(const QString& engineId) override;

    // The work of the operations, on the pool thread.
    void modifyReportStatInfoInterval_slot(bool enabled, const QString& time);
    void reportStatInfo_slot();
    void handleEkmEvent_slot(const QVariantMap& event);
    void _handleEngineStatusChangeEvent(const QVariantMap& payload);
    void _handleEngineRestartFailedEvent(const QVariantMap& payload);
    void increaseEngineCrashedStat(const QString& engineId);
    void increaseEngineFailedStat_slot(const QString& engineId);
    QualityStats& getEngingeStats(const QString& engineId, const QString& version);
    QualityStats& getDbStats(const QString& engineId, const QString& version);
    void recordPermanentlyFailedStagedEngine(const QString& engineId, const QString& version);
    void recordPermanentlyFailedStagedDb(const QString& engineId, const QString& version);
    void clearEngingeStat(const QString& engineId);
    void clearDbStat(const QString& engineId);
    bool setEngineStaging_slot(const QString& engineId, const QString& version);
    bool setDatabaseStaging_slot(const QString& engineId);
    bool rollbackEngineState_slot(const QString& engineId);
    bool rollbackDatabaseState_slot(const QString& engineId);
    bool activateEngine_slot(const QString& engineId);
    bool activateDatabase_slot(const QString& engineId);
    bool failEngine_slot(const QString& engineId, const QString& version, bool permanently);
    bool failDatabase_slot(const QString& engineId, bool permanently);
    void claimRunningCustomPackage_slot(const QString& engineId, bool& wasRunning);
    // The production package of the id becomes temporarily_failed, so that
    // the next cycle installs it again; false (INFO 4738) without one.
    bool _registerProductionPackageFailed(update::UpdatePoolPrivate* store, const QString& engineId);
    // Whether a downloaded engine package is worth testing: a database that
    // pairs with it is downloaded or, failing that, in production.
    bool _shouldKeepEngineId(const QString& engineId, const QString& version,
                             const QList<QString>& downloadedDatabaseIds, const QList<QString>& productionDatabaseIds);
    // Whether a downloaded database is worth testing: a downloaded package
    // of the list of its engine pairs with it or, when the engine is active,
    // its production engine package does.
    bool _shouldKeepDatabaseId(const QString& engineId, QList<update::Package>&& enginePackages);
    // Rolls back the staging databases of the given (disabled) engines.
    void rollbackStagingPackagesAfterDisable(const QList<QString>& engineIds);
    // The five-second cycle: resets the packages worth another try to
    // downloaded, keeps the engines and databases that have a partner to
    // test with, and posts the test, load and remove events of the engines
    // no workflow is busy with. In a disabled update window (unless the
    // source is manual) only the load events go out.
    void broadcastProductionEngines_slot();
    // Post EVENT_TEST_ENGINE and EVENT_TEST_DATABASE (a database whose engine
    // is tested now is tested with it), EVENT_UPDATE_ENGINE for production
    // engines that are not running, EVENT_REMOVE_ENGINE for running engines
    // of which a store holds a package but that lack a production engine or
    // database package (built-in engines without packages stay); each enters
    // its in-progress set until its reply.
    void runTestWorkflow(QList<update::Package>&& engines, QList<QString>&& databases);
    void runUpdateWorkflow();
    void runRemoveWorkflow();
    // On every broadcast: what a disabled engine left in staging.
    void cleanupAfterEngineDisable_slot();
    // Once at start-up: the stored dependency-check messages of every
    // engine package become dependency issues of the status manager.
    void loadAllEnginesDependencyInfo();
    void getEngineConfiguration_slot(const QString& engineId, QString& configuration);
    void getEngineSchema_slot(const QString& engineId, QString& schema);
    void setEngineConfiguration_slot(const QString& engineId, const QString& configuration, bool& stored);
    void setEngineSchema_slot(const QString& engineId, const QString& schema, bool& stored);
    void getResultTemplate_slot(const QString& hash, QString& templ);
    // Stores each {"hash", "template"} of the text's "result_preference"
    // array. False (WARNING 4912-4914, error set to the same words) for a
    // text that is no JSON object, no array there or an empty one; true
    // otherwise, with "Cannot save template of hash ...;" appended to error
    // when some saves failed.
    bool _saveResultPreference(const QString& preference, QString* error);
    void saveResultPreference_slot(const QString& preference, bool& saved, QString& error);

private:
    friend class CoreUpdatePoolTestAccess;

    // Whether a public operation called now waits for the pool thread.
    bool crossesToPoolThread() const;
    // The trace of a public state operation: signalId when it crosses to
    // the pool thread, slotId when it runs on the caller.
    void traceCall(quint64 signalId, quint64 slotId, const char* operation, const QString& engineId) const;
    // Adds one to the counter of the engine's production engine and database
    // versions.
    void countProductionFailure(const QString& engineId, qint32 QualityStats::*counter);
    // Sets the retired production package removed, drops its descriptor from
    // the cache and deletes its folder; false when the state change failed
    // (the folder then stays).
    bool retireProduction(update::UpdatePoolPrivate* store, const QDir& folder, const update::Package& package,
                          quint64 failedId, const QString& failedText);
    void auditActivation(const update::Package& package, const QString& action) const;
    QList<QString> engineIdsOf(update::UpdatePoolPrivate* store, update::PackageState state);
    // Stores the value through the slot and, when the store took it,
    // audits the change; previous is the caller's reading from before.
    bool changeEngineRecord(const QString& type, const QString& engineId, const QString& value, const QString& user,
                            const QString& previous, void (UpdatePool::*slot)(const QString&, const QString&, bool&));
    void auditFailure(const update::Package& package, const QString& action, int level) const;
    // The removals of removeEngine, removeDatabase and the install
    // failures: every found package of the id that passes the filter goes
    // (record, then folder) after 'before' ran for it; the answer is how
    // many went.
    int removePackagesOf(update::UpdatePoolPrivate* store, const QDir& folder, const QString& engineId,
                         const std::function<bool(const update::Package&)>& filter,
                         const std::function<void(const update::Package&)>& before,
                         const std::function<void(const update::Package&)>& after);
    void withdrawBookings();
    // Posts the event with the pool as reply target under its own name.
    void postEngineEvent(const QString& event, const QVariantMap& data);

    QTimer broadcastTimer;
    QTimer reportTimer;
    QObject* eventReceiver = nullptr;
    CoreStatusManager* statusManager = nullptr;
    // Pool thread: applied from notify through queued calls.
    bool reportingEnabled = false;
    bool manualUpdateSource = false;
    QList<rest::DisabledTime> disabledUpdateTimes;
    QMap<QString, QMap<QString, QualityStats>> engineQualityStats;
    QMap<QString, QMap<QString, QualityStats>> databaseQualityStats;
    QMap<QString, QString> permanentlyFailedStagedEngines;
    QMap<QString, QString> permanentlyFailedStagedDatabases;
    // Configuration ids of the engines a workflow is busy with; an id
    // leaves its set with the workflow's reply.
    QSet<QString> enginesUnderTest;
    QSet<QString> databasesUnderTest;
    QSet<QString> enginesBeingLoaded;
    QSet<QString> enginesBeingRemoved;
    QString runningCustomPackage;
    CoreEngineKernel* engineKernel = nullptr;

    // Start-up as waitForInitialized sees it.
    std::mutex startMutex;
    std::condition_variable startChanged;
    bool initialized = false;
    bool threadEnded = false;

    // The bookings to withdraw, and the manager they were made with.
    std::mutex bookingMutex;
    Extension::ExtensionManager* extensions = nullptr;
    QList<quint16> bookedEvents;

    // Milliseconds since the epoch; the report schedule reads the local time
    // of day from it.
    std::function<qint64()> clock;
};

} // namespace tesk::core
