#include "update/pickupfolderchecker.h"

#include "update/logcategory.h"
#include "update/packagedescriptor.h"
#include "update/updatepool.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tesk::update {

namespace {

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

PickupFolderChecker::PickupFolderChecker(const QString& folder, UpdatePool* pool, bool removeUpdates,
                                         const QString& file)
    : m_folder(folder)
    , m_pool(pool)
    , m_removeUpdates(removeUpdates)
    , m_file(file)
{
}

PickupFolderChecker::~PickupFolderChecker() = default;

QString PickupFolderChecker::inFolder(const QString& name) const
{
    if (name.isEmpty() || name.contains(u'/') || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return QDir(m_folder).absoluteFilePath(name);
}

void PickupFolderChecker::run()
{
    TESK_LOG(Log::DEBUG, 1066, updateLogCategory(), QStringLiteral("Trying to apply update"),
             Log::createLogParameter(QStringLiteral("fileName"), m_file));
    try {
        PackageDescriptor descriptor(m_file, false);
        descriptor.parse();
        // The descriptor check allows plain archive names only; a name that
        // still leaves the folder is treated as absent.
        const QString archive = inFolder(descriptor.archive.name);
        if (archive.isEmpty() || !QFileInfo::exists(archive)) {
            throw Exception(QStringLiteral("Update missing archive, only descriptor is present: %1").arg(m_file), 0);
        }
        bool decided = false;
        const bool updatable = m_pool->isUpdatable(descriptor, &decided);
        // A stopping pool or a failed store query is no refusal: the
        // operator's files stay and the next check offers them again.
        if (!decided) {
            throw Exception(m_pool->isInterruptionRequested()
                                ? QStringLiteral("Update pool is stopping")
                                : QStringLiteral("Could not check whether the package is updatable"),
                            0);
        }
        if (updatable) {
            QList<QString> files;
            if (!m_pool->waitForUploadToFinish(m_file, files))
                throw Exception(QStringLiteral("Package is invalid"), 0);
            TESK_LOG(Log::DEBUG, 1067, updateWorkflowLogCategory(), QStringLiteral("Update picked up successfully"),
                     Log::createLogParameter(QStringLiteral("fileName"), m_file));
            if (m_removeUpdates)
                _removeUpdateFiles(files);
        } else {
            if (m_removeUpdates)
                _removeUpdateFiles({inFolder(QFileInfo(m_file).fileName()), archive});
            TESK_LOG(Log::DEBUG, 5123, updateLogCategory(), QStringLiteral("Error applying update from pickup folder"),
                     Log::createLogParameter(QStringLiteral("fileName"), m_file),
                     Log::createLogParameter(QStringLiteral("reason"),
                                             QStringLiteral("Can not use update, maybe already uploaded")));
        }
        m_outcome = Outcome::Settled;
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, 1068, updateLogCategory(), QStringLiteral("Error applying update from pickup folder"),
                 Log::createLogParameter(QStringLiteral("fileName"), m_file),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
        m_outcome = Outcome::Failed;
    }
}

void PickupFolderChecker::_removeUpdateFiles(const QList<QString>& files)
{
    TESK_LOG(Log::DEBUG, 1069, updateWorkflowLogCategory(),
             QStringLiteral("Removing picked up updates from pickup folder"));
    const QString folder = cleanAbsolute(m_folder);
    for (const QString& entry : files) {
        const QString path = cleanAbsolute(QDir(m_folder).absoluteFilePath(entry));
        // Only entries of the pickup folder itself are ever deleted.
        if (entry.isEmpty() || QFileInfo(path).absolutePath() != folder)
            continue;
        TESK_LOG(Log::DEBUG, 1070, updateLogCategory(), QStringLiteral("Removing file"),
                 Log::createLogParameter(QStringLiteral("filePath"), path));
        // Permissions follow a link, so a link's target keeps its own.
        if (!QFileInfo(path).isSymLink())
            QFile::setPermissions(path, QFile::WriteOwner);
        QFile::remove(path);
    }
}

} // namespace tesk::update
