#pragma once

#include "common/extension/dbprivate.h"

#include <QtCore/QObject>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tesk {
class GlobalAsset;
}

namespace tesk::core {

// Does the work of the database vacuum job that "VacuumDB" starts: runs the
// database command "utils.vacuumDatabase" on a thread of its own, apart from
// the request, and ends the job in GlobalAsset with "Success", or "Fail"
// and "Vacuum failed: " followed by the module's error. The command goes to
// the module's low-priority connection, so ordinary commands never wait
// behind a vacuum. The vacuum works in place: a successful job needs
// nothing more before its apply restarts the service.
//
// init() once before the worker is shared; then start() from any thread.
// The asset must outlive the worker; the destructor waits for a vacuum in
// progress, which ends with its command (the module's teardown cancels it).
class VacuumWorker : public QObject, public tesk::sql::DbPrivate
{
    Q_OBJECT

public:
    explicit VacuumWorker(GlobalAsset* asset);
    ~VacuumWorker() override;

    // The database base's init for the schema "db"; throws what it throws.
    void init(tesk::Extension::ExtensionManager* extensionManager) override;

    // Asks for the vacuum of the job's run (as GlobalAsset::startVacuumDB
    // numbered it) and returns at once. A request while a vacuum runs is
    // served by one more vacuum after it; only the last one ends the job.
    void start(quint64 run);

private:
    void serve();

    GlobalAsset* const m_asset;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // The run a vacuum is owed to; none while nothing is asked.
    std::optional<quint64> m_requested;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace tesk::core
