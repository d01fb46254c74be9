#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Describes the entry at "cert_index" (counted from 0) of the certificate
// list "/admin/config/certs" into the variable "output" names: the entry's
// "name", "cert" and "key" as stored (paths, or empty texts; never a
// certificate or key text), the certificate's "version", "serial_number",
// "effective_date" and "expiry_date" (ms since the epoch, UTC),
// "fingerprint" (SHA-1, 59 characters) and the "issuers" and "subject"
// summaries: "C=", "ST=", "L=", "O=", "OU=", "CN=" parts in that order, the
// values of one attribute joined by ",", the parts by ", ".
//
// Where the database is shared (modes 2 and 4) the certificate comes from
// the secret the entry's "secret_key" names, otherwise from the file its
// "cert" names, read only when it is an absolute path to a regular file.
// An index outside the list, a file that cannot be read and a text that
// holds no PEM certificate take "error", write nothing and log nothing. The
// private key is never read. Runs on its workflow's thread.
class GetCertInfoBlock : public BaseWorkflowBlock
{
public:
    explicit GetCertInfoBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetCertInfo"); }
    bool run() override;
};

} // namespace tesk::workflow
