#pragma once

#include "common/extension/dbprivate.h"
#include "rest/configdb.h"

#include <QtCore/QObject>
#include <QtCore/QTimer>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class CoreWareHouse;

// The warehouse cleaner: keeps the statistics warehouse within the retention
// range "cleanuprange" (hours) of "/admin/config/statsetting". The database
// layer base serves only as the retention machinery (range, cut-off point,
// clean-up timer); nothing is bound to the database module through it. Every
// hour a reminder arms one pass; a pass asks the warehouse to delete what is
// older than now minus the range and repeats every 500 ms until it succeeds.
//
// Threads: a QObject of the thread that constructs it, which runs an event
// loop: init(), the queued range slot, the reminder and destruction run
// there; notify() may come from any thread; doCleanup() runs on the
// process-wide clean-up thread.
// Ownership: the registry and the warehouse service are not owned and
// outlive it.
// Failures: init() throws tesk::Exception when the clean-up thread is not
// started; a failed clean-up is logged (WARNING 4840) and retried.
// Built with noCleanup (database mode 3), it registers no clean-up and never
// calls the warehouse.
class Warehouse : public QObject, public sql::DbPrivate, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    Warehouse(tesk::ServiceRegistry* registry, CoreWareHouse* wareHouse, bool noCleanup);
    ~Warehouse() override;

    // Registers the clean-up with a 500 ms tick, silent until a range arms it.
    void init();

    // Queues the "cleanuprange" of "/admin/config/statsetting" (a missing or
    // non-numeric value counts as 0, retention off); other paths are ignored.
    void notify(const QString& path, const QVariantMap& configuration) override;
    QList<QString> registerFor() override;

    // One attempt to delete what is older than the point; true (failed)
    // repeats it at the next tick, false ends the pass.
    bool doCleanup(qint64 point) override;

Q_SIGNALS:
    void modifyCleanupRange_signal(double hours);

private Q_SLOTS:
    // Over 0: an hourly reminder and the whole hours as the range; otherwise
    // the reminder stops and retention is off.
    void setCleanupRange_slot(double hours);
    void remindCleanup_slot();

private:
    friend class WarehouseTestAccess;

    CoreWareHouse* const wareHouse;
    tesk::ServiceRegistry* const registry;
    QTimer reminderTimer;
    const bool noCleanup;
    // Tests shorten it.
    int reminderIntervalMs;
};

} // namespace tesk::core
