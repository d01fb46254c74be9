#pragma once

#include "common/extension/dbprivate.h"
#include "core/config/dbmode.h"

#include <QtCore/QString>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// Base of the private database parts of the core's stores: the database
// command layer plus this core's instance name and database mode, read from
// the core configuration at init(). By mode, init() calls one of two hooks:
// handleNonPersistent() in the impersistent mode, handleStandalone() in every
// other, whose default arms the store's periodic retention clean-up.
//
// init() runs once, on the thread that starts the store (it must run an
// event loop: the clean-up timer lives there); afterwards the getters may be
// called from any thread without a lock, since nothing changes them.
// Hours as milliseconds, held within the 64-bit range: an age beyond it
// reaches back before the epoch either way. Pure.
qint64 hoursToMs(qint64 hours);
// Whether an age of hours (from 0 on) before nowMs falls after the epoch,
// so that its cut-off is a real point in time rather than "everything".
// Pure.
bool cutoffAfterEpoch(qint64 hours, qint64 nowMs);

class CoreDbPrivate : public sql::DbPrivate
{
public:
    CoreDbPrivate(const QString& schemaName, int expectedVersion);
    ~CoreDbPrivate() override;

    using sql::DbPrivate::init;
    // Binds the database layer through the registry's extension manager,
    // which checks the schema version, then reads the instance name and the
    // database mode from the registry's CoreConfigLoader and calls the hook
    // of the mode. Throws tesk::Exception when a service is missing or the
    // database layer refuses (the fields and the hooks are then untouched).
    // An override calls this first.
    virtual void init(ServiceRegistry* registry);

    // Every mode but the impersistent one: registers the retention clean-up,
    // silent until a range or an on-demand pass arms it. Needs
    // sql::initCleanup() to have run.
    virtual void handleStandalone();
    // The impersistent mode: nothing is kept, so nothing is cleaned up.
    virtual void handleNonPersistent();

    // Empty before init() and when the configuration names no instance.
    QString getInstanceName() const;
    // Standalone before init().
    bool isCoreDbModeMatch(DbModeType mode) const;

private:
    QString instanceName;
    DbModeType dbMode = DbModeType::Standalone;
};

} // namespace tesk::core
