#pragma once

#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <string>

namespace tesk::core {

// Base of the blocks that send a stored output file to the REST client as a
// download. A subclass answers one request with one or more pieces through
// sendChunk() (the last one with last set), or with one of the two error
// replies. Declares no options and keeps no state; run's thread only.
//
// Every final reply (the last piece, the 404 and the 500) closes the run's
// REST channel, so that no later block of the run can add a second reply;
// a send that fails throws as sendRestMessage() does.
class AbstractDownloadFileBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit AbstractDownloadFileBlock(workflow::WorkflowContext& context);
    ~AbstractDownloadFileBlock() override;

    bool run() override = 0;

    // One piece of the file as a 200 reply frame with "Content-Type",
    // "Content-Length" (size, the whole file's) and "Content-Disposition"
    // naming the file twice, unchanged: callers pass names that need no
    // quoting (percent-encoded). A name holding a CR, an LF or a double
    // quote is refused: the read-error reply goes out instead and
    // workflow::WorkflowException is thrown.
    void sendChunk(const QByteArray& data, const bool& last, const QString& fileName, qint64 size,
                   const QString& contentType) override;

    // 404 {"err": "File could not be found"}, final, without headers.
    void _sendNotFound();
    // 500 {"err": "File could not be read"}, final, without headers.
    void _sendError();
    // Ends a download whose reading failed: the read-error reply while no
    // piece has gone out; after that the REST channel is closed instead, so
    // that the client sees a body shorter than its "Content-Length" rather
    // than a second status in the middle of the file.
    void _endFailedDownload(bool piecesSent);

protected:
    // One reply frame as given; a last one also closes the run's REST
    // channel. Throws as sendRestMessage() does.
    void sendFrame(int code, const std::string& body, bool last, const QMap<QString, QString>& headers);
};

} // namespace tesk::core
