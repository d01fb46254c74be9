#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <atomic>

namespace tesk::update {

class UpdatePool;

// Applies one package found in the pickup folder: verifies its descriptor,
// finds the archive it names in the folder, hands both to the pool and
// waits for the pool's verdict, then deletes them when asked to.
//
// Threads: made, started and deleted by the watcher on its thread; run()
// is the checker's own thread, without an event loop, and reaches the pool
// only through the pool's blocking calls. The pool is not owned.
// Failures: caught in run() and logged (1068); files then stay in the folder.
// A pool that cannot tell whether it wants the package (a store query
// failed, the pool is stopping) is a failure, never a refusal.
class PickupFolderChecker : public QThread
{
    Q_OBJECT

public:
    // How run() ended: settled means the pool took or refused the package,
    // so offering the unchanged files again would only repeat that answer.
    enum class Outcome { NotRun, Failed, Settled };

    PickupFolderChecker(const QString& folder, UpdatePool* pool, bool removeUpdates, const QString& file);
    ~PickupFolderChecker() override;

    // Valid once the thread finished; any thread.
    Outcome outcome() const { return m_outcome.load(); }

protected:
    void run() override;

    // Deletes the files (each resolved against the folder) that lie directly
    // in the folder; a link loses only the link. Failures pass unreported.
    void _removeUpdateFiles(const QList<QString>& files);

private:
    // The folder's path joined with the name, or an empty text for a name
    // that is no plain entry name of the folder.
    QString inFolder(const QString& name) const;

    const QString m_folder;
    UpdatePool* const m_pool;
    const bool m_removeUpdates;
    const QString m_file;
    std::atomic<Outcome> m_outcome{Outcome::NotRun};
};

} // namespace tesk::update
