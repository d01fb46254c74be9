#include "core/export/exporter.h"

#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/export/csvexporter.h"
#include "core/export/stixexporter.h"
#include "core/scandb/scandb.h"
#include "workflow/workflowcontext.h"

#include <utility>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace exporter {

const QString CSV_FORMAT = QStringLiteral("csv");
const QString STIX_FORMAT = QStringLiteral("stix");
const QString DEFAULT_STIX_VERSION = QStringLiteral("1.1");

} // namespace exporter

Exporter::Exporter(QVariantMap& filters, workflow::WorkflowContext& context, ExportSendFile sendFile,
                   ExportSendChunk sendChunk)
    : filters(filters)
    , context(context)
    , sendFile(std::move(sendFile))
    , sendChunk(std::move(sendChunk))
{
}

Exporter::~Exporter() = default;

std::shared_ptr<Exporter> Exporter::createExporter(QString& format, QVariantMap& filters, QVariantMap& options,
                                                   workflow::WorkflowContext& context, const ExportSendFile& sendFile,
                                                   const ExportSendChunk& sendChunk)
{
    using namespace exporter;
    if (format == STIX_FORMAT) {
        // The lookup adds the entry it does not find, as callers have seen.
        const QVariant& version = options[EXPORT_VERSION_KEY];
        return std::make_shared<StixExporter>(filters, version.isValid() ? version.toString() : DEFAULT_STIX_VERSION,
                                              context, sendFile, sendChunk);
    }
    if (format == CSV_FORMAT)
        return std::make_shared<CsvExporter>(filters, context, sendFile, sendChunk);
    return nullptr;
}

bool Exporter::forEachPage(const ScanDb& scanDb, const std::function<void(Page& page, bool more)>& handle)
{
    bool more = true;
    while (more) {
        Page page = scanDb.queryScanRequestsFromHour(filters, &more);
        // Only a successful empty page clears the flag: an empty page that
        // leaves it set is a failed query, and asking again would fail again.
        if (page.isEmpty() && more)
            return false;
        if (!page.isEmpty())
            filters.insert(EXPORT_REQUEST_ID_UPPER_KEY, page.constLast()->requestId);
        handle(page, more);
    }
    return true;
}

void Exporter::abandon()
{
    context.closeRestChannel();
}

bool Exporter::withInstanceName() const
{
    const auto* config = context.m_services ? context.m_services->get<CoreConfigLoader>() : nullptr;
    return config && isSharedDbMode(dbModeType(config->getDBMode()));
}

ScanDb* Exporter::scanDb() const
{
    return context.m_services ? context.m_services->get<ScanDb>() : nullptr;
}

} // namespace tesk::core
