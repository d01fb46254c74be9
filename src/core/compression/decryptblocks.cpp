/*
 * Frames the handling of an encrypted document as an archive: a decision before it and a clean-up
 * after it. The first block turns an optional boolean into the path the workflow takes. The second
 * releases the compress list and then, if the same option is true, publishes the archive's outcome
 * under a variable name the workflow chose. The blocks pass nothing to each other directly; both
 * read their input through options declared by one helper.
 */
#include "core/compression/decryptblocks.h"

#include "common/foundation/log/logger.h"
#include "core/compression/compresslist.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace decrypt {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString EXTRACT_ENCRYPTED_FILE_OPTION = QStringLiteral("extract_encrypted_file");
const QString WORKFLOW_RESULT_OPTION = QStringLiteral("workflow_result");
const QString ARCHIVE_COMPRESS_LIST_OPTION = QStringLiteral("archive_compress_list");

const QString ARCHIVE_RESULT = QStringLiteral("archive_result");

// Only the ordinality of the extract option differs between the two blocks: the first has a
// default for it, the second requires it.
void declareDocumentOptions(workflow::BaseWorkflowBlock& block, workflow::BlockOption::Ordinality extract)
{
    using workflow::BlockOption;
    block.addBlockOption(DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(EXTRACT_ENCRYPTED_FILE_OPTION, extract, BlockOption::Reference, BlockOption::Bool);
}

} // namespace decrypt

InitializeDecryptBlock::InitializeDecryptBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    decrypt::declareDocumentOptions(*this, workflow::BlockOption::Optional);
}

InitializeDecryptBlock::~InitializeDecryptBlock() = default;

bool InitializeDecryptBlock::run()
{
    const QVariant extract = getBlockOptionValue(decrypt::EXTRACT_ENCRYPTED_FILE_OPTION);
    // An invalid variant would convert to false, so the missing option has to be told apart before
    // toBool() to give true.
    const bool decision = extract.isValid() ? extract.toBool() : true;
    TESK_LOG(Log::DEBUG, 4550, workflowLogCategory(), QStringLiteral("Check handle encrypted file"),
             Log::createLogParameter(QStringLiteral("data_id"), getBlockOptionValue(decrypt::DATA_ID_OPTION).toString()),
             Log::createLogParameter(QStringLiteral("file_id"), getBlockOptionValue(decrypt::FILE_ID_OPTION).toString()),
             Log::createLogParameter(QStringLiteral("handle_encrypted_file_as_archive"),
                                     decision ? QStringLiteral("true") : QStringLiteral("false")));
    return decision;
}

FinalizeDecryptBlock::FinalizeDecryptBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    decrypt::declareDocumentOptions(*this, BlockOption::Required);
    addBlockOption(decrypt::WORKFLOW_RESULT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    // The list is a shared value; run() tells it from any other itself.
    addBlockOption(decrypt::ARCHIVE_COMPRESS_LIST_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
}

FinalizeDecryptBlock::~FinalizeDecryptBlock() = default;

bool FinalizeDecryptBlock::run()
{
    // The release comes before the extract check below, so the list's files are freed whichever
    // way that check goes.
    if (const QSharedPointer<CompressionManager> manager
        = compressionManagerOf(getBlockOptionValue(decrypt::ARCHIVE_COMPRESS_LIST_OPTION))) {
        releaseCompressList(*manager, requiredService<CoreEngineKernel>(blockName()), 4571);
        // The raw option value is needed here, since it still holds the reference;
        // getBlockOptionValue() gave the list itself. The local pointer keeps the manager alive
        // while its variable goes.
        removeReferencedVariable(m_context, m_options.value(decrypt::ARCHIVE_COMPRESS_LIST_OPTION));
    }
    if (!getBlockOptionValue(decrypt::EXTRACT_ENCRYPTED_FILE_OPTION).toBool())
        return true;
    const QVariant result = m_context.m_variables.value(decrypt::ARCHIVE_RESULT);
    // The type is tested first because toBool() alone would also accept other types: the text
    // "true" or the number 1 counts as false here, as does a missing variable.
    const bool outcome = result.typeId() == QMetaType::Bool && result.toBool();
    m_context.m_variables.insert(getBlockOptionValue(decrypt::WORKFLOW_RESULT_OPTION).toString(), outcome);
    return true;
}

} // namespace tesk::core
