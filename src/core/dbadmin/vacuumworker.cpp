/*
 * Runs vacuums one after another on a single background thread and reports each outcome to
 * GlobalAsset. start() leaves a run number in a one-place slot and wakes serve(), which empties
 * the slot, vacuums without the lock and takes the lock again to report. m_mutex guards the slot
 * and the stop flag.
 */
#include "core/dbadmin/vacuumworker.h"

#include "core/logcategory.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/log/logger.h"

#include <utility>

namespace tesk::core {

namespace {

const QString VACUUM_DATABASE = QStringLiteral("utils.vacuumDatabase");

} // namespace

VacuumWorker::VacuumWorker(GlobalAsset* asset)
    : tesk::sql::DbPrivate(pgdb_version::DB_SCHEMA, pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::DB_SCHEMA))
    , m_asset(asset)
{
}

VacuumWorker::~VacuumWorker()
{
    {
        // Set under the mutex, so that serve() cannot check the flag, miss the wake-up and then
        // sleep for good while join() waits.
        std::lock_guard locker(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void VacuumWorker::init(tesk::Extension::ExtensionManager* extensionManager)
{
    tesk::sql::DbPrivate::init(extensionManager);
}

void VacuumWorker::start(quint64 run)
{
    {
        std::lock_guard locker(m_mutex);
        // Overwrites a request not yet served: if runs 5 and 6 arrive during the vacuum of run 4,
        // only 6 is vacuumed next.
        m_requested = run;
        // Started with the first job: a core that never vacuums runs no
        // thread for it.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { serve(); });
    }
    m_wake.notify_all();
}

void VacuumWorker::serve()
{
    std::unique_lock locker(m_mutex);
    for (;;) {
        m_wake.wait(locker, [this] { return m_stopping || m_requested; });
        if (m_stopping)
            return;
        // Emptying the slot here means that a value found after the vacuum must be a newer
        // request.
        const quint64 run = *std::exchange(m_requested, std::nullopt);
        // Unlocked for the long command, so start() can return at once meanwhile.
        locker.unlock();

        TESK_LOG(Log::INFO, 3915, scanDbLogCategory(), QStringLiteral("Vacuuming the database"),
                 Log::createLogParameter(QStringLiteral("run"), run));
        QVariant result;
        QString error;
        const bool vacuumed = invoke(VACUUM_DATABASE, QVariantList(), result, error, nullptr, true);
        if (!vacuumed && error.isEmpty())
            error = QStringLiteral("the database module could not be called");
        if (vacuumed) {
            TESK_LOG(Log::INFO, 3916, scanDbLogCategory(), QStringLiteral("Vacuumed the database"),
                     Log::createLogParameter(QStringLiteral("run"), run));
        } else {
            TESK_LOG(Log::ERROR, 3917, scanDbLogCategory(), QStringLiteral("Could not vacuum the database"),
                     Log::createLogParameter(QStringLiteral("run"), run),
                     Log::createLogParameter(QStringLiteral("error"), error));
        }

        // Held through finishVacuumDB(), so no request slips in between the check and the report.
        // A caller of start() must therefore not hold the asset's vacuum lock.
        locker.lock();
        // A later run asked meanwhile: its own vacuum, which follows, ends the job.
        if (!m_requested) {
            if (vacuumed)
                m_asset->finishVacuumDB(run, VACUUM_SUCCESS);
            else
                m_asset->finishVacuumDB(run, VACUUM_FAIL, QStringLiteral("Vacuum failed: ") + error);
        }
    }
}

} // namespace tesk::core
