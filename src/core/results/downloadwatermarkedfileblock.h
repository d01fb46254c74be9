#pragma once

#include "core/results/abstractdownloadfileblock.h"

#include <QtCore/QString>

namespace tesk::core {

// "DownloadWatermarkedFile": sends the watermarked DLP output of the scan
// request "data_id" names (a context reference). Caller, replies,
// "permission" and threads as DownloadProcessedFileBlock, whose fallback
// to the watermarked output this is alone.
class DownloadWatermarkedFileBlock : public AbstractDownloadFileBlock
{
public:
    explicit DownloadWatermarkedFileBlock(workflow::WorkflowContext& context);
    ~DownloadWatermarkedFileBlock() override;
    static QString blockName() { return QStringLiteral("DownloadWatermarkedFile"); }
    bool run() override;

private:
    QString m_dataId;
};

} // namespace tesk::core
