#pragma once

#include "core/results/resultquery.h"
#include "core/scandb/scanrequest.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk::core {

// What StoreScanLogBlock writes instead of a history when the caller's
// rights hold no "fetch" right to list with; the definitions test for it.
inline const QString SCAN_LOG_PERMISSION_DENIED = QStringLiteral("PERMISSION_DENIED");

// Writes one page of the scan history under "output": {"scans": [row...],
// "total_count": n} and, but for the last page, "est_count" (n then the
// first index plus the rows fetched). The caller is the "user" map (its
// "id" and "rights"): without a non-empty "fetch" list it gets
// SCAN_LOG_PERMISSION_DENIED, with the operation "anyone" everybody's
// requests, with any other list its own. "username" is a case-insensitive regular
// expression over users' account names (without their directory); no
// match, or an invalid expression, gives the empty history. "verdict" names a verdict in any letter case, "rule" a rule;
// "filename", "actions_ran", "actions_failed", "actions", "source", "hash",
// "starttime_from", "starttime_to" and "blocked" go to the scan database as
// filters; "workflow" is accepted and not used. "view" selects the
// database's view; only none or the empty one answers rows.
//
// The page is "page_size" rows (0: 50; below 0 or above 1000 refused) from
// "first_index", newest first; with "last_page" the oldest rows of the
// count modulo the page size, oldest first. Numbers and the last-page flag
// may be texts, as query parameters arrive; a value that does not convert
// throws tesk::RestException 400 "Invalid value type for option '<name>'"
// before anything is read. A failed search gives no rows, a failed count 0.
// Fails only without the scan database or the configuration store. Run's
// thread; runs of several requests may overlap.
class StoreScanLogBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreScanLogBlock(workflow::WorkflowContext& context);
    ~StoreScanLogBlock() override;
    static QString blockName() { return QStringLiteral("StoreScanLog"); }
    bool run() override;

private:
    // "scan_info" without "username": the request's source and rule name.
    static QVariantMap _prepareScanInfo(const std::shared_ptr<ScanRequest>& request);
    // "process_info": actions, the result, hashing and queue times.
    static QVariantMap _prepareProcessInfo(const std::shared_ptr<ScanRequest>& request);
};

// The scan history a caller may list, by the "fetch" right of its rights
// map in the variant form (a single text counts as a list of one): none
// (FetchScope::None), its own requests, or everybody's (fetchScopeOf()).
// Pure.
FetchScope scanLogAccessOf(const QVariantMap& rights);

// The rows one page asks the scan database for.
struct ScanLogWindow
{
    quint64 limit = 0;
    quint64 offset = 0;
};
// For a page of pageSize rows: the last page (of count matching requests)
// is its remainder of the count, a whole page when there is none, from the
// oldest; the first page looks six pages ahead, a later one four from
// firstIndex, so that the estimate shows pages to come. Pure.
ScanLogWindow scanLogWindow(quint64 firstIndex, quint64 pageSize, bool lastPage, quint64 count);

} // namespace tesk::core
