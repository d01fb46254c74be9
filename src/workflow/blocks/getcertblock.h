#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Writes the certificate list "/admin/config/certs" of the configuration
// store to the variable "output" names, without top-level "cert" and "key"
// keys; the entries under "certs" are handed on as stored (names, paths
// or secret names, never a certificate or key text). An empty map when
// nothing is stored. Fails only when the run has no configuration store.
// Runs on its workflow's thread.
class GetCertBlock : public BaseWorkflowBlock
{
public:
    explicit GetCertBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetCert"); }
    bool run() override;
};

} // namespace tesk::workflow
