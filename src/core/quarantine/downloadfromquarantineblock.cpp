/*
 * Sends a quarantined file to the client as a series of reply frames. run() looks up the record
 * and picks the source: network storage for a record marked nasFile, else the store's own file,
 * provided the record belongs to this instance. Both paths loop over a read that yields a chunk
 * and a last flag and pass the two to sendPart(), so the reply ends with the frame of the final
 * chunk. A tesk::Exception inside either loop ends the download with false.
 */
#include "core/quarantine/downloadfromquarantineblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "core/logcategory.h"
#include "core/nas/corenetworkedstoragerequest.h"
#include "core/quarantine/quarantineitemblocks.h"
#include "core/storage/quarantine.h"
#include "workflow/workflowexception.h"

#include <QtCore/QMap>

namespace tesk::core {

namespace downloadfromquarantine {

const std::string NOT_FOUND_BODY = R"({"err": "Not found"})";
const std::string READ_ERROR_BODY = R"({"error": "Error reading file from quarantine."})";
const QString READ_FAILED = QStringLiteral("Error reading file content from quarantine");

Log::LogParameter fileIdParameter(const QString& fileId)
{
    return Log::createLogParameter(QStringLiteral("fileId"), fileId);
}

} // namespace downloadfromquarantine

// File id "abc" and workflow 17 give "quarantine_request_abc_17". The workflow part tells apart
// two runs that download the same file, and readFromFile() and abortFileReading() must be given
// the same text.
QString quarantineDownloadOwner(const QString& fileId, quint64 workflowIdentifier)
{
    return QStringLiteral("quarantine_request_%1_%2").arg(fileId).arg(workflowIdentifier);
}

DownloadFromQuarantineBlock::DownloadFromQuarantineBlock(workflow::WorkflowContext& context)
    : AbstractDownloadFileBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(QUARANTINE_FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

DownloadFromQuarantineBlock::~DownloadFromQuarantineBlock() = default;

bool DownloadFromQuarantineBlock::run()
{
    using namespace downloadfromquarantine;
    fileId = getBlockOptionValue(QUARANTINE_FILE_ID_OPTION).toString();
    auto* quarantine = requiredService<Quarantine>(QStringLiteral("DownloadFromQuarantineBlock"));
    if (!quarantine) {
        sendError();
        return false;
    }
    QuarantinedFile record;
    const bool found = quarantine->getQuarantinedFile(fileId, &record, true);
    // Before the instance check: a network-storage copy is every instance's.
    if (found && record.nasFile)
        return _downloadFromNAS(*quarantine, record);
    // A local record of another instance gets the same 404 as an unknown id. The record's instance
    // is compared only when the lookup has succeeded.
    if (!found || quint16(record.instanceId) != quarantine->getInstanceId()) {
        TESK_LOG(Log::ERROR, 4907, quarantineLogCategory(), QStringLiteral("Can't find quarantined file"),
                 fileIdParameter(fileId));
        sendFrame(404, NOT_FOUND_BODY, true, {});
        return false;
    }
    return _downloadFromLocal(*quarantine);
}

// Each part carries status 200 and the same headers. The attachment is named after the file id,
// not after the record's display name.
void DownloadFromQuarantineBlock::sendPart(const QByteArray& data, bool last)
{
    const QMap<QString, QString> headers{
        {QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("Content-Disposition"), QStringLiteral("attachment; filename=\"%1\"").arg(fileId)},
    };
    sendFrame(200, data.toStdString(), last, headers);
}

void DownloadFromQuarantineBlock::sendError()
{
    sendFrame(500, downloadfromquarantine::READ_ERROR_BODY, true, {});
}

// A file read in three chunks goes out as three frames, the third with the last flag set; a file
// that fits one chunk is a single frame.
bool DownloadFromQuarantineBlock::_downloadFromLocal(Quarantine& quarantine)
{
    using namespace downloadfromquarantine;
    const QString owner = quarantineDownloadOwner(fileId, quint64(quintptr(workflowId())));
    try {
        for (;;) {
            QByteArray chunk;
            bool last = false;
            if (!quarantine.readFromFile(fileId, owner, chunk, last, true)) {
                TESK_LOG(Log::ERROR, 1147, workflowLogCategory(), READ_FAILED, fileIdParameter(fileId));
                sendError();
                throw workflow::WorkflowException(READ_FAILED);
            }
            sendPart(chunk, last);
            if (last)
                return true;
        }
    } catch (const Exception& e) {
        // The channel's own failures (a front end that went away) come as
        // tesk::Exception, the block exchange's as WorkflowException.
        TESK_LOG(Log::WARNING, 1148, workflowLogCategory(), QStringLiteral("Downloading from quarantine aborted"),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
        // Takes the owner string that the reads used, so it names this run's read and not that of
        // another download of the same file.
        quarantine.abortFileReading(fileId, owner);
        return false;
    }
}

bool DownloadFromQuarantineBlock::_downloadFromNAS(Quarantine& quarantine, const QuarantinedFile& record)
{
    using namespace downloadfromquarantine;
    // One request variable is handed to all reads of the download. This function's share in it
    // ends on return, also when an exception leaves the function.
    std::shared_ptr<CoreNetworkedStorageRequest> request;
    QByteArray chunk;
    bool last = false;
    QString error;
    // Outside the catch below: a download that cannot be opened is no
    // aborted read, and leaves the block for the engine to handle.
    bool read = quarantine.readFromNAS(record, chunk, last, error, request);
    // Decides how a failed read is answered: with the 500 of sendError() while nothing has gone
    // out, through _endFailedDownload() once a part with status 200 was sent.
    bool piecesSent = false;
    try {
        for (;;) {
            if (!read) {
                TESK_LOG(Log::ERROR, 4908, workflowLogCategory(), READ_FAILED, fileIdParameter(fileId));
                if (piecesSent)
                    _endFailedDownload(true);
                else
                    sendError();
                throw workflow::WorkflowException(READ_FAILED);
            }
            sendPart(chunk, last);
            piecesSent = true;
            if (last)
                return true;
            read = quarantine.readFromNAS(record, chunk, last, error, request);
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, 4909, workflowLogCategory(), QStringLiteral("Downloading from quarantine aborted"),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
        return false;
    }
}

} // namespace tesk::core
