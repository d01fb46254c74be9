#pragma once

#include "core/intake/selectworkflowbyruleblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <optional>

namespace tesk::core {

// Lists, under output, the rules the caller may scan with: the rule filter
// of SelectWorkflowByRuleBlock for the caller's roles (a session cookie
// counts without its CSRF token), one {"name", "max_file_size"} per rule in
// rule order, the size in bytes. When the request's session belongs to no
// user any more and the front end asks for it ("need_session_cookie"), the
// header map under "response.headers" expires the client's session cookie.
// Never fails by itself. Run's thread.
class GetAvailableWorkflowsForScanBlock : public SelectWorkflowByRuleBlock
{
public:
    explicit GetAvailableWorkflowsForScanBlock(workflow::WorkflowContext& context);
    ~GetAvailableWorkflowsForScanBlock() override;
    static QString blockName() { return QStringLiteral("GetAvailableWorkflowsForScan"); }
    bool run() override;
};

// The largest file the rule accepts, in bytes: its option
// "scan.filescan.max_file_size" in MiB (the rule's own value, else its
// workflow's, else the default), 0 for a value that is no unsigned number.
// Pure.
quint64 maxFileSizeOf(const rest::Rule& rule);

// The largest file any of the rules accepts (maxFileSizeOf), the bound the
// front end puts on the upload routes; none without rules. Pure.
std::optional<quint64> largestUploadOf(const QList<rest::Rule>& rules);

} // namespace tesk::core
