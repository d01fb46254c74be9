#pragma once

#include "common/extension/yvomodule.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>
#include <optional>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::core {

class EngineResultContainer;

// A rule's bounds on what an engine unpacks of a file itself: the deepest
// nesting level below the file that may be unpacked (0: its own members
// only), the number of members and their bytes together, and the
// milliseconds after the scan's start past which no member is unpacked.
struct ContainerScanLimits
{
    std::optional<quint64> maxDepth;
    std::optional<quint64> maxFiles;
    std::optional<quint64> maxSize;
    std::optional<quint64> maxTimeMs;
};

// The digests of a stored file as the engine kernel reports them.
struct Hashes
{
    QString sha1;
    QString sha256;
    QString md5;
};

// The time-out in milliseconds for hashing a file whose size the caller
// gives in the unit it counts (bytes for a file an engine produced, whole
// KiB for an upload): linear in it, at least 1440 front-end time-outs, at
// most 2147483647. Any thread.
quint64 hashTimeout(quint64 amount);

// The core's one client of the engine-kernel module "ekm": numbered commands
// answered at once, requests booked for a result container and answered
// later on a thread of the module, the module's two engine events, and its
// log lines, which go straight into the core's log.
//
// Every operation returns false on failure and throws nothing: a negative
// result code, a module that is not loaded, a call before init(). Where an
// operation has an error text it receives the failure's text; a success
// clears it unless the module put an "error" into its output. Operations that
// hand the module's output map on add "error_rc" (the result code) to it on
// failure.
//
// Construction and init() run on the core's thread; afterwards every
// operation may run on any thread at once and blocks its caller until the
// module has answered the command or the booking. The object holds no state
// besides the manager.
class CoreEngineKernel : public QObject
{
    Q_OBJECT

public:
    // Keeps the module's settings for getInitConfig().
    explicit CoreEngineKernel(const QVariantMap& config);
    ~CoreEngineKernel() override;

    // Attaches the manager (not owned; it outlives the kernel) and books the
    // module's log lines; a refused booking is logged, nothing more.
    void init(tesk::Extension::ExtensionManager* manager);
    QVariantMap getInitConfig() const;

    // Resources and stored files.
    bool createResource(quint64 size, bool skipHash, QString& resourceId, QString& error);
    // diskFull (may be null) tells a refusal for want of room on the disk.
    bool appendResource(const QString& resourceId, QByteArray&& chunk, QString& error, bool* diskFull = nullptr);
    bool closeResource(const QString& resourceId, QString& error);
    bool destroyResource(const QString& resourceId, QString& error);
    bool destroyFile(const QString& fileId, QString& error);
    bool addLocalResource(const QString& filePath, bool skipHash, QString& resourceId, QString& error);
    // As addLocalResource() for a file that was downloaded.
    bool addLocalResourceDownload(const QString& filePath, bool skipHash, QString& resourceId, QString& error);
    // info: "file_size", and "chunk_number" when a chunk size is given.
    bool getResourceInfo(const QString& fileId, QVariantMap& info, QString& error, quint32 chunkSize = 0);
    // chunk: "data".
    bool getResourceChunk(const QString& fileId, quint32 chunkSize, quint64 chunkIndex, QVariantMap& chunk,
                          QString& error);
    bool markResourceUsage(const QString& fileId, QString& error);
    // path: "resource_path".
    bool getResourcePath(const QString& fileId, QVariantMap& path, QString& error);

    // Hashing. fileId names the stored file the resource became. On failure
    // the error text is the output's "error", so a failure reported only at
    // the top level of the answer leaves it empty.
    bool hashFile(const QString& resourceId, quint64 timeout, Hashes& hashes, QString& fileId, QString& error);
    bool stopHashFile(const QString& resourceId, QString& error);
    // Hashes a file an engine produced with a time-out that grows with its
    // size; fails with no hash command when the size cannot be read.
    bool calculateHashForFileGeneratedByEngine(const QString& fileId, Hashes& hashes, QString& newFileId,
                                               QString& error);

    // Engines and definition databases.
    bool installEngine(const QString& descriptorPath, const QString& archivePath, int timeout, QVariantMap& result,
                       QString& error);
    bool installDatabase(const QString& targetVersion, const QString& descriptorPath, const QString& archivePath,
                         int timeout, QVariantMap& result, QString& error, bool isCustomEngine = false,
                         bool isGenerated = false);
    bool installCustom(const QString& engineId, const QString& targetVersion, int timeout, QString& error);
    bool testEngine(const QString& engineId, const QString& targetVersion, int timeout, QVariantMap& result,
                    QString& error, const QString& engineConfig = QString());
    bool loadEngine(const QString& engineId, const QString& targetVersion, int timeout, QVariantMap& result,
                    const QString& engineConfig = QString());
    bool removeEngine(const QString& engineId, const QString& targetVersion, int timeout, const QString& state,
                      QString& error);
    // Every engine's status for an empty id.
    bool fetchEngineStatus(const QString& engineId, QVariantMap& status);
    // prefSchemaVersion is a decimal number; anything else is sent as 0.
    bool scanReference(const QString& engineId, const QString& prefIn, const QString& prefSchemaVersion,
                       quint64 timeout, QVariantMap& result, QString& error);
    bool reloadEngine(const QString& engineId, const QString& targetVersion, bool force, int timeout,
                      QVariantMap& result, const QString& engineConfig = QString());
    bool updateEngine(const QString& engineId, const QString& targetVersion, QString& error);
    bool checkEngineDependency(const QString& engineId, const QString& targetVersion, int timeout, QString& error);
    bool handleEngineAssets(const QString& engineId, const QString& targetVersion);

    // Booked requests: true when the module accepted the booking. Its one
    // answer then reaches the container on a thread of the module, or is
    // dropped when the container has been released by then; a refused
    // booking gets no answer.
    bool detectFileType(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                        const QString& engineId, quint64 timeout, const QString& extension, const QString& metadata,
                        QString& error);
    // limits: the rule's bounds on what the engine unpacks of the file
    // itself; an unset one leaves the engine's own.
    bool scanFile(std::shared_ptr<EngineResultContainer> container, const QString& fileId, const QString& engineId,
                  quint64 timeout, const QString& signature, QString& error, const ContainerScanLimits& limits = {});
    bool sanitizeFile(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                      const QString& engineId, quint64 timeout, bool skipHash, const QString& fileType,
                      const QString& convertTo, const QString& fromToParameter, const QString& preferenceHash,
                      const QString& preference, int ruleId, const QString& metadata, QString& error);
    bool preventDataLeak(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                         const QString& engineId, quint64 timeout, bool skipHash, const QString& preference,
                         const QString& metadata, QString& error);
    bool applyYaraRule(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                       const QString& engineId, quint64 timeout, const QString& preference, QString& error);
    bool fetchCloudResult(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                          const QString& engineId, quint64 timeout, int taskType, const QString& params,
                          const QString& id, QString& error);
    bool fetchDetermineVulnerability(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                                     const QString& engineId, quint64 timeout, const QString& severityThreshold,
                                     const QString& signature, QString& error);
    bool openArchive(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                     const QString& engineId, quint32 timeout, quint64 maxSize, const QString& fileType,
                     const QStringList& passwords, const QString& name, QString& error);
    bool getArchivePassword(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                            const QString& engineId, quint32 timeout, const QString& name, QString& error);
    bool nextArchive(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                     const QString& engineId, quint32 timeout, const QString& name, bool skipHash, QString& error);
    bool stopArchive(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                     const QString& engineId, quint32 timeout, const QString& name, QString& error);
    // The password is sent only with hasPassword.
    bool compressArchive(std::shared_ptr<EngineResultContainer> container, const QString& engineId,
                         quint64 timeout, QVariantMap&& fileList, const QString& format, bool hasPassword,
                         const QString& password, bool skipHash, QString& error);
    bool doExternalScan(std::shared_ptr<EngineResultContainer> container, const QString& fileId, quint64 timeout,
                        const QString& name, const QString& command, const QString& cmdInput, QString& error);
    bool doExternalAction(std::shared_ptr<EngineResultContainer> container, const QString& fileId,
                          quint64 timeout, const QString& name, const QString& command, const QString& cmdInput,
                          QString& error);

    // Engine events, delivered to the callback with the context on a thread
    // of the module until the module goes; the core never withdraws them.
    // The event map ("event", "payload") is valid only during the call.
    bool bookEventEngineStatusChanged(yvo_callback callback, void* context, QString& error);
    bool bookEventEngineRestartFailed(yvo_callback callback, void* context, QString& error);

private:
    void _initLog();

    tesk::Extension::ExtensionManager* m_extensionManager = nullptr;
    const QVariantMap m_initConfig;
};

} // namespace tesk::core
