#pragma once

#include "core/yara/yararulesfeature.h"

#include "common/foundation/network/httpdownloader.h"
#include "update/packagedescriptor.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QReadWriteLock>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <memory>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// One generation run: the package folder it fills and what it has gathered.
// Made and destroyed on the generator's thread; destroying it removes the
// folder with everything in it.
struct YaraGenerationProcess
{
    // The folder is made from "<folder>/yara_XXXXXX", mode 0700.
    explicit YaraGenerationProcess(const QDir& folder);

    // Milliseconds since the epoch.
    const qint64 startTime;
    QTemporaryDir tempDir;
    // "httpsource_downloaded" in tempDir; each HTTP download in turn.
    QFile downloadFile;
    // Not yet taken, in the store's order.
    QList<YaraSource> sources;
    QString currentSource;
    QVariantList sourceErrors;
    QVariantList globalErrors;
    QList<update::FileInfo> files;
    // Canonical paths of the folders walked for the current local source,
    // so that a link back up cannot make the walk endless.
    QSet<QString> walked;
    // The canonical rules root of the run; empty when there is none.
    QString root;
};

// Builds a YARA rule database package of the engine "yara_5_<platform>"
// from the configured rule sources (local folders inside the rules root and
// ZIP archives over HTTP, fetched through the outbound policy) and hands it
// to the core's update pool. Every rule file lands in a
// temporary package folder under its SHA-256 text; "packagedescriptor.yml"
// lists them as "source<n>/<path>". Problems of one source are stored with
// it in the rule sources store, problems of the run as a whole under the
// general row, and those end the run without a package.
//
// Threads: the generator is an event-loop service thread (its downloader
// base fetches the archives on it); a run proceeds on that thread alone,
// one step per queued signal. generatePackage, isIdle and startTime may be
// called from any other thread. setContext and initdb come before the
// first run. Failures are logged in "core.yaragenerator"; nothing throws.
class YaraPackageGenerator : public HttpDownloader
{
    Q_OBJECT

public:
    // The runs' folders go below dataDirectory + "/filestore", which must exist.
    explicit YaraPackageGenerator(const QString& dataDirectory);
    // Stops the thread if it still runs; a run in progress goes with its folder.
    ~YaraPackageGenerator() override;

    // The registry the update pool is taken from; not owned.
    void setContext(ServiceRegistry* context);
    // Before the thread starts. The policy the HTTP sources are fetched by
    // (for sources, which a holder of the "engines" right names), which
    // must outlive the generator; null (as at first) takes the strict one of
    // strictOutboundPolicy(). Redirects are not followed.
    void setOutboundPolicy(const OutboundPolicy* policy);
    // Before the thread starts. Local sources are taken only inside this
    // folder, and links leading out of it are not followed; empty (as at
    // first) takes no local source.
    void setLocalSourceRoot(const QString& root);
    // Takes the rule sources store from the registry (none: runs store nothing).
    void initdb();

    // Asks for a run and returns at once; refused (WARNING 3259) while one
    // runs. The caller learns nothing of the outcome.
    void generatePackage();
    // No run exists.
    bool isIdle() const;
    // The running run's start in milliseconds since the epoch; 0 when idle.
    qint64 startTime() const;

Q_SIGNALS:
    void generatePackage_signal();
    void processNextSource_signal();

private Q_SLOTS:
    void generatePackage_slot();
    void processNextSource_slot();
    void httpSourceFetched_slot(tesk::DownloadResource* resource);

private:
    friend class YaraPackageGeneratorTestAccess;

    // The steps below run on the generator's thread inside a step that holds
    // the read lock; none of them takes the lock again, which a waiting
    // writer would turn into a dead-lock.
    void handleLocalSource(const YaraSource& source);
    void handleHttpSource(const YaraSource& source);
    void copyFolder(const QDir& root, const QDir& current);
    bool generatePackageDescriptor(const QString& folderPath);
    void addError(const QString& severity, const QString& message);
    void addGlobalError(const QString& severity, const QString& message);
    // Unpacks the downloaded archive's entries into the package folder.
    void extractDownload();
    // The source's number in the descriptor names: the sources still waiting.
    QString listedName(const QString& path) const;
    // Destroys the run; takes the write lock, so no read lock may be held.
    void endRun();

    // Whether the canonical path lies in the run's rules root.
    bool insideRoot(const QString& canonical) const;

    const QDir folder;
    QString localSourceRoot;
    ServiceRegistry* context = nullptr;
    YaraRulesFeature* rulesStore = nullptr;
    std::unique_ptr<YaraGenerationProcess> process;
    mutable QReadWriteLock lock;
};

// The descriptor text of a generated package: the fixed layout of a YARA
// rule database package, every value quoted, and the files in list order.
// platform is the operating system's short name; packageVersion the run's
// version text. Pure; any thread.
QByteArray yaraPackageDescriptor(const QList<update::FileInfo>& files, const QString& platform,
                                 const QString& packageVersion);

// Whether a path relative to a source can be listed in a descriptor: every
// "/"-separated part a plain name without control characters, line
// separators or "\". Pure; any thread.
bool isListableRulePath(const QString& path);

} // namespace tesk::core
