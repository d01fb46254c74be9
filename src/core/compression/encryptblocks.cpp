/*
 * Encrypts a sanitized file again by having a compression engine pack it, under a password, as the
 * single entry of a task. The first block decides from the file type and the presence of a
 * sanitized file whether this is possible. The second books the task, waits for the answer and, on
 * success, puts the encrypted file in the place of the sanitized one in the context's variables.
 * Its failures all pass through one helper, which marks the variables and records an action on the
 * scan. The last block closes the sequence without work of its own.
 */
#include "core/compression/encryptblocks.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/compression/compresslist.h"
#include "core/coreconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginetask.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace encrypt {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString SANITIZED_FILE_OPTION = QStringLiteral("sanitized_file");
const QString FILE_TYPE_OPTION = QStringLiteral("file_type");
const QString ENCRYPT_FILE_OPTION = QStringLiteral("encrypt_file");
const QString PASSWORD_OPTION = QStringLiteral("password");
const QString TIMEOUT_OPTION = QStringLiteral("timeout");
const QString SKIP_HASH_OPTION = QStringLiteral("skip_hash");
const QString TRUE_SANITIZED_FILE_OPTION = QStringLiteral("true_sanitized_file");
const QString NAME_OPTION = QStringLiteral("name");

const QString SANITIZED_FILE_ID = QStringLiteral("sanitized_file.file_id");
const QString SANITIZED_SIGNATURE = QStringLiteral("sanitized_file.signature");
const QString SANITIZE_FAILED = QStringLiteral("sanitize_failed");
const QString SANITIZED_FAIL_REASON = QStringLiteral("sanitized_fail_reason");
const QString ENCRYPT_FAILED = QStringLiteral("encrypt_failed");

// Codes of "sanitized_fail_reason" the block finds itself; the engine's
// time-out shares the second.
constexpr int FAILED = 1;
constexpr int TIMED_OUT = 5;
// What the wait for the answer adds to the engine's time-out.
constexpr int WAIT_MARGIN_MS = 5000;

Log::LogParameter parameter(const char* name, const QString& value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

} // namespace encrypt

InitializeEncryptBlock::InitializeEncryptBlock(workflow::WorkflowContext& context)
    : AbstractEncryptBlock(context)
{
    using workflow::BlockOption;
    // "data_id" comes with the cancellable base.
    addBlockOption(encrypt::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Read unconverted: empty text counts, a number does not.
    addBlockOption(encrypt::SANITIZED_FILE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(encrypt::FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

InitializeEncryptBlock::~InitializeEncryptBlock() = default;

bool InitializeEncryptBlock::run()
{
    const QString fileType = getBlockOptionValue(encrypt::FILE_TYPE_OPTION).toString();
    const QVariant sanitizedFile = getBlockOptionValue(encrypt::SANITIZED_FILE_OPTION);
    // A missing "sanitized_file" gives an invalid variant, whose type is not QString, so it takes
    // the same way out as a file type that cannot be encrypted.
    if (_isFiletypeEncryptable(fileType, false) && sanitizedFile.typeId() == QMetaType::QString)
        return true;
    TESK_LOG(Log::DEBUG, 4598, workflowLogCategory(), QStringLiteral("Cannot encrypt this file"),
             encrypt::parameter("data_id", getBlockOptionValue(encrypt::DATA_ID_OPTION).toString()),
             encrypt::parameter("file_id", getBlockOptionValue(encrypt::FILE_ID_OPTION).toString()),
             encrypt::parameter("file_type", fileType));
    return false;
}

EncryptBlock::EncryptBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(encrypt::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Sent as it is, so an empty id reaches the engine, which refuses it.
    addBlockOption(encrypt::ENCRYPT_FILE_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::Types(BlockOption::String) | BlockOption::ConvertibleToString);
    addBlockOption(encrypt::FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(encrypt::PASSWORD_OPTION, BlockOption::Required,
                   BlockOption::Values(BlockOption::Reference) | BlockOption::Sensitive, BlockOption::String);
    addBlockOption(encrypt::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(encrypt::SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    // A literal, because the option carries the name of the variable to write and not a value to
    // read.
    addBlockOption(encrypt::TRUE_SANITIZED_FILE_OPTION, BlockOption::Required, BlockOption::Literal,
                   BlockOption::String);
    addBlockOption(encrypt::NAME_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

EncryptBlock::~EncryptBlock() = default;

bool EncryptBlock::run()
{
    // Kept in a member since _fail() and the answer handler use it too; it must be set before the
    // first failure can be recorded.
    m_dataId = getBlockOptionValue(encrypt::DATA_ID_OPTION).toString();
    auto* const statusManager = requiredService<CoreStatusManager>(blockName());
    // A missing status manager yields an empty list and so is handled like having no engine.
    const QList<CoreEngineStatus> engines =
        statusManager ? statusManager->getEngineStatus(COMPRESSION_ENGINE) : QList<CoreEngineStatus>();
    if (engines.isEmpty()) {
        TESK_LOG(Log::WARNING, 4578, workflowLogCategory(), QStringLiteral("No engine found for encrypt back task"),
                 encrypt::parameter("block", blockName()), Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 encrypt::parameter("data_id", m_dataId));
        _fail(encrypt::FAILED, ACTION_ENCRYPT_FAILED);
        return false;
    }
    // The first engine listed gets the task; a failure is not tried again on another one.
    const QString engineId = engines.first().id;
    // Two limits come out of one option: engineMs travels with the task, waitMs bounds the wait
    // here. With the margin, an engine limit of 60000 ms is waited for 65000 ms, which leaves time
    // for the engine's own time-out answer to arrive.
    const enginetask::Timeouts timeouts =
        enginetask::timeoutsOf(getBlockOptionValue(encrypt::TIMEOUT_OPTION), encrypt::WAIT_MARGIN_MS);
    const QString encryptFile = getBlockOptionValue(encrypt::ENCRYPT_FILE_OPTION).toString();
    const QString fileType = getBlockOptionValue(encrypt::FILE_TYPE_OPTION).toString();
    const QString password = getBlockOptionValue(encrypt::PASSWORD_OPTION).toString();
    const bool skipHash = getBlockOptionValue(encrypt::SKIP_HASH_OPTION).toBool();
    // The option holds the percent-encoded name, while the entry in the new archive gets the plain
    // one: "my%20file.pdf" is packed as "my file.pdf".
    const QString path = decodedEntryName(getBlockOptionValue(encrypt::NAME_OPTION).toString());
    auto* const kernel = requiredService<CoreEngineKernel>(blockName());

    QString bookError;
    qint64 elapsedMs = 0;
    // The first callable books the task, the second handles its answer and the third receives
    // errors. They capture this block and locals of run() by reference, so they must not be kept
    // beyond this call.
    const enginetask::Attempt attempt = enginetask::runEngineAttempt(
        elapsedMs, timeouts.waitMs,
        [&](const std::shared_ptr<EngineResultContainer>& container) {
            QVariantMap fileList{{path, QVariantMap{{ekm::key::fileId(), encryptFile},
                                                    {ekm::key::fileName(), QString()},
                                                    {ekm::key::extraInfo(), QString()}}}};
            // Without a kernel this is false as well, so nothing is booked and bookError stays
            // empty in the warning below.
            return kernel
                   && kernel->compressArchive(container, engineId, timeouts.engineMs, std::move(fileList), fileType,
                                              true, password, skipHash, bookError);
        },
        [this](const QVariantMap& answer) {
            _handleEncryptResult(answer);
            return true;
        },
        // The container has logged the kernel's error; it is handled below.
        [](const QString&, const QString&) {});
    // Returning here keeps the checks on the wait and the answer to tasks that were really booked,
    // so the failure is recorded once.
    if (!attempt.booked) {
        TESK_LOG(Log::WARNING, 4579, workflowLogCategory(), QStringLiteral("Failed to encrypt file"),
                 encrypt::parameter("block", blockName()), Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 encrypt::parameter("data_id", m_dataId), encrypt::parameter("error", bookError));
        _fail(encrypt::FAILED, ACTION_ENCRYPT_FAILED);
        return false;
    }
    // A booked task ends in one of three ways: the wait ran out, it ended without an answer, or
    // the handler saw an answer and has already recorded the outcome. Only the first two are
    // recorded here.
    if (!attempt.waited) {
        _fail(encrypt::TIMED_OUT, ACTION_ENCRYPT_TIMEOUT);
        TESK_LOG(Log::DEBUG, 4580, workflowLogCategory(), QStringLiteral("Encryption task timed out"),
                 encrypt::parameter("data_id", m_dataId));
    } else if (!m_answered) {
        // A kernel error, or the end of the task without an answer.
        _fail(encrypt::FAILED, ACTION_ENCRYPT_FAILED);
    }
    // Becomes true only in _handleEncryptResult(), after the encrypted file was kept, so a result
    // of 0 from the engine is not enough.
    return m_success;
}

// Turns the engine's answer into variables. Result 5 is recorded as a time-out, another non-zero
// result such as 7 as a failure with 7 as its reason, and 0 goes on to keep the produced file.
void EncryptBlock::_handleEncryptResult(const QVariantMap& answer)
{
    // Set before anything else, so that run() does not add a second failure to one recorded here.
    m_answered = true;
    const int result = answer.value(YVO_EK_KEY_RESULT).toInt();
    if (result == encrypt::TIMED_OUT) {
        _fail(encrypt::TIMED_OUT, ACTION_ENCRYPT_TIMEOUT);
    } else if (result != 0) {
        _fail(result, ACTION_ENCRYPT_FAILED);
    } else {
        const QString resourceId = answer.value(YVO_EK_KEY_RESOURCE_ID).toString();
        Hashes hashes;
        QString fileId;
        QString error;
        // Success needs the engine's resource turned into a stored file with its hashes; until
        // then the sanitized file's variables are left alone, so a failure here leaves them on the
        // unencrypted file.
        if (enginetask::keepProducedFile(requiredService<CoreEngineKernel>(blockName()), resourceId, hashes, fileId,
                                         error)) {
            m_success = true;
            const QString trueSanitizedFile = getBlockOptionValue(encrypt::TRUE_SANITIZED_FILE_OPTION).toString();
            // The old id must be copied before the next line overwrites it. If the sanitized file
            // was "A" and the encrypted one is "B", the named variable ends up with "A" and
            // "sanitized_file.file_id" with "B".
            m_context.insert(trueSanitizedFile, m_context.m_variables.value(encrypt::SANITIZED_FILE_ID).toString());
            m_context.insert(encrypt::SANITIZED_FILE_ID, fileId);
            // The signature has to change together with the file id, as it describes the encrypted
            // file from now on.
            m_context.insert(encrypt::SANITIZED_SIGNATURE, hashes.sha256);
        } else {
            TESK_LOG(Log::WARNING, 4581, workflowLogCategory(), QStringLiteral("Failed to calculate hash for file"),
                     Log::createLogParameter(QStringLiteral("id"), workflowId()),
                     encrypt::parameter("data_id", m_dataId), encrypt::parameter("block", blockName()));
            _fail(encrypt::FAILED, ACTION_ENCRYPT_FAILED);
        }
    }
    // Reached after success and failure alike, so this line tells only that an answer was handled.
    TESK_LOG(Log::DEBUG, 4582, workflowLogCategory(), QStringLiteral("Finished encrypt task"),
             encrypt::parameter("block", blockName()), Log::createLogParameter(QStringLiteral("id"), workflowId()),
             encrypt::parameter("data_id", m_dataId));
}

// Marks the sanitization itself as failed along with the encryption, so steps that look only at
// the sanitization variables see the failure too. The reason is one of the block's own codes or
// the engine's result, passed on unchanged.
void EncryptBlock::_fail(int reason, const QString& action)
{
    enginetask::markTaskFailed(m_context, encrypt::SANITIZE_FAILED, encrypt::SANITIZED_FAIL_REASON, reason);
    m_context.insert(encrypt::ENCRYPT_FAILED, true);
    // The variables are already set at this point; without a scan database only the action record
    // is left out.
    if (auto* const scanDb = requiredService<ScanDb>(blockName()))
        scanDb->addAction(m_dataId, action, false);
}

FinalizeEncryptBlock::FinalizeEncryptBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Declared for the definitions; the step has nothing to read.
    addBlockOption(encrypt::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(encrypt::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

FinalizeEncryptBlock::~FinalizeEncryptBlock() = default;

// Succeeds whatever happened before and changes neither variables nor files, so the outcome
// EncryptBlock left in the context stands.
bool FinalizeEncryptBlock::run()
{
    return true;
}

} // namespace tesk::core
