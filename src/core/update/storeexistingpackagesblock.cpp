#include "core/update/storeexistingpackagesblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/textutils.h"
#include "core/update/coreupdatepool.h"
#include "update/packagedescriptor.h"
#include "update/updatecommon.h"
#include "update/updatedownloader.h"
#include "workflow/logcategory.h"

#include <QtCore/QFileInfo>

namespace tesk::workflow {

namespace packagelist {

using update::PackageState;

const QString OUTPUT_OPTION = QStringLiteral("output");
const QString TYPE_OPTION = QStringLiteral("type");

const QString STATE = QStringLiteral("state");
const QString PROGRESS = QStringLiteral("download_progress");

// The entry keys both kinds of package share.
QVariantMap commonEntry(const update::Package& package, const QString& type)
{
    return {{QStringLiteral("eng_name"), package.name},
            {QStringLiteral("type"), type},
            {QStringLiteral("engine_type"), package.type},
            {QStringLiteral("eng_id"), package.engineId},
            {STATE, update::stateValueToString(package.state)},
            {QStringLiteral("download_time"), convertTimestampFromMsecToString(package.downloadTime)}};
}

const update::PackageDescriptor* descriptorOf(const update::Package& package, const QDir& folder)
{
    return update::PackageDescriptor::fromCache(folder.absoluteFilePath(package.descriptorPath), package.generated);
}

} // namespace packagelist

int typeStringToValue(const QString& text)
{
    const QString lower = text.toLower();
    if (lower == QLatin1String("engine"))
        return int(update::ContentType::Engine);
    if (lower == QLatin1String("database"))
        return int(update::ContentType::Database);
    return -1;
}

StoreExistingPackagesBlock::StoreExistingPackagesBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace packagelist;
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(TYPE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

StoreExistingPackagesBlock::~StoreExistingPackagesBlock() = default;

bool StoreExistingPackagesBlock::run()
{
    using namespace packagelist;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const int kind = typeStringToValue(getBlockOptionValue(TYPE_OPTION).toString());
    m_downloader = requiredService<update::UpdateDownloader>(blockName());
    m_pool = m_downloader ? requiredService<core::UpdatePool>(blockName()) : nullptr;
    if (!m_pool)
        return false;

    QVariantList list;
    if (kind != int(update::ContentType::Database)) {
        const QDir folder = m_pool->getEnginesDir();
        for (const update::Package& package : m_pool->getEnginePackagesStatus()) {
            QVariantMap entry = extractEngineInfo(package);
            appendDownloadProgress(entry, package, folder);
            list.append(entry);
        }
    }
    if (kind != int(update::ContentType::Engine)) {
        const QDir folder = m_pool->getDatabasesDir();
        for (const update::Package& package : m_pool->getDatabasePackagesStatus()) {
            if (handleNimbraOnlyEngine(package, folder, list))
                continue;
            QVariantMap entry = extractDatabaseInfo(package);
            appendDownloadProgress(entry, package, folder);
            list.append(entry);
        }
    }
    m_context.insert(output, list);
    return true;
}

QVariantMap StoreExistingPackagesBlock::extractEngineInfo(const update::Package& package) const
{
    return StoreExistingPackagesBlockHelper(m_downloader, m_pool).extractEngineInfo(package);
}

QVariantMap StoreExistingPackagesBlock::extractDatabaseInfo(const update::Package& package) const
{
    return StoreExistingPackagesBlockHelper(m_downloader, m_pool).extractDatabaseInfo(package);
}

QString StoreExistingPackagesBlock::getNimbraEngineDbVersion(const QString& /*engineId*/)
{
    return QStringLiteral("Handled by the engine");
}

void StoreExistingPackagesBlock::appendDownloadProgress(QVariantMap& entry, const update::Package& package,
                                                        const QDir& folder)
{
    StoreExistingPackagesBlockHelper(m_downloader, m_pool).appendDownloadProgress(entry, package, folder);
}

bool StoreExistingPackagesBlock::handleNimbraOnlyEngine(const update::Package& package, const QDir& folder,
                                                        QVariantList& list)
{
    using namespace packagelist;
    try {
        if (!descriptorOf(package, folder)->nimbraOnlyEngine)
            return false;
        TESK_LOG(Log::DEBUG, 1669, logCategory(), QStringLiteral("Package is NIMBRA only"),
                 Log::createLogParameter(QStringLiteral("id"), package.engineId));
        QVariantMap entry = commonEntry(package, QStringLiteral("database"));
        entry.insert(QStringLiteral("db_ver"), getNimbraEngineDbVersion(package.engineId));
        entry.insert(STATE, update::stateValueToString(PackageState::production));
        entry.insert(PROGRESS, 100);
        list.append(entry);
        return true;
    } catch (const tesk::Exception& exception) {
        const auto id = Log::createLogParameter(QStringLiteral("id"), package.engineId);
        const auto error = Log::createLogParameter(QStringLiteral("error"), exception.message());
        if (package.state == PackageState::downloading || package.state == PackageState::downloaded) {
            TESK_LOG(Log::INFO, 4739, logCategory(),
                     QStringLiteral("Parsing metadescriptor unsuccessfully. Metadescriptor's download has not "
                                    "finished yet"),
                     id, error);
        } else {
            TESK_LOG(Log::WARNING, 4740, logCategory(), QStringLiteral("Parsing metadescriptor unsuccessfully"), id,
                     error);
        }
        return false;
    }
}

StoreExistingPackagesBlockHelper::StoreExistingPackagesBlockHelper(update::UpdateDownloader* downloader,
                                                                   core::UpdatePool* pool)
    : m_downloader(downloader)
    , m_pool(pool)
{
}

QVariantMap StoreExistingPackagesBlockHelper::extractEngineInfo(const update::Package& package) const
{
    QVariantMap entry = packagelist::commonEntry(package, QStringLiteral("engine"));
    entry.insert(QStringLiteral("eng_ver"), package.version);
    entry.insert(QStringLiteral("eng_type"), QStringLiteral("Bundled engine"));
    entry.insert(QStringLiteral("pinned"), m_pool && m_pool->isPinned(package.engineId, update::ContentType::Engine));
    return entry;
}

QVariantMap StoreExistingPackagesBlockHelper::extractDatabaseInfo(const update::Package& package) const
{
    QVariantMap entry = packagelist::commonEntry(package, QStringLiteral("database"));
    entry.insert(QStringLiteral("db_ver"), package.version);
    entry.insert(QStringLiteral("pinned"),
                 m_pool && m_pool->isPinned(package.engineId, update::ContentType::Database));
    return entry;
}

void StoreExistingPackagesBlockHelper::appendDownloadProgress(QVariantMap& entry, const update::Package& package,
                                                              const QDir& folder) const
{
    using namespace packagelist;
    qint64 progress = 100;
    if (package.state == PackageState::downloading) {
        try {
            progress = downloadingProgress(entry, package, folder);
        } catch (const tesk::Exception&) {
            TESK_LOG(Log::DUMP, 472, logCategory(), QStringLiteral("No archive yet or descriptor is still downloading"));
            progress = 0;
        }
    }
    if (progress == 0)
        entry.insert(STATE, QStringLiteral("waiting for download"));
    else if (progress == 100 && update::stateStringToValue(entry.value(STATE).toString()) == PackageState::downloading)
        entry.insert(STATE, QStringLiteral("validating"));
    entry.insert(PROGRESS, progress);
}

qint64 StoreExistingPackagesBlockHelper::downloadingProgress(QVariantMap& entry, const update::Package& package,
                                                             const QDir& folder) const
{
    using namespace packagelist;
    const update::PackageDescriptor* descriptor = descriptorOf(package, folder);
    const qint64 expected = descriptor->archive.size;
    // Nothing can be measured against an archive the descriptor gives no size.
    if (expected <= 0)
        return 0;
    const QString archivePath = folder.absoluteFilePath(package.archivePath);
    const QFileInfo archive(archivePath);
    const bool present = archive.exists();
    if (descriptor->updateMethod == update::UpdateMethod::Archive)
        return present && archive.size() > 0 ? receivedBytes(archivePath) * 100 / expected : 0;
    if (descriptor->updateMethod != update::UpdateMethod::File)
        return 0;

    qint64 progress = 0;
    if (present && archive.size() != expected) {
        progress = archive.size() * 90 / expected;
    } else {
        // The listed files lie beside the archive under their hashes.
        const QDir files = archive.absoluteDir();
        qint64 received = 0;
        qint64 total = 0;
        for (const update::FileInfo& file : descriptor->files) {
            received += receivedBytes(files.absoluteFilePath(file.hash));
            total += file.size;
        }
        const qint64 filesPercent = total > 0 ? received * 100 / total : 0;
        progress = present ? filesPercent * 10 / 100 + 90 : filesPercent;
    }
    if (present && progress >= 90 && progress <= 99)
        entry.insert(STATE, QStringLiteral("extracting"));
    return progress;
}

qint64 StoreExistingPackagesBlockHelper::receivedBytes(const QString& path) const
{
    // The downloader counts by the absolute target path it writes to.
    const qint64 counted = m_downloader ? m_downloader->getDownloadedSizeOfFile(path) : -1;
    if (counted != -1)
        return counted;
    const QFileInfo file(path);
    return file.exists() ? file.size() : 0;
}

} // namespace tesk::workflow
