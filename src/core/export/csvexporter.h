#pragma once

#include "core/export/exporter.h"

namespace tesk::core {

// The CSV driver: the header travels with sendFile ("text/csv",
// "scanhistory-csv.csv"), then one chunk per page holding a row for every
// request of the page, blocked or not, with that page's engine results
// (one query per page) and the users read once per export; a batch request
// shows its user data as its name. The final chunk is the empty page's,
// last = true. Without the configuration store or its user feature, rows
// carry no user data. Threads, failures: see Exporter.
class CsvExporter : public Exporter
{
public:
    CsvExporter(QVariantMap filters, workflow::WorkflowContext& context, ExportSendFile sendFile,
                ExportSendChunk sendChunk);
    ~CsvExporter() override;

    void doExport() override;
};

} // namespace tesk::core
