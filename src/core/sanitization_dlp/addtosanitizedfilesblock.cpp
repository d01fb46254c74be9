#include "core/sanitization_dlp/addtosanitizedfilesblock.h"

#include "common/foundation/log/logger.h"
#include "core/finalize/finalizesupport.h"
#include "core/logcategory.h"
#include "core/sanitization_dlp/storedoutputtransfer_p.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/scansupport/outputtemplate.h"
#include "core/storage/sanitizedstorage.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QFileInfo>

namespace tesk::core {

// Named: a unity build shares one anonymous namespace among sources.
namespace addtosanitized {
namespace {

const QString FILE_NAME_OPTION = QStringLiteral("file_name");
const QString CONVERTED_TO_OPTION = QStringLiteral("converted_to");
const QString NAME_TEMPLATE_OPTION = QStringLiteral("name_template");
const QString FILE_NAME_VARIABLE = QStringLiteral("sanitized_file.filename");
const QString BLOCK_LOG_NAME = QStringLiteral("AddToSanitizedFilesBlock");
const QString DEFAULT_TEMPLATE =
    QStringLiteral("${original.basename|long}_sanitized_by_Vantrel_Corvane_${dataid}.${converted.extension}");

const storedoutput::WaitLines WAIT_LINES{
    3787, QStringLiteral("Sanitized file is still being downloaded, waiting for it"), 3788,
    QStringLiteral("Timeout to wait for downloading sanitized file"), QStringLiteral("signature")};

} // namespace
} // namespace addtosanitized

AddToSanitizedFilesBlock::AddToSanitizedFilesBlock(workflow::WorkflowContext& context)
    : RequestDataBlock(context)
{
    using namespace addtosanitized;
    using workflow::BlockOption;
    addBlockOption(FILE_NAME_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(CONVERTED_TO_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // An empty text is read as given: an empty template.
    addBlockOption(NAME_TEMPLATE_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    workflow::declareVariableName(*this);
}

AddToSanitizedFilesBlock::~AddToSanitizedFilesBlock() = default;

bool AddToSanitizedFilesBlock::beforeReceive()
{
    using namespace addtosanitized;
    owner = QString::number(quintptr(workflowId()));
    const QString convertedFileName = getBlockOptionValue(FILE_NAME_OPTION).toString();
    convertedTo = getBlockOptionValue(CONVERTED_TO_OPTION).toString();
    const QVariant templateValue = getBlockOptionValue(NAME_TEMPLATE_OPTION);
    const QString nameTemplate = templateValue.isValid() ? templateValue.toString() : DEFAULT_TEMPLATE;
    requestDataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    storage = requiredService<SanitizedStorage>(BLOCK_LOG_NAME);
    scanDb = requiredService<ScanDb>(BLOCK_LOG_NAME);
    if (!storage || !scanDb) {
        setResult(false);
        return false;
    }

    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), requestDataId);
    TESK_LOG(Log::INFO, 1288, workflowLogCategory(), QStringLiteral("Getting sanitized file from agent"),
             fileIdParameter, dataIdParameter);

    const QString submitted = QFileInfo(decodedFileName(m_context.m_variables)).fileName();
    const storedoutput::RequestFacts request = storedoutput::requestFacts(m_context, scanDb, requestDataId);
    FileNameGenerator generator(requestDataId, submitted, convertedTo, convertedFileName, request.timestamp,
                                request.user, request.source);
    const QString fileName = generator.translateTemplate(nameTemplate);
    m_context.insert(FILE_NAME_VARIABLE, fileName);

    SanitizedFile record;
    record.signature = fileId;
    record.fileName = fileName;
    record.requestId = request.requestId;
    record.convertedTo = convertedTo;
    scanDb->addSanitizedFileToCache(requestDataId, record);

    storedoutput::RegistrationSteps steps;
    steps.existing = [&] {
        TESK_LOG(Log::DEBUG, 2571, workflowLogCategory(), QStringLiteral("File already exists in sanitized storage"),
                 fileIdParameter, dataIdParameter);
    };
    steps.wait = WAIT_LINES;
    // Without a request an identical output is as good as this one.
    if (request.found) {
        steps.usableCopy = [&] {
            bool found = false;
            const SanitizedFile stored = storage->getSanitizedFile(request.requestId, request.instanceId, &found);
            return storedoutput::isUsableCopy(found, stored.signature, stored.path);
        };
    }
    switch (storedoutput::registerOutput(*storage, record, owner, steps)) {
    case storedoutput::Registered::New:
        return true;
    case storedoutput::Registered::Failed:
        TESK_LOG(Log::ERROR, 1290, workflowLogCategory(), QStringLiteral("Error occurred adding file to sanitized storage"),
                 fileIdParameter, dataIdParameter, Log::createLogParameter(QStringLiteral("convertedTo"), convertedTo));
        setResult(false);
        return false;
    case storedoutput::Registered::Stored:
        setResult(true);
        return false;
    case storedoutput::Registered::NotStored:
        break;
    }
    setResult(false);
    return false;
}

bool AddToSanitizedFilesBlock::dataReceived(const QByteArray& chunk, bool last)
{
    return storedoutput::writeChunk(*storage, fileId, owner, chunk, last, [this] {
        TESK_LOG(Log::ERROR, 1291, workflowLogCategory(), QStringLiteral("Error adding file data to sanitized storage"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("dataId"), requestDataId));
    });
}

void AddToSanitizedFilesBlock::errorReceiving()
{
    TESK_LOG(Log::ERROR, 1153, workflowLogCategory(),
             QStringLiteral("Error receiving file data, removing file from sanitized files' storage"),
             Log::createLogParameter(QStringLiteral("dataId"), requestDataId),
             Log::createLogParameter(QStringLiteral("fileId"), fileId),
             Log::createLogParameter(QStringLiteral("convertedTo"), convertedTo));
    scanDb->removeSanitizedFileFromCache(requestDataId);
    if (const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(requestDataId))
        storage->removeFile(request->requestId, fileId);
}

void AddToSanitizedFilesBlock::afterReceive(bool ok)
{
    setResult(ok);
}

void AddToSanitizedFilesBlock::setResult(bool value)
{
    m_context.insert(getBlockOptionValue(workflow::OUTPUT_OPTION).toString(), value);
}

} // namespace tesk::core
