/*
 * Brings scanned files into quarantine so that one run at a time works on a file id, however many
 * workflow runs ask for it. run() resolves the ids and services, then _prepareQuarantineFile()
 * looks for a stored file, claims the id in a process-wide set or waits for the run that holds it,
 * and registers the record. Under that claim the subclass's _addToQuarantine() brings in the
 * content and releases the claim, and _finalizeQuarantineFile() records the outcome on the scan.
 * AddToQuarantineBlock copies the content chunk by chunk from the engine kernel.
 */
#include "core/quarantine/addtoquarantineblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/coreconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/filenames.h"
#include "core/logcategory.h"
#include "core/results/storescanstatusblock.h"
#include "core/scandb/scandb.h"
#include "core/storage/quarantine.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <memory>
#include <mutex>
#include <utility>

namespace tesk::core {

namespace Internal {
namespace {

// The quarantine file ids that a run of this block has claimed and not yet
// released, in this process.
QSet<QString> g_fileAddingInProgress;
std::mutex g_fileAddingMutex;

// Tests and inserts under one lock, so of two runs that ask for the same free id at the same
// moment exactly one gets true. With separate locks for the two steps both could pass the test.
bool addFileInProgress(const QString& fileId)
{
    std::lock_guard lock(g_fileAddingMutex);
    if (g_fileAddingInProgress.contains(fileId))
        return false;
    g_fileAddingInProgress.insert(fileId);
    return true;
}

// Does not check who claimed the id: it would drop another run's claim just as well, so the caller
// must hold the claim itself. An absent id changes nothing.
void removeFileInProgress(const QString& fileId)
{
    std::lock_guard lock(g_fileAddingMutex);
    g_fileAddingInProgress.remove(fileId);
}

// A snapshot that may be outdated once the lock is gone. It tells a waiting run when to look
// again; the right to write comes from addFileInProgress() alone.
bool isFileInProgress(const QString& fileId)
{
    std::lock_guard lock(g_fileAddingMutex);
    return g_fileAddingInProgress.contains(fileId);
}

} // namespace
} // namespace Internal

// Named: a unity build shares one anonymous namespace among sources.
namespace addtoquarantine {
namespace {

const QString RESOURCE_ID_OPTION = QStringLiteral("resource_id");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString IS_SKIP_HASH_OPTION = QStringLiteral("is_skip_hash");

const QString SEVERITY_KEY = QStringLiteral("severity");
const QString DESCRIPTION_KEY = QStringLiteral("description");
const QString SEVERITY_FATAL = QStringLiteral("fatal");

const QString BLOCK_LOG_NAME = QStringLiteral("AddToQuarantineBlock");
const QString ACTIONS_SEPARATOR = QStringLiteral(" | ");

constexpr quint32 CHUNK_SIZE = 67108864;
constexpr int ATTEMPTS = 3;
constexpr quint16 WAIT_LIMIT_SECONDS = 1199;
constexpr quint16 SLEEP_GROWTH_LIMIT_SECONDS = 7;
constexpr quint64 EXTRACTED_PAGE_FIRST = 0;
constexpr quint64 EXTRACTED_PAGE_SIZE = 100;

} // namespace
} // namespace addtoquarantine

QuarantiningBlock::QuarantiningBlock(workflow::WorkflowContext& context, const QString& sourceOption,
                                     Messages messages)
    : BaseWorkflowBlock(context)
    , sourceOption(sourceOption)
    , messages(std::move(messages))
{
    using namespace addtoquarantine;
    using workflow::BlockOption;
    addBlockOption(sourceOption, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(IS_SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
}

QuarantiningBlock::~QuarantiningBlock() = default;

std::function<void(quint16)>& QuarantiningBlock::sleeper()
{
    static std::function<void(quint16)> sleep = [](quint16 seconds) { QThread::sleep(seconds); };
    return sleep;
}

std::function<void()>& QuarantiningBlock::beforeClaim()
{
    static std::function<void()> hook;
    return hook;
}

bool QuarantiningBlock::claimFileId(const QString& fileId)
{
    return Internal::addFileInProgress(fileId);
}

void QuarantiningBlock::releaseFileId(const QString& fileId)
{
    Internal::removeFileInProgress(fileId);
}

bool QuarantiningBlock::isFileIdClaimed(const QString& fileId)
{
    return Internal::isFileInProgress(fileId);
}

bool QuarantiningBlock::run()
{
    using namespace addtoquarantine;
    dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    sourceId = getBlockOptionValue(sourceOption).toString();
    owner = QString::number(quintptr(workflowId()));
    // Keys the entry by the data id, so two scans with different data ids but the same "file_id"
    // get separate quarantine entries and do not wait for each other.
    if (getBlockOptionValue(IS_SKIP_HASH_OPTION).toBool())
        fileId = dataId + QString(32, QLatin1Char('f'));
    else
        fileId = getBlockOptionValue(FILE_ID_OPTION).toString();

    scanDb = requiredService<ScanDb>(messages.blockName);
    quarantine = requiredService<Quarantine>(messages.blockName);
    if (!scanDb || !quarantine || !takeServices())
        return false;

    // An exception after the claim must not keep the id from every later run.
    const auto release = qScopeGuard([this] { _releaseClaim(); });
    // Only Claimed goes on to the copy and to _finalizeQuarantineFile(). The other two outcomes
    // have already recorded their action or logged their error, so recording here as well could
    // put a second action on the scan.
    switch (_prepareQuarantineFile()) {
    case Preparation::AlreadyQuarantined:
        return true;
    case Preparation::Failed:
        return false;
    case Preparation::Claimed:
        break;
    }
    const bool added = _addToQuarantine();
    _finalizeQuarantineFile(added);
    return added;
}

// Ends in one of three states: the file is stored already, the attempt failed, or this run holds
// the claim and has registered the record. Each failure return after the claim releases it first,
// so a waiting run can go on at its next check.
QuarantiningBlock::Preparation QuarantiningBlock::_prepareQuarantineFile()
{
    using namespace addtoquarantine;
    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), dataId);
    const auto blockParameter = Log::createLogParameter(QStringLiteral("block"), messages.blockName);
    const auto idParameter = Log::createLogParameter(QStringLiteral("id"), workflowId());

    TESK_LOG(Log::INFO, messages.marked, workflowLogCategory(), QStringLiteral("File marked for quarantining"), fileIdParameter,
             dataIdParameter, blockParameter, idParameter);
    std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(dataId);

    bool recorded = false;
    // Besides giving its result it refreshes "recorded", which is true even when the record found
    // holds no file. The value from the last look, made under the claim, later decides whether
    // discardRecord() is called.
    const auto stored = [this, &recorded] {
        QuarantinedFile found;
        recorded = quarantine->getQuarantinedFile(fileId, &found, false);
        return recorded && holdsFile(found);
    };
    // Up to three rounds of look, claim and wait. The break is taken only with the claim held and
    // no stored file; the other ways out return. A run that is asked to stop does not sleep in the
    // remaining rounds, as _waitForOtherRun() then returns at once.
    for (int attempt = 1;; ++attempt) {
        bool inQuarantine = stored();
        if (!inQuarantine && beforeClaim()) {
            // Taken once: the hook may run another run of this block.
            const std::function<void()> hook = std::exchange(beforeClaim(), nullptr);
            hook();
        }
        if (!inQuarantine && claimFileId(fileId)) {
            claimed = true;
            // The run that held the claim may have stored the file and let go
            // between our look and our claim.
            inQuarantine = stored();
            if (!inQuarantine)
                break;
            _releaseClaim();
        }
        // The file may have come in under another data id, so the action is still added for this
        // one. Without a scan request the run fails although the file is stored.
        if (inQuarantine) {
            TESK_LOG(Log::INFO, messages.alreadyQuarantined, workflowLogCategory(), QStringLiteral("File already in quarantine"),
                     fileIdParameter, dataIdParameter, blockParameter, idParameter);
            if (!request) {
                TESK_LOG(Log::ERROR, messages.noRequestForAction, workflowLogCategory(),
                         QStringLiteral("Error occurred while accessing scan details to add quarantine action"),
                         fileIdParameter, dataIdParameter, blockParameter, idParameter);
                return Preparation::Failed;
            }
            scanDb->addAction(dataId, ACTION_QUARANTINE, true);
            return Preparation::AlreadyQuarantined;
        }
        _waitForOtherRun();
        if (attempt == ATTEMPTS) {
            scanDb->addAction(dataId, ACTION_QUARANTINE_FAILED, false);
            TESK_LOG(Log::WARNING, messages.waitedTooLong, workflowLogCategory(),
                     QStringLiteral("Waiting too long to add file to quarantine, skipping"), fileIdParameter,
                     dataIdParameter, blockParameter, idParameter);
            return Preparation::Failed;
        }
    }

    // Under the claim no other run writes the id: a record that holds no
    // file is a failed run's remains, which would refuse the registration.
    const auto registrationFailed = [&] {
        scanDb->addAction(dataId, ACTION_QUARANTINE_FAILED, false);
        TESK_LOG(Log::ERROR, messages.registrationFailed, workflowLogCategory(),
                 QStringLiteral("Error occurred adding file to quarantine"), fileIdParameter, dataIdParameter,
                 blockParameter, idParameter);
        _releaseClaim();
        return Preparation::Failed;
    };
    // A leftover exists, for example a record whose local file has been deleted. When it cannot be
    // removed, the run stops here and does not attempt the registration.
    if (recorded && !discardRecord())
        return registrationFailed();

    QuarantinedFile record;
    record.id = fileId;
    record.dataId = dataId;
    record.displayName = displayFileName(m_context.m_variables.value(FILE_NAME_HEADER_VARIABLE).toString());
    record.quarantineTime = QDateTime::currentMSecsSinceEpoch();
    if (!request) {
        TESK_LOG(Log::ERROR, messages.noRequest, workflowLogCategory(),
                 QStringLiteral("Error occurred accessing scan details while adding file to quarantine"),
                 fileIdParameter, dataIdParameter, blockParameter, idParameter);
        _releaseClaim();
        return Preparation::Failed;
    }

    // The stored details list the quarantine already; the cached request
    // learns it only once the copy succeeded.
    request->actionRan += ACTIONS_SEPARATOR + ACTION_QUARANTINE;
    QVariantMap document;
    StoreScanStatusBlock::createMapWithExtracted(dataId, ScanLookUpType::DataId, request.get(), m_context, document,
                                                 EXTRACTED_PAGE_FIRST, EXTRACTED_PAGE_SIZE, false);
    record.scanDetails = mapToJson(document);
    record.source = request->source;
    record.ruleId = request->ruleId;
    record.userId = request->userId;

    if (!registerRecord(record))
        return registrationFailed();
    return Preparation::Claimed;
}

// Returns alike when the claim is free, the limit is passed or the run is to stop. The return
// proves nothing about the file, so a further round has to look and claim anew.
void QuarantiningBlock::_waitForOtherRun()
{
    using namespace addtoquarantine;
    quint16 total = 0;
    quint16 sleep = 1;
    quint16 previous = 0;
    for (;;) {
        const bool present = isFileIdClaimed(fileId);
        // The first five sleeps add up to 19 seconds, then 8 are added each time. A total of 1195
        // is still within 1199, so one more sleep follows and the wait ends at 1203, far below the
        // 65535 that quint16 can hold.
        if (total > WAIT_LIMIT_SECONDS) {
            TESK_LOG(Log::INFO, messages.timedOut, workflowLogCategory(),
                     QStringLiteral("Timeout to wait for copying quarantine file"),
                     Log::createLogParameter(QStringLiteral("totalWaitTime"), total),
                     Log::createLogParameter(QStringLiteral("fileId"), fileId),
                     Log::createLogParameter(QStringLiteral("block"), messages.blockName));
            return;
        }
        // A run asked to stop gives up as a timed-out wait does, so a
        // shutdown is not held for the whole limit.
        if (!present || isInterrupted())
            return;
        // Each sleep is the sum of the two before it until it reaches 8. Starting from 1 and 0 the
        // sums are 1+0=1, 1+1=2, 2+1=3, 3+2=5 and 5+3=8; 8 is over the growth limit of 7, so it
        // stays.
        if (sleep <= SLEEP_GROWTH_LIMIT_SECONDS) {
            const quint16 next = quint16(sleep + previous);
            previous = sleep;
            sleep = next;
        }
        TESK_LOG(Log::DEBUG, messages.waiting, workflowLogCategory(),
                 QStringLiteral("Quarantine file is still being copied to quarantine folder, waiting for it"),
                 Log::createLogParameter(QStringLiteral("Sleep time (s)"), QString::number(sleep)),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId));
        sleeper()(sleep);
        total = quint16(total + sleep);
    }
}

void QuarantiningBlock::_finalizeQuarantineFile(bool succeeded)
{
    scanDb->addAction(dataId, succeeded ? ACTION_QUARANTINE : ACTION_QUARANTINE_FAILED, succeeded);
}

// The flag makes a second call do nothing. _addToQuarantine() releases early and the guard in
// run() calls this again; without the flag that call could remove a claim which another run has
// taken on the same id in between.
void QuarantiningBlock::_releaseClaim()
{
    if (!claimed)
        return;
    claimed = false;
    releaseFileId(fileId);
}

// The braced numbers fill Messages in the order of its fields: 4260 is "marked", 4269 "waiting",
// 4270 "timedOut". Reordering the fields would silently move the ids to other log lines.
AddToQuarantineBlock::AddToQuarantineBlock(workflow::WorkflowContext& context)
    : QuarantiningBlock(context, addtoquarantine::RESOURCE_ID_OPTION,
                        {4260, 4261, 4262, 4263, 4264, 4265, 4269, 4270, addtoquarantine::BLOCK_LOG_NAME})
{
}

AddToQuarantineBlock::~AddToQuarantineBlock() = default;

bool AddToQuarantineBlock::takeServices()
{
    kernel = requiredService<CoreEngineKernel>(addtoquarantine::BLOCK_LOG_NAME);
    return kernel != nullptr;
}

// False also for a local record whose file is gone from the disk; the run then discards that
// record under its claim and copies the file again.
bool AddToQuarantineBlock::holdsFile(const QuarantinedFile& found) const
{
    // A remote run's record names the file by its network-storage id.
    return !found.path.isEmpty() && (found.nasFile || QFile::exists(found.path));
}

bool AddToQuarantineBlock::registerRecord(const QuarantinedFile& record)
{
    // The store hands back the stored file's path here; nothing reads it.
    QString path;
    return quarantine->addFile(record, owner, path);
}

bool AddToQuarantineBlock::discardRecord()
{
    return quarantine->removeFile(fileId);
}

// Asks the kernel for the chunk count, appends the chunks in index order and finalizes. On each
// failure the record is removed before the claim is released, because a waiting run may claim the
// id right after and would otherwise meet a half-filled entry.
bool AddToQuarantineBlock::_addToQuarantine()
{
    using namespace addtoquarantine;
    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), dataId);

    QVariantMap info;
    QString error;
    if (!kernel->getResourceInfo(sourceId, info, error, CHUNK_SIZE)) {
        quarantine->removeFile(fileId);
        TESK_LOG(Log::ERROR, 4721, workflowLogCategory(), QStringLiteral("Failed to get quarantine file info"),
                 fileIdParameter, dataIdParameter, Log::createLogParameter(QStringLiteral("error"), error));
        _releaseClaim();
        // Only this failure puts the error text on the scan as a fatal process issue; a failed
        // chunk, write or finalization is logged, and run() records the failed action.
        scanDb->addProcessIssue(dataId, {{addtoquarantine::SEVERITY_KEY, addtoquarantine::SEVERITY_FATAL},
                                         {addtoquarantine::DESCRIPTION_KEY, error}});
        return false;
    }

    // A count of 3 asks for the indexes 0, 1 and 2. With a count of 0, which a missing value also
    // gives, no chunk is appended and finalizeFile() follows directly.
    const quint64 count = info.value(QStringLiteral("chunk_number")).toULongLong();
    for (quint64 index = 0; index < count; ++index) {
        // One chunk in memory at a time: it goes with this scope.
        QVariantMap chunk;
        if (!kernel->getResourceChunk(sourceId, CHUNK_SIZE, index, chunk, error)) {
            quarantine->removeFile(fileId);
            TESK_LOG(Log::ERROR, 4722, workflowLogCategory(), QStringLiteral("Failed to get resource chunk"),
                     fileIdParameter, dataIdParameter, Log::createLogParameter(QStringLiteral("error"), error));
            _releaseClaim();
            return false;
        }
        if (!quarantine->addToFile(fileId, owner, chunk.value(QStringLiteral("data")).toByteArray())) {
            TESK_LOG(Log::ERROR, 4723, workflowLogCategory(), QStringLiteral("Error adding file data to quarantine"),
                     fileIdParameter, dataIdParameter,
                     Log::createLogParameter(QStringLiteral("block"), BLOCK_LOG_NAME),
                     Log::createLogParameter(QStringLiteral("id"), workflowId()));
            quarantine->removeFile(fileId);
            _releaseClaim();
            return false;
        }
    }

    const bool finalized = quarantine->finalizeFile(fileId, owner);
    if (!finalized) {
        TESK_LOG(Log::ERROR, 4724, workflowLogCategory(), QStringLiteral("Error finalize file to quarantine"),
                 fileIdParameter, dataIdParameter);
        // A record without its path would count as not quarantined while
        // refusing every later registration of the id.
        quarantine->removeFile(fileId);
    }
    _releaseClaim();
    return finalized;
}

} // namespace tesk::core
