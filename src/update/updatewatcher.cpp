#include "update/updatewatcher.h"

#include "update/logcategory.h"
#include "update/pickupfolderchecker.h"

#include "common/foundation/log/logger.h"
#include "rest/configdb.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>

#include <memory>

namespace tesk::update {

namespace {

constexpr int checkIntervalMs = 5000;
constexpr int recheckIntervalMs = 600000;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

UpdateWatcher::UpdateWatcher(UpdatePool* pool)
    : m_pool(pool)
    , m_watcher(std::make_unique<QFileSystemWatcher>(this))
{
    m_checkTimer.setSingleShot(true);
    m_checkTimer.setInterval(checkIntervalMs);
    m_recheckTimer.setInterval(recheckIntervalMs);
}

UpdateWatcher::~UpdateWatcher()
{
    stop();
    for (PickupFolderChecker* checker : std::as_const(m_checkers))
        checker->requestInterruption();
    for (PickupFolderChecker* checker : std::as_const(m_checkers)) {
        checker->wait();
        const std::unique_ptr<PickupFolderChecker> ended(checker);
    }
    m_watcher.reset();
}

void UpdateWatcher::setup(const QString& path, const bool& removeUpdates,
                          const QList<rest::DisabledTime>& disabledTimes)
{
    TESK_LOG(Log::DEBUG, 1079, updateLogCategory(), QStringLiteral("Setting up pickup folder"),
             Log::createLogParameter(QStringLiteral("path"), path),
             Log::createLogParameter(QStringLiteral("remove"), boolText(removeUpdates)));
    if (!path.isEmpty() && !QFileInfo(path).isDir()) {
        TESK_LOG(Log::DEBUG, 1080, updateLogCategory(), QStringLiteral("Pickup folder does not exist, creating it"),
                 Log::createLogParameter(QStringLiteral("path"), path));
        if (!QDir().mkpath(path)) {
            TESK_LOG(Log::ERROR, 1081, updateLogCategory(), QStringLiteral("Error creating automatic pickup folder"),
                     Log::createLogParameter(QStringLiteral("path"), path));
            return;
        }
    }
    m_disabledTimes = disabledTimes;
    connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, this, &UpdateWatcher::folderModified_slot);
    connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, this, &UpdateWatcher::fileModified_slot);
    connect(&m_checkTimer, &QTimer::timeout, this, &UpdateWatcher::checkFolder_slot);
    connect(&m_recheckTimer, &QTimer::timeout, this, &UpdateWatcher::forceRecheck_slot);
    cleanWatchedList();
    if (!path.isEmpty())
        m_watcher->addPath(path);
    refreshFilesToCheck();
    m_removeUpdates = removeUpdates;
    m_checkTimer.start();
    m_recheckTimer.start();
}

void UpdateWatcher::stop()
{
    disconnect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, this, &UpdateWatcher::folderModified_slot);
    disconnect(m_watcher.get(), &QFileSystemWatcher::fileChanged, this, &UpdateWatcher::fileModified_slot);
    disconnect(&m_checkTimer, &QTimer::timeout, this, &UpdateWatcher::checkFolder_slot);
    disconnect(&m_recheckTimer, &QTimer::timeout, this, &UpdateWatcher::forceRecheck_slot);
    m_checkTimer.stop();
    m_recheckTimer.stop();
    cleanWatchedList();
}

QString UpdateWatcher::getPath() const
{
    return m_watcher->directories().value(0);
}

QStringList UpdateWatcher::takeWatchedFiles() const
{
    return m_watcher->files();
}

void UpdateWatcher::cleanWatchedList()
{
    if (!m_watcher->directories().isEmpty())
        m_watcher->removePaths(m_watcher->directories());
    if (!m_watcher->files().isEmpty())
        m_watcher->removePaths(m_watcher->files());
}

void UpdateWatcher::refreshFilesToCheck()
{
    const QString folder = getPath();
    if (folder.isEmpty()) {
        TESK_LOG(Log::DEBUG, 1084, updateLogCategory(), QStringLiteral("No pickup folder set to refresh files"));
        return;
    }
    // Entry names only, so nothing listed leaves the folder.
    const QStringList names
        = QDir(folder).entryList({QStringLiteral("*")}, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    const QStringList watched = m_watcher->files();
    QStringList added;
    for (const QString& name : names) {
        const QString path = QDir(folder).filePath(name);
        if (!watched.contains(path) && !added.contains(path))
            added.append(path);
    }
    if (!added.isEmpty())
        m_watcher->addPaths(added);
    if (!names.isEmpty())
        m_checkTimer.start();
}

void UpdateWatcher::folderModified_slot(const QString& path)
{
    TESK_LOG(Log::DEBUG, 1082, updateLogCategory(), QStringLiteral("Pickup folder content changed"),
             Log::createLogParameter(QStringLiteral("detected"), path));
    refreshFilesToCheck();
    m_checkTimer.start();
}

void UpdateWatcher::fileModified_slot(const QString& path)
{
    TESK_LOG(Log::DEBUG, 1083, updateLogCategory(), QStringLiteral("File changed in pickup folder"),
             Log::createLogParameter(QStringLiteral("detected"), path));
    m_checkTimer.start();
}

UpdateWatcher::Stamp UpdateWatcher::stampOf(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return Stamp();
    return Stamp{info.size(), info.lastModified()};
}

void UpdateWatcher::checkFolder_slot()
{
    TESK_LOG(Log::DEBUG, 1085, updateLogCategory(), QStringLiteral("Checking pickup folder"),
             Log::createLogParameter(QStringLiteral("path"), getPath()),
             Log::createLogParameter(QStringLiteral("removeUpdates"), boolText(m_removeUpdates)));
    if (m_runningChecks.load() != 0) {
        TESK_LOG(Log::DEBUG, 1086, updateLogCategory(), QStringLiteral("Checking is already in progress"));
        return;
    }
    if (rest::ConfigDb::isTimeIn(m_disabledTimes, m_clock())) {
        TESK_LOG(Log::DEBUG, 4126, updateLogCategory(), QStringLiteral("The updating is paused at this current time"));
        return;
    }
    const QStringList files = takeWatchedFiles();
    if (files.isEmpty()) {
        TESK_LOG(Log::DEBUG, 1087, updateLogCategory(), QStringLiteral("Pickup folder is empty, no update uploaded"));
        return;
    }
    for (auto it = m_settled.begin(); it != m_settled.end();)
        it = files.contains(it.key()) ? std::next(it) : m_settled.erase(it);
    for (const QString& file : files) {
        if (!file.contains(QLatin1String(".yml")))
            continue;
        const Stamp stamp = stampOf(file);
        const auto settled = m_settled.constFind(file);
        if (settled != m_settled.constEnd()) {
            if (*settled == stamp)
                continue;
            m_settled.erase(settled);
        }
        ++m_runningChecks;
        auto owned = std::make_unique<PickupFolderChecker>(getPath(), m_pool, m_removeUpdates, file);
        PickupFolderChecker* const checker = owned.get();
        connect(checker, &QThread::finished, this, &UpdateWatcher::checkFinished_slot, Qt::QueuedConnection);
        connect(
            checker, &QThread::finished, this,
            [this, checker, file, stamp] {
                if (checker->outcome() == PickupFolderChecker::Outcome::Settled && stamp.size >= 0)
                    m_settled.insert(file, stamp);
                m_checkers.removeOne(checker);
                --m_runningChecks;
                checker->deleteLater();
            },
            Qt::QueuedConnection);
        m_checkers.append(owned.release());
        checker->start(QThread::InheritPriority);
    }
}

void UpdateWatcher::checkFinished_slot()
{
    TESK_LOG(Log::DEBUG, 1088, updateLogCategory(),
             QStringLiteral("Pickup folder checking finished, readding remaining files"),
             Log::createLogParameter(QStringLiteral("path"), getPath()));
    refreshFilesToCheck();
}

void UpdateWatcher::forceRecheck_slot()
{
    refreshFilesToCheck();
}

} // namespace tesk::update
