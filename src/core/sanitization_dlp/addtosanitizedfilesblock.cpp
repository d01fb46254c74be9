/*
 * Registers an engine's sanitized output with the store before a byte of it moves, then writes the
 * received bytes under that registration. beforeReceive() names the output, builds the record and
 * registers it; dataReceived() writes the chunks, and errorReceiving() and afterReceive() settle
 * failure and outcome. The later hooks use the services, owner and record that beforeReceive()
 * leaves in the members without testing them, so it has to run first. The place given to the
 * constructor separates the local from the network flavour: it selects the log ids, the moment of
 * caching and the removal call.
 */
#include "core/sanitization_dlp/addtosanitizedfilesblock.h"

#include "common/foundation/log/logger.h"
#include "core/finalize/finalizesupport.h"
#include "core/intake/scanadmission.h"
#include "core/logcategory.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/scandb/scandb.h"
#include "core/storage/sanitizedstorage.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

// Named: a unity build shares one anonymous namespace among sources.
namespace addtosanitized {
namespace {

const QString FILE_NAME_OPTION = QStringLiteral("file_name");
const QString CONVERTED_TO_OPTION = QStringLiteral("converted_to");
const QString NAME_TEMPLATE_OPTION = QStringLiteral("name_template");
const QString FILE_NAME_VARIABLE = QStringLiteral("sanitized_file.filename");
const QString BLOCK_LOG_NAME = QStringLiteral("AddToSanitizedFilesBlock");

// Filled by position, so the values have to follow the order in which BlockLines declares its
// fields.
const storedoutput::BlockLines LOCAL_LINES{
    1288, 0, 2571, 1290, 1291, 1153,
    {3787, QStringLiteral("Sanitized file is still being downloaded, waiting for it"), 3788,
     QStringLiteral("Timeout to wait for downloading sanitized file"), QStringLiteral("signature")}};
// Borrows the wait texts, so both flavours word them alike and only the ids differ. LOCAL_LINES
// has to stay above: constants of one source are initialised in their order, and an earlier use
// would read strings not yet constructed.
const storedoutput::BlockLines REMOTE_LINES{
    5042, 5043, 5045, 5044, 5046, 5047,
    {5048, LOCAL_LINES.wait.waitingText, 5049, LOCAL_LINES.wait.timedOutText, LOCAL_LINES.wait.signatureParameter}};

const storedoutput::BlockLines& linesOf(storedoutput::Place place)
{
    return place == storedoutput::Place::Remote ? REMOTE_LINES : LOCAL_LINES;
}

} // namespace
} // namespace addtosanitized

// The public way in gives the local flavour; the network one reaches the protected constructor
// through its derived class.
AddToSanitizedFilesBlock::AddToSanitizedFilesBlock(workflow::WorkflowContext& context)
    : AddToSanitizedFilesBlock(context, storedoutput::Place::Local)
{
}

AddToSanitizedFilesBlock::AddToSanitizedFilesBlock(workflow::WorkflowContext& context, storedoutput::Place place)
    : RequestDataBlock(context)
    , place(place)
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

// Returns true only for a new registration, whose bytes still have to be transferred. On every
// other way out the outcome has already been written here.
bool AddToSanitizedFilesBlock::beforeReceive()
{
    using namespace addtosanitized;
    const storedoutput::BlockLines& lines = linesOf(place);
    const bool remote = place == storedoutput::Place::Remote;
    // The workflow id as a number in text form marks this run's registration. dataReceived() hands
    // over the same text with each chunk, so it must not change in between.
    owner = QString::number(quintptr(workflowId()));
    const QString convertedFileName = getBlockOptionValue(FILE_NAME_OPTION).toString();
    convertedTo = getBlockOptionValue(CONVERTED_TO_OPTION).toString();
    const QVariant templateValue = getBlockOptionValue(NAME_TEMPLATE_OPTION);
    const QString nameTemplate =
        templateValue.isValid() ? templateValue.toString() : storedoutput::SANITIZED_NAME_TEMPLATE;
    requestDataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    storage = requiredService<SanitizedStorage>(BLOCK_LOG_NAME);
    scanDb = requiredService<ScanDb>(BLOCK_LOG_NAME);
    // This way out comes before anything is cached or registered, so there is nothing to undo.
    if (!storage || !scanDb) {
        setResult(false);
        return false;
    }

    const auto fileIdParameter = Log::createLogParameter(QStringLiteral("fileId"), fileId);
    const auto dataIdParameter = Log::createLogParameter(QStringLiteral("dataId"), requestDataId);
    TESK_LOG(Log::INFO, lines.getting, workflowLogCategory(), QStringLiteral("Getting sanitized file from agent"),
             fileIdParameter, dataIdParameter);

    const QString submitted = decodedFileName(m_context.m_variables);
    const storedoutput::RequestFacts request = storedoutput::requestFacts(m_context, scanDb, requestDataId);
    const QString fileName = storedoutput::outputName(nameTemplate, requestDataId, submitted, convertedTo,
                                                      convertedFileName, request);
    // Published before the registration, so the name is available also when the output is already
    // stored or cannot be added.
    m_context.insert(FILE_NAME_VARIABLE, fileName);
    if (remote) {
        // The callback only logs: an error in finding the path does not end the run, which goes on
        // with the type that came back.
        contentType = storedoutput::outputContentType(*kernel, fileId, fileName, [&](const QString& error) {
            TESK_LOG(Log::WARNING, lines.noPath, workflowLogCategory(), QStringLiteral("Failed to get sanitized path"),
                     dataIdParameter, Log::createLogParameter(QStringLiteral("error"), error));
        });
    }

    // Starts from a fresh record so that no field of an earlier one survives. The path is not set
    // here; dataReceived() passes it on to be filled.
    record = SanitizedFile();
    record.signature = fileId;
    record.fileName = fileName;
    record.requestId = request.requestId;
    record.convertedTo = convertedTo;
    // errorReceiving() takes this entry out again when the transfer fails.
    if (!remote)
        scanDb->addSanitizedFileToCache(requestDataId, record);

    // The steps capture locals by reference, so they must not be kept beyond this call.
    storedoutput::RegistrationSteps steps;
    steps.existing = [&] {
        TESK_LOG(Log::DEBUG, lines.existing, workflowLogCategory(),
                 QStringLiteral("File already exists in sanitized storage"), fileIdParameter, dataIdParameter);
    };
    steps.wait = lines.wait;
    // Without a request an identical output is as good as this one.
    if (request.found) {
        // Looks up the copy by this request's own ids, so one stored for another request does not
        // count. takeUsableCopy() also gets the record, to complete it from the stored one.
        steps.usableCopy = [&] {
            bool found = false;
            const SanitizedFile stored = storage->getSanitizedFile(request.requestId, request.instanceId, &found);
            return storedoutput::takeUsableCopy(place, found, stored, record);
        };
    }
    const storedoutput::Registered registered = storedoutput::registerOutputIn(place, *storage, record, owner, steps);
    // The network-storage id of an identical output is known only now.
    if (remote)
        scanDb->addSanitizedFileToCache(requestDataId, record);
    // New leaves the outcome open, because it depends on the transfer and is written by
    // afterReceive(). The others settle it now: true for Stored, false for NotStored and Failed,
    // of which only Failed is logged as an error.
    switch (registered) {
    case storedoutput::Registered::New:
        return true;
    case storedoutput::Registered::Failed:
        TESK_LOG(Log::ERROR, lines.addFailed, workflowLogCategory(),
                 QStringLiteral("Error occurred adding file to sanitized storage"), fileIdParameter, dataIdParameter,
                 Log::createLogParameter(QStringLiteral("convertedTo"), convertedTo));
        break;
    case storedoutput::Registered::Stored:
        setResult(true);
        return false;
    case storedoutput::Registered::NotStored:
        break;
    }
    setResult(false);
    return false;
}

// The transfer description is rebuilt for each chunk from members. What has to last from one chunk
// to the next is in upload and record.path, which are passed on their own.
bool AddToSanitizedFilesBlock::dataReceived(const QByteArray& chunk, bool last)
{
    const storedoutput::Transfer transfer{place, fileId, owner, requestDataId, fileSize, contentType};
    return storedoutput::writeChunkTo(*storage, transfer, chunk, last, upload, record.path, [this](const QString& error) {
        storedoutput::logRefusedChunk(addtosanitized::linesOf(place).chunkFailed,
                                      QStringLiteral("Error adding file data to sanitized storage"), fileId,
                                      requestDataId, error);
    });
}

// Undoes what beforeReceive() set up, the local cache entry first and then the registration in the
// store.
void AddToSanitizedFilesBlock::errorReceiving()
{
    TESK_LOG(Log::ERROR, addtosanitized::linesOf(place).receiveFailed, workflowLogCategory(),
             QStringLiteral("Error receiving file data, removing file from sanitized files' storage"),
             Log::createLogParameter(QStringLiteral("dataId"), requestDataId),
             Log::createLogParameter(QStringLiteral("fileId"), fileId),
             Log::createLogParameter(QStringLiteral("convertedTo"), convertedTo));
    const bool remote = place == storedoutput::Place::Remote;
    if (!remote)
        scanDb->removeSanitizedFileFromCache(requestDataId);
    // The store removes by request id, while the run knows the data id, so the request is looked
    // up for it. Without a request the store is not touched.
    if (const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(requestDataId)) {
        if (remote)
            storage->removeFileRemote(request->requestId, fileId);
        else
            storage->removeFile(request->requestId, fileId);
    }
}

// The outcome is written for success and failure alike, the cache only for a complete upload: a
// local record has been there since beforeReceive().
void AddToSanitizedFilesBlock::afterReceive(bool ok)
{
    setResult(ok);
    // Now with the network-storage id.
    if (ok && place == storedoutput::Place::Remote)
        scanDb->addSanitizedFileToCache(requestDataId, record);
}

// The option holds the name of a variable, not a value: with "output" set to "stored",
// setResult(true) writes true under "stored".
void AddToSanitizedFilesBlock::setResult(bool value)
{
    m_context.insert(getBlockOptionValue(workflow::OUTPUT_OPTION).toString(), value);
}

// Differs from its base only in the place it passes; the branches for network storage are all in
// the base.
AddToRemoteSanitizedFilesBlock::AddToRemoteSanitizedFilesBlock(workflow::WorkflowContext& context)
    : AddToSanitizedFilesBlock(context, storedoutput::Place::Remote)
{
}

AddToRemoteSanitizedFilesBlock::~AddToRemoteSanitizedFilesBlock() = default;

} // namespace tesk::core
