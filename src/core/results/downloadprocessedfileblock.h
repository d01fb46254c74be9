#pragma once

#include "core/results/abstractdownloadfileblock.h"

#include <QtCore/QString>

namespace tesk::core {

struct SanitizedFile;
struct WatermarkedFile;
class SanitizedStorage;
class DLPStorage;

// "DownloadProcessedFile": sends the processed output of the scan request
// "data_id" names (a context reference): its sanitized output when one is
// stored, else, unless "only_download_sanitized_file" (a literal boolean),
// its watermarked DLP output.
//
// The caller (session cookie, else API key) may have its own files with the
// "download" right and other users' with its operation "anyone"; an
// anonymous caller only files submitted anonymously (callerMayDownload()).
// A refused caller gets nothing from the block: "permission" goes false and
// the run continues at "default", for the definition to answer. An unknown
// data id, no stored output or one whose file is gone answer 404; a read
// that fails answers 500 before the first piece and cuts the reply after
// it. A record on network storage is read from there, never from a local
// path; one whose download cannot be opened throws out of run() with
// nothing sent. Each of those returns false. A whole file sets
// "permission" true and returns true. Run's thread; the scan database and
// both stores are the registry's (no scan database answers 500; a store
// that is not registered holds no output, so it answers 404).
class DownloadProcessedFileBlock : public AbstractDownloadFileBlock
{
public:
    explicit DownloadProcessedFileBlock(workflow::WorkflowContext& context);
    ~DownloadProcessedFileBlock() override;
    static QString blockName() { return QStringLiteral("DownloadProcessedFile"); }
    bool run() override;

private:
    bool _handleDownloading(quint64 requestId, qint16 instanceId);
    bool _downloadSanitizedFile(const SanitizedFile& file, SanitizedStorage& storage, quint64 requestId,
                                qint16 instanceId);
    bool _downloadWatermarkedFile(const WatermarkedFile& file, DLPStorage& storage, quint64 requestId,
                                  qint16 instanceId);

    QString m_dataId;
};

} // namespace tesk::core
