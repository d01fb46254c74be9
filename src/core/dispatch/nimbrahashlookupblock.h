#pragma once

#include "core/engines/nimbraservice.h"
#include "core/scandb/scanresult.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tesk::core {

class ScanDb;

// Asks the cloud hash-lookup service what its engines said about the file's
// SHA-256 ("file_info.sha256"; the file itself never leaves) and stores how
// long that took as the request's cloud details ({"cloud_lookup_time": ms}).
// An answer with at least "hit_count" results (in mode "INFECTED", exactly
// so spelled: detections, verdict Infected or Suspicious) is accepted: every
// result joins the request's engine results with the run's "request_id";
// a detection among them makes the request Infected, sets the variable
// "output" names to true and updates the run's worst-file variables. An
// answer below the hit count changes nothing and follows default. Follows
// error when the service answers nothing (every failure of the client looks
// so) or a service is missing. Blocks the run's thread during the lookup,
// at most "timeout" seconds of stalled transfer.
class NimbraHashLookupBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit NimbraHashLookupBlock(workflow::WorkflowContext& context);
    ~NimbraHashLookupBlock() override;
    static QString blockName() { return QStringLiteral("NimbraHashLookup"); }
    bool run() override;

    // Decides on the answer and records it; each accepted result's request
    // id is overwritten in results. False only for an empty answer. Throws
    // when the option "output" cannot be read.
    bool processNimbraHashLookup(const QString& dataId, QList<ScanResult>& results,
                                 const NimbraService::LookupOptions& options);

private:
    // Taken by run(); not owned.
    ScanDb* m_scanDb = nullptr;
    quint64 m_requestId = 0;
    QString m_fileSha256;
};

} // namespace tesk::core
