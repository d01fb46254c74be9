/*
 * Rebuilds an archive from its compress list, once for the DLP files and once for the sanitized
 * ones, as the two decision codes ask. run() books each rebuild with the engine kernel on its own
 * thread and then gives it a CompressThread that only waits for the answer, so both can be under
 * way together. The answer comes through the container's callback into _handleCompressTask(),
 * which keeps the produced file and writes the result variables. Once a task may be running,
 * options and variables are reached under m_contextMutex. run() joins both threads before it
 * leaves and rethrows the first exception one of them caught.
 */
#include "core/compression/compressblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/compression/compresslist.h"
#include "core/coreconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/engineresultcontainer.h"
#include "core/engines/enginetask.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace compress {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString FILE_TYPE_OPTION = QStringLiteral("file_type");
const QString PASSWORD_OPTION = QStringLiteral("password");
const QString COMPRESS_LIST_OPTION = QStringLiteral("compress_list");
const QString TIMEOUT_OPTION = QStringLiteral("timeout");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString SANITIZED_FILE_NAME_OPTION = QStringLiteral("sanitized_file_name");
const QString COMPRESSION_FORMAT_OPTION = QStringLiteral("compression_format");
const QString ALLOWED_ORIGINAL_OPTION = QStringLiteral("allowed_original");
const QString OUTPUT_OPTION = QStringLiteral("output");
const QString DLP_FILE_NAME_OPTION = QStringLiteral("dlp_file_name");
const QString ENABLED_DS_OPTION = QStringLiteral("enabled_ds");
const QString DLP_RC_OPTION = QStringLiteral("dlp_rc");
const QString DS_RC_OPTION = QStringLiteral("ds_rc");

const QString SANITIZE_FAILED = QStringLiteral("sanitize_failed");
const QString SANITIZED_FAIL_REASON = QStringLiteral("sanitized_fail_reason");
const QString SANITIZED_FILE_ID = QStringLiteral("sanitized_file.file_id");
const QString SANITIZED_FILE_NAME = QStringLiteral("sanitized_file.filename");
const QString SANITIZED_CONVERTED_TO = QStringLiteral("sanitized_file.converted_to");
const QString SANITIZED_SIGNATURE = QStringLiteral("sanitized_file.signature");
// The DLP rebuild has no signature variable; only the sanitized one records its SHA-256.
const QString WATERMARKED_FILE_ID = QStringLiteral("watermarked_file.file_id");
const QString WATERMARKED_FILE_NAME = QStringLiteral("watermarked_file.filename");
const QString WATERMARKED_CONVERTED_TO = QStringLiteral("watermarked_file.converted_to");

// The decision that asks for a rebuild.
constexpr int REBUILD = 0;
// Output codes of the block's own.
constexpr int NOT_HASHED = 1;
// Written by run() when a rebuild could not be handed to the kernel, so no answer will come to set
// the output.
constexpr int NOT_BOOKED = 3;
// The reason of a failure the block found itself.
constexpr int FAILED_REASON = 1;

// The wait's margin over the engine's own time-out.
constexpr quint64 WAIT_MARGIN_MS = 5000;
// The longest engine time-out in minutes: with the margin, it still fits
// the container's signed 32-bit wait.
constexpr float MAX_TIMEOUT_MINUTES = 35791.0f;
// How often a waiting run looks whether it was asked to stop.
constexpr int JOIN_STEP_MS = 200;

// Plain text, not JSON: errorDescription() finds no details in it and reports them as null.
const QString HASH_FAILED = QStringLiteral("Failed to calculate hash");
const QString FAILURE_CATEGORY = QStringLiteral("failed to compress");

// a/b/c gives a/b; a name without "/" gives ".".
QString directoryOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : path.left(slash);
}

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QJsonObject extraInfoOf(const QVariantMap& entry)
{
    // Text that is missing or is not a JSON object gives an empty object, so such an entry counts
    // as no link.
    return QJsonDocument::fromJson(entry.value(ekm::key::extraInfo()).toString().toUtf8()).object();
}

// Tools that unpack the rebuilt archive may take "\" as a separator.
bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

// Starts at the root or on a drive ("C:"), or holds a NUL, where the
// engine's C strings would cut it to something else.
bool isAnchored(const QString& path)
{
    return (!path.isEmpty() && isSeparator(path.front()))
        || (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter()) || path.contains(QChar(0));
}

QStringList componentsOf(const QString& path)
{
    // Built once and shared by later calls. The split keeps empty parts, "a//b" gives "a", "" and
    // "b", so callers have to skip them.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return path.split(separators);
}

// The components of an entry name that stays inside the archive's root,
// without empty and "." ones; empty when the name does not stay inside.
QStringList entryComponents(const QString& name)
{
    // A name with a separator at its end names no file and is refused together with the anchored
    // ones.
    if (name.isEmpty() || isSeparator(name.back()) || isAnchored(name))
        return {};
    QStringList kept;
    for (const QString& component : componentsOf(name)) {
        // A ".." refuses the name wherever it stands, even in "a/../b", which would end inside.
        // Empty and "." parts are only dropped, so "a/./b//c" gives a, b, c.
        if (component == QLatin1String(".."))
            return {};
        if (!component.isEmpty() && component != QLatin1String("."))
            kept.append(component);
    }
    // A name made only of "." parts leaves nothing here, which callers treat like a refusal.
    return kept;
}

// Whether a link in the directory (its components) with the target points
// inside the archive's root.
bool targetStaysInside(QStringList directory, const QString& target)
{
    if (isAnchored(target))
        return false;
    // Follows the target step by step on a private copy of the link's directory. From {a}, "../x"
    // removes a and ends at {x}, which is inside; "../../x" removes a, finds nothing left for the
    // second ".." and is refused. Checking at each step also refuses a target that leaves the root
    // and comes back.
    for (const QString& component : componentsOf(target)) {
        if (component.isEmpty() || component == QLatin1String("."))
            continue;
        if (component != QLatin1String("..")) {
            directory.append(component);
            continue;
        }
        if (directory.isEmpty())
            return false;
        directory.removeLast();
    }
    return true;
}

// The error description that goes to the context: the engine's details and
// our category, nothing else of the engine's.
QString errorDescription(const QString& errorInfo)
{
    // Text that does not parse gives an empty object, so "Failed to calculate hash" becomes
    // {"details":null,"failure_category":"failed to compress"}.
    const QJsonObject given = QJsonDocument::fromJson(errorInfo.toUtf8()).object();
    QJsonObject description;
    // Inserting an undefined value into a QJsonObject removes the key; the explicit null keeps
    // "details" present for readers.
    description.insert(QStringLiteral("details"), given.value(ekm::key::errDetails()).isUndefined()
                                                      ? QJsonValue(QJsonValue::Null)
                                                      : given.value(ekm::key::errDetails()));
    description.insert(QStringLiteral("failure_category"), FAILURE_CATEGORY);
    return QString::fromUtf8(QJsonDocument(description).toJson(QJsonDocument::Compact));
}

Log::LogParameter parameter(const char* name, const QString& value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

Log::LogParameter parameter(const char* name, QObject* value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

} // namespace compress

CompressBlock::CompressBlock(workflow::WorkflowContext& context)
    : AbstractEncryptBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(compress::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(compress::FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Any value: the extraction leaves an empty password for an archive
    // that has none, which means no password rather than an option error.
    addBlockOption(compress::PASSWORD_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Any);
    // The list is a shared value; run() tells it from any other itself.
    addBlockOption(compress::COMPRESS_LIST_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(compress::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(compress::SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(compress::SANITIZED_FILE_NAME_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(compress::COMPRESSION_FORMAT_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(compress::ALLOWED_ORIGINAL_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(compress::OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(compress::DLP_FILE_NAME_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(compress::ENABLED_DS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    // The two codes decide which rebuilds run, and 0 means rebuild. They are required, since an
    // invalid QVariant also turns into 0 in toInt().
    addBlockOption(compress::DLP_RC_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(compress::DS_RC_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
}

CompressBlock::~CompressBlock() = default;

bool CompressBlock::run()
{
    // This id and m_dataId are set before a thread starts and not changed afterwards, so the tasks
    // read them without the lock.
    m_workflowId = workflowId();
    m_compressList = compressionManagerOf(getBlockOptionValue(compress::COMPRESS_LIST_OPTION));
    // Without a list there is nothing to rebuild; the run answers false before it writes a
    // variable.
    if (!m_compressList)
        return false;
    m_dataId = getBlockOptionValue(compress::DATA_ID_OPTION).toString();
    // A run cancelled beforehand books nothing, but a sanitization that was switched on still has
    // to be recorded as failed. The answer is true, as a cancelled run is not an error of the
    // block.
    if (checkCancelled()) {
        if (getBlockOptionValue(compress::ENABLED_DS_OPTION).toBool())
            _markSanitizeFailed(compress::FAILED_REASON, ACTION_SANITIZE_FAILED);
        return true;
    }

    // Both threads are waited for however run() is left, so none outlives
    // the block it calls back.
    std::unique_ptr<QThread> dlpThread;
    std::unique_ptr<QThread> dsThread;
    // Joins the threads that were started and destroys them; a rebuild that was not asked for or
    // not booked has a null pointer here.
    const auto joinAll = [&] {
        for (std::unique_ptr<QThread>* thread : {&dsThread, &dlpThread}) {
            if (*thread)
                _join(**thread);
            thread->reset();
        }
    };
    bool result = true;
    // Preparing the second rebuild can throw while the first is running, for instance on a bad
    // option. The catch joins first and then passes that exception on, ahead of any error a task
    // may have stored.
    try {
        std::shared_ptr<EngineResultContainer> container;
        if (_option(compress::DLP_RC_OPTION).toInt() == compress::REBUILD) {
            if (_prepareCompressTask(container, true)) {
                dlpThread = _startTask(container, true);
            } else {
                // A rebuild that cannot be booked does not hold back the other one; it only turns
                // the answer of the run to false.
                _setVariable(_option(compress::OUTPUT_OPTION).toString(), compress::NOT_BOOKED);
                result = false;
            }
        }
        // Drops this method's reference only. The DLP thread holds its own, and the next booking
        // starts with an empty pointer.
        container.reset();
        if (_option(compress::DS_RC_OPTION).toInt() == compress::REBUILD) {
            if (_prepareCompressTask(container, false)) {
                dsThread = _startTask(container, false);
            } else {
                _setVariable(_option(compress::OUTPUT_OPTION).toString(), compress::NOT_BOOKED);
                result = false;
            }
        }
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
    // Read without the lock, because both threads have ended by now.
    if (m_taskError)
        std::rethrow_exception(m_taskError);
    return result;
}

// Books one rebuild with the kernel. True leaves the container set for _startTask(); false leaves
// it empty after a logged warning, and the caller writes the output code.
bool CompressBlock::_prepareCompressTask(std::shared_ptr<EngineResultContainer>& container, bool isDlp)
{
    // The option takes any type, so anything but a string counts as no password. In the same way
    // only a real bool that is true skips the hash.
    const QVariant passwordValue = _option(compress::PASSWORD_OPTION);
    const QString password = passwordValue.typeId() == QMetaType::QString ? passwordValue.toString() : QString();
    const QVariant skipHashValue = _option(compress::SKIP_HASH_OPTION);
    const bool skipHash = skipHashValue.typeId() == QMetaType::Bool && skipHashValue.toBool();
    const QString format = _option(compress::COMPRESSION_FORMAT_OPTION).toString();

    CoreStatusManager* const statusManager = requiredService<CoreStatusManager>(blockName());
    const QList<CoreEngineStatus> engines
        = statusManager ? statusManager->getEngineStatus(COMPRESSION_ENGINE) : QList<CoreEngineStatus>();
    // A missing status manager gives an empty list too, so both cases end in this warning.
    // Otherwise the first engine listed is used.
    if (engines.isEmpty()) {
        TESK_LOG(Log::WARNING, 4572, workflowLogCategory(), QStringLiteral("No engine found for compress task"),
                 compress::parameter("block", blockName()), compress::parameter("id", m_workflowId),
                 compress::parameter("data_id", m_dataId));
        return false;
    }
    const QString engineId = engines.first().id;
    const quint64 timeoutMs = _engineTimeoutMs();

    // The container has to exist before the booking, since the kernel gets it together with the
    // task. The callback remembers which rebuild it answers for, as both share one handler.
    container = EngineResultContainer::createContainer(
        [this, isDlp](const QVariantMap& answer) { _handleCompressTask(answer, isDlp); }, {}, 1);

    // The order of these three steps matters. Link targets are adjusted while all entries are
    // still there to be looked up, and the root check comes last so that it judges the targets
    // that really go to the engine.
    QVariantMap fileList = m_compressList->takeFileMap(isDlp ? CompressMapType::Dlp : CompressMapType::Sanitized);
    handleSymlinkTargetFilePath(fileList);
    _keepEntriesInsideRoot(fileList);

    bool encrypt = false;
    if (!password.isEmpty()) {
        // A rebuild started earlier may be writing the variables this check reads. The file type
        // is read directly, because _option() would take the mutex a second time.
        std::lock_guard locker(m_contextMutex);
        encrypt = _isFiletypeEncryptable(getBlockOptionValue(compress::FILE_TYPE_OPTION).toString(), true);
    }

    QString error;
    CoreEngineKernel* const kernel = requiredService<CoreEngineKernel>(blockName());
    if (kernel
        && kernel->compressArchive(container, engineId, timeoutMs, std::move(fileList), format, encrypt,
                                   encrypt ? password : QString(), skipHash, error))
        return true;
    TESK_LOG(Log::WARNING, 4573, workflowLogCategory(), QStringLiteral("Failed to compress file list to archive"),
             compress::parameter("block", blockName()), compress::parameter("id", m_workflowId),
             compress::parameter("data_id", m_dataId), compress::parameter("error", error));
    container.reset();
    return false;
}

std::unique_ptr<QThread> CompressBlock::_startTask(const std::shared_ptr<EngineResultContainer>& container,
                                                   bool isDlp)
{
    std::unique_ptr<QThread> thread;
    {
        // The thread copies the run's data id; the other task may be
        // writing the context meanwhile.
        std::lock_guard locker(m_contextMutex);
        thread = std::make_unique<CompressThread>(
            &m_context,
            [this, isDlp](const std::shared_ptr<EngineResultContainer>& task) {
                // An exception that leaves a thread's run() would end the program. It is kept for
                // run() to rethrow on its own thread, and the first one wins if both tasks fail.
                try {
                    _sendCompressionTask(task, isDlp);
                } catch (...) {
                    std::lock_guard errorLocker(m_contextMutex);
                    if (!m_taskError)
                        m_taskError = std::current_exception();
                }
            },
            container);
    }
    thread->start(QThread::InheritPriority);
    return thread;
}

void CompressBlock::_join(QThread& thread)
{
    // The wait is cut into steps of 200 ms, so a stop of the run is passed on to the waiting
    // thread after about one step. The request only sets a flag, so repeating it does no harm; the
    // loop still waits until the thread has ended.
    while (!thread.wait(QDeadlineTimer(compress::JOIN_STEP_MS))) {
        if (isInterrupted())
            thread.requestInterruption();
    }
}

void CompressBlock::_sendCompressionTask(const std::shared_ptr<EngineResultContainer>& container, bool isDlp)
{
    // The engine's own time-out should be reported before this wait gives up, hence the margin: 2
    // minutes give 120000 + 5000 = 125000 ms.
    const quint64 limit = _engineTimeoutMs() + compress::WAIT_MARGIN_MS;
    // When the wait succeeds there is nothing left to do here, as results are recorded in
    // _handleCompressTask().
    if (container->wait(int(limit)))
        return;
    // A run being stopped did not run out of time.
    if (QThread::currentThread()->isInterruptionRequested())
        return;
    TESK_LOG(Log::DEBUG, 4574, workflowLogCategory(), QStringLiteral("Compression task timed out"),
             compress::parameter("data_id", _option(compress::DATA_ID_OPTION).toString()));
    // Only the sanitized rebuild is a sanitization.
    if (!isDlp && _option(compress::ENABLED_DS_OPTION).toBool())
        _markSanitizeFailed(ekm::extract::Timeout, ACTION_SANITIZE_TIMEOUT);
}

// Records the engine's answer for one rebuild. The code and the error text are local copies that
// the two handlers may change, so both are written out only after the handler has run.
void CompressBlock::_handleCompressTask(const QVariantMap& answer, bool isDlp)
{
    int rc = answer.value(ekm::key::result()).toInt();
    const QString dataId = _option(compress::DATA_ID_OPTION).toString();
    QString errorInfo = answer.value(ekm::key::errorInfo()).toString();
    const qint64 duration = qint64(answer.value(ekm::key::duration()).toULongLong());
    // Null for the DLP rebuild, which keeps its times and errors out of the sanitization details.
    ScanDb* const scanDb = isDlp ? nullptr : requiredService<ScanDb>(blockName());

    if (rc != ekm::extract::Ok && !isDlp) {
        if (rc == ekm::extract::Timeout)
            _markSanitizeFailed(rc, ACTION_SANITIZE_TIMEOUT);
        else
            _markSanitizeFailed(rc, ACTION_SANITIZE_FAILED);
    }
    if (rc == ekm::extract::Ok) {
        const QString resourceId = answer.value(ekm::key::resourceId()).toString();
        if (isDlp) {
            // The engine's success is not final: if the file cannot be kept, the handler turns rc
            // into 1 and sets an error text, which the steps below then report.
            handleDlpCompression(resourceId, dataId, answer, errorInfo, rc);
        } else {
            handleDsCompression(resourceId, dataId, answer, errorInfo, rc);
            if (scanDb)
                scanDb->setDSProcessDetails(dataId, QString(), duration);
        }
    }
    TESK_LOG(Log::DEBUG, 4576, workflowLogCategory(), QStringLiteral("Finished compress task"),
             compress::parameter("block", blockName()), compress::parameter("id", m_workflowId),
             compress::parameter("data_id", dataId));
    if (!errorInfo.isEmpty()) {
        // The text is reduced before it goes anywhere, so the variable and the scan database get
        // the same short description. For a sanitized rebuild whose hash failed, this second call
        // follows the one above that passed an empty text.
        errorInfo = compress::errorDescription(errorInfo);
        _setVariable(EXTRACTED_ERROR_INFO, errorInfo);
        if (scanDb)
            scanDb->setDSProcessDetails(dataId, errorInfo, duration);
    }
    // Both rebuilds use the same output variable, so the later write is the one that stays.
    _setVariable(_option(compress::OUTPUT_OPTION).toString(), rc);
}

bool CompressBlock::handleDsCompression(const QString& resourceId, const QString& dataId, const QVariantMap&,
                                        QString& errorInfo, int& rc)
{
    Hashes hashes;
    QString fileId;
    const QVariantMap output = _keepRebuiltArchive(resourceId, compress::SANITIZED_FILE_NAME_OPTION, hashes, fileId);
    // A kept archive gives a map with two keys, so an empty map can only mean that keeping it
    // failed.
    if (!output.isEmpty()) {
        // One lock covers the four values, so nobody who takes the mutex sees a new file id beside
        // an old name. It ends with this branch; _markSanitizeFailed() below takes the mutex
        // itself.
        std::lock_guard locker(m_contextMutex);
        m_context.insert(compress::SANITIZED_FILE_ID, fileId);
        m_context.insert(compress::SANITIZED_FILE_NAME, output.value(compress::SANITIZED_FILE_NAME_OPTION));
        m_context.insert(compress::SANITIZED_CONVERTED_TO, output.value(compress::COMPRESSION_FORMAT_OPTION));
        m_context.insert(compress::SANITIZED_SIGNATURE, hashes.sha256);
        return true;
    }
    _hashFailed(4575, dataId, errorInfo, rc);
    _markSanitizeFailed(compress::FAILED_REASON, ACTION_SANITIZE_FAILED);
    return false;
}

bool CompressBlock::handleDlpCompression(const QString& resourceId, const QString& dataId, const QVariantMap&,
                                         QString& errorInfo, int& rc)
{
    Hashes hashes;
    QString fileId;
    const QVariantMap output = _keepRebuiltArchive(resourceId, compress::DLP_FILE_NAME_OPTION, hashes, fileId);
    if (!output.isEmpty()) {
        std::lock_guard locker(m_contextMutex);
        m_context.insert(compress::WATERMARKED_FILE_ID, fileId);
        m_context.insert(compress::WATERMARKED_FILE_NAME, output.value(compress::DLP_FILE_NAME_OPTION));
        m_context.insert(compress::WATERMARKED_CONVERTED_TO, output.value(compress::COMPRESSION_FORMAT_OPTION));
        return true;
    }
    // A failed DLP rebuild changes the code and the error text but does not mark the sanitization
    // as failed.
    _hashFailed(4872, dataId, errorInfo, rc);
    return false;
}

void CompressBlock::_hashFailed(quint64 warningId, const QString& dataId, QString& errorInfo, int& rc)
{
    TESK_LOG(Log::WARNING, warningId, workflowLogCategory(), QStringLiteral("Failed to calculate hash for file"),
             compress::parameter("id", m_workflowId), compress::parameter("data_id", dataId),
             compress::parameter("block", QStringLiteral("CompressBlock")));
    // Changes the caller's variables: a success of the engine becomes code 1 with a plain text
    // that _handleCompressTask() then wraps.
    errorInfo = compress::HASH_FAILED;
    rc = compress::NOT_HASHED;
}

QVariantMap CompressBlock::_keepRebuiltArchive(const QString& resourceId, const QString& nameOption, Hashes& hashes,
                                               QString& fileId)
{
    CoreEngineKernel* const kernel = requiredService<CoreEngineKernel>(blockName());
    QVariantMap output;
    // The options are read before the file is kept, because reading them can throw. Once the file
    // is kept, only returning the finished map is left.
    try {
        output.insert(nameOption, _option(nameOption).toString());
        output.insert(compress::COMPRESSION_FORMAT_OPTION, _option(compress::COMPRESSION_FORMAT_OPTION).toString());
    } catch (...) {
        // Nobody would record the archive, so nobody would free it.
        QString error;
        // The result of this call is not looked at; the exception that is already under way is the
        // one to report.
        if (kernel)
            kernel->destroyResource(resourceId, error);
        throw;
    }
    QString error;
    // On success this has filled the hashes and the file id for the caller; on failure the empty
    // map tells it not to use them.
    if (!enginetask::keepProducedFile(kernel, resourceId, hashes, fileId, error))
        return {};
    return output;
}

// Makes links follow targets that got another name in the rebuild. A link "a/l" to "doc.docx"
// looks up "a/doc.docx"; if that entry is now called "doc.pdf", the link's target becomes
// "doc.pdf". Links whose target is not in the list stay as they are.
void CompressBlock::handleSymlinkTargetFilePath(QVariantMap& fileList) const
{
    const QString climb = QStringLiteral("../");
    for (auto entry = fileList.begin(); entry != fileList.end(); ++entry) {
        if (!entry.value().isValid())
            continue;
        QVariantMap item = entry.value().toMap();
        const QString name = decodedEntryName(item.value(ekm::key::fileName()).toString());
        QJsonObject extraInfo = compress::extraInfoOf(item);
        if (!extraInfo.value(ekm::key::symlink()).toBool())
            continue;

        const QString target = extraInfo.value(ekm::key::target()).toString();
        QString path = target;
        const qsizetype climbs = path.count(climb);
        QString resolved;
        // A target without "../" is first tried as a full key of the list and otherwise looked up
        // beside the link.
        if (climbs == 0) {
            if (!fileList.contains(path))
                path = compress::directoryOf(name) + QLatin1Char('/') + path;
            resolved = path;
        } else {
            // Each "../" takes one more directory off the link's own: for "a/b/l" and "../x" the
            // directory "a/b" becomes "a", and "a/x" is looked up. directoryOf(".") is "." again,
            // so surplus steps do no harm here.
            QString directory = compress::directoryOf(name);
            for (qsizetype i = 0; i < climbs; ++i)
                directory = compress::directoryOf(directory);
            path.remove(climb);
            resolved = directory + QLatin1Char('/') + path;
        }
        const auto targetEntry = fileList.constFind(resolved);
        if (targetEntry == fileList.cend())
            continue;
        const QString targetName = decodedEntryName(targetEntry.value().toMap().value(ekm::key::fileName()).toString());
        if (targetName == resolved)
            continue;

        // Only the last part of the target is exchanged. The way to it stays as the link had it,
        // so "../d/x.docx" becomes "../d/x.pdf" and remains relative.
        const QString prefix = target.contains(QLatin1Char('/')) ? compress::directoryOf(target) + QLatin1Char('/')
                                                                  : QString();
        extraInfo.insert(ekm::key::target(), QString(prefix + compress::lastComponent(targetName)));
        item.insert(ekm::key::extraInfo(), QString::fromUtf8(QJsonDocument(extraInfo).toJson(QJsonDocument::Compact)));
        // item is a copy, so the change reaches the list only through this assignment.
        entry.value() = item;
    }
}

void CompressBlock::_keepEntriesInsideRoot(QVariantMap& fileList) const
{
    // There is no step in the loop head: erase() already gives the next entry, and only an entry
    // that is kept moves on by itself.
    for (auto entry = fileList.begin(); entry != fileList.end();) {
        QVariantMap item = entry.value().toMap();
        const QString encodedName = item.value(ekm::key::fileName()).toString();
        const QString name = decodedEntryName(encodedName);
        const QStringList components = compress::entryComponents(name);
        if (components.isEmpty()) {
            TESK_LOG(Log::WARNING, 4876, workflowLogCategory(),
                     QStringLiteral("Archive entry \"%1\" left out of the rebuilt archive: its path leaves the archive")
                         .arg(encodedName),
                     compress::parameter("data_id", m_dataId));
            entry = fileList.erase(entry);
            continue;
        }
        const QJsonObject extraInfo = compress::extraInfoOf(item);
        // A relative target counts from the directory that holds the link, so the link's own name
        // is taken off first: "a/b/l" starts from {a, b}.
        if (extraInfo.value(ekm::key::symlink()).toBool()
            && !compress::targetStaysInside(components.mid(0, components.size() - 1),
                                            extraInfo.value(ekm::key::target()).toString())) {
            TESK_LOG(Log::WARNING, 4877, workflowLogCategory(),
                     QStringLiteral("Archive link \"%1\" left out of the rebuilt archive: its target leaves the archive")
                         .arg(encodedName),
                     compress::parameter("data_id", m_dataId));
            entry = fileList.erase(entry);
            continue;
        }
        // The name is written back in its plain form with "/" only, so "a\b/./c" becomes "a/b/c"
        // and the engine gets exactly what was checked. Names that were plain already keep their
        // encoding untouched.
        const QString kept = components.join(QLatin1Char('/'));
        if (kept != name) {
            item.insert(ekm::key::fileName(), encodedEntryName(kept));
            entry.value() = item;
        }
        ++entry;
    }
}

QVariant CompressBlock::_option(const QString& name)
{
    // Returns a copy taken under the lock, which stays valid after the other task changes the
    // variables. Code that already holds the mutex calls getBlockOptionValue() instead.
    std::lock_guard locker(m_contextMutex);
    return getBlockOptionValue(name);
}

void CompressBlock::_setVariable(const QString& name, const QVariant& value)
{
    std::lock_guard locker(m_contextMutex);
    m_context.insert(name, value);
}

void CompressBlock::_markSanitizeFailed(int reason, const QString& action)
{
    {
        // The lock covers only the two variables and is released before the scan database is
        // called, so the other rebuild does not have to wait for the store.
        std::lock_guard locker(m_contextMutex);
        m_context.insert(compress::SANITIZED_FAIL_REASON, reason);
        m_context.insert(compress::SANITIZE_FAILED, true);
    }
    if (ScanDb* const scanDb = requiredService<ScanDb>(blockName()))
        scanDb->addAction(m_dataId, action, false);
}

quint64 CompressBlock::_engineTimeoutMs()
{
    float minutes = _option(compress::TIMEOUT_OPTION).toFloat();
    // Written as a negated comparison so that NaN ends up at 0 as well, like zero and negative
    // values. The wait in _sendCompressionTask() is then just the margin of 5000 ms.
    if (!(minutes > 0.0f))
        minutes = 0.0f;
    else if (minutes > compress::MAX_TIMEOUT_MINUTES)
        minutes = compress::MAX_TIMEOUT_MINUTES;
    // 0.5 minutes give 30000 ms. The upper limit gives about 2147460000 ms, which with the margin
    // is still below the largest int, 2147483647; 36000 minutes would be above it.
    return quint64(minutes * 60000.0f);
}

CompressThread::CompressThread(workflow::WorkflowContext* context, const Task& task,
                               const std::shared_ptr<EngineResultContainer>& container)
    : m_context(context)
    , m_task(task)
    , m_container(container)
    , m_dataId(context ? context->m_variables.value(QStringLiteral("data_id")).toString() : QString())
{
}

CompressThread::~CompressThread() = default;

void CompressThread::run()
{
    // Runs on the new thread. The task catches its own exceptions, so none gets out of here.
    m_task(m_container);
}

} // namespace tesk::core
