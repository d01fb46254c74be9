#pragma once

#include "core/export/exporter.h"

#include <QtCore/QByteArray>

#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QBuffer;
QT_END_NAMESPACE

namespace tesk::core {

// The STIX driver: one STIX 1.1 or 1.2 package ("application/xml",
// "scanhistory-stix.xml"; sendFile carries no data) with an indicator and a
// TTP for every blocked request, written in two passes over the history,
// indented by one space per level. Each page of each pass yields one chunk
// of what was written since the previous one; the closing tags go in the
// final chunk, last = true. Any other version sends nothing at all.
// Threads, failures: see Exporter.
class StixExporter : public Exporter
{
public:
    StixExporter(QVariantMap filters, QString version, workflow::WorkflowContext& context, ExportSendFile sendFile,
                 ExportSendChunk sendChunk);
    ~StixExporter() override;

    void doExport() override;

    // One pass over the history from its start: perRequest for each blocked
    // request in page order, one chunk (last = false) after every page. False
    // when a page query failed.
    bool iterateRequests(const std::function<void(const ScanRequest& request)>& perRequest);

private:
    QString version;
    // What the writer wrote since the last chunk.
    QByteArray buffer;
    // Over buffer; lives only inside doExport().
    std::unique_ptr<QBuffer> device;
};

} // namespace tesk::core
