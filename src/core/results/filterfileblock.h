#pragma once

#include "core/scandb/scanrequest.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <optional>

namespace tesk::core {

class ScanDb;

// "FilterFile": one page of the children of the archive or batch "data_id"
// (its extracted files, or the files of a batch), all of them or only those
// on which sanitization ran ("actions_ran" "Sanitized" or "sanitized") or
// only those still in progress ("verdict" "In Progress" and its spellings),
// written as {"total", "details"} under "output". Sends no reply.
//
// Refuses (false) with a code under "error": INVALID_DATA_ID_ERROR for a
// data id of no request, PERMISSION_ERROR when the caller ("user_id",
// "fetch_right") may not see it, then INVALID_INPUT_ERROR for both filters
// at once, INVALID_ACTIONS_ERROR and INVALID_VERDICT_ERROR for a filter of
// another wording. "first_index" and "page_size" are whole numbers as
// numbers or texts (query parameters): anything else, a negative first
// index and a page size below 0 or above workflow::MAX_PAGE_SIZE, is
// RestException 400; a page size of 0 reads as DEFAULT_RESULT_PAGE_SIZE. A
// failed database query fails with nothing written (ERROR 5110). Run's
// thread; the scan database is the registry's.
class FilterFileBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FilterFileBlock(workflow::WorkflowContext& context);
    ~FilterFileBlock() override;
    static QString blockName() { return QStringLiteral("FilterFile"); }
    bool run() override;

private:
    bool getFetchPermission(quint32 owner);
    // The child maps of the page and the number of all matching children.
    // Throws tesk::Exception with the database's text.
    static QVariantList getFilterFiles(ScanDb& scanDb, const ScanRequest& request, const QVariantMap& filter,
                                const QString& dataId, quint64& total);
    // The "process_info" of a child row of the request. archiveProgress
    // keeps the archive's own progress once computed: every in-progress
    // child of one page shows the same.
    static QVariantMap prepareProcessInfo(ScanDb& scanDb, const ScanRequest& request, const FilteredFilesInfo& row,
                                          std::optional<int>& archiveProgress);
};

inline const QString INVALID_DATA_ID_ERROR = QStringLiteral("INVALIDDATAID");
inline const QString INVALID_INPUT_ERROR = QStringLiteral("INVALIDINPUT");
inline const QString INVALID_ACTIONS_ERROR = QStringLiteral("INVALIDACTIONS");
inline const QString INVALID_VERDICT_ERROR = QStringLiteral("INVALIDVERDICT");

} // namespace tesk::core
