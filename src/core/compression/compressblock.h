#pragma once

#include "core/compression/abstractencryptblock.h"
#include "core/scansupport/compressionmanager.h"

#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtCore/QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace tesk::core {

class EngineResultContainer;
struct Hashes;

// Rebuilds an extracted archive from its children's outputs: once from the
// sanitization map of its compress list, once from the DLP map, each as one
// compression task of the first active archive-compression engine, booked on
// the run's thread and waited for on a CompressThread of its own, so that
// both run at once. A rebuilt archive is hashed into a stored file of the
// engine kernel and left as "sanitized_file." or "watermarked_file."
// variables; the result code goes to the variable "output" names (0 rebuilt,
// 1 not hashable, 3 not booked, else the engine's "result"). The sanitized
// rebuild's failures and time-out mark the sanitization failed and are
// recorded on the archive's scan request, as are its details.
//
// The rebuilt archive is encrypted with "password" when the archive's
// "file_type" may be encrypted again (the compression form of the
// retain-password check); the type is read only then.
//
// Entries whose path, or whose link's target, would leave the archive's
// root are left out of what goes to the engine, with a WARNING; the list
// itself is never changed.
//
// Follows error when "compress_list" holds no list or a requested task could
// not be booked; engine failures and time-outs show in the variables only.
// Does not return before both task threads have ended; asked to stop, it
// asks them to stop too. An option error met on a task thread leaves run()
// after both have ended. The password is never logged.
//
// Thread use: the run's thread and both task threads read options and write
// the context; each such access holds the block's context mutex, which no
// kernel or scan-database call holds.
class CompressBlock : public QObject, public AbstractEncryptBlock
{
    Q_OBJECT

public:
    explicit CompressBlock(workflow::WorkflowContext& context);
    ~CompressBlock() override;
    static QString blockName() { return QStringLiteral("Compress"); }
    bool run() override;

private:
    // Books one task into a new container (set here); false, with output 3
    // left to the caller, when nothing was booked.
    bool _prepareCompressTask(std::shared_ptr<EngineResultContainer>& container, bool isDlp);
    // Waits for one task's answer; runs on its CompressThread.
    void _sendCompressionTask(const std::shared_ptr<EngineResultContainer>& container, bool isDlp);
    // Handles one answer, inside the container's wait.
    void _handleCompressTask(const QVariantMap& answer, bool isDlp);
    bool handleDsCompression(const QString& resourceId, const QString& dataId, const QVariantMap& answer,
                             QString& errorInfo, int& rc);
    bool handleDlpCompression(const QString& resourceId, const QString& dataId, const QVariantMap& answer,
                              QString& errorInfo, int& rc);
    // Hashes the rebuilt archive into a stored file after reading the
    // names the output is recorded under (the name option's and
    // "compression_format", by option name); empty when it was not kept,
    // and then its resource is gone. An option error also destroys the
    // resource.
    QVariantMap _keepRebuiltArchive(const QString& resourceId, const QString& nameOption, Hashes& hashes,
                                    QString& fileId);
    // Logs the warning of a rebuilt archive that was not kept and leaves its
    // error description and output code.
    void _hashFailed(quint64 warningId, const QString& dataId, QString& errorInfo, int& rc);
    // Points each link at the name its target entry has in the new archive.
    void handleSymlinkTargetFilePath(QVariantMap& fileList) const;
    // Leaves out every entry whose name or link target leaves the root, and
    // drops empty and "." components of the names kept.
    void _keepEntriesInsideRoot(QVariantMap& fileList) const;

    // A thread waiting for the booked task.
    std::unique_ptr<QThread> _startTask(const std::shared_ptr<EngineResultContainer>& container, bool isDlp);
    // Waits until the thread ended, asking it to stop once this thread is.
    void _join(QThread& thread);

    // Option reads and context writes, under the context mutex.
    QVariant _option(const QString& name);
    void _setVariable(const QString& name, const QVariant& value);
    // "sanitized_fail_reason", "sanitize_failed" and the failed action.
    void _markSanitizeFailed(int reason, const QString& action);
    // The engine's time-out of a task, from the option "timeout".
    quint64 _engineTimeoutMs();

    QString m_dataId;
    QObject* m_workflowId = nullptr;
    QSharedPointer<CompressionManager> m_compressList;
    std::mutex m_contextMutex;
    // The first exception a task thread met; rethrown by run().
    std::exception_ptr m_taskError;
};

// The thread that waits for one compression task of a CompressBlock and
// handles its answer. Keeps the run's "data_id" from its construction, which
// must happen on the run's thread (or under the lock that guards the
// context), for whoever asks on the thread itself.
class CompressThread : public QThread
{
public:
    using Task = std::function<void(std::shared_ptr<EngineResultContainer>)>;

    // The context is not owned and must outlive the thread.
    CompressThread(workflow::WorkflowContext* context, const Task& task,
                   const std::shared_ptr<EngineResultContainer>& container);
    ~CompressThread() override;

    workflow::WorkflowContext* getContext() const { return m_context; }
    // The run's "data_id" when the thread was made; any thread.
    const QString& dataId() const { return m_dataId; }

protected:
    void run() override;

private:
    workflow::WorkflowContext* const m_context;
    const Task m_task;
    std::shared_ptr<EngineResultContainer> m_container;
    const QString m_dataId;
};

} // namespace tesk::core
