#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <atomic>
#include <mutex>

namespace tesk::core {

// Which outputs of an archive's entries a map collects for the new archive.
enum class CompressMapType {
    Dlp = 0,
    Sanitized = 1,
};

// The output files of one archive's entries that go into new archives, one
// file map per CompressMapType: key (the caller's) -> {"file_id",
// "file_name", "extra_info"}, the file-list items of a compression request.
// The manager owns the records, never the files they name.
//
// One manager serves one archive and is shared by the archive's workflow
// context and its children's through a QSharedPointer in the context
// variable of archiveCompressListKey() or parentArchiveCompressListKey(), so
// a child still running after a time-out holds it alive; whoever is done
// with it clears the variable. Every operation may be called from any
// thread.
//
// Each record's file is held in use for the manager by whoever added it,
// until release() hands the records to the one caller that frees them. A
// released manager stays released: it takes no record and compresses
// nothing, so a late child cannot add a file nobody would free.
class CompressionManager
{
public:
    // What addFileToMap() did.
    struct Addition
    {
        // False when the manager was released: nothing was stored.
        bool added = false;
        // The record the new one replaced under its key; empty when none.
        QVariantMap replaced;
    };
    // Both maps as release() handed them out.
    struct ReleasedMaps
    {
        QVariantMap dlp;
        QVariantMap sanitized;
    };

    virtual ~CompressionManager();
    CompressionManager(const CompressionManager&) = delete;
    CompressionManager& operator=(const CompressionManager&) = delete;

    // Stores the record under the key, replacing one stored under it, unless
    // the manager was released.
    virtual Addition addFileToMap(const CompressMapType& type, const QString& fileId, const QString& fileName,
                                  const QString& key, const QString& extraInfo) = 0;
    // A copy of the map; later adds do not reach it. Empty once released.
    virtual QVariantMap takeFileMap(const CompressMapType& type) = 0;
    // False once released; else true while empty maps are allowed, else
    // when the map holds a record.
    virtual bool shouldCompress(const CompressMapType& type) = 0;
    // A copy of the map's records; the manager keeps them. Empty once
    // released.
    virtual QVariantMap moveFileMap(const CompressMapType& type) = 0;
    // Marks the manager released and hands both maps to the caller, who
    // frees their files; every later call gets empty maps, so each record
    // is handed out once.
    virtual ReleasedMaps release() = 0;

    // From now on an empty map of the type is not compressed; nothing
    // allows it again.
    void setDisallowEmptyMap(const CompressMapType& type);

protected:
    CompressionManager();
    bool allowsEmpty(const CompressMapType& type) const;
    QVariantMap& fileMap(const CompressMapType& type);

    // Written only with every map's lock held, read with one of them.
    bool m_released = false;

private:
    QVariantMap m_dlpFiles;
    std::atomic<bool> m_dlpAllowsEmpty{true};
    QVariantMap m_sanitizedFiles;
    std::atomic<bool> m_sanitizedAllowsEmpty{true};
};

// The manager with one mutex per map type: entries processed by child
// workflows on threads of their own add at the same time. Each operation
// holds only its type's mutex, except release(), which holds both.
class DynamicCompressionManager : public CompressionManager
{
public:
    // Both maps empty, empty maps allowed for both.
    DynamicCompressionManager();
    ~DynamicCompressionManager() override;

    Addition addFileToMap(const CompressMapType& type, const QString& fileId, const QString& fileName,
                          const QString& key, const QString& extraInfo) override;
    QVariantMap takeFileMap(const CompressMapType& type) override;
    bool shouldCompress(const CompressMapType& type) override;
    QVariantMap moveFileMap(const CompressMapType& type) override;
    ReleasedMaps release() override;

private:
    std::mutex& mutexOf(const CompressMapType& type);

    std::mutex m_dlpMutex;
    std::mutex m_sanitizedMutex;
};

// The archive workflow's context variable that holds its manager.
inline QString archiveCompressListKey() { return QStringLiteral("_archive_compress_list"); }
// The child workflow's context variable that holds its archive's manager.
inline QString parentArchiveCompressListKey() { return QStringLiteral("parent_archive_compress_list"); }

// The context value that shares the manager.
QVariant compressionManagerValue(const QSharedPointer<CompressionManager>& manager);
// The manager a context value shares; null for any other value.
QSharedPointer<CompressionManager> compressionManagerOf(const QVariant& value);
// Whether the value is a shared manager value, also one that shares none.
bool isCompressionManagerValue(const QVariant& value);

} // namespace tesk::core

Q_DECLARE_METATYPE(QSharedPointer<tesk::core::CompressionManager>)
