#include "core/sanitization_dlp/addtodlpfilesblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/finalize/finalizesupport.h"
#include "core/logcategory.h"
#include "core/sanitization_dlp/storedoutputtransfer_p.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/scansupport/outputtemplate.h"
#include "core/storage/dlpstorage.h"

#include <QtCore/QFileInfo>

namespace tesk::core {

// Named: a unity build shares one anonymous namespace among sources.
namespace addtodlp {
namespace {

const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString NAME_TEMPLATE_OPTION = QStringLiteral("name_template");
const QString DLP_RESULT_OPTION = QStringLiteral("dlp_result");
const QString FILE_NAME_OPTION = QStringLiteral("file_name");
const QString CONVERTED_TO_OPTION = QStringLiteral("converted_to");
const QString FILE_NAME_VARIABLE = QStringLiteral("watermarked_file.filename");
const QString FILE_NAME_KEY = QStringLiteral("filename");
const QString BLOCK_LOG_NAME = QStringLiteral("AddToDLPFilesBlock");
const QString DEFAULT_TEMPLATE = QStringLiteral(
    "${original.basename|long}_wardex-dlp-processed_by_Vantrel_Corvane_${dataid}.${converted.extension}");

const storedoutput::WaitLines WAIT_LINES{4108, QStringLiteral("Dlp file is still being downloaded, waiting for it"),
                                         4109, QStringLiteral("Timeout to wait for downloading dlp file"),
                                         QStringLiteral("fileId")};

} // namespace
} // namespace addtodlp

AddToDLPFilesBlock::AddToDLPFilesBlock(workflow::WorkflowContext& context)
    : RequestDataBlock(context)
{
    using namespace addtodlp;
    using workflow::BlockOption;
    const BlockOption::Types text = BlockOption::String | BlockOption::ConvertibleToString;
    addBlockOption(FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // An empty text is read as given: an empty template.
    addBlockOption(NAME_TEMPLATE_OPTION, BlockOption::Optional, BlockOption::Reference, text);
    addBlockOption(DLP_RESULT_OPTION, BlockOption::Optional, BlockOption::Reference, text);
    addBlockOption(FILE_NAME_OPTION, BlockOption::Required, BlockOption::Reference, text);
    addBlockOption(CONVERTED_TO_OPTION, BlockOption::Required, BlockOption::Reference, text);
}

AddToDLPFilesBlock::~AddToDLPFilesBlock() = default;

bool AddToDLPFilesBlock::beforeReceive()
{
    using namespace addtodlp;
    owner = QString::number(quintptr(workflowId()));
    const QString convertedFileName = getBlockOptionValue(FILE_NAME_OPTION).toString();
    const QString convertedTo = getBlockOptionValue(CONVERTED_TO_OPTION).toString();
    dlpResult = getBlockOptionValue(DLP_RESULT_OPTION).toString();
    const QVariant templateValue = getBlockOptionValue(NAME_TEMPLATE_OPTION);
    nameTemplate = templateValue.isValid() ? templateValue.toString() : DEFAULT_TEMPLATE;
    const QString submitted = decodedFileName(m_context.m_variables);
    requestDataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    storage = requiredService<DLPStorage>(BLOCK_LOG_NAME);
    scanDb = requiredService<ScanDb>(BLOCK_LOG_NAME);
    if (!storage || !scanDb)
        return false;

    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), requestDataId);
    TESK_LOG(Log::INFO, 3569, workflowLogCategory(), QStringLiteral("Getting DLP file"), fileIdParameter,
             dataIdParameter);

    const storedoutput::RequestFacts request = storedoutput::requestFacts(m_context, scanDb, requestDataId);
    const bool converted = !convertedTo.isEmpty();
    FileNameGenerator generator(requestDataId, QFileInfo(submitted).fileName(), converted ? convertedTo : submitted,
                                converted ? convertedFileName : submitted, request.timestamp, request.user,
                                request.source);
    const QString fileName = generator.translateTemplate(nameTemplate);
    m_context.insert(FILE_NAME_VARIABLE, fileName);

    WatermarkedFile record;
    record.signature = fileId;
    record.requestId = qint64(request.requestId);
    record.fileName = fileName;

    storedoutput::RegistrationSteps steps;
    steps.existing = [&] {
        TESK_LOG(Log::DEBUG, 3570, workflowLogCategory(), QStringLiteral("File already exists in dlp storage"),
                 fileIdParameter, dataIdParameter);
    };
    steps.wait = WAIT_LINES;
    // Without a request the look-up asks for request 0 of instance 0.
    steps.usableCopy = [&] {
        bool found = false;
        const WatermarkedFile stored = storage->getWatermarkedFile(qint64(request.requestId), request.instanceId, &found);
        return storedoutput::isUsableCopy(found, stored.signature, stored.path);
    };
    switch (storedoutput::registerOutput(*storage, record, owner, steps)) {
    case storedoutput::Registered::New:
        return true;
    case storedoutput::Registered::Failed:
        TESK_LOG(Log::ERROR, 3571, workflowLogCategory(), QStringLiteral("Error occurred adding file to dlp storage"),
                 fileIdParameter, dataIdParameter);
        return false;
    case storedoutput::Registered::Stored:
        setResult(true);
        return false;
    case storedoutput::Registered::NotStored:
        break;
    }
    return false;
}

bool AddToDLPFilesBlock::dataReceived(const QByteArray& chunk, bool last)
{
    return storedoutput::writeChunk(*storage, fileId, owner, chunk, last, [this] {
        TESK_LOG(Log::ERROR, 3572, workflowLogCategory(), QStringLiteral("Error adding file data to dlp storage"),
                 Log::createLogParameter(QStringLiteral("fileId"), fileId),
                 Log::createLogParameter(QStringLiteral("dataId"), requestDataId));
    });
}

void AddToDLPFilesBlock::errorReceiving()
{
    TESK_LOG(Log::ERROR, 3573, workflowLogCategory(),
             QStringLiteral("Error receiving file data, removing file from dlp files' storage"),
             Log::createLogParameter(QStringLiteral("fileId"), fileId),
             Log::createLogParameter(QStringLiteral("dataId"), requestDataId));
    if (const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(requestDataId))
        storage->removeFile(qint64(request->requestId), fileId);
}

void AddToDLPFilesBlock::afterReceive(bool ok)
{
    setResult(ok);
}

void AddToDLPFilesBlock::setResult(bool ok)
{
    if (!ok || dlpResult.isEmpty())
        return;
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    QVariantMap details = jsonToMap(dlpResult);
    details.insert(addtodlp::FILE_NAME_KEY, m_context.m_variables.value(addtodlp::FILE_NAME_VARIABLE).toString());
    scanDb->updateScanRequestDLP(dataId, mapToJson(details));
}

} // namespace tesk::core
