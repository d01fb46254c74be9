/*
 * Streams the blocked requests as one STIX document, without holding the whole of it in memory.
 * The XML writer fills a buffer through a device; after each page iterateRequests() sends the
 * buffer and empties it. doExport() makes one pass for the indicators and a second for the TTPs,
 * because each kind has its own wrapper element.
 */
#include "core/export/stixexporter.h"

#include "core/export/cybox2_1converter.h"
#include "core/export/stix1_1converter.h"
#include "core/export/stix1_2converter.h"
#include "core/scandb/scandb.h"
#include "rest/configdb.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QBuffer>
#include <QtCore/QXmlStreamWriter>

#include <utility>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace stixexporter {

const QString CONTENT_TYPE = QStringLiteral("application/xml");
const QString FILE_NAME = QStringLiteral("scanhistory-stix.xml");
const QString VERSION_1_1 = QStringLiteral("1.1");
const QString VERSION_1_2 = QStringLiteral("1.2");
// One space per level keeps the document small.
constexpr int INDENT = 1;

} // namespace stixexporter

StixExporter::StixExporter(QVariantMap filters, QString version, workflow::WorkflowContext& context,
                           ExportSendFile sendFile, ExportSendChunk sendChunk)
    : Exporter(filters, context, std::move(sendFile), std::move(sendChunk))
    , version(std::move(version))
{
}

// Defined here, where QBuffer is a complete type; the header only declares it, and the unique_ptr
// needs the full type to delete it.
StixExporter::~StixExporter() = default;

void StixExporter::doExport()
{
    using namespace stixexporter;
    // Checked before anything is sent, so the choice between the two converters below needs no
    // third case.
    if (version != VERSION_1_1 && version != VERSION_1_2)
        return;
    if (!scanDb())
        return;
    device = std::make_unique<QBuffer>(&buffer);
    device->open(QIODevice::WriteOnly);
    // The converters refer to the writer and the writer to the device: they
    // go first, also when a callback throws.
    {
        QXmlStreamWriter writer(device.get());
        writer.setAutoFormatting(true);
        writer.setAutoFormattingIndent(INDENT);
        auto* configDb = context.m_services ? context.m_services->get<rest::ConfigDb>() : nullptr;
        const bool instanceName = withInstanceName();
        const Cybox2_1Converter cybox(&writer);
        std::unique_ptr<StixConverter> stix;
        if (version == VERSION_1_1)
            stix = std::make_unique<Stix1_1Converter>(&writer, &cybox, configDb, instanceName);
        else
            stix = std::make_unique<Stix1_2Converter>(&writer, &cybox, configDb, instanceName);

        // Sends the headers before the first page is queried. From here on a failed query can only
        // break off the download.
        sendFile(QByteArray(), false, CONTENT_TYPE, FILE_NAME);
        stix->stixPackageOpenTag();
        stix->stixIndicatorsOpenTag();
        bool complete =
            iterateRequests([&](const ScanRequest& request) { stix->indicatorFromScanRequest(request); });
        if (complete) {
            stix->stixIndicatorsCloseTag();
            stix->stixTTPsOpenTag();
            complete = iterateRequests([&](const ScanRequest& request) { stix->ttpFromScanRequest(request); });
        }
        if (complete) {
            // The last page has emptied the buffer, so the final chunk holds just the closing
            // tags.
            stix->stixTTPsCloseTag();
            stix->stixPackageCloseTag();
            sendChunk(buffer, true);
        } else {
            // The closing tags are left out, so a broken-off document is not well-formed and
            // cannot pass for a complete one.
            abandon();
        }
    }
    device.reset();
}

bool StixExporter::iterateRequests(const std::function<void(const ScanRequest& request)>& perRequest)
{
    const ScanDb* scans = scanDb();
    if (!scans)
        return false;
    // Pages may hold requests that were not blocked; these are skipped, and a page without any
    // blocked request still sends its chunk.
    const bool complete = forEachPage(*scans, [&](Page& page, bool) {
        for (const std::shared_ptr<ScanRequest>& request : std::as_const(page)) {
            if (request->blocked)
                perRequest(*request);
        }
        sendChunk(buffer, false);
        // Clearing the array does not move the device. After a chunk of 500 bytes the next write
        // would otherwise land at offset 500 of an empty buffer.
        device->seek(0);
        buffer.clear();
    });
    // Drops the upper request id from the filter, so that the next pass starts at the beginning of
    // the history again and not where this one ended.
    if (complete)
        filters.remove(EXPORT_REQUEST_ID_UPPER_KEY);
    return complete;
}

} // namespace tesk::core
