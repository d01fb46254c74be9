#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The logo of the exported PDF reports: the setting "/admin/config/logopdf"
// with its "filepath" replaced by "data", the Base64 text of that file's
// bytes (a path starting ":/" names an embedded resource), stored under the
// variable "output" names, replacing what it held. Every other key of the
// setting passes as it is.
//
// A file that cannot be opened or read (no setting, no "filepath") logs
// ERROR 4185 with the path, leaves the run's variables as they were and
// returns false; so does a run without the configuration store. Run's
// thread; the file is read whole.
class GetLogoPdfBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetLogoPdfBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetLogoPdf"); }
    bool run() override;
};

} // namespace tesk::core
