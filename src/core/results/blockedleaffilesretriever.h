#pragma once

#include "core/scandb/scanrequest.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace tesk::core {

class ScanDb;

// Walks down from a blocked request through its blocked extracted files to
// the blocked leaves (blocked files without a blocked extracted file of
// their own; a blocked request without any is its own leaf) and describes
// at most MAX_LEAVES of them. For one run on one thread; keeps the scan
// database pointer (not owned) and the requests it has visited. The
// operations that query throw tesk::Exception (code 0) with the database's
// text when a query fails.
class BlockedLeafFilesRetriever
{
public:
    // Where a leaf sits: the archive it was extracted from and the names of
    // the archives that enclose it, outermost first, each followed by "/".
    // Both empty for the queried request itself.
    struct ExtractionInfo
    {
        QString parentDataId;
        QString pathPrefix;
    };
    // Leaves by request id.
    using LeafMap = QMap<quint64, ExtractionInfo>;

    static constexpr int MAX_LEAVES = 100;
    // Nesting deeper than any extraction goes; the walk stops there.
    static constexpr int MAX_DEPTH = 64;

    explicit BlockedLeafFilesRetriever(ScanDb* scanDb);

    // The leaf maps of the request's blocked leaves, lowest request id
    // first; none for a request that is not blocked. limitReached tells
    // whether more leaves exist than were listed.
    QVariantList getBlockedLeafFilesDetails(const ScanRequest& request, bool& limitReached);
    // Adds the leaves under the request (at depth levels below the queried
    // one) to leaves, stopping at MAX_LEAVES (limitReached set), at a
    // request already visited and below MAX_DEPTH (WARNING 4850).
    void getBlockedLeafFiles(quint64 requestId, qint16 instanceId, const ExtractionInfo& info, LeafMap& leaves,
                             bool& limitReached, int depth = 0);
    // The leaf maps of the leaves, in the order the database gives them.
    QVariantList fillFilesDetails(const LeafMap& leaves);
    // {"post_processing": {"actions_ran", "actions_failed"}} of a row.
    static QVariantMap prepareProcessInfo(const BriefScanRequestInfo& row);

private:
    ScanDb* m_scanDb;
    QSet<quint64> m_visited;
};

} // namespace tesk::core
