#pragma once

#include "rest/disabledtime.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <atomic>
#include <functional>
#include <memory>

class QFileSystemWatcher;

namespace tesk::update {

class PickupFolderChecker;
class UpdatePool;

// Watches the pickup folder and, once changes have settled for the check
// interval (and at least every recheck interval while the folder holds
// files), starts one PickupFolderChecker per descriptor file. It never reads
// a descriptor nor calls the pool; it passes the pool on.
//
// Threads: lives on its owner's thread (the downloader's event loop); every
// call and slot runs there, the checkers' ends arrive queued. The pool is
// not owned; the checkers are, until their thread-finished notification.
// Failures: only logged ("common.update").
class UpdateWatcher : public QObject
{
    Q_OBJECT

public:
    explicit UpdateWatcher(UpdatePool* pool);
    // Stops, then asks the running checkers to give up and waits for them.
    ~UpdateWatcher() override;

    // Creates the folder with its parents when missing, then watches it and
    // its files; the first check follows one check interval later. When the
    // folder cannot be created nothing changes.
    void setup(const QString& path, const bool& removeUpdates, const QList<rest::DisabledTime>& disabledTimes);
    // Ends watching; running checkers go on and still report their end.
    void stop();

    QString getPath() const;
    QStringList takeWatchedFiles() const;
    void cleanWatchedList();
    // Adds the folder's current plain files to the watch list and, when it
    // holds any, starts the check timer over.
    void refreshFilesToCheck();

public Q_SLOTS:
    void folderModified_slot(const QString& path);
    void fileModified_slot(const QString& path);
    void checkFolder_slot();
    void checkFinished_slot();
    void forceRecheck_slot();

private:
    friend class UpdateWatcherTestAccess;

    // Size and modification time of a descriptor file when its checker
    // started.
    struct Stamp
    {
        qint64 size = -1;
        QDateTime modified;
        bool operator==(const Stamp& other) const { return size == other.size && modified == other.modified; }
    };
    static Stamp stampOf(const QString& path);

    QList<rest::DisabledTime> m_disabledTimes;
    UpdatePool* const m_pool;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    bool m_removeUpdates = true;
    std::atomic<qint32> m_runningChecks{0};
    QTimer m_checkTimer;
    QTimer m_recheckTimer;
    // The local time the disabled windows are tested against.
    std::function<QDateTime()> m_clock = [] { return QDateTime::currentDateTime(); };
    // Descriptors whose checker got the pool's answer, as they were then;
    // not offered again while unchanged.
    QHash<QString, Stamp> m_settled;
    // Started and not yet deleted.
    QList<PickupFolderChecker*> m_checkers;
};

} // namespace tesk::update
