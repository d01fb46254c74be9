#pragma once

#include "update/package.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace tesk::update {
class UpdateDownloader;
}

namespace tesk::core {
class UpdatePool;
}

namespace tesk::workflow {

// "engine" (0) or "database" (1), any letter case; -1 for any other text,
// the empty one included.
int typeStringToValue(const QString& text);

// "StoreExistingPackages": one map per engine and definition-database
// package of the update pool, engines first, each group in the pool's
// order, as a list under the variable the literal "output" names. The
// reference "type" ("engine" or "database", any letter case) keeps one
// kind; anything else lists both. An entry names the package, its version,
// state, download time, pin flag and download progress in percent; while a
// package downloads its "state" may read "waiting for download",
// "extracting" or "validating". A database of an engine that works only
// through the cloud look-up has an entry of its own (always "production",
// progress 100, no pin flag).
//
// A base class: the core's block of the same name adds live engine details
// through the three hooks. Runs on its workflow's thread, which waits for
// the pool; descriptors come from the process-wide cache. Fails only when
// the update pool or the downloader is missing (WARNING 4756).
class StoreExistingPackagesBlock : public BaseWorkflowBlock
{
public:
    explicit StoreExistingPackagesBlock(WorkflowContext& context);
    ~StoreExistingPackagesBlock() override;
    static QString blockName() { return QStringLiteral("StoreExistingPackages"); }
    bool run() override;

    // The entry of an engine package: "eng_name", "eng_ver", "eng_type",
    // "type", "engine_type", "eng_id", "state", "download_time", "pinned".
    virtual QVariantMap extractEngineInfo(const update::Package& package) const;
    // The entry of a database package: "eng_name", "db_ver", "type",
    // "engine_type", "eng_id", "state", "download_time", "pinned".
    virtual QVariantMap extractDatabaseInfo(const update::Package& package) const;
    // The database version shown for an engine that works only through the
    // cloud look-up: "Handled by the engine".
    virtual QString getNimbraEngineDbVersion(const QString& engineId);

    // Adds "download_progress" to the entry of the package, whose files lie
    // in the folder (the pool's engines or databases folder), and adjusts
    // its "state" to the progress.
    void appendDownloadProgress(QVariantMap& entry, const update::Package& package, const QDir& folder);
    // Appends the cloud-look-up-only entry when the package's descriptor is
    // marked so; false, with nothing appended, otherwise and when the
    // descriptor cannot be read.
    bool handleNimbraOnlyEngine(const update::Package& package, const QDir& folder, QVariantList& list);

protected:
    // Set by run(); not owned.
    update::UpdateDownloader* m_downloader = nullptr;
    core::UpdatePool* m_pool = nullptr;
};

// The working bodies of the block's entries and progress, over the
// downloader and the pool it is given (not owned). Any thread that may call
// them.
class StoreExistingPackagesBlockHelper
{
public:
    StoreExistingPackagesBlockHelper(update::UpdateDownloader* downloader, core::UpdatePool* pool);

    void appendDownloadProgress(QVariantMap& entry, const update::Package& package, const QDir& folder) const;
    QVariantMap extractEngineInfo(const update::Package& package) const;
    QVariantMap extractDatabaseInfo(const update::Package& package) const;

private:
    // The progress of a package being downloaded; throws tesk::Exception
    // when its descriptor cannot be read.
    qint64 downloadingProgress(QVariantMap& entry, const update::Package& package, const QDir& folder) const;
    // Bytes of the file received so far: the running download's count, or
    // the size on disk (0 for no file).
    qint64 receivedBytes(const QString& path) const;

    update::UpdateDownloader* const m_downloader;
    core::UpdatePool* const m_pool;
};

} // namespace tesk::workflow
