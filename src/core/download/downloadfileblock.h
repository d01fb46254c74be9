#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>

namespace tesk::core {

class BaseDownloader;
class ScanDb;
struct DownloadTarget;

// "DownloadFile": the download of a scan-from-URL request. For the pending
// request of "data_id" it downloads "url" into a temporary file of the
// core's resources folder through the download engine, inserts the scan
// request (the URL stored without user-info), links it to the batch of
// "rest.header.batch", sets "_download_db_updated", answers the client with
// {"data_id": …} unless "is_sync_scan", and follows the download, publishing
// its progress on the request every 500 ms. Sizes: "expected_size" in bytes
// (-1 unknown, 0 empty), the maxima in mebibytes, "download_timeout" in
// minutes.
//
// Always true. An abort (no room, no file, a learned size above a maximum,
// a closed batch, no pending request or a refused insert) cancels the
// download, drops the pending request and leaves "DOWNLOAD" under
// "error_reason" with "_errorCode" and "_errorMsg". Otherwise the final
// status goes under "download_status" (with "download_err_detail"), the size
// into "file_info.file_size" and, on success, the file's path under
// "output"; from then on the workflow owns that file. Any other file is
// removed when the block goes.
//
// Runs on the run's executor thread; the download runs on the engine's. The
// block and the engine share the resource and the file: when the destructor's
// five waits for a cancelled download end with it unfinished, the engine
// releases both once it is done. Option exceptions pass.
class DownloadFileBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit DownloadFileBlock(workflow::WorkflowContext& context);
    ~DownloadFileBlock() override;
    static QString blockName() { return QStringLiteral("DownloadFile"); }

    bool run() override;

private:
    friend class DownloadFileBlockTestAccess;

    // Starts the download and settles an unknown size; false after an abort.
    bool startDownload(const QUrl& url);
    // Fills the pending request and inserts it; false after an abort.
    bool insertRequest(const QString& url, const QString& batchId);
    bool createTempFile();
    // The byte count against both maxima and the free space.
    bool validateResourceSize(qint64 bytes, QString& error);
    // Reads the resource's size, up to 30 more times 100 ms apart while unknown.
    bool updateResourceSize();
    void handleDownloadAborted(int code, const QString& message);
    void storeDownloadStatus(int status, const QString& detail);
    // Follows the download to its end: the final status and detail.
    int followDownload(QString& detail);
    // The free bytes of the resources folder; 0 when they cannot be measured.
    quint64 freeBytes() const;

    ScanDb* m_scanDb = nullptr;
    QString m_dataId;
    qint64 m_expectedSize = -1;
    BaseDownloader* m_downloader = nullptr;
    std::shared_ptr<DownloadTarget> m_target;
    bool m_skipHash = false;
    QString m_resourcesFolder;
    quint64 m_maxProcessSize = 0;
    quint64 m_maxDownloadSize = 0;
};

} // namespace tesk::core
