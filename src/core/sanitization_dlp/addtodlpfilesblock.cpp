/*
 * Registers a DLP output in the store and, when the store has no usable copy, writes the received
 * chunks there. beforeReceive() reads the options, builds the download name, fills the record and
 * registers it; dataReceived() passes chunks on, errorReceiving() undoes the registration and
 * afterReceive() writes the DLP details. These steps share the record, the owner text and the two
 * service pointers, so beforeReceive() has to run first. The local and the remote block run the
 * same code and differ by the constant place.
 */
#include "core/sanitization_dlp/addtodlpfilesblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/scanadmission.h"
#include "core/logcategory.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/scandb/scandb.h"
#include "core/storage/dlpstorage.h"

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

const storedoutput::BlockLines LOCAL_LINES{
    3569, 0, 3570, 3571, 3572, 3573,
    {4108, QStringLiteral("Dlp file is still being downloaded, waiting for it"), 4109,
     QStringLiteral("Timeout to wait for downloading dlp file"), QStringLiteral("fileId")}};
// Takes its wait texts from LOCAL_LINES, so it has to stay below it: constants of one source are
// initialized in the order they are written.
const storedoutput::BlockLines REMOTE_LINES{
    5024, 5025, 5027, 5026, 5028, 5029,
    {5030, LOCAL_LINES.wait.waitingText, 5031, LOCAL_LINES.wait.timedOutText, LOCAL_LINES.wait.signatureParameter}};

// Returns a reference to one of the two constants, which callers may keep for as long as they run.
const storedoutput::BlockLines& linesOf(storedoutput::Place place)
{
    return place == storedoutput::Place::Remote ? REMOTE_LINES : LOCAL_LINES;
}

} // namespace
} // namespace addtodlp

AddToDLPFilesBlock::AddToDLPFilesBlock(workflow::WorkflowContext& context)
    : AddToDLPFilesBlock(context, storedoutput::Place::Local)
{
}

AddToDLPFilesBlock::AddToDLPFilesBlock(workflow::WorkflowContext& context, storedoutput::Place place)
    : RequestDataBlock(context)
    , place(place)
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
    const storedoutput::BlockLines& lines = linesOf(place);
    const bool remote = place == storedoutput::Place::Remote;
    // The workflow id as text marks this run as the owner. Registration and every chunk's transfer
    // pass the same text, so it is set once here and not changed later.
    owner = QString::number(quintptr(workflowId()));
    const QString convertedFileName = getBlockOptionValue(FILE_NAME_OPTION).toString();
    const QString convertedTo = getBlockOptionValue(CONVERTED_TO_OPTION).toString();
    dlpResult = getBlockOptionValue(DLP_RESULT_OPTION).toString();
    const QVariant templateValue = getBlockOptionValue(NAME_TEMPLATE_OPTION);
    // The default applies when the option has no value at all; a given empty text stays an empty
    // template.
    nameTemplate = templateValue.isValid() ? templateValue.toString() : storedoutput::DLP_NAME_TEMPLATE;
    const QString submitted = decodedFileName(m_context.m_variables);
    requestDataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    storage = requiredService<DLPStorage>(BLOCK_LOG_NAME);
    scanDb = requiredService<ScanDb>(BLOCK_LOG_NAME);
    // dataReceived(), errorReceiving() and setResult() use these pointers without a test of their
    // own and rely on this one.
    if (!storage || !scanDb)
        return false;

    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), requestDataId);
    TESK_LOG(Log::INFO, lines.getting, workflowLogCategory(), QStringLiteral("Getting DLP file"), fileIdParameter,
             dataIdParameter);

    const storedoutput::RequestFacts request = storedoutput::requestFacts(m_context, scanDb, requestDataId);
    const QString fileName =
        storedoutput::dlpOutputName(nameTemplate, requestDataId, submitted, convertedTo, convertedFileName, request);
    // Has to come before the registration: setResult() reads the name back from this variable, and
    // it may already run below for a stored output.
    m_context.insert(FILE_NAME_VARIABLE, fileName);
    if (remote) {
        contentType = storedoutput::outputContentType(*kernel, fileId, fileName, [&](const QString& error) {
            TESK_LOG(Log::WARNING, lines.noPath, workflowLogCategory(), QStringLiteral("Failed to get dlp file path"),
                     dataIdParameter, Log::createLogParameter(QStringLiteral("error"), error));
        });
    }

    // Starts from an empty record so that no path of an earlier output remains. The path is filled
    // in later, by a usable copy or by the upload.
    record = WatermarkedFile();
    record.signature = fileId;
    record.requestId = qint64(request.requestId);
    record.fileName = fileName;

    storedoutput::RegistrationSteps steps;
    // The steps capture locals by reference, which holds because registerOutputIn() is called with
    // them before this method returns.
    steps.existing = [&] {
        TESK_LOG(Log::DEBUG, lines.existing, workflowLogCategory(), QStringLiteral("File already exists in dlp storage"),
                 fileIdParameter, dataIdParameter);
    };
    steps.wait = lines.wait;
    // Without a request the look-up asks for request 0 of instance 0.
    steps.usableCopy = [&] {
        // Stays false unless the look-up sets it, and goes to takeUsableCopy() along with the
        // stored record, so that an empty result can be told from a real one.
        bool found = false;
        const WatermarkedFile stored = storage->getWatermarkedFile(qint64(request.requestId), request.instanceId, &found);
        return storedoutput::takeUsableCopy(place, found, stored, record);
    };
    // Of the outcomes, New alone makes this method return true and asks for the data. Failed is
    // logged, and Stored writes the DLP details at once, since no transfer follows that would do
    // it.
    const storedoutput::Registered registered = storedoutput::registerOutputIn(place, *storage, record, owner, steps);
    if (registered == storedoutput::Registered::Failed) {
        TESK_LOG(Log::ERROR, lines.addFailed, workflowLogCategory(),
                 QStringLiteral("Error occurred adding file to dlp storage"), fileIdParameter, dataIdParameter);
    } else if (registered == storedoutput::Registered::Stored) {
        setResult(true);
    }
    // Follows the registration so that the cached record includes a path taken over from a usable
    // copy.
    if (remote)
        scanDb->addDLPFileToCache(requestDataId, record);
    return registered == storedoutput::Registered::New;
}

bool AddToDLPFilesBlock::dataReceived(const QByteArray& chunk, bool last)
{
    // The transfer description is rebuilt for each chunk from members that stay the same. What
    // must last between chunks, the open upload and the record's path, is passed separately and
    // kept in the block.
    const storedoutput::Transfer transfer{place, fileId, owner, requestDataId, fileSize, contentType};
    return storedoutput::writeChunkTo(*storage, transfer, chunk, last, upload, record.path, [this](const QString& error) {
        storedoutput::logRefusedChunk(addtodlp::linesOf(place).chunkFailed,
                                      QStringLiteral("Error adding file data to dlp storage"), fileId, requestDataId,
                                      error);
    });
}

void AddToDLPFilesBlock::errorReceiving()
{
    TESK_LOG(Log::ERROR, addtodlp::linesOf(place).receiveFailed, workflowLogCategory(),
             QStringLiteral("Error receiving file data, removing file from dlp files' storage"),
             Log::createLogParameter(QStringLiteral("fileId"), fileId),
             Log::createLogParameter(QStringLiteral("dataId"), requestDataId));
    // Both removals need the request's id, so the request is looked up again by data id; when
    // there is none, nothing is removed.
    if (const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(requestDataId)) {
        if (place == storedoutput::Place::Remote)
            storage->removeFileRemote(qint64(request->requestId), fileId);
        else
            storage->removeFile(qint64(request->requestId), fileId);
    }
}

void AddToDLPFilesBlock::afterReceive(bool ok)
{
    // Called for a failure as well; setResult() then returns without touching the request.
    setResult(ok);
    // Now with the network-storage id.
    if (ok && place == storedoutput::Place::Remote)
        scanDb->addDLPFileToCache(requestDataId, record);
}

void AddToDLPFilesBlock::setResult(bool ok)
{
    // The remote block names the download also without a result of the
    // engine; an invalid one gives an empty map.
    if (!ok || (dlpResult.isEmpty() && place == storedoutput::Place::Local))
        return;
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    QVariantMap details = jsonToMap(dlpResult);
    // Replaces a "filename" that the engine's result may already contain, so the request shows the
    // generated download name.
    details.insert(addtodlp::FILE_NAME_KEY, m_context.m_variables.value(addtodlp::FILE_NAME_VARIABLE).toString());
    scanDb->updateScanRequestDLP(dataId, mapToJson(details));
}

// Choosing the place is all this class adds; the base methods branch on it for log lines, content
// type, removal and caching.
AddToRemoteDLPFilesBlock::AddToRemoteDLPFilesBlock(workflow::WorkflowContext& context)
    : AddToDLPFilesBlock(context, storedoutput::Place::Remote)
{
}

AddToRemoteDLPFilesBlock::~AddToRemoteDLPFilesBlock() = default;

} // namespace tesk::core
