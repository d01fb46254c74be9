#pragma once

#include "core/results/abstractdownloadfileblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tesk::core {

class Quarantine;
struct QuarantinedFile;

// "DownloadFromQuarantine": sends this instance's quarantined file
// "file_id" (a context reference) to the REST client as its plain content,
// in 200 parts of at most 1 MiB, each with "Content-Type:
// application/octet-stream" and "Content-Disposition: attachment;
// filename=\"<file id>\"" (the route allows only lower-case hexadecimal
// ids), the final one marked last.
//
// It ends every reply itself, and the final frame closes the run's REST
// channel: no record, or a local record of another instance (its bytes lie
// in that instance's folder under its salt), gives 404 {"err": "Not found"}
// (ERROR 4907). A record on network storage, of any instance, is read from
// there in the parts network storage delivers. A read that fails gives 500
// {"error": "Error reading file from quarantine."} (ERROR 1147, 4908 on
// network storage) when no part went out yet; after a part the channel is
// closed instead, so that no cut file looks whole. A read failure or a
// client that went away (WARNING 1148, 4909) also ends the store's read of
// this run. A network-storage download that cannot be opened throws out of
// run() with nothing sent. True once the whole file went out. Run's thread.
class DownloadFromQuarantineBlock : public AbstractDownloadFileBlock
{
public:
    explicit DownloadFromQuarantineBlock(workflow::WorkflowContext& context);
    ~DownloadFromQuarantineBlock() override;
    static QString blockName() { return QStringLiteral("DownloadFromQuarantine"); }

    bool run() override;

private:
    // One part with the download headers.
    void sendPart(const QByteArray& data, bool last);
    // The read-error reply, final.
    void sendError();
    bool _downloadFromLocal(Quarantine& quarantine);
    bool _downloadFromNAS(Quarantine& quarantine, const QuarantinedFile& record);

    QString fileId;
};

// The reader's name in the store: "quarantine_request_<file id>_<run>", the
// run's identifier in decimal. Pure.
QString quarantineDownloadOwner(const QString& fileId, quint64 workflowIdentifier);

} // namespace tesk::core
