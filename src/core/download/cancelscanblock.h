#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QStringList>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// "CancelScan": cancels the running scans of "dataId" (a reference to one
// data id or a list of them) and writes the outcome under the variable that
// "error" names, when given: "" when no data id failed, else the text of the
// last one that did ("invalid", "instance_mismatched", "finished").
//
// A cancel records "Cancelled" on the running request in the scan database's
// cache, marks it blocked and stops its download when one still runs; the
// scan's own workflow learns of it through the request. Always true; option
// exceptions pass. Runs on the caller's thread, never the download engine's.
class CancelScanBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CancelScanBlock(workflow::WorkflowContext& context);
    ~CancelScanBlock() override;
    static QString blockName() { return QStringLiteral("CancelScan"); }

    bool run() override;

    // The cancel itself, for the block and for the synchronous-scan responder.
    // Takes the scan database and the download engine from the services;
    // error is assigned for each data id that fails and never cleared. True.
    static bool handleCancel(ServiceRegistry* services, const QStringList& dataIds, QString& error);
};

} // namespace tesk::core
