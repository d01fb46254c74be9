/*
 * Decides whether a caller may download a stored output and whether that output exists, and leaves
 * both answers in context variables. Each run() reads the options, fetches its own store and hands
 * both to the shared check(), together with a lambda that does the lookup. storedOutput() brings
 * the two kinds of record into one shape, so check() need not know which store it works for.
 * check() settles the caller, the request and the permission before it asks the store, so a
 * refused caller causes no lookup there.
 */
#include "core/sanitization_dlp/checkstoredoutputblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/results/processedfiledownload.h"
#include "core/results/storescanstatusblock.h"
#include "core/sanitization_dlp/checkstoredoutputblocks_p.h"
#include "core/scandb/scandb.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/sanitizedstorage.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>

#include <limits>
#include <memory>

namespace tesk::core {

namespace checkstoredoutput {

const QString OUTPUT_OPTION = QStringLiteral("output");
const QString FILE_SIZE_OPTION = QStringLiteral("file_size");
const QString MIME_TYPE_OPTION = QStringLiteral("mime_type");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
// Names both the option and the variable it is copied into, so a change here changes both.
const QString RESPONSE_CODE_TYPE = QStringLiteral("response_code_type");

// readOptions() fills this by position and all fields are strings: swapping two of them would
// still compile and mix up the values.
struct Options
{
    QString dataId;
    // This one, fileSize and mimeType hold names of variables to write, not values.
    QString output;
    QString fileSize;
    QString mimeType;
    QString sessionId;
};

// The two DEBUG lines of one check.
struct Texts
{
    quint64 infoId;
    // The texts are converted with fromLatin1() when logged, so they have to stay within Latin-1.
    const char* info;
    quint64 existsId;
    const char* exists;
};

const Texts SANITIZED{4921, "Sanitized file info received", 4922, "Sanitized file exists"};
const Texts WATERMARKED{5040, "Watermarked file info received", 5041, "Watermarked file exists"};

// What the check needs of a store's record.
struct StoredOutput
{
    // The defaults describe an output that does not exist; check() uses them as they are when
    // there is no store.
    bool found = false;
    QString path;
    bool onNetworkStorage = false;
    quint64 size = 0;
};

// Fits any record with path, onNetworkStorage and fileSize. Whether it was found comes separately,
// from the store's out-parameter.
template<typename Record>
StoredOutput storedOutput(const Record& record, bool found)
{
    return {found, record.path, record.onNetworkStorage, record.fileSize};
}

// Options that name a variable to write are literals; the data id and the session id are
// references, resolved to values from the context.
void declareOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(DOWNLOAD_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    block.addBlockOption(FILE_SIZE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    block.addBlockOption(MIME_TYPE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    block.addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                         BlockOption::String);
}

// An option that was not given ends up as an empty string, which check() takes as "do not write
// this variable" for the size and the media type.
Options readOptions(workflow::BaseWorkflowBlock& block)
{
    return {block.getBlockOptionValue(DOWNLOAD_DATA_ID_OPTION).toString(),
            block.getBlockOptionValue(OUTPUT_OPTION).toString(),
            block.getBlockOptionValue(FILE_SIZE_OPTION).toString(),
            block.getBlockOptionValue(MIME_TYPE_OPTION).toString(),
            block.getBlockOptionValue(SESSION_ID_OPTION).toString()};
}

// Identifies the caller of the block's request and checks its access to the
// output that lookUp(request id, instance id) finds in the store.
template<typename LookUp>
void check(workflow::BaseValidateRequestBlock& block, workflow::WorkflowContext& context, ScanDb* scanDb,
           const void* store, const Options& options, const Texts& texts, LookUp lookUp)
{
    QString session;
    const rest::User caller = block.getUser(session, options.sessionId, true);
    // Without a session the caller counts as id 0, whatever id the user object carries.
    const quint64 callerId = session.isEmpty() ? 0 : caller.id();
    // A check that cannot be made is no answer: the run fails.
    if (!scanDb) {
        // Thrown before check() has written any variable, so neither a permission nor an existence
        // answer is left behind.
        throw Exception(QStringLiteral("Could not check the stored output of \"%1\": a service is missing")
                            .arg(options.dataId),
                        0);
    }

    // The owner serves the permission test, the other two the lookup in the store.
    quint64 requestId = 0;
    qint16 instanceId = 0;
    quint32 owner = 0;
    {
        // Only its ids are needed: the request goes before the store is asked.
        const std::unique_ptr<ScanRequest> request = StoreScanStatusBlock::getScanRequest(
            scanDb, options.dataId, stringToType(QStringLiteral("DataId")), std::numeric_limits<quint64>::max(), -1);
        // Without a request there is no owner to compare with, so the answer is "allowed, but does
        // not exist".
        if (!request) {
            context.insert(options.output, false);
            context.insert(DOWNLOAD_PERMISSION_VARIABLE, true);
            return;
        }
        requestId = request->requestId;
        instanceId = request->instanceId;
        owner = request->userId;
    }
    // A refusal leaves the output variable unwritten, so a definition has to look at the
    // permission before it reads the existence.
    if (!callerMayDownload(owner, callerId, caller.rights)) {
        context.insert(DOWNLOAD_PERMISSION_VARIABLE, false);
        return;
    }

    // A core without the store holds none of its outputs.
    const StoredOutput stored = store ? lookUp(requestId, instanceId) : StoredOutput();
    TESK_LOG(Log::DEBUG, texts.infoId, workflowLogCategory(), QString::fromLatin1(texts.info),
             Log::createLogParameter(QStringLiteral("dataId"), options.dataId),
             Log::createLogParameter(QStringLiteral("fileExists"), stored.found));
    // For a missing output the size and type variables are not touched, so they mean something
    // only when this one is true. With "output" naming "exists" and "file_size" naming "size", a
    // stored file of 2048 bytes gives exists = true and size = 2048; a missing one gives just
    // exists = false.
    context.insert(options.output, stored.found);
    if (stored.found) {
        TESK_LOG(Log::DEBUG, texts.existsId, workflowLogCategory(), QString::fromLatin1(texts.exists),
                 Log::createLogParameter(QStringLiteral("dataId"), options.dataId),
                 Log::createLogParameter(QStringLiteral("local_file"), !stored.onNetworkStorage));
        // Kept as an unsigned 64-bit value, since an int could not hold sizes above 2147483647.
        if (!options.fileSize.isEmpty())
            context.insert(options.fileSize, QVariant::fromValue<quint64>(stored.size));
        // Finding the type may open the local file, so it is done only when the variable is
        // wanted.
        if (!options.mimeType.isEmpty())
            context.insert(options.mimeType, storedOutputMimeType(stored.path, stored.onNetworkStorage));
    }
    // True also for an output that does not exist: permission and existence are separate answers.
    context.insert(DOWNLOAD_PERMISSION_VARIABLE, true);
}

} // namespace checkstoredoutput

// Only a local file is examined. A local "a.pdf" is normally reported as application/pdf, the same
// output on network storage as application/octet-stream, which is also Qt's answer for a file it
// cannot classify.
QString storedOutputMimeType(const QString& path, bool onNetworkStorage)
{
    if (onNetworkStorage)
        return QStringLiteral("application/octet-stream");
    return QMimeDatabase().mimeTypeForFile(QFileInfo(path)).name();
}

CheckSanitizedFileBlock::CheckSanitizedFileBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    checkstoredoutput::declareOptions(*this);
}

CheckSanitizedFileBlock::~CheckSanitizedFileBlock() = default;

bool CheckSanitizedFileBlock::run()
{
    using namespace checkstoredoutput;
    const QString block = QStringLiteral("CheckSanitizedFileBlock");
    const Options options = readOptions(*this);
    // May be null. check() receives it as a plain pointer for that test and calls the lambda,
    // which uses it unchecked, only when it is set.
    auto* store = requiredService<SanitizedStorage>(block);
    check(*this, m_context, requiredService<ScanDb>(block), store, options, SANITIZED,
          [store](quint64 requestId, qint16 instanceId) {
              bool found = false;
              const SanitizedFile record = store->getSanitizedFile(requestId, instanceId, &found);
              return storedOutput(record, found);
          });
    return true;
}

// Takes the common options first, then adds the one that only this check has.
CheckWatermarkedFileBlock::CheckWatermarkedFileBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using workflow::BlockOption;
    checkstoredoutput::declareOptions(*this);
    addBlockOption(checkstoredoutput::RESPONSE_CODE_TYPE, BlockOption::Optional,
                   BlockOption::Reference | BlockOption::Sensitive, BlockOption::String);
}

CheckWatermarkedFileBlock::~CheckWatermarkedFileBlock() = default;

bool CheckWatermarkedFileBlock::run()
{
    using namespace checkstoredoutput;
    const QString block = QStringLiteral("CheckWatermarkedFileBlock");
    // Written whatever the check decides, for the blocks that build the reply.
    m_context.insert(RESPONSE_CODE_TYPE, getBlockOptionValue(RESPONSE_CODE_TYPE).toString());
    const Options options = readOptions(*this);
    auto* store = requiredService<DLPStorage>(block);
    // From here the path is that of CheckSanitizedFileBlock::run(); the store, the log texts and
    // the lookup are what differ.
    check(*this, m_context, requiredService<ScanDb>(block), store, options, WATERMARKED,
          [store](quint64 requestId, qint16 instanceId) {
              bool found = false;
              // The request id is converted because this lookup takes it as a signed number; ids
              // up to 9223372036854775807 keep their value.
              const WatermarkedFile record = store->getWatermarkedFile(qint64(requestId), instanceId, &found);
              return storedOutput(record, found);
          });
    return true;
}

} // namespace tesk::core
