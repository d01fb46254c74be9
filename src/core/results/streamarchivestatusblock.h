#pragma once

#include "core/scandb/scanrequest.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

class ScanDb;

// "StreamArchiveStatus": sends the whole result tree of the archive
// "data_id" names (a context reference) as one JSON object: the archive's
// entry, and in each entry that has children an "extracted_files" list of
// their entries, to any depth. An entry is the reduced scan-result document
// createMap() builds, written as compact JSON on one line with its texts
// unchanged.
//
// The text goes out as 200 replies of "application/json", each after a
// completed entry or subtree once more than FLUSH_THRESHOLD bytes wait, the
// rest with the last flag after the whole tree; children are read
// CHILD_PAGE_SIZE at a time, so one page per open level and about one
// chunk of text are held at once. A page query that fails reads as an
// empty page and ends that list.
//
// Sends nothing for a data id of no request ({data id: "Not found"} under
// the variable "output" names), for a batch or a file without children
// ({data id: "Invalid request"}); returns true on those paths too. A failed
// send ends the run's REST channel, so that nothing follows a part of the
// tree, and fails the block with the send's exception. Run's thread;
// the scan database is the registry's (without one the block fails).
class StreamArchiveStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    static constexpr qint32 FLUSH_THRESHOLD = 1048576;
    static constexpr quint64 CHILD_PAGE_SIZE = 50;

    explicit StreamArchiveStatusBlock(workflow::WorkflowContext& context);
    ~StreamArchiveStatusBlock() override;
    static QString blockName() { return QStringLiteral("StreamArchiveStatus"); }
    bool run() override;

    // The entry of one request: "data_id", "file_info", "scan_results" with
    // "scan_details" and "progress_percentage", "process_info" (with
    // "outdated_data" only for the root) and the "vulnerability_info",
    // "dlp_info" and "yara_info" details whole.
    QVariantMap createMap(const ScanRequest& request, bool root) const;

private:
    friend class StreamArchiveStatusTestAccess;

    // Appends the request's subtree to buffer and sends what has piled up.
    void createAndSendJson(const ScanRequest& request, QByteArray& buffer, bool root);
    void sendChunk(const QByteArray& bytes, bool last, const QString& contentType);

    ScanDb* m_scanDb = nullptr;
    qint32 m_flushThreshold = FLUSH_THRESHOLD;
    quint64 m_pageSize = CHILD_PAGE_SIZE;
    // Page queries made, for the tests.
    quint64 m_pageQueries = 0;
};

} // namespace tesk::core
