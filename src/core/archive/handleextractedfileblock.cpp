#include "core/archive/handleextractedfileblock.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/sharedcache/redismanager.h"
#include "core/archive/completedworkflowhandler.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/policy/policyoptions.h"
#include "core/intake/scanadmission.h"
#include "core/scansupport/compressionmanager.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowexecutor.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

namespace tesk::core {

namespace {

const QString COMPRESS_LIST_OPTION = QStringLiteral("compress_list");
const QString FILE_WORKFLOW_OPTION = QStringLiteral("file_workflow");
const QString DIR_WORKFLOW_OPTION = QStringLiteral("dir_workflow");
const QString FILE_NAME_OPTION = QStringLiteral("file_name");
const QString EXTRACT_OFFICE_OPTION = QStringLiteral("extract_office");
const QString FASTSYMLINK_WORKFLOW_OPTION = QStringLiteral("fastsymlink_workflow");
const QString NEXT_EXTRACTION_RESULT_OPTION = QStringLiteral("next_extraction_result");
const QString SKIP_PROCESSING_FAST_SYMLINK_OPTION = QStringLiteral("skip_processing_fast_symlink");

// Variables of the child's context.
const QString ROOT_FILE_NAME = QStringLiteral("root_file_name");
const QString FILE_NAME_HEADER = QStringLiteral("rest.header.filename");
const QString EXTRA_INFO = QStringLiteral("file_info.extra_info");
const QString FILE_ID = QStringLiteral("file_id");
const QString THREAT_FOUND = QStringLiteral("threat_found");
const QString THREAT_ITEMS = QStringLiteral("threat_items");
const QString DIRECT_PARENT_ARCHIVE_FILE_TYPE = QStringLiteral("direct_parent_archive_file_type");
const QString CHILD_ALLOWED = QStringLiteral("allowed");

} // namespace

HandleExtractedFileBlock::HandleExtractedFileBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(ARCHIVE_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ARCHIVE_FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // A directory has no stored file: our archive engine gives it no
    // resource, so its id is empty.
    addBlockOption(CREATED_FILE_INFO_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    for (const QString& name : {COMPRESS_LIST_OPTION, FILE_WORKFLOW_OPTION, DIR_WORKFLOW_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(FILE_NAME_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    // Any value is taken for the flags: only the boolean true counts.
    addBlockOption(EXTRACT_OFFICE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FASTSYMLINK_WORKFLOW_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(NEXT_EXTRACTION_RESULT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Read as a boolean: a text "true" or a non-zero number counts.
    addBlockOption(SKIP_PROCESSING_FAST_SYMLINK_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::Any);
    declareDistributedExtractionOptions(*this);
}

HandleExtractedFileBlock::~HandleExtractedFileBlock() = default;

bool HandleExtractedFileBlock::run()
{
    _updateExtractedFileNumberAndSize();
    _createAndStartExtractedWorkflow();
    return true;
}

void HandleExtractedFileBlock::_updateExtractedFileNumberAndSize()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const quint64 size = variables.value(EXTRACTED_FILE_SIZE).toULongLong();

    if (asksForDistributedExtraction(*this)) {
        // Other instances add to the same tree: only the cache's script counts.
        if (auto* cache = requiredService<RedisManager>(blockName()))
            cache->updateExtractedFilesAndSize(textOrEmpty(variables.value(ROOT_DATA_ID)),
                                               textOrEmpty(variables.value(ARCHIVE_DATA_ID_VARIABLE)), size,
                                               variables.value(EXTRACTED_FILE_IS_DIR).toBool());
    } else {
        // Children at every level of the tree add at the same time. Without
        // the counters "NextExtract" has refused the entry already.
        if (const QSharedPointer<ArchiveTreeCounter> files
            = archiveTreeCounterOf(variables.value(ALL_LEVELS_ARCHIVE_NUMBER)))
            files->fetch_add(1);
        if (const QSharedPointer<ArchiveTreeCounter> bytes
            = archiveTreeCounterOf(variables.value(ALL_LEVELS_ARCHIVE_SIZE)))
            bytes->fetch_add(size);
    }

    const quint64 total = variables.value(ARCHIVE_TOTAL_EXTRACTED_COUNT).toULongLong();
    const quint64 direct = variables.value(DIRECT_CHILD_EXTRACTED_FILES).toULongLong();
    m_context.insert(ARCHIVE_TOTAL_EXTRACTED_COUNT, total + 1);
    m_context.insert(DIRECT_CHILD_EXTRACTED_FILES, direct + 1);
}

void HandleExtractedFileBlock::_createAndStartExtractedWorkflow()
{
    QSharedPointer<ExtractedWorkflowList> list = extractedWorkflowsOf(m_context.m_variables.value(EXTRACTED_WORKFLOWS));
    std::unique_ptr<workflow::WorkflowExecutor> child = _createExtractedWorkflowExecutor();
    if (!list) {
        list = QSharedPointer<ExtractedWorkflowList>::create();
        m_context.insert(EXTRACTED_WORKFLOWS, extractedWorkflowsValue(list));
    }
    // Locally the wait blocks start children as the scan queue has room; a
    // hub hands them out at once, the waiting then happens in the cache.
    workflow::WorkflowExecutor& added = *child;
    list->executors.push_back(std::move(child));
    if (isBooleanTrue(getBlockOptionValue(USE_DISTRIBUTED_EXTRACTION_OPTION)))
        added.start();
}

std::unique_ptr<workflow::WorkflowExecutor> HandleExtractedFileBlock::_createExtractedWorkflowExecutor()
{
    auto context = std::make_unique<workflow::WorkflowContext>(m_context);
    _removeFromChildWorkflowContext(*context);
    _insertToChildWorkflowContext(*context);

    const bool fastSymlink = getBlockOptionValue(SKIP_PROCESSING_FAST_SYMLINK_OPTION).toBool()
                          && getBlockOptionValue(NEXT_EXTRACTION_RESULT_OPTION).toString()
                                 == convertExtractResultToString(EXTRACT_FAST_SYMLINK);
    QString path;
    if (fastSymlink) {
        path = getBlockOptionValue(FASTSYMLINK_WORKFLOW_OPTION).toString();
        context->insert(CHILD_ALLOWED, true);
    } else if (m_context.m_variables.value(EXTRACTED_FILE_IS_DIR).toBool()) {
        path = getBlockOptionValue(DIR_WORKFLOW_OPTION).toString();
        context->insert(CHILD_ALLOWED, true);
        TESK_LOG(Log::DEBUG, 3684, workflowLogCategory(), QStringLiteral("Origin archive included an empty folder"));
    } else {
        path = getBlockOptionValue(FILE_WORKFLOW_OPTION).toString();
    }
    auto workflow = std::make_unique<workflow::BaseWorkflow>(path, *context);
    // The executor owns both from here and keeps the context for the fold.
    return std::make_unique<workflow::WorkflowExecutor>(context.release(), workflow.release(), true);
}

void HandleExtractedFileBlock::_removeFromChildWorkflowContext(workflow::WorkflowContext& child)
{
    for (const QString& key : REMOVE_FROM_DATASTORE_STRINGS)
        child.m_variables.remove(key);
    // The scan blocks continue this state within one file: a member would
    // start from its archive's engine results.
    for (const QString& key : CARRIED_SCAN_STATE_VARIABLES)
        child.m_variables.remove(key);
}

void HandleExtractedFileBlock::_insertToChildWorkflowContext(workflow::WorkflowContext& child)
{
    const workflow::WorkflowVariables& archive = m_context.m_variables;
    const bool extractOffice = isBooleanTrue(getBlockOptionValue(EXTRACT_OFFICE_OPTION));
    const QVariant fileName = getBlockOptionValue(FILE_NAME_OPTION);

    child.insert(FILE_SIZE_VARIABLE, archive.value(EXTRACTED_FILE_SIZE).toULongLong());
    const QVariant rootFileName = archive.value(ROOT_FILE_NAME);
    const QString parents
        = rootFileName.typeId() == QMetaType::QString ? QString(rootFileName.toString() + QLatin1Char('/')) : QString();
    child.insert(ROOT_FILE_NAME,
                 QString(parents + QString::fromUtf8(QByteArray::fromPercentEncoding(fileName.toString().toUtf8()))));
    child.insert(FILE_NAME_HEADER,
                 QString::fromLatin1(QUrl::toPercentEncoding(archive.value(EXTRACTED_FILE_NAME).toString())));
    child.insert(CURRENT_ARCHIVE_DEPTH, archive.value(CURRENT_ARCHIVE_DEPTH).toULongLong() + 1);
    child.insert(MD5_VARIABLE, archive.value(EXTRACTED_FILE_HASH_MD5));
    child.insert(SHA1_VARIABLE, archive.value(EXTRACTED_FILE_HASH_SHA1));
    child.insert(SHA256_VARIABLE, archive.value(EXTRACTED_FILE_HASH_SHA256));
    child.insert(EXTRA_INFO, archive.value(EXTRACTED_FILE_EXTRA_INFO));

    const QString childFileId = getBlockOptionValue(CREATED_FILE_INFO_OPTION).toString();
    child.insert(FILE_ID, childFileId);
    TESK_LOG(Log::DEBUG, 595, workflowLogCategory(), QStringLiteral("Extracted file information stored"),
             Log::createLogParameter(QStringLiteral("file_id"), childFileId));

    child.insert(THREAT_FOUND, false);
    child.insert(THREAT_ITEMS, 0);
    child.insert(PARENT_ARCHIVE_DATA_ID, getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString());
    child.insert(PARENT_ARCHIVE_FILE_ID, getBlockOptionValue(ARCHIVE_FILE_ID_OPTION).toString());
    // Shared, not an address: a child still running when its archive is
    // done keeps the manager alive.
    child.insert(PARENT_ARCHIVE_COMPRESS_LIST,
                 compressionManagerValue(compressionManagerOf(
                     archive.value(getBlockOptionValue(COMPRESS_LIST_OPTION).toString()))));
    if (extractOffice) {
        child.insert(ENCRYPT_AFTER_SANITIZE_STRING, true);
        child.insert(FILE_NAME_HEADER, fileName.typeId() == QMetaType::QString ? fileName.toString() : QString());
    } else if (isBooleanTrue(archive.value(NOT_SUPPORT_SANITIZE_STRING))) {
        child.insert(NOT_SUPPORT_SANITIZE_STRING, true);
    }
    child.insert(DIRECT_PARENT_ARCHIVE_FILE_TYPE, getBlockOptionValue(FILE_TYPE_OPTION).toString());
}

} // namespace tesk::core
