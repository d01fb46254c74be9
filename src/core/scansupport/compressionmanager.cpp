#include "core/scansupport/compressionmanager.h"

#include "common/extension/ekmwire.h"

namespace tesk::core {

CompressionManager::CompressionManager() = default;

CompressionManager::~CompressionManager() = default;

void CompressionManager::setDisallowEmptyMap(const CompressMapType& type)
{
    (type == CompressMapType::Dlp ? m_dlpAllowsEmpty : m_sanitizedAllowsEmpty) = false;
}

bool CompressionManager::allowsEmpty(const CompressMapType& type) const
{
    return type == CompressMapType::Dlp ? m_dlpAllowsEmpty : m_sanitizedAllowsEmpty;
}

QVariantMap& CompressionManager::fileMap(const CompressMapType& type)
{
    return type == CompressMapType::Dlp ? m_dlpFiles : m_sanitizedFiles;
}

DynamicCompressionManager::DynamicCompressionManager() = default;

DynamicCompressionManager::~DynamicCompressionManager() = default;

std::mutex& DynamicCompressionManager::mutexOf(const CompressMapType& type)
{
    return type == CompressMapType::Dlp ? m_dlpMutex : m_sanitizedMutex;
}

CompressionManager::Addition DynamicCompressionManager::addFileToMap(const CompressMapType& type,
                                                                     const QString& fileId, const QString& fileName,
                                                                     const QString& key, const QString& extraInfo)
{
    const QVariantMap record{
        {ekm::key::fileId(), fileId},
        {ekm::key::fileName(), fileName},
        {ekm::key::extraInfo(), extraInfo},
    };
    Addition addition;
    std::lock_guard locker(mutexOf(type));
    if (m_released)
        return addition;
    QVariantMap& files = fileMap(type);
    addition.added = true;
    addition.replaced = files.value(key).toMap();
    files.insert(key, record);
    return addition;
}

QVariantMap DynamicCompressionManager::takeFileMap(const CompressMapType& type)
{
    std::lock_guard locker(mutexOf(type));
    return fileMap(type);
}

bool DynamicCompressionManager::shouldCompress(const CompressMapType& type)
{
    std::lock_guard locker(mutexOf(type));
    if (m_released)
        return false;
    return allowsEmpty(type) || !fileMap(type).isEmpty();
}

CompressionManager::ReleasedMaps DynamicCompressionManager::release()
{
    std::scoped_lock locker(m_dlpMutex, m_sanitizedMutex);
    m_released = true;
    ReleasedMaps maps;
    maps.dlp.swap(fileMap(CompressMapType::Dlp));
    maps.sanitized.swap(fileMap(CompressMapType::Sanitized));
    return maps;
}

// The finalizing blocks walk the map to release its files; a copy taken
// under the mutex keeps them clear of adds that still arrive.
QVariantMap DynamicCompressionManager::moveFileMap(const CompressMapType& type)
{
    return takeFileMap(type);
}

QVariant compressionManagerValue(const QSharedPointer<CompressionManager>& manager)
{
    return QVariant::fromValue(manager);
}

bool isCompressionManagerValue(const QVariant& value)
{
    return value.metaType() == QMetaType::fromType<QSharedPointer<CompressionManager>>();
}

QSharedPointer<CompressionManager> compressionManagerOf(const QVariant& value)
{
    if (!isCompressionManagerValue(value))
        return {};
    return value.value<QSharedPointer<CompressionManager>>();
}

} // namespace tesk::core
