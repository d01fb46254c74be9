#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// Posts the daily usage report: {"data": {"statistics": the "statistics" of
// "statistic_info" (a reference to a map), "node_statuses": "agent_status"
// (a reference to a map), "update_config": the update settings without the
// pickup folder}}, filtered by the flags of the statistics settings, as one
// line of compact JSON to the endpoint of the core configuration file, over
// TLS 1.2 or later, with the decoded access key in the "apikey" header. The
// network manager sends it later and logs the outcome; nothing is sent while
// the endpoint is not an HTTPS address or the key is not 48 Base64
// characters. The key never reaches a log, a variable or a reply. Returns
// true but for its options (no map: the framework's exception).
class ReportStatisticsBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ReportStatisticsBlock(workflow::WorkflowContext& context);
    ~ReportStatisticsBlock() override;
    static QString blockName() { return QStringLiteral("ReportStatistics"); }
    bool run() override;

    // Removes from the report what the settings' "report_info_enable" flags
    // switch off; a flag the settings lack counts as on.
    static void filterResult(const QVariantMap& settings, QVariantMap& report);
};

} // namespace tesk::core
