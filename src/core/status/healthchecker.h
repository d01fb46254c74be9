#pragma once

#include "core/status/corestatuslistener.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/thread/eventloopthread.h"
#include "rest/configdb.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>

#include <atomic>
#include <functional>
#include <shared_mutex>

namespace tesk::core {

class CoreStatusManager;

// Decides whether the core is ready to accept scans and publishes the answer
// as the health-check record of GlobalAsset, which the readiness replies
// read. A check tests the database connection and the fill of the core's
// scan queue against its capacity and, after an engine or settings change
// only, counts the active anti-malware engines and looks for the required
// engines. Settings: "/admin/config/healthcheck" ("enable_feature",
// "scan_queue", "number_active_av_engines", "required_engines") and
// "max_queue_per_agent" of "/admin/config/scan".
//
// Checks run on the checker's own thread: one when it starts, then one 5000
// ms after the end of the previous while the feature is enabled. A disabled
// feature publishes "enabled" false (the other fields keep their values) and
// stops the checks until the health-check settings change, which checks at
// once. The parts of the deployment given by addPart() are checked in every
// period, also while the feature is disabled (their checks log their
// outages), and published as the record's "parts". notify() and
// coreStatusNotify() run on the caller's thread and only record the
// change. The three services are not owned and must outlive the thread.
// Nothing throws; a failed database test only shows as "database" false.
class HealthChecker : public EventLoopThread, public rest::ConfigDb::Listener, public CoreStatusListener
{
    Q_OBJECT

public:
    HealthChecker(GlobalAsset* globalAsset, rest::ConfigDb* configDb, CoreStatusManager* statusManager);
    ~HealthChecker() override;

    // A part the instance needs (the broker, the shared cache): its key in
    // the replies and its check, which runs on the checker's thread and says
    // whether the part is connected. Before the thread starts.
    void addPart(const QString& key, std::function<bool()> check);

    void notify(const QString& key, const QVariantMap& value) override;
    QList<QString> registerFor() override;
    void coreStatusNotify(const QString& name) override;
    QList<QString> coreStatusRegisterFor() override;

Q_SIGNALS:
    void modifyHealthCheckConfig_signal();

protected:
    // Checks, then starts the period unless the feature is disabled.
    void init() override;
    void deinit() override;

private Q_SLOTS:
    void healthChecker_slot();

private:
    friend class HealthCheckerTestAccess;

    void checking();
    void checkParts(HealthCheckStruct& record) const;
    void getConfig(QVariantMap& healthCheckConfig, QVariantMap& scanConfig) const;
    bool checkDatabaseConnection();
    // Fills the scan-queue fields of the record.
    void checkScanQueue(const QVariantMap& scanConfig, qint8 threshold, HealthCheckStruct& record) const;
    // The number of active anti-malware engines, and one entry per required
    // engine keyed by its id.
    void checkEngines(const QStringList& requiredEngines, int& activeAvCount,
                      QMap<QString, EngineHealthCheckStruct>& engineMap) const;
    // Whether an online id is the engine's (lower case) or starts with it
    // and "_": every version and platform of the engine, none of another
    // engine whose name only begins alike.
    static bool isInOnlineEngineList(const QString& engineId, const QList<QString>& onlineIds);
    // Leaves periodic checking off, unless a change that arrived during the
    // check enables the feature again; configLock taken here.
    void stopPeriodicCheck();

    QTimer checkTimer;
    GlobalAsset* globalAsset;
    rest::ConfigDb* configDb;
    CoreStatusManager* statusManager;
    std::atomic<bool> engineCheckPending{false};
    std::atomic<bool> periodicCheck{true};
    mutable std::shared_mutex configLock;
    QVariantMap healthCheckConfig;
    QVariantMap scanConfig;
    QList<std::pair<QString, std::function<bool()>>> parts;
};

} // namespace tesk::core
